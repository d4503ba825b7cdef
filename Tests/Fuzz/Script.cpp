// The script runner on arbitrary script files: the input's bytes are the
// file (ASCII, or UCS-2 behind a byte-order mark), run with two parameters
// in a shell whose FS0: is the scratch directory. Endless loops end at the
// harness's execution-break budget.
#include <Application/Shell/Shell.h>

#include <fstream>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::ResetScratchDirectory();
  std::ofstream(Fuzz::ScratchDirectory() + "/f.nsh", std::ios::binary)
      .write(reinterpret_cast<const char *>(Data), (std::streamsize)Size);
  Fuzz::Machine Machine(Fuzz::ShellSections());
  Fuzz::RunInShell([] {
    EFI_STATUS CommandStatus = EFI_SUCCESS;
    ExecuteLine(u"fs0:\\f.nsh first \"second one\"", &CommandStatus);
  });
  return 0;
}
