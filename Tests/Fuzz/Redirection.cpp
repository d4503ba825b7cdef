// Redirection parsing on arbitrary lines in a running shell: the operators
// are cut off the line, the targets (files of the scratch volume, variables,
// NUL) opened and written through, and everything put back. The line may
// only get shorter, and after the undo the standard files are the ones from
// before.
#include <Application/Shell/Redirection.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/Globals.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::ResetScratchDirectory();
  Fuzz::Machine Machine(Fuzz::ShellSections());
  std::u16string Text = Fuzz::Text(std::string(reinterpret_cast<const char *>(Data), Size));
  Fuzz::RunInShell([&] {
    EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = ShellCore.ShellParameters;
    std::u16string Line = Text;
    SHELL_FILE_HANDLE In = Parameters->StdIn, Out = Parameters->StdOut, Err = Parameters->StdErr;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
    RedirectionSaved Saved;
    EFI_STATUS Status = ApplyRedirection(Line.data(), Parameters, &Saved);
    if (StrLen(Line.c_str()) > Text.size()) Fuzz::Finding("ApplyRedirection made the line longer");
    if (!EFI_ERROR(Status)) {
      CHAR16 Message[] = u"written through the redirection\r\n";
      UINTN Bytes = sizeof(Message) - sizeof(CHAR16);
      gShell->WriteFile(Parameters->StdOut, &Bytes, Message);
      Bytes = sizeof(Message) - sizeof(CHAR16);
      gShell->WriteFile(Parameters->StdErr, &Bytes, Message);
      gST->ConOut->OutputString(gST->ConOut, Message);
      CHAR16 Buffer[64];
      Bytes = sizeof(Buffer);
      gShell->ReadFile(Parameters->StdIn, &Bytes, Buffer);
    }
    UndoRedirection(Parameters, &Saved);
    if (Parameters->StdIn != In || Parameters->StdOut != Out || Parameters->StdErr != Err || gST->ConOut != ConOut)
      Fuzz::Finding("UndoRedirection did not put the standard files back");
  });
  return 0;
}
