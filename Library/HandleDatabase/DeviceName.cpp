// Device names: what the drivers of a device call it, or its path as text.
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>

#include <initializer_list>

namespace {

// These two bits may be combined. With 0x3 the drivers are asked first, and the device path is
// used only if they give no name.
constexpr UINT32 UseComponentName = 0x1;
constexpr UINT32 UseDevicePath = 0x2;

// The name one driver gives Controller (or its Child there), copied.
CHAR16 *ControllerNameFrom(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8 *Language) {
  // Version 2 is tried first. Both protocols have the same members in the same order, so one
  // structure type serves for either GUID.
  for (EFI_GUID *Guid : {&gEfiComponentName2ProtocolGuid, &gEfiComponentNameProtocolGuid}) {
    EFI_COMPONENT_NAME2_PROTOCOL *Names = nullptr;
    if (gBS->OpenProtocol(Driver, Guid, reinterpret_cast<void **>(&Names), gImageHandle, nullptr,
                          EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS ||
        Names == nullptr)
      continue;
    // Null when no language can be chosen; the driver is then not asked at all.
    PoolPtr<CHAR8> Best(PickProtocolLanguage(Names->SupportedLanguages, Language));
    CHAR16 *Name = nullptr;
    // An empty name counts as none, so the search can go on to another driver. The string belongs
    // to the driver, hence the copy that is returned.
    if (Best && Names->GetControllerName(Names, Controller, Child, Best.Get(), &Name) == EFI_SUCCESS &&
        Name != nullptr && *Name != 0)
      return StrDup(Name);
    return nullptr;  // a driver with the newer protocol is not asked again through the older
  }
  return nullptr;
}

// The first name a driver of Controller gives it (Child null) or Child.
CHAR16 *NameByDriversOf(EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8 *Language) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Drivers;
  if (HandlesByRelationship(nullptr, Controller, DriversOfController, &Count, Drivers.Out()) != EFI_SUCCESS)
    return nullptr;
  // Drivers are asked in the order of the returned array, and the first usable name ends the
  // search.
  for (UINTN I = 0; I < Count; ++I)
    if (CHAR16 *Name = ControllerNameFrom(Drivers[I], Controller, Child, Language)) return Name;
  return nullptr;
}

// The device's own drivers are asked about it as a controller. If none names it, the drivers of
// each parent are asked about it as that parent's child, which is how a bus driver can name a
// device that has no driver of its own.
CHAR16 *ComponentName(EFI_HANDLE Device, const CHAR8 *Language) {
  if (CHAR16 *Name = NameByDriversOf(Device, nullptr, Language)) return Name;
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Parents;
  if (HandlesByRelationship(nullptr, Device, ParentsOfController, &Count, Parents.Out()) != EFI_SUCCESS) return nullptr;
  for (UINTN I = 0; I < Count; ++I)
    if (CHAR16 *Name = NameByDriversOf(Parents[I], Device, Language)) return Name;
  return nullptr;
}

}  // namespace

// Flags need at least one known bit: 0x4 alone is refused, while 0x5 works like 0x1. On an invalid
// parameter the caller's Name is left untouched; after that check it is set to null before the
// search, so a failed search leaves null there.
EFI_STATUS DeviceNameOf(EFI_HANDLE Device, UINT32 Flags, const CHAR8 *Language, CHAR16 **Name) {
  if (Device == nullptr || Name == nullptr || (Flags & (UseComponentName | UseDevicePath)) == 0)
    return EFI_INVALID_PARAMETER;
  *Name = nullptr;
  if (Flags & UseComponentName) *Name = ComponentName(Device, Language);
  // Reached with the path bit alone, or when the drivers gave no name.
  if (*Name == nullptr && (Flags & UseDevicePath)) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (gBS->OpenProtocol(Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<void **>(&Path), gImageHandle, nullptr,
                          EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
      *Name = DevicePathAsText(Path, true, true);
  }
  // Success depends only on whether a string was produced, so whatever made both sources fail is
  // reported as not found.
  return *Name != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}
