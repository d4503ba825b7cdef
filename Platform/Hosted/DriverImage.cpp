// Images for the firmware's own driver-model drivers: each is a native image
// that is started like a driver loaded from the firmware volume, installs its
// driver-binding and component-name protocols on its image handle, and can be
// unloaded again.
#include <cstddef>
#include <cstring>

#include "Image.h"
#include "Storage.h"

namespace Hosted {
namespace {

// The driver whose image is being started; its entry point picks it up.
FirmwareDriver *Starting = nullptr;
// Holds plain pointers and owns nothing. A driver is entered before its image starts and leaves
// when the start fails or StopFirmwareDriver runs; an unload alone keeps it here.
std::vector<FirmwareDriver *> Drivers;

// Finds the driver by comparing addresses: the interface handed out is a member inside a
// FirmwareDriver, so the This pointer of a call identifies its owner. A pointer that belongs to no
// listed driver gives null, which the name functions answer with EFI_INVALID_PARAMETER.
template <class Member>
FirmwareDriver *DriverOf(Member *This, Member FirmwareDriver::*Field) {
  for (FirmwareDriver *D : Drivers)
    if (&(D->*Field) == This) return D;
  return nullptr;
}

// The language lists hold codes separated by ';'. A code matches one entry
// exactly (the original protocol's three-letter codes included).
bool LanguageListed(const CHAR8 *Supported, const CHAR8 *Language) {
  size_t Length = std::strlen(Language);
  for (const CHAR8 *P = Supported; *P != 0;) {
    const CHAR8 *End = std::strchr(P, ';');
    size_t Size = End ? (size_t)(End - P) : std::strlen(P);
    // Comparing the sizes first keeps a prefix from matching: "en" does not match "eng". With the
    // list "en;fr" and the language "fr", the first entry differs, P moves past the ';' and the
    // second entry matches.
    if (Size == Length && std::strncmp(P, Language, Length) == 0) return true;
    if (End == nullptr) break;
    P = End + 1;
  }
  return false;
}

EFI_STATUS DriverName(FirmwareDriver *D, const CHAR8 *Supported, CHAR8 *Language, CHAR16 **Name) {
  if (D == nullptr || Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (!LanguageListed(Supported, Language)) return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16 *>(D->Definition->Name);
  return EFI_SUCCESS;
}

EFI_STATUS ControllerName(FirmwareDriver *D, const CHAR8 *Supported, EFI_HANDLE Controller, EFI_HANDLE Child,
                          CHAR8 *Language, CHAR16 **Name) {
  if (D == nullptr || Language == nullptr || Name == nullptr || !IsValidHandle(Controller))
    return EFI_INVALID_PARAMETER;
  if (Child != nullptr && !IsValidHandle(Child)) return EFI_INVALID_PARAMETER;
  if (!LanguageListed(Supported, Language)) return EFI_UNSUPPORTED;
  // A name is given only while the driver really manages the controller, and the child if one is
  // named. The check must come before the callback, which may then rely on it.
  if (D->Definition->ControllerName == nullptr || !DriverManages(D->Binding.DriverBindingHandle, Controller, Child))
    return EFI_UNSUPPORTED;
  const CHAR16 *Text = D->Definition->ControllerName(Controller, Child);
  if (Text == nullptr) return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16 *>(Text);
  return EFI_SUCCESS;
}

// --- Called by other images through the component-name tables ----------------

EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language, CHAR16 **Name) {
  return DriverName(DriverOf(This, &FirmwareDriver::Name2), "en", Language, Name);
}
EFI_STATUS EFIAPI GetDriverName1(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **Name) {
  return DriverName(DriverOf(This, &FirmwareDriver::Name), "eng", Language, Name);
}
EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                     CHAR8 *Language, CHAR16 **Name) {
  return ControllerName(DriverOf(This, &FirmwareDriver::Name2), "en", Controller, Child, Language, Name);
}
EFI_STATUS EFIAPI GetControllerName1(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                     CHAR8 *Language, CHAR16 **Name) {
  return ControllerName(DriverOf(This, &FirmwareDriver::Name), "eng", Controller, Child, Language, Name);
}

// The driver's protocols, the binding first. Entries after the last one are
// null, which ends the lists of the variadic calls early.
struct DriverProtocolList {
  // The interfaces point into the FirmwareDriver itself, so that object must stay at its address
  // for as long as the protocols are installed.
  EFI_GUID *Guid[3] = {};
  void *Interface[3] = {};
};
// Installing and uninstalling both take their list from here, so they always name the same pairs.
// With Version1Only the list is binding, Name, null: the null GUID in the third place ends the
// variadic call before its own closing nullptr.
DriverProtocolList DriverProtocols(FirmwareDriver &D) {
  using Names = DriverDefinition::Names;
  Names N = D.Definition->NameProtocols;
  DriverProtocolList L;
  UINTN Count = 0;
  auto Add = [&](EFI_GUID *Guid, void *Interface) {
    L.Guid[Count] = Guid;
    L.Interface[Count++] = Interface;
  };
  Add(&gEfiDriverBindingProtocolGuid, &D.Binding);
  if (N == Names::Both || N == Names::Version2Only) Add(&gEfiComponentName2ProtocolGuid, &D.Name2);
  if (N == Names::Both || N == Names::Version1Only) Add(&gEfiComponentNameProtocolGuid, &D.Name);
  return L;
}

EFI_STATUS UninstallDriverProtocols(FirmwareDriver &D) {
  DriverProtocolList L = DriverProtocols(D);
  return BootServices()->UninstallMultipleProtocolInterfaces(D.Image, L.Guid[0], L.Interface[0], L.Guid[1],
                                                             L.Interface[1], L.Guid[2], L.Interface[2], nullptr);
}

// Disconnecting one controller can remove other handles, such as its children, so each handle is
// checked for validity again before it is asked about.
void DisconnectEverywhere(FirmwareDriver &D) {
  for (EFI_HANDLE Handle : AllHandles())
    if (IsValidHandle(Handle) && DriverManages(D.Image, Handle))
      BootServices()->DisconnectController(Handle, D.Image, nullptr);
}

// The image's unload function: the driver lets go of every controller first.
EFI_STATUS EFIAPI UnloadDriver(EFI_HANDLE Image) {
  for (FirmwareDriver *D : Drivers)
    if (D->Image == Image) {
      DisconnectEverywhere(*D);
      EFI_STATUS Status = UninstallDriverProtocols(*D);
      // On failure Image stays set, so the driver still counts as loaded and a later unload or
      // stop can try again.
      if (EFI_ERROR(Status)) return Status;
      // A null Image tells StopFirmwareDriver that the protocols are already gone.
      D->Image = nullptr;
      return EFI_SUCCESS;
    }
  return EFI_INVALID_PARAMETER;
}

// Runs inside the StartImage call of StartFirmwareDriver. All tables are filled in before the
// protocols are installed, because other code can call through them from that moment on.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
  FirmwareDriver *D = Starting;
  // Starting is set only during StartFirmwareDriver, so an attempt to start the image by any other
  // route ends here.
  if (D == nullptr) return EFI_LOAD_ERROR;
  const DriverDefinition &Def = *D->Definition;
  D->Image = Image;
  // The last two fields are the image handle and the driver-binding handle. They are the same here
  // because the binding is installed on the image handle itself.
  D->Binding = {Def.Supported, Def.Start, Def.Stop, Def.Version, Image, Image};
  D->Name2 = {GetDriverName2, GetControllerName2, const_cast<CHAR8 *>("en")};
  D->Name = {GetDriverName1, GetControllerName1, const_cast<CHAR8 *>("eng")};
  if (ImageRecord *Record = FindImageRecord(Image)) Record->Loaded.Unload = UnloadDriver;
  DriverProtocolList L = DriverProtocols(*D);
  // D->Image already holds a handle, so the protocols are added to it; a null handle would make
  // the call create a new one.
  return BootServices()->InstallMultipleProtocolInterfaces(&D->Image, L.Guid[0], L.Interface[0], L.Guid[1],
                                                           L.Interface[1], L.Guid[2], L.Interface[2], nullptr);
}

#pragma pack(push, 1)
// Packed so that the end node follows the file node without a gap: a device path is walked by
// adding each node's length to its address.
struct FvFilePath {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

}  // namespace

// Gathers two facts over all protocols of the controller, since they may be found on different
// ones: that the driver holds one BY_DRIVER, and that it opened one on behalf of Child. Without a
// child the first is enough. A null driver or an unknown controller gives false.
bool DriverManages(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child) {
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (Driver == nullptr || BS->ProtocolsPerHandle(Controller, &Protocols, &Count) != EFI_SUCCESS) return false;
  bool ByDriver = false, ByChild = false;
  for (UINTN P = 0; P < Count; ++P) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN N = 0;
    if (BS->OpenProtocolInformation(Controller, Protocols[P], &Entries, &N) != EFI_SUCCESS) continue;
    for (UINTN E = 0; E < N; ++E) {
      if (Entries[E].AgentHandle != Driver) continue;
      ByDriver |= (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      ByChild |=
          (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && Entries[E].ControllerHandle == Child;
    }
    // The entry list, like the protocol list below, is pool memory that passes to the caller, so
    // it is freed here on each round.
    PoolFree(Entries);
  }
  PoolFree(Protocols);
  return ByDriver && (Child == nullptr || ByChild);
}

// Keeps pointers to both arguments, so they must outlive the driver's stay in the list. The order
// matters: the driver is listed and set as Starting before StartImage, because DriverEntry reads
// Starting and calls through the name tables search the list.
EFI_STATUS StartFirmwareDriver(FirmwareDriver &Driver, const DriverDefinition &Definition) {
  Driver.Definition = &Definition;
  FvFilePath Path{};
  Path.File.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {}};
  // The length covers the file node alone; the end node has its own length.
  SetDevicePathNodeLength(&Path.File.Header, sizeof(Path.File));
  Path.File.FvFileName = Definition.FileGuid;
  SetDevicePathEndNode(&Path.End);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status =
      CreateNativeImage(DriverEntry, FirmwareImageHandle(), nullptr, &Path.File.Header, EfiBootServicesCode, &Image);
  if (EFI_ERROR(Status)) return Status;
  Drivers.push_back(&Driver);
  Starting = &Driver;
  Status = BootServices()->StartImage(Image, nullptr, nullptr);
  // Cleared whatever the outcome, so that DriverEntry cannot pick up this driver again later.
  Starting = nullptr;
  if (EFI_ERROR(Status)) {
    Drivers.pop_back();
    Driver.Image = nullptr;
  }
  return Status;
}

void StopFirmwareDriver(FirmwareDriver &Driver) {
  // After an unload, a failed start or no start at all, Image is null and only the list needs
  // tidying. Erasing a driver that is not listed does nothing.
  if (Driver.Image != nullptr && IsValidHandle(Driver.Image)) {
    DisconnectEverywhere(Driver);
    UninstallDriverProtocols(Driver);
  }
  Driver.Image = nullptr;
  std::erase(Drivers, &Driver);
}

}  // namespace Hosted
