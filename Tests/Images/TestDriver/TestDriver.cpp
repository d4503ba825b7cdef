// A small boot-service driver for the load tests. Its entry point installs
// a protocol of its own on a new handle and a driver binding on its image
// handle; the binding starts on every file system it is connected to and
// marks the controller with a second protocol, so that a test application
// can see both what the driver installed and what connecting it did.
//
//   TestDriverProtocol  {5C3A9E10-7B2D-4F61-A8E4-1D0F6B27C935}  one new handle
//   TestDriverStarted   {5C3A9E11-7B2D-4F61-A8E4-1D0F6B27C935}  each started controller
//
// A copy whose file name begins with "fail" refuses to start (EFI_ABORTED
// from its entry point), for the tests of a driver that does not start.
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>
#include <Platform/Efi/ImageMain.h>

namespace {

EFI_GUID TestDriverProtocolGuid = {0x5C3A9E10, 0x7B2D, 0x4F61, {0xA8, 0xE4, 0x1D, 0x0F, 0x6B, 0x27, 0xC9, 0x35}};
EFI_GUID TestDriverStartedGuid = {0x5C3A9E11, 0x7B2D, 0x4F61, {0xA8, 0xE4, 0x1D, 0x0F, 0x6B, 0x27, 0xC9, 0x35}};

// The interfaces live in the image: nothing is left in the pool when the
// machine goes away with the driver still loaded.
struct TestDriverInterface {
  UINT32 Revision;
} Interface = {1}, StartedMark = {1};

EFI_HANDLE OwnHandle;
EFI_DRIVER_BINDING_PROTOCOL Binding;

EFI_STATUS OpenFileSystem(EFI_HANDLE Controller) {
  void *FileSystem = nullptr;
  return gBS->OpenProtocol(Controller, &gEfiSimpleFileSystemProtocolGuid, &FileSystem, Binding.DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status = OpenFileSystem(Controller);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Controller, &gEfiSimpleFileSystemProtocolGuid, Binding.DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status = OpenFileSystem(Controller);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->InstallProtocolInterface(&Controller, &TestDriverStartedGuid, EFI_NATIVE_INTERFACE, &StartedMark);
  if (EFI_ERROR(Status))
    gBS->CloseProtocol(Controller, &gEfiSimpleFileSystemProtocolGuid, Binding.DriverBindingHandle, Controller);
  return Status;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  TRY(gBS->UninstallProtocolInterface(Controller, &TestDriverStartedGuid, &StartedMark));
  return gBS->CloseProtocol(Controller, &gEfiSimpleFileSystemProtocolGuid, Binding.DriverBindingHandle, Controller);
}

EFI_STATUS EFIAPI Unload(EFI_HANDLE Image) {
  EFI_HANDLE *Started = nullptr;
  UINTN Count = 0;
  if (gBS->LocateHandleBuffer(ByProtocol, &TestDriverStartedGuid, nullptr, &Count, &Started) == EFI_SUCCESS) {
    for (UINTN I = 0; I < Count; ++I) gBS->DisconnectController(Started[I], Image, nullptr);
    FreePool(Started);
  }
  TRY(gBS->UninstallProtocolInterface(Image, &gEfiDriverBindingProtocolGuid, &Binding));
  return gBS->UninstallProtocolInterface(OwnHandle, &TestDriverProtocolGuid, &Interface);
}

// The last file-path node of the image's path names the file; the walk is
// bounded by the node lengths, which must each hold at least a header.
bool NamedToFail(const EFI_LOADED_IMAGE_PROTOCOL *Self) {
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Self->FilePath);
  for (UINTN Guard = 0; Node != nullptr && Guard < 64; ++Guard) {
    UINT16 Length = (UINT16)(Node[2] | Node[3] << 8);
    if (Node[0] == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP) {
      StringView Name(reinterpret_cast<const CHAR16 *>(Node + 4), (Length - 4) / sizeof(CHAR16));
      UINTN Slash = Name.Length;
      for (UINTN I = 0; I < Name.Length && Name[I] != 0; ++I)
        if (Name[I] == u'\\') Slash = I;
      StringView Last = Slash == Name.Length ? Name : Name.Sub(Slash + 1);
      const CHAR16 Fail[] = u"fail";
      bool Match = Last.Length >= 4;
      for (UINTN I = 0; Match && I < 4; ++I) Match = CharToUpper(Last[I]) == CharToUpper(Fail[I]);
      if (Match) return true;
    }
    Node += Length;
  }
  return false;
}

}  // namespace

EFI_STATUS EFIAPI ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  void *Loaded = nullptr;
  if (gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Loaded) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  auto *Self = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded);
  if (NamedToFail(Self)) return EFI_ABORTED;
  Binding = {Supported, Start, Stop, 0x10, ImageHandle, ImageHandle};
  TRY(gBS->InstallProtocolInterface(&OwnHandle, &TestDriverProtocolGuid, EFI_NATIVE_INTERFACE, &Interface));
  EFI_HANDLE BindingHandle = ImageHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&BindingHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding);
  if (EFI_ERROR(Status)) {
    gBS->UninstallProtocolInterface(OwnHandle, &TestDriverProtocolGuid, &Interface);
    return Status;
  }
  Self->Unload = Unload;
  return EFI_SUCCESS;
}
