// Set-up of the file-and-system command group, and the small helpers its
// commands share.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

// Registers the file-system commands with their help and aliases, and supplies the argument
// parsing, break check, volume query and overwrite prompt they share. Setup stores the string
// package in this global before it registers anything; the helpers here print and prompt from it,
// so setup has to run before any command does. Helpers that return a new string or structure hand
// its ownership to the caller, with null standing for failure.
EFI_HII_HANDLE FileSystemPackage;

namespace {

EFI_GUID FileSystemPackageGuid = {0xB54E1D27, 0x6A93, 0x4C0F, {0x9D, 0x31, 0x7E, 0x28, 0xC4, 0x05, 0xAF, 0x62}};

const CHAR16 *ManualName() { return u"ShellCommands"; }

// One row of the command table; Level is the shell support level the command is registered for,
// and Help names its text in the group's string package.
struct Registration {
  const CHAR16 *Name;
  CommandHandler Handler;
  UINT32 Level;
  BOOLEAN MayChangeLastError;
  EFI_STRING_ID Help;
};

// set leaves lasterror alone, so that "set" after a failing command still
// shows its status; date, time and timezone need support level 3.
const Registration Commands[] = {
    {u"attrib", AttribCommand, 2, TRUE, HELP_ATTRIB},
    {u"cd", CdCommand, 2, TRUE, HELP_CD},
    {u"cp", CpCommand, 2, TRUE, HELP_CP},
    {u"load", LoadCommand, 2, TRUE, HELP_LOAD},
    {u"map", MapCommand, 2, TRUE, HELP_MAP},
    {u"mkdir", MkdirCommand, 2, TRUE, HELP_MKDIR},
    {u"mv", MvCommand, 2, TRUE, HELP_MV},
    {u"parse", ParseCommand, 2, TRUE, HELP_PARSE},
    {u"reset", ResetCommand, 2, TRUE, HELP_RESET},
    {u"ls", LsCommand, 2, TRUE, HELP_LS},
    {u"rm", RmCommand, 2, TRUE, HELP_RM},
    {u"vol", VolCommand, 2, TRUE, HELP_VOL},
    {u"set", SetCommand, 2, FALSE, HELP_SET},
    {u"date", DateCommand, 3, TRUE, HELP_DATE},
    {u"time", TimeCommand, 3, TRUE, HELP_TIME},
    {u"timezone", TimeZoneCommand, 3, TRUE, HELP_TIMEZONE},
};

// Command may carry arguments as well as a name, as "cd .." does for the alias "cd..".
struct AliasPair {
  const CHAR16 *Command;
  const CHAR16 *Alias;
};
const AliasPair Aliases[] = {
    {u"rm", u"del"},   {u"ls", u"dir"},  {u"cp", u"copy"}, {u"mkdir", u"md"},   {u"cd ..", u"cd.."},
    {u"cd \\", u"cd\\"}, {u"mv", u"ren"}, {u"mv", u"move"}, {u"map", u"mount"},
};

}  // namespace

EFI_HII_HANDLE SetupFileSystemCommands(EFI_HANDLE ImageHandle) {
  // This comes first because each registration below passes the package handle along with its help
  // string.
  FileSystemPackage = AddMessagePackages(&FileSystemPackageGuid, ImageHandle, {FileSystemStrings});
  for (const Registration &R : Commands)
    RegisterBuiltinCommand(R.Name, R.Handler, ManualName, R.Level, u"", R.MayChangeLastError, FileSystemPackage,
                           R.Help);
  for (const AliasPair &A : Aliases) RegisterBuiltinAlias(A.Command, A.Alias);
  return FileSystemPackage;
}

bool ParseFileSystemArguments(const CHAR16 *Command, const OptionSpec *Table, ParsedArgsOwner *Arguments,
                              SHELL_STATUS *Failure, BOOLEAN NumbersAreValues) {
  CHAR16 *Bad = nullptr;
  EFI_STATUS Status = ParseCommandArgs(Table, &Arguments->Package, &Bad, TRUE, NumbersAreValues);
  // Success without a package counts as a failure too, so callers can use Arguments->Package
  // freely once this returns true.
  if (Status == EFI_SUCCESS && Arguments->Package != nullptr) return true;
  *Failure = SHELL_SUCCESS;
  // This status together with a Bad text marks an unknown option, the one failure that gets a
  // message.
  if (Status == EFI_VOLUME_CORRUPTED && Bad != nullptr) {
    PrintMsg(MSG_FS_UNKNOWN_FLAG, FileSystemPackage, Command, Bad);
    *Failure = SHELL_INVALID_PARAMETER;
  }
  FreePool(Bad);
  return false;
}

// Once a press is seen the event is not checked again, and Seen() can report it later without
// touching the event.
bool BreakWatch::Pressed() {
  if (!Seen_ && gShell != nullptr && gShell->ExecutionBreak != nullptr &&
      gBS->CheckEvent(gShell->ExecutionBreak) == EFI_SUCCESS)
    Seen_ = true;
  return Seen_;
}

CHAR16 *CurrentDirectoryCopy() {
  const CHAR16 *Cwd = gShell->GetCurDir(nullptr);
  return Cwd != nullptr ? StrDup(Cwd) : nullptr;
}

CHAR16 *MappingNameOf(const CHAR16 *Path) {
  const CHAR16 *Colon = Path != nullptr ? StrChr(Path, u':') : nullptr;
  // The added 1 keeps the colon: in FS0:\a it sits at index 3, so 4 characters are copied and the
  // result is "FS0:".
  return Colon != nullptr ? StrnDup(Path, (UINTN)(Colon - Path) + 1) : nullptr;
}

EFI_FILE_INFO *FileInfoOf(SHELL_FILE_HANDLE Handle) {
  return Handle != nullptr ? gShell->GetFileInfo(Handle) : nullptr;
}

EFI_FILE_SYSTEM_INFO *FileSystemInfoOf(SHELL_FILE_HANDLE Handle, UINTN *Size) {
  if (Handle == nullptr) return nullptr;
  UINTN Needed = 0;
  // The call with no buffer is expected to fail as too small and leave the required size in
  // Needed.
  EFI_STATUS Status = Handle->GetInfo(Handle, &gEfiFileSystemInfoGuid, &Needed, nullptr);
  // A size below the fixed part, or an absurd one, is the volume's mistake.
  if (Status != EFI_BUFFER_TOO_SMALL || Needed < SIZE_OF_EFI_FILE_SYSTEM_INFO || Needed > 0x10000) return nullptr;
  // One spare character keeps the label terminated whatever the volume wrote.
  auto *Info = static_cast<EFI_FILE_SYSTEM_INFO *>(AllocateZeroPool(Needed + sizeof(CHAR16)));
  if (Info == nullptr) return nullptr;
  UINTN Read = Needed;
  // The second call could report more than was allocated for; such a result is refused, not
  // trusted.
  if (Handle->GetInfo(Handle, &gEfiFileSystemInfoGuid, &Read, Info) != EFI_SUCCESS || Read > Needed) {
    FreePool(Info);
    return nullptr;
  }
  // The index counts characters from the start of the label. If Needed exceeds the fixed part by
  // 10 bytes, the index is 5, which is the spare character just behind the volume's data.
  reinterpret_cast<CHAR16 *>(reinterpret_cast<UINT8 *>(Info) + SIZE_OF_EFI_FILE_SYSTEM_INFO)[(Needed - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof(CHAR16)] = 0;
  // The size handed out is the volume's own and leaves out the spare character.
  if (Size != nullptr) *Size = Needed;
  return Info;
}

PromptAnswer AskOverwrite(PromptAnswer *Remembered) {
  // Remembered must not be null; it carries the answer from one file to the next.
  if (*Remembered == AnswerAll || *Remembered == AnswerCancel) return *Remembered;
  VOID *Answer = nullptr;
  EFI_STATUS Status = PromptForMessage(PromptYesNoAllCancel, MSG_FS_OVERWRITE, FileSystemPackage, &Answer);
  // The answer is copied out before its buffer is freed.
  PromptAnswer Result = (!EFI_ERROR(Status) && Answer != nullptr) ? *static_cast<PromptAnswer *>(Answer) : AnswerNone;
  FreePool(Answer);
  // Yes and No hold for one file only, so they are not stored and the next existing target asks
  // again.
  if (Result == AnswerAll || Result == AnswerCancel) *Remembered = Result;
  return Result;
}

void PrintStandardFormatHeader(const CHAR16 *Command) { PrintMsg(MSG_SFO_HEADER, FileSystemPackage, Command); }
