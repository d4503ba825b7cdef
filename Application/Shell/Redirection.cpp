// Redirection. Only the bookkeeping exists yet: the operators are not
// recognised, so a line runs with the standard files it had.
#include <Application/Shell/Redirection.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>

EFI_STATUS ApplyRedirection(CHAR16 *, EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, RedirectionSaved *Saved) {
  Saved->StdIn = Parameters->StdIn;
  Saved->StdOut = Parameters->StdOut;
  Saved->StdErr = Parameters->StdErr;
  Saved->ConIn = gST->ConIn;
  Saved->ConInHandle = gST->ConsoleInHandle;
  Saved->ConOut = gST->ConOut;
  Saved->ConOutHandle = gST->ConsoleOutHandle;
  Saved->StdErrOut = gST->StdErr;
  Saved->StdErrHandle = gST->StandardErrorHandle;
  return EFI_SUCCESS;
}

void UndoRedirection(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, const RedirectionSaved *Saved) {
  Parameters->StdIn = Saved->StdIn;
  Parameters->StdOut = Saved->StdOut;
  Parameters->StdErr = Saved->StdErr;
}
