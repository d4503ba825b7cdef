// The manual-page reader on arbitrary files: the first input byte chooses
// the command name and the section list asked for, the rest is the page
// file (8-bit, or UCS-2 behind a byte-order mark), read through the shell's
// own file services from the scratch volume, once directly and once through
// help as a user would reach a .man file.
#include <Library/Support/ManualParser.h>
#include <Library/Support/Memory.h>
#include <Library/Support/ShellLib.h>

#include <Application/Shell/Shell.h>

#include <fstream>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static const CHAR16 *const Commands[] = {u"page", u"PAGE", u"fs0:\\page", u"pag", u"page.efi"};
  static const CHAR16 *const Sections[] = {nullptr, u"NAME", u"NAME,SYNOPSIS", u"OPSIS", u"", u"EXAMPLES,NAME"};
  Fuzz::Input In(Data, Size);
  UINT8 Choice = In.Byte();
  std::string Page = In.Rest();
  Fuzz::ResetScratchDirectory();
  std::ofstream(Fuzz::ScratchDirectory() + "/page.man", std::ios::binary)
      .write(Page.data(), (std::streamsize)Page.size());
  Fuzz::Machine Machine(Fuzz::ShellSections());
  Fuzz::RunInShell([&] {
    SHELL_FILE_HANDLE File = nullptr;
    if (gShell->OpenFileByName(u"fs0:\\page.man", &File, EFI_FILE_MODE_READ) == EFI_SUCCESS) {
      CHAR16 *Text = nullptr;
      ParseManualFile(File, Commands[Choice % 5], Sections[(Choice / 5) % 6], &Text);
      FreePool(Text);
      gShell->CloseFile(File);
    }
    EFI_STATUS CommandStatus = EFI_SUCCESS;
    ExecuteLine((Choice & 0x80) ? u"help fs0:\\page -verbose" : u"help page -usage", &CommandStatus);
  });
  return 0;
}
