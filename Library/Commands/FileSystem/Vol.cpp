// vol: shows a volume's label, size and free space, and sets or removes
// its label.
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

// Reduces the typed path or the current directory to a volume root, checks any new label, then
// opens the root and reads its file system information. A label change writes that information
// back with the new text, and a second read supplies what is printed. Every argument check comes
// before the open, so a refused command line leaves the volume untouched. Once the root is open,
// all paths run down to the one CloseFile at the end.
constexpr UINTN MaxLabelLength = 11;
constexpr CHAR16 ForbiddenInLabel[] = u"\" %^*+=[]|:;<>?/";

bool LabelIsValid(const CHAR16 *Label) {
  // An empty label has nothing to refuse and passes; writing it has the same effect as -d.
  for (const CHAR16 *C = Label; *C != 0; ++C)
    if (StrChr(ForbiddenInLabel, *C) != nullptr) return false;
  return true;
}

// "fs0", "fs0:" and "fs0:\efi" all name the volume "fs0:\".
CHAR16 *VolumeRoot(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0 && Text[Length] != u':' && Text[Length] != u'\\') ++Length;
  // This copy of the bare name lives only until the return. The formatted root belongs to the
  // caller, and null means an allocation failed.
  PoolPtr<CHAR16> Name(StrnDup(Text, Length));
  return Name ? FormatNew(u"%s:\\", Name.Get()) : nullptr;
}

// Writes the information back with a new label (the structure grows when
// the label is longer than the one it had).
EFI_STATUS WriteLabel(SHELL_FILE_HANDLE Root, const EFI_FILE_SYSTEM_INFO *Old, const CHAR16 *Label) {
  // StrSize counts bytes with the terminator, so the label "DATA" adds 10 to the fixed part.
  UINTN Size = SIZE_OF_EFI_FILE_SYSTEM_INFO + StrSize(Label);
  PoolPtr<EFI_FILE_SYSTEM_INFO> Info(static_cast<EFI_FILE_SYSTEM_INFO *>(AllocateZeroPool(Size)));
  if (!Info) return EFI_OUT_OF_RESOURCES;
  // Only the fixed part is copied, leaving the old label behind. It brings the old Size along, so
  // Size has to be set after this copy.
  CopyMem(Info.Get(), Old, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  CopyMem(Info->VolumeLabel, Label, StrSize(Label));
  Info->Size = Size;
  return Root->SetInfo(Root, &gEfiFileSystemInfoGuid, Size, Info.Get());
}

}  // namespace

SHELL_STATUS VolCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-d", OptionFlag}, {u"-n", OptionTakesValue}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"vol", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  if (ArgsPositionalCount(Arguments.Package) > 2) {
    PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"vol");
    return SHELL_INVALID_PARAMETER;
  }
  PoolPtr<CHAR16> Given;
  if (const CHAR16 *Typed = ArgsGetPositional(Arguments.Package, 1)) {
    // Copied so that Given owns its text in both branches. A failed copy leaves it null, which
    // surfaces below as out of resources.
    Given.Reset(StrDup(Typed));
  } else {
    Given.Reset(CurrentDirectoryCopy());
    if (!Given) {
      PrintMsg(MSG_FS_NO_CWD, FileSystemPackage, u"vol");
      return SHELL_NOT_FOUND;
    }
  }
  PoolPtr<CHAR16> Volume(Given ? VolumeRoot(Given.Get()) : nullptr);
  if (!Volume) return SHELL_OUT_OF_RESOURCES;

  bool Delete = ArgsHasFlag(Arguments.Package, u"-d");
  bool Name = ArgsHasFlag(Arguments.Package, u"-n");
  const CHAR16 *Label = ArgsGetValue(Arguments.Package, u"-n");
  if (Delete && Name) {
    PrintMsg(MSG_FS_FLAG_CONFLICT, FileSystemPackage, u"vol", u"-d", u"-n");
    return SHELL_INVALID_PARAMETER;
  }
  // Has to come before the length check, which would otherwise read a null label.
  if (Name && Label == nullptr) {
    PrintMsg(MSG_FS_MISSING_VALUE, FileSystemPackage, u"vol", u"-n");
    return SHELL_INVALID_PARAMETER;
  }
  // The terminator is not counted: 11 characters pass and 12 are refused.
  if (Name && StrLen(Label) > MaxLabelLength) {
    PrintMsg(MSG_FS_BAD_VALUE, FileSystemPackage, u"vol", Label, u"-n");
    return SHELL_INVALID_PARAMETER;
  }
  if (Name && !LabelIsValid(Label)) {
    PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"vol", Label);
    return SHELL_INVALID_PARAMETER;
  }

  SHELL_FILE_HANDLE Root = nullptr;
  // Write access is requested only for a label change, so merely showing a volume does not depend
  // on it.
  UINT64 Mode = (Name || Delete) ? EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE : EFI_FILE_MODE_READ;
  if (gShell->OpenFileByName(Volume.Get(), &Root, Mode) != EFI_SUCCESS) {
    PrintMsg(MSG_FS_CANNOT_OPEN, FileSystemPackage, u"vol", Volume.Get());
    return SHELL_ACCESS_DENIED;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  PoolPtr<EFI_FILE_SYSTEM_INFO> Info(FileSystemInfoOf(Root));
  if (Info && (Name || Delete) && WriteLabel(Root, Info.Get(), Name ? Label : u"") != EFI_SUCCESS) {
    PrintMsg(MSG_FS_FILE_ACCESS_ERR, FileSystemPackage, u"vol", Volume.Get());
    Result = SHELL_ACCESS_DENIED;
  }
  // Shown as read back: the label is bounded by the size the volume gave.
  if (Result == SHELL_SUCCESS) Info.Reset(FileSystemInfoOf(Root));
  // After a failed write Info still holds the first reading, so neither branch runs and the error
  // already printed stands alone.
  if (!Info) {
    PrintMsg(MSG_FS_FILE_ACCESS_ERR, FileSystemPackage, u"vol", Volume.Get());
    Result = SHELL_ACCESS_DENIED;
  } else if (Result == SHELL_SUCCESS) {
    PrintMsg(MSG_VOL_INFO, FileSystemPackage, Info->VolumeLabel, Info->ReadOnly ? u"r" : u"rw", Info->VolumeSize,
             Info->FreeSpace, Info->BlockSize);
  }
  // An early return added after the open would skip this and leave the root handle open.
  gShell->CloseFile(Root);
  return Result;
}
