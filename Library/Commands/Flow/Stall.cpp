// stall: waits for a number of microseconds through the firmware.
#include <Library/Commands/Flow/Flow.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/FlowStrings.h>

// Takes exactly one number from the command line and blocks in the firmware's Stall service for
// that many microseconds. Unlike for or goto it does not ask for a running script. Flags, word
// count and number are checked in that order, and a failure in one of them returns before any
// waiting begins.
SHELL_STATUS StallCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFlowArguments(u"stall", Options, &Arguments, &Failure)) return Failure;
  const CHAR16 *Word = SinglePositional(u"stall", Arguments.Package, &Failure);
  if (Word == nullptr) return Failure;
  UINT64 Microseconds = 0;
  if (TextToNumber(Word, &Microseconds, FALSE, FALSE) != EFI_SUCCESS) {
    PrintMsg(MSG_FLOW_INVALID_ARGUMENT, FlowPackage, u"stall", Word);
    return SHELL_INVALID_PARAMETER;
  }
  if (EFI_ERROR(gBS->Stall((UINTN)Microseconds))) {
    PrintMsg(MSG_STALL_FAILED, FlowPackage, u"stall");
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}
