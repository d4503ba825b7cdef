// mkdir: creates directories, and every missing directory above them.
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Paths.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

// Opens or creates one level; it must end up a directory (an existing file
// of that name is a failure, not a success).
bool MakeLevel(const CHAR16 *Level) {
  // Levels that already exist pass here, so only missing ones reach the create call.
  if (IsDirectory(Level) == EFI_SUCCESS) return true;
  SHELL_FILE_HANDLE Handle = nullptr;
  if (gShell->CreateFile(Level, EFI_FILE_DIRECTORY, &Handle) != EFI_SUCCESS) return false;
  // The handle is asked before it is closed, and the close runs whatever the answer.
  bool Directory = HandleIsDirectory(Handle) == EFI_SUCCESS;
  gShell->CloseFile(Handle);
  return Directory;
}

bool MakeDirectories(const CHAR16 *Name) {
  PoolPtr<CHAR16> Clean(StrDup(Name));
  if (!Clean) return false;
  CleanPath(Clean.Get());
  UINTN Length = StrLen(Clean.Get());
  // Starting at 1 passes over a leading backslash, since the root needs no creating.
  for (UINTN I = 1; I < Length; ++I) {
    if (Clean[I] != u'\\') continue;
    PoolPtr<CHAR16> Level(StrnDup(Clean.Get(), I + 1));
    if (!Level || !MakeLevel(Level.Get())) return false;
  }
  return MakeLevel(Clean.Get());
}

}  // namespace

SHELL_STATUS MkdirCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"mkdir", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  UINTN Count = ArgsPositionalCount(Arguments.Package);
  if (Count < 2) {
    PrintMsg(MSG_FS_TOO_FEW, FileSystemPackage, u"mkdir");
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (UINTN I = 1; I < Count; ++I) {
    const CHAR16 *Name = ArgsGetPositional(Arguments.Package, I);
    // An existing directory is reported and the next names are still tried, while a failed
    // creation ends the command at once.
    if (IsDirectory(Name) == EFI_SUCCESS) {
      PrintMsg(MSG_MKDIR_EXISTS, FileSystemPackage, Name);
      Result = SHELL_INVALID_PARAMETER;
      continue;
    }
    if (!MakeDirectories(Name)) {
      PrintMsg(MSG_MKDIR_FAILED, FileSystemPackage, Name);
      return SHELL_ACCESS_DENIED;
    }
  }
  return Result;
}
