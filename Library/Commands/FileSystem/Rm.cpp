// rm: deletes files and directory trees (the delete is Delete.cpp).
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

bool IsDotEntry(const EFI_SHELL_FILE_INFO *Entry) {
  return StrCmp(Entry->FileName, u".") == 0 || StrCmp(Entry->FileName, u"..") == 0;
}

// Nothing, or only a backslash, after the mapping's colon.
bool IsMappingRoot(const CHAR16 *FullName) {
  const CHAR16 *Colon = StrChr(FullName, u':');
  return Colon != nullptr && (Colon[1] == 0 || (Colon[1] == u'\\' && Colon[2] == 0));
}

}  // namespace

SHELL_STATUS RmCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-q", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"rm", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  bool Quiet = ArgsHasFlag(Arguments.Package, u"-q");
  UINTN Count = ArgsPositionalCount(Arguments.Package);
  if (Count < 2) {
    PrintMsg(MSG_FS_TOO_FEW, FileSystemPackage, u"rm");
    return SHELL_INVALID_PARAMETER;
  }
  EFI_SHELL_FILE_INFO *List = nullptr;
  for (UINTN I = 1; I < Count; ++I) {
    const CHAR16 *Name = ArgsGetPositional(Arguments.Package, I);
    if (EFI_ERROR(OpenFilesByPattern(Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List)) || List == nullptr) {
      PrintMsg(MSG_FS_FILE_NOT_FOUND, FileSystemPackage, u"rm", Name);
      if (List != nullptr) gShell->FreeFileList(&List);
      return SHELL_NOT_FOUND;
    }
  }
  PoolPtr<CHAR16> Cwd(CurrentDirectoryCopy());
  BreakWatch Break;
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link)) {
    if (IsDotEntry(Entry)) continue;
    if (Break.Pressed()) break;
    if (EFI_ERROR(Entry->Status)) {
      PrintMsg(MSG_RM_OPEN_FAIL, FileSystemPackage, Entry->Status);
      Result = SHELL_ACCESS_DENIED;
      break;
    }
    // The current directory is protected under whichever name it was
    // reached: its own, or any other mapping of the same volume.
    bool HoldsCwd = Cwd && (Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY)) &&
                    (SameFile(Cwd.Get(), Entry->FullName) || LiesInside(Cwd.Get(), Entry->FullName));
    if (IsMappingRoot(Entry->FullName) || HoldsCwd) {
      PrintMsg(MSG_RM_INVALID_TARGET, FileSystemPackage, Entry->FullName);
      Result = SHELL_INVALID_PARAMETER;
      break;
    }
    SHELL_STATUS Deleted = DeleteTree(Entry, Quiet, &Break);
    // The first failure is the one the user needs to see in lasterror.
    if (Deleted != SHELL_SUCCESS && Result == SHELL_SUCCESS) Result = Deleted;
  }
  gShell->FreeFileList(&List);
  return Result;
}
