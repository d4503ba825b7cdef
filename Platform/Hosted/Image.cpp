// Image services: loaded-image records, StartImage with Exit, UnloadImage,
// and native images (entry points linked into this program).
#include <IndustryStandard/PeImage.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "Firmware.h"
#include "Image.h"

namespace Hosted {
namespace {

std::map<EFI_HANDLE, std::unique_ptr<ImageRecord>> &Images() {
  static std::map<EFI_HANDLE, std::unique_ptr<ImageRecord>> Table;
  return Table;
}
// Images being run, innermost last: Exit unwinds to the innermost StartImage.
std::vector<ImageRecord *> Running;

ImageRecord *FindImage(EFI_HANDLE Handle) {
  auto It = Images().find(Handle);
  return It == Images().end() || !IsValidHandle(Handle) ? nullptr : It->second.get();
}

// Closes every open record that names the image as its agent, as firmware
// does when an image goes away.
void CloseOpensOf(EFI_HANDLE Image) {
  EFI_BOOT_SERVICES *BS = BootServices();
  for (EFI_HANDLE Handle : AllHandles()) {
    EFI_GUID **Protocols = nullptr;
    UINTN Count = 0;
    if (BS->ProtocolsPerHandle(Handle, &Protocols, &Count) != EFI_SUCCESS) continue;
    for (UINTN P = 0; P < Count; ++P) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
      UINTN Entry = 0;
      if (BS->OpenProtocolInformation(Handle, Protocols[P], &Entries, &Entry) != EFI_SUCCESS) continue;
      for (UINTN E = 0; E < Entry; ++E)
        if (Entries[E].AgentHandle == Image)
          BS->CloseProtocol(Handle, Protocols[P], Image, Entries[E].ControllerHandle);
      PoolFree(Entries);
    }
    PoolFree(Protocols);
  }
}

// Records whose loaded-image interface an agent would not give up: the
// interface must stay readable, so the record outlives its image's memory.
std::vector<std::unique_ptr<ImageRecord>> &Retired() {
  static std::vector<std::unique_ptr<ImageRecord>> Table;
  return Table;
}

// Takes an image out of memory and out of the handle database. The handle
// itself stays while other protocols are still on it.
void Unload(ImageRecord *Image) {
  EFI_HANDLE Handle = Image->Handle;
  CloseOpensOf(Handle);
  EFI_STATUS Status = BootServices()->UninstallProtocolInterface(Handle, &gEfiLoadedImageProtocolGuid, &Image->Loaded);
  if (Image->DevicePath.size() != 0) {
    EFI_STATUS PathStatus = BootServices()->UninstallProtocolInterface(Handle, &gEfiLoadedImageDevicePathProtocolGuid,
                                                                       Image->DevicePath.data());
    if (EFI_ERROR(PathStatus)) Status = PathStatus;
  }
  if (Image->Release) Image->Release(*Image);
  Image->Release = nullptr;
  auto It = Images().find(Handle);
  if (EFI_ERROR(Status)) {
    Diagnostic("UnloadImage: an agent keeps the loaded-image protocols of image %llu open",
               (unsigned long long)HandleNumber(Handle));
    Retired().push_back(std::move(It->second));
  }
  Images().erase(It);
}

// Applications leave memory when they end; drivers stay when they started well.
bool IsApplication(const ImageRecord &Image) {
  return Image.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ||
         (Image.Subsystem == 0 && Image.Loaded.ImageCodeType == EfiLoaderCode);
}

// Runs the entry point; an Exit from inside lands back here with the status
// and data already stored. Nothing changed after setjmp is read after the jump.
void RunEntry(EFI_HANDLE Handle, ImageRecord *Image) {
  std::jmp_buf Return;
  Image->ExitJump = &Return;
  if (setjmp(Return) != 0) return;
  EFI_STATUS Status = Image->Entry(Handle, SystemTable());
  if (ImageRecord *Still = FindImage(Handle)) {
    Still->ExitStatus = Status;
    Still->ExitDataSize = 0;
    Still->ExitData = nullptr;
  }
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  ImageRecord *Image = FindImage(ImageHandle);
  if (Image == nullptr || Image->Started) return EFI_INVALID_PARAMETER;
  if (ExitDataSize != nullptr) *ExitDataSize = 0;
  if (ExitData != nullptr) *ExitData = nullptr;
  Image->Started = true;
  Running.push_back(Image);
  RunEntry(ImageHandle, Image);
  Running.pop_back();
  Image = FindImage(ImageHandle);
  if (Image == nullptr) return EFI_SUCCESS;
  Image->ExitJump = nullptr;
  EFI_STATUS Status = Image->ExitStatus;
  // The exit data belongs to the caller from here on; without a place to
  // put it, it is freed.
  if (ExitData != nullptr) {
    *ExitData = Image->ExitData;
    if (ExitDataSize != nullptr) *ExitDataSize = Image->ExitDataSize;
  } else {
    PoolFree(Image->ExitData);
  }
  Image->ExitData = nullptr;
  Image->ExitDataSize = 0;
  if (IsApplication(*Image) || EFI_ERROR(Status)) Unload(Image);
  return Status;
}

// Exit data longer than this is cut when it has to be copied.
constexpr UINTN MaxExitDataBytes = 64 << 10;

EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  ImageRecord *Image = FindImage(ImageHandle);
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  if (!Image->Started) {
    Unload(Image);
    return EFI_SUCCESS;
  }
  // Only the image that is running now may end itself.
  if (Running.empty() || Running.back() != Image) return EFI_INVALID_PARAMETER;
  Image->ExitStatus = ExitStatus;
  Image->ExitDataSize = 0;
  Image->ExitData = nullptr;
  if (ExitData != nullptr && IsPoolPointer(ExitData)) {
    Image->ExitData = ExitData;
    Image->ExitDataSize = ExitDataSize;
  } else if (ExitData != nullptr && ExitDataSize != 0) {
    // Data that is not the image's pool memory may vanish with the image
    // (a string in its own sections), so the caller gets a copy.
    UINTN Size = std::min(ExitDataSize, MaxExitDataBytes);
    if (auto *Copy = static_cast<CHAR16 *>(PoolAllocate(Size))) {
      std::memcpy(Copy, ExitData, Size);
      Image->ExitData = Copy;
      Image->ExitDataSize = Size;
    }
  }
  std::longjmp(*Image->ExitJump, 1);
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  ImageRecord *Image = FindImage(ImageHandle);
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  if (std::find(Running.begin(), Running.end(), Image) != Running.end()) return EFI_ACCESS_DENIED;
  if (Image->Started) {
    if (Image->Loaded.Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS Status = Image->Loaded.Unload(ImageHandle);
    if (EFI_ERROR(Status)) return Status;
    Image = FindImage(ImageHandle);
    if (Image == nullptr) return EFI_SUCCESS;
  }
  Unload(Image);
  return EFI_SUCCESS;
}

EFI_STATUS InstallImages(Machine &) {
  EFI_BOOT_SERVICES *BS = BootServices();
  BS->StartImage = StartImage;
  BS->Exit = Exit;
  BS->UnloadImage = UnloadImage;
  BS->LoadImage = LoadImage;
  return EFI_SUCCESS;
}

void ShutdownImages() {
  // Whatever is still resident goes with the machine. Its protocols leave the
  // handle database first, so that no interface there outlives its record;
  // retired records stay for the same reason.
  while (!Images().empty()) Unload(Images().begin()->second.get());
  Running.clear();
}

}  // namespace

ImageRecord *FindImageRecord(EFI_HANDLE Handle) { return FindImage(Handle); }

EFI_STATUS RegisterImage(std::unique_ptr<ImageRecord> Image, EFI_HANDLE *ImageHandle) {
  Image->Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image->Loaded.SystemTable = SystemTable();
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      BootServices()->InstallProtocolInterface(&Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE,
                                               &Image->Loaded);
  if (EFI_ERROR(Status)) return Status;
  if (Image->DevicePath.size() != 0) {
    Status = BootServices()->InstallProtocolInterface(&Handle, &gEfiLoadedImageDevicePathProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, Image->DevicePath.data());
    if (EFI_ERROR(Status)) {
      BootServices()->UninstallProtocolInterface(Handle, &gEfiLoadedImageProtocolGuid, &Image->Loaded);
      return Status;
    }
  }
  Image->Handle = Handle;
  *ImageHandle = Handle;
  Images()[Handle] = std::move(Image);
  return EFI_SUCCESS;
}

std::vector<UINT8> CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<UINT8> Bytes;
  if (Path == nullptr) return Bytes;
  size_t Size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path;; Node = NextDevicePathNode(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Size + Length > 0x10000) return {};
    Size += Length;
    if (IsDevicePathEnd(Node)) break;
  }
  Bytes.assign(reinterpret_cast<const UINT8 *>(Path), reinterpret_cast<const UINT8 *>(Path) + Size);
  return Bytes;
}

EFI_STATUS CreateNativeImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Parent, EFI_HANDLE DeviceHandle,
                             const EFI_DEVICE_PATH_PROTOCOL *FilePath, EFI_MEMORY_TYPE CodeType,
                             EFI_HANDLE *ImageHandle) {
  if (Entry == nullptr || ImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto Image = std::make_unique<ImageRecord>();
  Image->Entry = Entry;
  Image->FilePath = CopyDevicePath(FilePath);
  Image->Loaded.ParentHandle = Parent;
  Image->Loaded.DeviceHandle = DeviceHandle;
  Image->Loaded.FilePath =
      Image->FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Image->FilePath.data());
  Image->Loaded.ImageBase = reinterpret_cast<void *>(Entry);
  Image->Loaded.ImageCodeType = CodeType;
  Image->Loaded.ImageDataType = CodeType == EfiLoaderCode ? EfiLoaderData : EfiBootServicesData;
  return RegisterImage(std::move(Image), ImageHandle);
}

HOSTED_COMPONENT(Images, "images", 1, InstallImages, ShutdownImages);

}  // namespace Hosted

namespace Hosted {

ImageLocation &ShellImageLocation() {
  static ImageLocation Location;
  return Location;
}

std::vector<UINT8> FilePathNode(const std::u16string &Path) {
  size_t NameBytes = (Path.size() + 1) * sizeof(CHAR16);
  size_t NodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameBytes;
  std::vector<UINT8> Bytes(NodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL), 0);
  auto *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(Node, NodeLength);
  std::memcpy(Bytes.data() + sizeof(EFI_DEVICE_PATH_PROTOCOL), Path.c_str(), NameBytes);
  SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data() + NodeLength));
  return Bytes;
}

}  // namespace Hosted
