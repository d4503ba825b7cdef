// touch: sets the modification and last-access times of files (and, with
// -r, of everything under directories) to the firmware's current time.
#include <Library/Commands/General/General.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>
#include <Strings/GeneralStrings.h>

namespace {

// Deeper trees are left untouched below this level rather than risk the
// stack on a loop of directories.
constexpr UINTN MaxDepth = 64;
constexpr UINT64 ReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

// A file that refuses to be written (read-only, or on a read-only volume)
// is denied, not missing.
SHELL_STATUS StatusForRefusal(EFI_STATUS Status, const EFI_FILE_INFO *Info) {
  bool ReadOnly = Info != nullptr && (Info->Attribute & EFI_FILE_READ_ONLY);
  if (ReadOnly || Status == EFI_ACCESS_DENIED || Status == EFI_WRITE_PROTECTED) return SHELL_ACCESS_DENIED;
  return SHELL_NOT_FOUND;
}

SHELL_STATUS CannotOpen(const CHAR16 *Name, SHELL_STATUS Result) {
  PrintMsg(MSG_GEN_CANNOT_OPEN, GeneralPackage, u"touch", Name);
  return Result;
}

class Toucher {
 public:
  explicit Toucher(bool Recursive) : Recursive_(Recursive) {}

  // Touches one open file or directory. A directory's entries go first:
  // listing them counts as an access on many file systems, which would
  // leave the directory with the time of the listing instead.
  SHELL_STATUS Touch(SHELL_FILE_HANDLE Handle, const CHAR16 *Name, UINTN Depth) {
    PoolPtr<EFI_FILE_INFO> Info(gShell->GetFileInfo(Handle));
    if (!Info) return CannotOpen(Name, SHELL_NOT_FOUND);
    if (Info->Attribute & EFI_FILE_READ_ONLY) return CannotOpen(Name, SHELL_ACCESS_DENIED);
    SHELL_STATUS Children = SHELL_SUCCESS;
    if (Recursive_ && (Info->Attribute & EFI_FILE_DIRECTORY)) Children = TouchChildren(Handle, Name, Depth + 1);
    SHELL_STATUS Own = SetTimes(Handle, Name, Info.Get());
    return Own != SHELL_SUCCESS ? Own : Children;
  }

  // An entry of a pattern's list: opened by the pattern service, or not.
  SHELL_STATUS TouchEntry(const EFI_SHELL_FILE_INFO *Entry) {
    if (Entry->Handle == nullptr) return CannotOpen(Entry->FullName, StatusForRefusal(Entry->Status, Entry->Info));
    return Touch(Entry->Handle, Entry->FullName, 0);
  }

  // Checking the break event clears it, so the first sighting is kept.
  bool Broken() {
    if (!Broken_ && ExecutionBreakRequested()) Broken_ = true;
    return Broken_;
  }

 private:
  SHELL_STATUS SetTimes(SHELL_FILE_HANDLE Handle, const CHAR16 *Name, EFI_FILE_INFO *Info) {
    EFI_TIME Now{};
    EFI_STATUS Status = gRT->GetTime(&Now, nullptr);
    if (EFI_ERROR(Status)) {
      PrintMsg(MSG_GEN_UEFI_FUNCTION, GeneralPackage, u"touch", u"gRT->GetTime", Status);
      return SHELL_DEVICE_ERROR;
    }
    Info->ModificationTime = Now;
    Info->LastAccessTime = Now;
    Status = gShell->SetFileInfo(Handle, Info);
    return EFI_ERROR(Status) ? CannotOpen(Name, StatusForRefusal(Status, nullptr)) : SHELL_SUCCESS;
  }

  SHELL_STATUS TouchChildren(SHELL_FILE_HANDLE Directory, const CHAR16 *Name, UINTN Depth) {
    if (Depth > MaxDepth) return SHELL_SUCCESS;
    FileListOwner Children;
    if (EFI_ERROR(gShell->FindFilesInDir(Directory, &Children.List))) return CannotOpen(Name, SHELL_NOT_FOUND);
    if (Children.List == nullptr) return SHELL_SUCCESS;
    SHELL_STATUS Result = SHELL_SUCCESS;
    for (EFI_SHELL_FILE_INFO *Child : RECORDS(&Children.List->Link, EFI_SHELL_FILE_INFO, Link)) {
      if (Broken()) break;
      if (StrEq(Child->FileName, u".") || StrEq(Child->FileName, u"..")) continue;
      SHELL_FILE_HANDLE Handle = nullptr;
      SHELL_STATUS Touched;
      if (gShell->OpenFileByName(Child->FullName, &Handle, ReadWrite) != EFI_SUCCESS) {
        Touched = CannotOpen(Child->FullName, SHELL_ACCESS_DENIED);
      } else {
        Touched = Touch(Handle, Child->FullName, Depth);
        gShell->CloseFile(Handle);
      }
      if (Touched != SHELL_SUCCESS) Result = Touched;
    }
    return Result;
  }

  bool Recursive_;
  bool Broken_ = false;
};

}  // namespace

SHELL_STATUS TouchCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-r", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseGeneralArguments(u"touch", Options, FALSE, &Arguments, &Failure)) return Failure;
  const ParsedArgs *Parsed = Arguments.Package;
  if (ArgsHasFlag(Parsed, u"-?")) return SHELL_SUCCESS;
  UINTN Count = ArgsPositionalCount(Parsed);
  if (Count < 2) {
    PrintMsg(MSG_GEN_TOO_FEW, GeneralPackage, u"touch");
    return SHELL_INVALID_PARAMETER;
  }
  Toucher T(ArgsHasFlag(Parsed, u"-r"));
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (UINTN I = 1; I < Count && !T.Broken(); ++I) {
    const CHAR16 *Pattern = ArgsGetPositional(Parsed, I);
    FileListOwner Files;
    if (EFI_ERROR(OpenFilesByPattern(Pattern, ReadWrite, &Files.List))) {
      PrintMsg(MSG_GEN_INVALID_ARGUMENT, GeneralPackage, u"touch", Pattern);
      Result = SHELL_NOT_FOUND;
      break;
    }
    if (Files.List == nullptr || IsListEmpty(&Files.List->Link)) {
      PrintMsg(MSG_GEN_FILE_NOT_FOUND, GeneralPackage, u"touch", Pattern);
      continue;
    }
    for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&Files.List->Link, EFI_SHELL_FILE_INFO, Link)) {
      if (T.Broken()) break;
      SHELL_STATUS Touched = T.TouchEntry(Entry);
      if (Touched != SHELL_SUCCESS) Result = Touched;
    }
  }
  return T.Broken() ? SHELL_ABORTED : Result;
}
