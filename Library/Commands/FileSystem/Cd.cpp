// cd: shows or changes the current directory on the current mapping.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Paths.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

// Whether the mapping a path names (the text before its colon) is the
// current directory's; an empty name never is.
bool OnCurrentMapping(const CHAR16 *Path, const CHAR16 *Cwd) {
  const CHAR16 *Colon = StrChr(Path, u':');
  const CHAR16 *CwdColon = StrChr(Cwd, u':');
  if (Colon == nullptr || CwdColon == nullptr || Colon == Path) return false;
  UINTN Length = (UINTN)(Colon - Path);
  // Names of different length cannot match, and equal lengths let one Length cut both. "fs0:\x"
  // and "FS0:\efi" both give three characters, which are then compared without regard to case.
  if (Length != (UINTN)(CwdColon - Cwd)) return false;
  PoolPtr<CHAR16> Typed(StrnDup(Path, Length)), Current(StrnDup(Cwd, Length));
  return Typed && Current && StriColl(Typed.Get(), Current.Get()) == 0;
}

// Builds a full path from the argument, cleans it, checks that it is a directory and only then
// sets it, so a failed cd leaves the current directory alone.
SHELL_STATUS ChangeDirectory(const CHAR16 *Argument, const CHAR16 *Cwd) {
  CHAR16 *Unquoted = nullptr;
  if (RemoveQuoteChars(Argument, &Unquoted) != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
  PoolPtr<CHAR16> Typed(Unquoted);
  PoolPtr<CHAR16> Mapping(MappingNameOf(Cwd));
  if (!Mapping) return SHELL_NOT_FOUND;
  PoolPtr<CHAR16> Target;
  if (const CHAR16 *Colon = StrChr(Typed.Get(), u':')) {
    if (!OnCurrentMapping(Typed.Get(), Cwd)) {
      PrintMsg(MSG_FS_NO_MAPPING, FileSystemPackage, u"cd");
      return SHELL_NOT_FOUND;
    }
    const CHAR16 *Rest = Colon + 1;
    // With "FS0:\efi" current, "fs0:boot" is relative and becomes "FS0:\efi\boot", while
    // "fs0:\boot" is taken as typed. A bare "fs0:" is also copied as it is and ends at the early
    // return below.
    if (*Rest != 0 && *Rest != u'\\' && *Rest != u'/') Target.Reset(FormatNew(u"%s\\%s", Cwd, Rest));
    else Target.Reset(StrDup(Typed.Get()));
  } else if (Typed[0] == u'\\' || Typed[0] == u'/') {
    // The mapping name keeps its colon, so "\boot" becomes "FS0:\boot" without one being added.
    Target.Reset(FormatNew(u"%s%s", Mapping.Get(), Typed.Get()));
  } else {
    Target.Reset(FormatNew(u"%s\\%s", Cwd, Typed.Get()));
  }
  if (!Target) return SHELL_OUT_OF_RESOURCES;
  CleanPath(Target.Get());
  // The colon is looked up only after CleanPath has edited the text in place, so the pointer
  // belongs to the final path.
  const CHAR16 *Colon = StrChr(Target.Get(), u':');
  if (Colon != nullptr && Colon[1] == 0) return SHELL_SUCCESS;  // the mapping alone: nothing changes
  if (IsDirectory(Target.Get()) != EFI_SUCCESS) {
    PrintMsg(MSG_FS_NOT_DIR, FileSystemPackage, u"cd", Target.Get());
    return SHELL_NOT_FOUND;
  }
  PoolPtr<CHAR16> TargetMapping(MappingNameOf(Target.Get()));
  const CHAR16 *Directory = Colon + 1;
  // SetCurDir gets the mapping and the directory apart: "FS0:\efi" is passed as "FS0:" and "efi".
  if (*Directory == u'\\') ++Directory;
  if (!TargetMapping || gShell->SetCurDir(TargetMapping.Get(), Directory) != EFI_SUCCESS) {
    PrintMsg(MSG_FS_DIR_NOT_FOUND, FileSystemPackage, u"cd", Target.Get());
    return SHELL_NOT_FOUND;
  }
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS CdCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  CHAR16 *Bad = nullptr;
  SHELL_STATUS Result = SHELL_SUCCESS;
  EFI_STATUS Parsed = ParseCommandArgs(Options, &Arguments.Package, &Bad, TRUE, FALSE);
  if (Parsed == EFI_VOLUME_CORRUPTED && Bad != nullptr) {
    // An unknown option is reported, and cd then shows the directory.
    PrintMsg(MSG_FS_UNKNOWN_FLAG, FileSystemPackage, u"cd", Bad);
    // The directory is still printed, but the command returns this error. If a directory was typed
    // too, the status of ChangeDirectory takes its place.
    Result = SHELL_INVALID_PARAMETER;
  } else if (EFI_ERROR(Parsed) || Arguments.Package == nullptr) {
    FreePool(Bad);
    return SHELL_SUCCESS;
  }
  FreePool(Bad);
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  // After an unknown option there may be no package. Counting 1, the command name alone, then
  // leads to showing the directory.
  UINTN Count = Arguments.Package != nullptr ? ArgsPositionalCount(Arguments.Package) : 1;
  if (Count > 2) {
    PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"cd");
    return SHELL_INVALID_PARAMETER;
  }
  PoolPtr<CHAR16> Cwd(CurrentDirectoryCopy());
  if (!Cwd) {
    PrintMsg(MSG_FS_NO_CWD, FileSystemPackage, u"cd");
    return SHELL_NOT_FOUND;
  }
  if (Count < 2) {
    PrintMsg(MSG_CD_DIRECTORY, FileSystemPackage, Cwd.Get());
    return Result;
  }
  return ChangeDirectory(ArgsGetPositional(Arguments.Package, 1), Cwd.Get());
}
