// ExpandLine on arbitrary lines: aliases, environment variables (the shell
// machine preloads v, w and the alias ll), "^%" and "-?", in a running shell.
// The expanded line must be a text the pool handed out.
#include <Application/Shell/ExecuteLine.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::ResetScratchDirectory();
  Fuzz::Machine Machine(Fuzz::ShellSections());
  std::u16string Text = Fuzz::Text(std::string(reinterpret_cast<const char *>(Data), Size));
  Fuzz::RunInShell([&] {
    CHAR16 *Line = StrDup(Text.c_str());
    if (Line == nullptr) return;
    EFI_STATUS Status = ExpandLine(&Line);
    if (!EFI_ERROR(Status) && Line != nullptr && StrLenBounded(Line) > MaxTextLength)
      Fuzz::Finding("ExpandLine gave an unterminated line");
    FreePool(Line);
  });
  return 0;
}
