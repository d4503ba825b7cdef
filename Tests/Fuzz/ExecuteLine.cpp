// ExecuteLine on arbitrary command lines, as typed at the prompt: aliases,
// variables, redirection, pipes and every registered command, in a shell
// whose FS0: is a scratch directory refilled for each input.
#include <Application/Shell/Shell.h>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::ResetScratchDirectory();
  Fuzz::Machine Machine(Fuzz::ShellSections());
  std::u16string Line = Fuzz::Text(std::string(reinterpret_cast<const char *>(Data), Size));
  Fuzz::RunInShell([&] {
    EFI_STATUS CommandStatus = EFI_SUCCESS;
    ExecuteLine(Line.c_str(), &CommandStatus);
  });
  return 0;
}
