// Set-up of the script-flow command group, and what its commands share.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/Flow/Flow.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FlowStrings.h>

EFI_HII_HANDLE FlowPackage;

namespace {

EFI_GUID FlowPackageGuid = {0x3C6F2A91, 0x5D0E, 0x4B7A, {0x8E, 0x14, 0x6A, 0xD2, 0x93, 0x0B, 0x5F, 0xC7}};

const CHAR16 *ManualName() { return u"ShellCommands"; }

// Opener: the command a block's closing word goes back to. A closing word
// whose opener could not be registered (memory ran out at start-up) is not
// registered either: endfor would otherwise jump back to a for line that
// runs as an unknown command, again and again.
struct Registration {
  const CHAR16 *Name;
  CommandHandler Handler;
  BOOLEAN MayChangeLastError;
  EFI_STRING_ID Help;
  const CHAR16 *Opener;
};

const Registration Commands[] = {
    {u"for", ForCommand, FALSE, HELP_FOR, nullptr},     {u"endfor", EndForCommand, FALSE, HELP_ENDFOR, u"for"},
    {u"goto", GotoCommand, FALSE, HELP_GOTO, nullptr},  {u"shift", ShiftCommand, FALSE, HELP_SHIFT, nullptr},
    {u"exit", ExitCommand, TRUE, HELP_EXIT, nullptr},   {u"stall", StallCommand, FALSE, HELP_STALL, nullptr},
    {u"if", IfCommand, FALSE, HELP_IF, nullptr},        {u"else", ElseCommand, FALSE, HELP_ELSE, u"if"},
    {u"endif", EndIfCommand, FALSE, HELP_ENDIF, u"if"},
};

}  // namespace

EFI_HII_HANDLE SetupFlowCommands(EFI_HANDLE ImageHandle) {
  FlowPackage = AddMessagePackages(&FlowPackageGuid, ImageHandle, {FlowStrings});
  for (const Registration &R : Commands)
    if (R.Opener == nullptr || IsCommandRegistered(R.Opener))
      RegisterBuiltinCommand(R.Name, R.Handler, ManualName, 1, u"", R.MayChangeLastError, FlowPackage, R.Help);
  return FlowPackage;
}

RunningScript *ScriptOrComplain(const CHAR16 *Command) {
  RunningScript *Script = gShell->BatchIsActive() ? GetRunningScript() : nullptr;
  if (Script == nullptr) PrintMsg(MSG_FLOW_OUTSIDE_SCRIPT, FlowPackage, Command);
  return Script;
}

bool ParseFlowArguments(const CHAR16 *Command, const OptionSpec *Table, ParsedArgsOwner *Arguments,
                        SHELL_STATUS *Failure) {
  CHAR16 *Bad = nullptr;
  EFI_STATUS Status = ParseCommandArgs(Table, &Arguments->Package, &Bad, TRUE, FALSE);
  if (Status == EFI_SUCCESS) return true;
  *Failure = SHELL_SUCCESS;
  if (Status == EFI_VOLUME_CORRUPTED && Bad != nullptr) {
    PrintMsg(MSG_FLOW_UNKNOWN_FLAG, FlowPackage, Command, Bad);
    *Failure = SHELL_INVALID_PARAMETER;
  }
  FreePool(Bad);
  return false;
}

const CHAR16 *SinglePositional(const CHAR16 *Command, const ParsedArgs *Arguments, SHELL_STATUS *Failure) {
  UINTN Count = ArgsPositionalCount(Arguments);
  if (Count == 2) return ArgsGetPositional(Arguments, 1);
  PrintMsg(Count > 2 ? MSG_FLOW_TOO_MANY : MSG_FLOW_TOO_FEW, FlowPackage, Command);
  *Failure = SHELL_INVALID_PARAMETER;
  return nullptr;
}
