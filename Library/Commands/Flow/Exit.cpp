// exit: ends the shell, or with /b only the running script, with a code.
#include <Application/Shell/Shell.h>
#include <Library/Commands/Flow/Flow.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FlowStrings.h>

SHELL_STATUS ExitCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"/b", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFlowArguments(u"exit", Options, &Arguments, &Failure)) return Failure;
  UINT64 Code = 0;
  if (const CHAR16 *Word = ArgsGetPositional(Arguments.Package, 1)) {
    if (TextToNumber(Word, &Code, FALSE, FALSE) != EFI_SUCCESS) {
      PrintMsg(MSG_FLOW_INVALID_ARGUMENT, FlowPackage, u"exit", Word);
      return SHELL_INVALID_PARAMETER;
    }
  }
  // Outside a script /b has nothing to end but the shell.
  BOOLEAN ScriptOnly = gShell->BatchIsActive() && ArgsHasFlag(Arguments.Package, u"/b") ? TRUE : FALSE;
  RequestExit(ScriptOnly, Code);
  return SHELL_SUCCESS;
}
