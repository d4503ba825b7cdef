// disconnect: stops drivers managing a controller (one driver, or one of its
// children only), or every driver everywhere.
#include <Library/Commands/Driver/Driver.h>
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/DriverStrings.h>

namespace {

// Works in one of two ways: with -r it disconnects each handle the firmware lists, otherwise it
// turns up to three typed numbers into a controller, a driver and a child for a single
// DisconnectController call. The command line is checked in full first, so a rejected one leaves
// the drivers running. The first way ignores the single results and returns success, while the
// second passes its status through ResultOf.
SHELL_STATUS DisconnectEverything(bool ReconnectConsoles) {
  PoolPtr<EFI_HANDLE> Handles;
  UINTN Count = 0;
  if (gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, Handles.Out()) == EFI_SUCCESS)
    for (UINTN I = 0; I < Count; ++I) gBS->DisconnectController(Handles[I], nullptr, nullptr);
  if (ReconnectConsoles)
    for (const CHAR16 *Name : ConsoleVariables) ConnectConsoleVariable(Name);
  return SHELL_SUCCESS;
}

SHELL_STATUS ResultOf(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return SHELL_SUCCESS;
  if (Status == EFI_SECURITY_VIOLATION) return SHELL_SECURITY_VIOLATION;
  if (Status == EFI_INVALID_PARAMETER) return SHELL_INVALID_PARAMETER;
  return SHELL_NOT_FOUND;
}

}  // namespace

SHELL_STATUS DisconnectCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-r", OptionFlag}, {u"-nc", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseDriverArguments(u"disconnect", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  UINTN Count = ArgsPositionalCount(Arguments.Package);  // the command name included
  if (ArgsHasFlag(Arguments.Package, u"-r")) {
    if (Count > 1) {
      PrintMsg(MSG_DRV_TOO_MANY, DriverPackage, u"disconnect");
      return SHELL_INVALID_PARAMETER;
    }
    return DisconnectEverything(!ArgsHasFlag(Arguments.Package, u"-nc"));
  }
  // -nc has a meaning only beside -r, so on its own it is answered like a missing controller.
  if (ArgsHasFlag(Arguments.Package, u"-nc") || Count < 2) {
    PrintMsg(MSG_DRV_TOO_FEW, DriverPackage, u"disconnect");
    return SHELL_INVALID_PARAMETER;
  }
  // The command name plus three handles makes four. This bound also keeps the loop below inside
  // the three-element arrays.
  if (Count > 4) {
    PrintMsg(MSG_DRV_TOO_MANY, DriverPackage, u"disconnect");
    return SHELL_INVALID_PARAMETER;
  }
  // Controller, driver and child, as typed and as handles.
  EFI_HANDLE Handles[3] = {};
  UINT64 Numbers[3] = {};
  // For "disconnect 3A 5" Count is 3, so slots 0 and 1 are filled and the child stays null.
  for (UINTN I = 0; I + 1 < Count; ++I) {
    const CHAR16 *Text = ArgsGetPositional(Arguments.Package, I + 1);
    if ((Handles[I] = HandleFromText(u"disconnect", Text)) == nullptr) return SHELL_INVALID_PARAMETER;
    TextToNumber(Text, &Numbers[I], TRUE, FALSE);
  }
  if (Handles[1] != nullptr && !IsDriverHandle(Handles[1])) {
    PrintMsg(MSG_DRV_NOT_A_HANDLE_OF, DriverPackage, u"disconnect",
             TextToNumberOrMax(ArgsGetPositional(Arguments.Package, 2)), u"driver handle");
    return SHELL_INVALID_PARAMETER;
  }
  // A null driver stands for all drivers managing the controller, and a null child for all its
  // children.
  EFI_STATUS Status = gBS->DisconnectController(Handles[0], Handles[1], Handles[2]);
  PrintMsg(MSG_DISCONNECT_RESULT, DriverPackage, u"Disconnect", Numbers[0], Numbers[1], Numbers[2], Status);
  return ResultOf(Status);
}
