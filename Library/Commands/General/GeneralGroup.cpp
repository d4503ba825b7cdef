// Set-up of the general command group.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/General/General.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/GeneralStrings.h>

// Registers a table of shell commands under one shared string package and supplies helpers their
// handlers use. SetupGeneralCommands must run before any handler prints, because it fills
// GeneralPackage, the handle they pass to PrintMsg. Each handler then starts with
// ParseGeneralArguments, while long loops poll ExecutionBreakRequested and let FileListOwner
// release their file lists.
EFI_HII_HANDLE GeneralPackage;

namespace {

EFI_GUID GeneralPackageGuid = {0x8E0B5C3D, 0x71A4, 0x4F2C, {0xA9, 0x6E, 0x13, 0x5D, 0x02, 0xC7, 0x4B, 0x98}};

const CHAR16 *ManualName() { return u"ShellCommands"; }

struct Registration {
  const CHAR16 *Name;
  CommandHandler Handler;
  BOOLEAN MayChangeLastError;
  EFI_STRING_ID Help;
};

// Only echo leaves lasterror alone, so that "echo %lasterror%" can show it.
const Registration Commands[] = {
    {u"alias", AliasCommand, TRUE, HELP_ALIAS}, {u"cls", ClsCommand, TRUE, HELP_CLS},
    {u"echo", EchoCommand, FALSE, HELP_ECHO},   {u"getmtc", GetMtcCommand, TRUE, HELP_GETMTC},
    {u"help", HelpCommand, TRUE, HELP_HELP},
    {u"pause", PauseCommand, TRUE, HELP_PAUSE}, {u"touch", TouchCommand, TRUE, HELP_TOUCH},
    {u"type", TypeCommand, TRUE, HELP_TYPE},    {u"ver", VerCommand, TRUE, HELP_VER},
};

}  // namespace

EFI_HII_HANDLE SetupGeneralCommands(EFI_HANDLE ImageHandle) {
  GeneralPackage = AddMessagePackages(&GeneralPackageGuid, ImageHandle, {GeneralStrings});
  // The package is added first because every registration takes its handle along with the help
  // string's id.
  for (const Registration &R : Commands)
    RegisterBuiltinCommand(R.Name, R.Handler, ManualName, 3, u"", R.MayChangeLastError, GeneralPackage, R.Help);
  RegisterBuiltinAlias(u"type", u"cat");
  return GeneralPackage;
}

bool ParseGeneralArguments(const CHAR16 *Command, const OptionSpec *Table, BOOLEAN NumbersAreValues,
                           ParsedArgsOwner *Arguments, SHELL_STATUS *Failure) {
  CHAR16 *Bad = nullptr;
  EFI_STATUS Status = ParseCommandArgs(Table, &Arguments->Package, &Bad, TRUE, NumbersAreValues);
  // True guarantees a non-null package, which callers query without checking again.
  if (Status == EFI_SUCCESS && Arguments->Package != nullptr) return true;
  // Only a flag the parser names is reported; any other failure returns false with SHELL_SUCCESS,
  // so the caller ends quietly.
  if (Status == EFI_VOLUME_CORRUPTED && Bad != nullptr) {
    PrintMsg(MSG_GEN_UNKNOWN_FLAG, GeneralPackage, Command, Bad);
    *Failure = SHELL_INVALID_PARAMETER;
  } else {
    *Failure = SHELL_SUCCESS;
  }
  FreePool(Bad);
  return false;
}

bool ExecutionBreakRequested() {
  // Without a shell protocol or break event the answer is false; an unsignalled event gives
  // EFI_NOT_READY, also false.
  return gShell != nullptr && gShell->ExecutionBreak != nullptr &&
         gBS->CheckEvent(gShell->ExecutionBreak) == EFI_SUCCESS;
}

FileListOwner::~FileListOwner() {
  // A list that was never filled is still null and is skipped.
  if (List != nullptr && gShell != nullptr) gShell->FreeFileList(&List);
}
