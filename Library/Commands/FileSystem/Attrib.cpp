// attrib: shows or changes the archive, system, hidden and read-only bits.
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

// Shows or changes the attribute bits of the files that name patterns match. AttribCommand folds
// the typed flags into two masks, Add and Remove; if both are zero each entry goes to ShowEntry,
// otherwise the entries other than the dot ones go to ChangeEntry. A pattern or entry that fails
// is reported and the work goes on, so the status returned is that of the latest failure.
struct AttributeOption {
  const CHAR16 *Add;
  const CHAR16 *Remove;
  UINT64 Bit;
};
constexpr AttributeOption AttributeOptions[] = {
    {u"+s", u"-s", EFI_FILE_SYSTEM},
    {u"+a", u"-a", EFI_FILE_ARCHIVE},
    {u"+h", u"-h", EFI_FILE_HIDDEN},
    {u"+r", u"-r", EFI_FILE_READ_ONLY},
};

struct ShownLetter {
  UINT64 Bit;
  CHAR16 Letter;
};
// The order of the letters in a line.
constexpr ShownLetter Shown[] = {
    {EFI_FILE_DIRECTORY, u'D'}, {EFI_FILE_ARCHIVE, u'A'},   {EFI_FILE_SYSTEM, u'S'},
    {EFI_FILE_HIDDEN, u'H'},    {EFI_FILE_READ_ONLY, u'R'},
};

bool IsDotEntry(const EFI_SHELL_FILE_INFO *Entry) {
  return StrCmp(Entry->FileName, u".") == 0 || StrCmp(Entry->FileName, u"..") == 0;
}

void ShowEntry(const EFI_SHELL_FILE_INFO *Entry) {
  // An entry without file information is shown with blanks for all its letters.
  UINT64 A = Entry->Info != nullptr ? Entry->Info->Attribute : 0;
  CHAR16 L[5];
  // An archived read-only file gives blank, A, blank, blank, R: a bit that is not set keeps its
  // column, so the names line up.
  for (UINTN I = 0; I < 5; ++I) L[I] = (A & Shown[I].Bit) ? Shown[I].Letter : u' ';
  PrintMsg(MSG_ATTRIB_LINE, FileSystemPackage, L[0], L[1], L[2], L[3], L[4], Entry->FileName);
}

EFI_STATUS WriteAttribute(SHELL_FILE_HANDLE Handle, EFI_FILE_INFO *Info, UINT64 Attribute) {
  // The whole record is written back, so it must be the one just read from this handle; otherwise
  // the other fields would change too.
  Info->Attribute = Attribute;
  return gShell->SetFileInfo(Handle, Info);
}

// Changes one entry; false when the file system refused.
bool ChangeEntry(const EFI_SHELL_FILE_INFO *Entry, UINT64 Add, UINT64 Remove) {
  if (Entry->Handle == nullptr) return false;
  PoolPtr<EFI_FILE_INFO> Info(gShell->GetFileInfo(Entry->Handle));
  if (!Info) return false;
  UINT64 Old = Info->Attribute;
  // Read-only goes first, on its own: a read-only file may refuse the rest.
  if ((Remove & EFI_FILE_READ_ONLY) && (Old & EFI_FILE_READ_ONLY)) {
    Old &= ~(UINT64)EFI_FILE_READ_ONLY;
    if (WriteAttribute(Entry->Handle, Info.Get(), Old) != EFI_SUCCESS) return false;
  }
  // Bits in neither mask keep their value. With Old 0x23, Add 0x4 and Remove 0x1, the step above
  // writes 0x22 and this one writes 0x26.
  return WriteAttribute(Entry->Handle, Info.Get(), Add | (Old & ~Remove)) == EFI_SUCCESS;
}

}  // namespace

SHELL_STATUS AttribCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"+a", OptionFlag}, {u"-a", OptionFlag}, {u"+s", OptionFlag},
                                       {u"-s", OptionFlag}, {u"+h", OptionFlag}, {u"-h", OptionFlag},
                                       {u"+r", OptionFlag}, {u"-r", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"attrib", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  UINT64 Add = 0, Remove = 0;
  for (const AttributeOption &O : AttributeOptions) {
    if (ArgsHasFlag(Arguments.Package, O.Add)) Add |= O.Bit;
    if (ArgsHasFlag(Arguments.Package, O.Remove)) Remove |= O.Bit;
  }
  UINTN Count = ArgsPositionalCount(Arguments.Package);
  bool Changing = Add != 0 || Remove != 0;
  // Asking for both +r and -r, for instance, has no sensible result, so it is refused before any
  // file is opened.
  if (Changing && (Add & Remove) != 0) {
    PrintMsg(MSG_FS_PARAM_CONFLICT, FileSystemPackage, u"attrib");
    return SHELL_INVALID_PARAMETER;
  }
  if (Changing && Count < 2) {
    PrintMsg(MSG_FS_TOO_FEW, FileSystemPackage, u"attrib");
    return SHELL_INVALID_PARAMETER;
  }
  BreakWatch Break;
  SHELL_STATUS Result = SHELL_SUCCESS;
  // Positional 0 is the command name. With no name typed the bound becomes 2, which gives one pass
  // using the pattern "*".
  for (UINTN I = 1; I < (Count < 2 ? 2 : Count); ++I) {
    const CHAR16 *Name = Count < 2 ? u"*" : ArgsGetPositional(Arguments.Package, I);
    EFI_SHELL_FILE_INFO *List = nullptr;
    if (EFI_ERROR(OpenFilesByPattern(Name, EFI_FILE_MODE_READ, &List)) || List == nullptr) {
      PrintMsg(MSG_FS_CANNOT_OPEN, FileSystemPackage, u"attrib", Name);
      Result = SHELL_NOT_FOUND;
      continue;
    }
    for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link)) {
      if (Break.Pressed()) {
        Result = SHELL_ABORTED;
        break;
      }
      if (!Changing) {
        ShowEntry(Entry);
      } else if (!IsDotEntry(Entry) && !ChangeEntry(Entry, Add, Remove)) {
        PrintMsg(MSG_FS_FILE_ACCESS_ERR, FileSystemPackage, u"attrib", Name);
        Result = SHELL_ACCESS_DENIED;
      }
    }
    // The break above leaves only the entry loop, so the list is released in that case as well.
    if (gShell->FreeFileList(&List) != EFI_SUCCESS)
      PrintMsg(MSG_FS_CANNOT_CLOSE, FileSystemPackage, u"attrib", Name);
  }
  return Result;
}
