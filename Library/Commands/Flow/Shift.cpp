// shift: moves the script's parameters down by one place.
#include <Library/Commands/Flow/Flow.h>
#include <Library/Support/Messages.h>
#include <Strings/FlowStrings.h>

SHELL_STATUS ShiftCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  RunningScript *Script = ScriptOrComplain(u"shift");
  if (Script == nullptr) return SHELL_UNSUPPORTED;
  if (Script->ParameterCount <= 1 || Script->Parameters == nullptr) {
    PrintMsg(MSG_FLOW_TOO_FEW, FlowPackage, u"shift");
    return SHELL_UNSUPPORTED;
  }
  // Entries from the tenth word on were never copied; they move down as
  // nulls, which the runner reads as empty parameters.
  FreePool(Script->Parameters[0]);
  UINTN Last = Script->ParameterCount - 1;
  CopyMem(Script->Parameters, Script->Parameters + 1, Last * sizeof(CHAR16 *));
  Script->Parameters[Last] = nullptr;
  Script->ParameterCount = Last;
  return SHELL_SUCCESS;
}
