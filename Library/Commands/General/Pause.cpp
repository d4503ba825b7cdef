// pause: waits in a script for a key; q ends the script.
#include <Application/Shell/Shell.h>
#include <Library/Commands/General/General.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/GeneralStrings.h>

SHELL_STATUS PauseCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-q", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseGeneralArguments(u"pause", Options, FALSE, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  if (!gShell->BatchIsActive()) {
    PrintMsg(MSG_GEN_NOT_IN_SCRIPT, GeneralPackage, u"pause");
    return SHELL_UNSUPPORTED;
  }
  if (ArgsPositionalCount(Arguments.Package) > 1) {
    PrintMsg(MSG_GEN_TOO_MANY, GeneralPackage, u"pause");
    return SHELL_INVALID_PARAMETER;
  }
  VOID *Answer = nullptr;
  EFI_STATUS Status = ArgsHasFlag(Arguments.Package, u"-q")
                          ? PromptForResponse(PromptQuitContinue, nullptr, &Answer)
                          : PromptForMessage(PromptQuitContinue, MSG_PAUSE_PROMPT, GeneralPackage, &Answer);
  PoolPtr<PromptAnswer> Cell(static_cast<PromptAnswer *>(Answer));
  if (!EFI_ERROR(Status) && Cell && *Cell == AnswerContinue) return SHELL_SUCCESS;
  // No key (the input ended, or a break) is as good as q: the script must
  // not run on unattended past the point where it asked.
  RequestExit(TRUE, 0);
  return SHELL_ABORTED;
}
