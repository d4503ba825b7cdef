// HasUnquotedPipe and FindUnquotedPipe on arbitrary text: they must agree,
// and the pipe found is a '|' inside the text.
#include <Application/Shell/Pipes.h>
#include <Library/Support/Text.h>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::u16string Line = Fuzz::Text(std::string(reinterpret_cast<const char *>(Data), Size));
  const CHAR16 *Text = Line.c_str();
  const CHAR16 *End = Text + std::char_traits<char16_t>::length(Text);
  bool Has = HasUnquotedPipe(Text);
  const CHAR16 *Found = FindUnquotedPipe(Text);
  if (Has != (Found != nullptr)) Fuzz::Finding("HasUnquotedPipe says %d, FindUnquotedPipe disagrees", (int)Has);
  if (Found != nullptr && (Found < Text || Found >= End || *Found != u'|'))
    Fuzz::Finding("FindUnquotedPipe gave something that is not a '|' of the text");
  // The rest of a pipeline is scanned again the same way.
  for (size_t Guard = 0; Found != nullptr; ++Guard) {
    if (Guard > Line.size()) Fuzz::Finding("more pipes than characters");
    const CHAR16 *Next = FindUnquotedPipe(Found + 1);
    if (Next != nullptr && (Next <= Found || Next >= End)) Fuzz::Finding("FindUnquotedPipe went backwards");
    Found = Next;
  }
  return 0;
}
