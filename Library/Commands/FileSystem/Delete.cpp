// The recursive delete of rm and mv: children first, a question before a
// directory with anything in it goes, the first failure ends it.
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

bool IsDotName(const CHAR16 *Name) { return StrCmp(Name, u".") == 0 || StrCmp(Name, u"..") == 0; }

// Only "." and ".." make a directory empty: a name that merely begins with
// a dot (.config) is content like any other.
bool HoldsOnlyDots(EFI_SHELL_FILE_INFO *Children) {
  if (Children == nullptr) return true;
  for (EFI_SHELL_FILE_INFO *Child : RECORDS(&Children->Link, EFI_SHELL_FILE_INFO, Link))
    if (!IsDotName(Child->FileName)) return false;
  return true;
}

bool AskSubtree(const CHAR16 *FullName) {
  PoolPtr<CHAR16> Question(GetMessageString(FileSystemPackage, MSG_RM_SUBTREE, nullptr));
  if (!Question) return false;
  // The markers must reach the prompt's own printing, not the formatting here.
  CHAR16 Half[256], Escaped[256];
  if (ReplaceText(Half, 256, Question.Get(), u"%B", u"%%B") != EFI_SUCCESS ||
      ReplaceText(Escaped, 256, Half, u"%N", u"%%N") != EFI_SUCCESS)
    return false;
  PoolPtr<CHAR16> Text(FormatNew(Escaped, FullName));
  if (!Text) return false;
  VOID *Answer = nullptr;
  EFI_STATUS Status = PromptForResponse(PromptYesNo, Text.Get(), &Answer);
  bool Yes = !EFI_ERROR(Status) && Answer != nullptr && *static_cast<PromptAnswer *>(Answer) == AnswerYes;
  FreePool(Answer);
  return Yes;
}

SHELL_STATUS DeleteChildren(EFI_SHELL_FILE_INFO *Entry, EFI_SHELL_FILE_INFO *Children, bool Quiet, BreakWatch *Break) {
  PoolPtr<CHAR16> Mapping(MappingNameOf(Entry->FullName));
  for (EFI_SHELL_FILE_INFO *Child : RECORDS(&Children->Link, EFI_SHELL_FILE_INFO, Link)) {
    if (IsDotName(Child->FileName)) continue;
    if (Break != nullptr && Break->Pressed()) return SHELL_ABORTED;
    // A read-only entry would only fail to open for writing; say why instead.
    if (Child->Info != nullptr && (Child->Info->Attribute & EFI_FILE_READ_ONLY)) {
      PrintMsg(MSG_RM_READ_ONLY, FileSystemPackage, u"rm", Child->FullName);
      return SHELL_ACCESS_DENIED;
    }
    EFI_STATUS Status = gShell->OpenFileByName(Child->FullName, &Child->Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    if (EFI_ERROR(Status) && StrChr(Child->FullName, u':') == nullptr && Mapping) {
      PoolPtr<CHAR16> Mapped(FormatNew(u"%s%s", Mapping.Get(), Child->FullName));
      if (Mapped) Status = gShell->OpenFileByName(Mapped.Get(), &Child->Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    }
    if (EFI_ERROR(Status)) {
      Child->Handle = nullptr;
      return EfiToShellStatus(Status);
    }
    SHELL_STATUS Result = DeleteTree(Child, Quiet, Break);
    if (Result != SHELL_SUCCESS) return Result;
  }
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS DeleteTree(EFI_SHELL_FILE_INFO *Entry, bool Quiet, BreakWatch *Break) {
  if (Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_READ_ONLY)) {
    PrintMsg(MSG_RM_READ_ONLY, FileSystemPackage, u"rm", Entry->FullName);
    return SHELL_ACCESS_DENIED;
  }
  if (Entry->Handle == nullptr) return SHELL_ACCESS_DENIED;
  if (Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY)) {
    EFI_SHELL_FILE_INFO *Children = nullptr;
    if (gShell->FindFilesInDir(Entry->Handle, &Children) != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
    // Only what the file lists show goes: those drop names that differ in
    // case alone, so on a file system that tells them apart the copy of mv
    // took one of the twins, and deleting both lost the other. The twin
    // left behind keeps its directory, and the delete fails instead.
    if (Children != nullptr) gShell->RemoveDupInFileList(&Children);
    SHELL_STATUS Result = SHELL_SUCCESS;
    if (!HoldsOnlyDots(Children)) {
      if (!Quiet && !AskSubtree(Entry->FullName)) Result = SHELL_ABORTED;
      else Result = DeleteChildren(Entry, Children, Quiet, Break);
    }
    gShell->FreeFileList(&Children);
    if (Result != SHELL_SUCCESS) return Result;
  }
  if (!Quiet) PrintMsg(MSG_RM_DELETING, FileSystemPackage, Entry->FullName);
  // DeleteFile closes the handle whether or not the entry went; a warning
  // (EFI_WARN_DELETE_FAILURE) means it is still there.
  EFI_STATUS Status = gShell->DeleteFile(Entry->Handle);
  Entry->Handle = nullptr;
  if (Status != EFI_SUCCESS) {
    PrintMsg(MSG_RM_DELETE_ERROR, FileSystemPackage, Status);
    return SHELL_ACCESS_DENIED;
  }
  if (!Quiet) PrintMsg(MSG_RM_DELETE_OK, FileSystemPackage);
  return SHELL_SUCCESS;
}
