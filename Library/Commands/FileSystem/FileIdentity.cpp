// Which file a shell name reaches. A volume answers to every mapping of its
// device, so the text of two names says little: FS0:\a and HD0b0b:\A are
// one file. Comparing the file-system handle and the cleaned path from the
// root is what keeps cp and mv from destroying their own source.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Format.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Paths.h>
#include <Library/Support/ShellLib.h>

namespace {

EFI_HANDLE VolumeHandleOf(const CHAR16 *MappingName) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = gShell->GetDevicePathFromMap(MappingName);
  if (Path == nullptr) return nullptr;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Copy(DuplicateDevicePath(Path));
  if (!Copy) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Walk = Copy.Get();
  EFI_HANDLE Handle = nullptr;
  if (gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Walk, &Handle) != EFI_SUCCESS) return nullptr;
  return Handle;
}

// Compares the first Count characters of two texts without regard to case.
bool PrefixEqualsNoCase(const CHAR16 *Text, const CHAR16 *Prefix, UINTN Count) {
  PoolPtr<CHAR16> Head(StrnDup(Text, Count));
  return Head && StriColl(Head.Get(), Prefix) == 0;
}

}  // namespace

bool ResolveIdentity(const CHAR16 *Name, FileIdentity *Identity) {
  if (Name == nullptr || Identity == nullptr) return false;
  PoolPtr<CHAR16> Full(StrChr(Name, u':') != nullptr ? StrDup(Name) : QualifyPath(Name));
  if (!Full) return false;
  CleanPath(Full.Get());
  PoolPtr<CHAR16> Mapping(MappingNameOf(Full.Get()));
  if (!Mapping) return false;
  EFI_HANDLE Device = VolumeHandleOf(Mapping.Get());
  if (Device == nullptr) return false;
  const CHAR16 *Rest = Full.Get() + StrLen(Mapping.Get());
  PoolPtr<CHAR16> Path(FormatNew(Rest[0] == u'\\' ? u"%s" : u"\\%s", Rest));
  if (!Path) return false;
  CleanPath(Path.Get());
  UINTN Length = StrLen(Path.Get());
  while (Length > 1 && Path[Length - 1] == u'\\') Path[--Length] = 0;
  FreePool(Identity->Path);
  Identity->Device = Device;
  Identity->Path = Path.Release();
  return true;
}

bool SameFile(const CHAR16 *A, const CHAR16 *B) {
  FileIdentity First, Second;
  if (!ResolveIdentity(A, &First) || !ResolveIdentity(B, &Second)) return false;
  return First.Device == Second.Device && StriColl(First.Path, Second.Path) == 0;
}

bool LiesInside(const CHAR16 *Inner, const CHAR16 *Outer) {
  FileIdentity In, Out;
  if (!ResolveIdentity(Inner, &In) || !ResolveIdentity(Outer, &Out) || In.Device != Out.Device) return false;
  UINTN OuterLength = StrLen(Out.Path);
  if (OuterLength == 1) return StrLen(In.Path) > 1;  // everything but the root lies inside the root
  return StrLen(In.Path) > OuterLength && In.Path[OuterLength] == u'\\' &&
         PrefixEqualsNoCase(In.Path, Out.Path, OuterLength);
}

bool SameVolume(const CHAR16 *A, const CHAR16 *B) {
  FileIdentity First, Second;
  if (!ResolveIdentity(A, &First) || !ResolveIdentity(B, &Second)) return false;
  return First.Device == Second.Device;
}
