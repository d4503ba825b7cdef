// set: lists, shows, sets and deletes the shell's environment variables.
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

// Sorts the command line into one of four outcomes: delete the variable named by -d, list them
// all, print one, or store a value. Each outcome reads or writes through gShell's environment
// calls, so no copy is kept here. The full listing and the single lookup share one print routine
// and so look alike. Deletion is settled before the positional words are read, because its name
// arrives as the value of -d.
void ShowVariable(const CHAR16 *Name, const CHAR16 *Value) {
  PrintMsg(MSG_SET_DISPLAY, FileSystemPackage, Name, Value);
}

// Every variable in the order the shell keeps them: the name list is a run
// of terminated names ended by an empty one.
void ShowAll() {
  const CHAR16 *Names = gShell->GetEnv(nullptr);
  // The step of StrLen + 1 passes the terminator: with "ab", "c" and the closing empty name it
  // moves 3, then 2, then stops. A null list prints nothing.
  for (const CHAR16 *Name = Names; Name != nullptr && *Name != 0; Name += StrLen(Name) + 1) {
    const CHAR16 *Value = gShell->GetEnv(Name);
    if (Value != nullptr) ShowVariable(Name, Value);
  }
}

SHELL_STATUS Delete(const CHAR16 *Name, BOOLEAN Volatile) {
  if (Name == nullptr) {
    PrintMsg(MSG_FS_MISSING_VALUE, FileSystemPackage, u"set", u"-d");
    return SHELL_INVALID_PARAMETER;
  }
  // An empty value is never stored: setting it removes the variable.
  if (EFI_ERROR(gShell->SetEnv(Name, u"", Volatile))) {
    PrintMsg(MSG_SET_NOT_DELETED, FileSystemPackage, u"set", Name);
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS SetCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-d", OptionTakesValue}, {u"-v", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"set", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  UINTN Count = ArgsPositionalCount(Arguments.Package);
  bool Deleting = ArgsHasFlag(Arguments.Package, u"-d");
  // Word 0 is the command itself, so 3 leaves room for a name and a value; with -d only the
  // command word may remain.
  if (Count > 3 || (Deleting && Count > 1)) {
    PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"set");
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN Volatile = ArgsHasFlag(Arguments.Package, u"-v") ? TRUE : FALSE;
  if (Deleting) return Delete(ArgsGetValue(Arguments.Package, u"-d"), Volatile);

  const CHAR16 *Name = ArgsGetPositional(Arguments.Package, 1);
  const CHAR16 *Value = ArgsGetPositional(Arguments.Package, 2);
  if (Name == nullptr) {
    ShowAll();
    return SHELL_SUCCESS;
  }
  if (Value == nullptr) {
    const CHAR16 *Current = gShell->GetEnv(Name);
    if (Current == nullptr)
      PrintMsg(MSG_SET_NOT_DEFINED, FileSystemPackage, u"set", Name);
    else
      ShowVariable(Name, Current);
    return SHELL_SUCCESS;
  }
  EFI_STATUS Status = gShell->SetEnv(Name, Value, Volatile);
  if (EFI_ERROR(Status)) {
    PrintMsg(MSG_SET_UNABLE, FileSystemPackage, u"set", Name);
    // Unlike a failed delete, which is reported as a device error, this passes on the translated
    // status.
    return EfiToShellStatus(Status);
  }
  return SHELL_SUCCESS;
}
