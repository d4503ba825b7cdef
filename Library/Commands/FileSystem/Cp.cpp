// cp: copies files and directory trees (the engine is CopyEngine.cpp).
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Paths.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

// The destination as cp copies into it: an existing single match by its
// full name, anything else as written. Null after a message (Failure set).
CHAR16 *ResolveDestination(const CHAR16 *Written, SHELL_STATUS *Failure) {
  *Failure = SHELL_OUT_OF_RESOURCES;
  EFI_SHELL_FILE_INFO *Matches = nullptr;
  // A name that matches nothing is not an error: it may be the new file the copy is to create, so
  // the written text goes back unchanged. Failure already holds the out-of-resources status in
  // case that duplication returns null.
  if (EFI_ERROR(OpenFilesByPattern(Written, EFI_FILE_MODE_READ, &Matches)) || Matches == nullptr)
    return StrDup(Written);
  UINTN Count = 0;
  EFI_SHELL_FILE_INFO *Only = nullptr;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&Matches->Link, EFI_SHELL_FILE_INFO, Link)) {
    Only = Entry;
    ++Count;
  }
  CHAR16 *Result = nullptr;
  // A pattern such as *.txt may stand for the destination, but only while it matches one entry;
  // with two or more there is no telling which was meant.
  if (Count > 1) {
    PrintMsg(MSG_FS_DEST_AMBIGUOUS, FileSystemPackage, u"cp", Written);
    *Failure = SHELL_INVALID_PARAMETER;
  } else if (Only->Info != nullptr && (Only->Info->Attribute & EFI_FILE_READ_ONLY)) {
    PrintMsg(MSG_CP_DEST_READ_ONLY, FileSystemPackage, u"cp");
    *Failure = SHELL_ACCESS_DENIED;
  } else {
    // The name is duplicated because the entry that owns it goes with the list freed below.
    Result = StrDup(Only->FullName);
  }
  gShell->FreeFileList(&Matches);
  return Result;
}

}  // namespace

SHELL_STATUS CpCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-r", OptionFlag}, {u"-q", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"cp", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  BreakWatch Break;
  CopyRequest Request{u"cp", gShell->BatchIsActive() || ArgsHasFlag(Arguments.Package, u"-q"),
                      ArgsHasFlag(Arguments.Package, u"-r"), &Break};
  // Positional 0 is the command itself. For "cp a b c" the count is 4, so Paths is 3, Sources is
  // 2, and positional 3 is the destination.
  UINTN Paths = ArgsPositionalCount(Arguments.Package) - 1;
  if (Paths == 0) {
    PrintMsg(MSG_FS_TOO_FEW, FileSystemPackage, u"cp");
    return SHELL_INVALID_PARAMETER;
  }
  PoolPtr<CHAR16> Destination;
  UINTN Sources = Paths == 1 ? 1 : Paths - 1;
  // With a single path, that path is the source and the current directory the destination.
  if (Paths == 1) {
    Destination.Reset(CurrentDirectoryCopy());
    if (!Destination) {
      PrintMsg(MSG_FS_NO_CWD, FileSystemPackage, u"cp");
      return SHELL_INVALID_PARAMETER;
    }
  }
  EFI_SHELL_FILE_INFO *List = nullptr;
  // All sources gather in one list before anything is copied, so one missing source ends the
  // command with no file written.
  for (UINTN I = 1; I <= Sources; ++I) {
    const CHAR16 *Path = ArgsGetPositional(Arguments.Package, I);
    if (EFI_ERROR(OpenFilesByPattern(Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List)) || List == nullptr) {
      PrintMsg(MSG_FS_FILE_NOT_FOUND, FileSystemPackage, u"cp", Path);
      if (List != nullptr) gShell->FreeFileList(&List);
      return SHELL_NOT_FOUND;
    }
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  if (Paths > 1) {
    PoolPtr<CHAR16> Written(StrDup(ArgsGetPositional(Arguments.Package, Paths)));
    if (!Written) Result = SHELL_OUT_OF_RESOURCES;
    else {
      // CleanPath edits in place, hence the private copy of the argument.
      CleanPath(Written.Get());
      Destination.Reset(ResolveDestination(Written.Get(), &Result));
    }
  }
  // Without a destination, Result keeps the failure ResolveDestination set; otherwise the copy's
  // status replaces the one preset there.
  if (Destination) Result = CopyListInto(Request, List, Destination.Get(), AnswerNone, true);
  // A failure to close the list is reported only when the copy succeeded, so an earlier error
  // keeps its own status.
  if (gShell->FreeFileList(&List) != EFI_SUCCESS && Result == SHELL_SUCCESS) {
    PrintMsg(MSG_FS_FILE_ERROR, FileSystemPackage, u"cp", Destination.Get(), EFI_ACCESS_DENIED);
    Result = SHELL_ACCESS_DENIED;
  }
  // A break noticed at any point outranks the copy's result.
  return Break.Seen() ? SHELL_ABORTED : Result;
}
