// getmtc: shows the firmware's next monotonic count.
#include <Library/Commands/General/General.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/GeneralStrings.h>

// Asks the firmware for its next monotonic count and prints it. The call itself advances the
// counter, so help requests and surplus words return before it.
SHELL_STATUS GetMtcCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseGeneralArguments(u"getmtc", Options, FALSE, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  // The count includes the command's own name, so plain "getmtc" gives 1.
  if (ArgsPositionalCount(Arguments.Package) > 1) {
    PrintMsg(MSG_GEN_TOO_MANY, GeneralPackage, u"getmtc");
    return SHELL_INVALID_PARAMETER;
  }
  UINT64 Count = 0;
  EFI_STATUS Status = gBS->GetNextMonotonicCount(&Count);
  // Tested before EFI_ERROR, which also matches this status and would turn it into a device error.
  if (Status == EFI_SECURITY_VIOLATION) return SHELL_SECURITY_VIOLATION;
  if (EFI_ERROR(Status)) return SHELL_DEVICE_ERROR;
  PrintMsg(MSG_GETMTC_COUNT, GeneralPackage, Count);
  return SHELL_SUCCESS;
}
