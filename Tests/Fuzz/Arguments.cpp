// Argument splitting and the core's small line scanners on arbitrary text:
// SplitArguments with and without quote stripping, TakeNextWord over the
// whole line, the escape-aware searches, TrimBlanks and the comment-escape
// copy. Each must stay inside the text and keep its promises: words never
// longer than the line, a search result inside the text.
#include <Application/Shell/Arguments.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>

#include "FuzzSupport.h"

namespace {

void CheckSplit(const std::u16string &Line, BOOLEAN StripQuotes) {
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  EFI_STATUS Status = SplitArguments(Line.c_str(), StripQuotes, &Argv, &Argc);
  if (!EFI_ERROR(Status)) {
    if (Argc != 0 && Argv == nullptr) Fuzz::Finding("SplitArguments gave %zu words and no vector", (size_t)Argc);
    for (UINTN I = 0; I < Argc; ++I)
      if (Argv[I] == nullptr || StrLen(Argv[I]) > Line.size())
        Fuzz::Finding("SplitArguments word %zu is missing or longer than the line", (size_t)I);
  }
  FreeArguments(Argv, Argc);
}

void CheckWords(const std::u16string &Line, UINTN Capacity) {
  std::u16string Copy = Line;
  CHAR16 *Walker = Copy.data();
  std::u16string Buffer(Capacity / sizeof(CHAR16) + 1, u'\0');
  for (size_t Guard = 0; Guard <= Line.size() + 1; ++Guard) {
    CHAR16 *Before = Walker;
    if (TakeNextWord(&Walker, Buffer.data(), Capacity, TRUE) != EFI_SUCCESS) return;
    if (Walker < Before || Walker > Copy.data() + Copy.size())
      Fuzz::Finding("TakeNextWord moved its walker outside the line");
    if (Walker == Before) Fuzz::Finding("TakeNextWord succeeded without moving");
  }
  Fuzz::Finding("TakeNextWord gave more words than the line has characters");
}

void CheckSearches(const std::u16string &Line) {
  const CHAR16 *Text = Line.c_str();
  const CHAR16 *End = Text + StrLen(Text);
  for (CHAR16 Escape : {(CHAR16)0, (CHAR16)u'^'}) {
    const CHAR16 *Found = FindUnescapedChar(Text, u" \"|>", Escape);
    if (Found < Text || Found > End) Fuzz::Finding("FindUnescapedChar left the text");
  }
  for (const CHAR16 *Pattern : {u"#", u"%", u"^^"}) {
    const CHAR16 *Found = FindUnescapedText(Text, Pattern);
    if (Found != nullptr && (Found < Text || Found >= End)) Fuzz::Finding("FindUnescapedText left the text");
  }
  std::u16string Trimmed = Line;
  TrimBlanks(Trimmed.data());
  if (StrLen(Trimmed.c_str()) > StrLen(Text)) Fuzz::Finding("TrimBlanks made the text longer");
  PoolPtr<CHAR16> Uncommented(CopyWithoutCommentEscapes(Text));
  if (Uncommented && StrLen(Uncommented.Get()) > StrLen(Text))
    Fuzz::Finding("CopyWithoutCommentEscapes made the text longer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::SharedMachine();
  Fuzz::Input In(Data, Size);
  // The first byte picks TakeNextWord's buffer, so that cut words are tried.
  UINTN Capacity = (UINTN)(In.Byte() % 64 + 2) * sizeof(CHAR16);
  std::u16string Line = Fuzz::Text(In.Rest());
  size_t Before = Fuzz::LiveAllocations();
  CheckSplit(Line, TRUE);
  CheckSplit(Line, FALSE);
  CheckWords(Line, Capacity);
  CheckSearches(Line);
  Fuzz::CheckNoLeak(Before, "the argument scanners");
  return 0;
}
