// The storage stack of the hosted firmware: disks made from image files
// (BlockDevice.cpp), the USB I/O of USB disks (UsbIo.cpp), and the drivers
// that bind to them as real firmware's do: disk I/O (DiskIo.cpp), partitions
// (Partition.cpp) and FAT file systems (Fat*.cpp).
//
// Functions here are firmware-internal; images only ever see the protocols.
#pragma once

#include <Protocol/UsbIo.h>

#include <map>
#include <string>

#include "Firmware.h"

namespace Hosted {

// --- Disks (BlockDevice.cpp) -------------------------------------------------
// Adds a disk while the machine runs, as if it had been plugged in: the keys
// are those of a [disk] section. Its controller is connected recursively, so
// its partitions and file systems appear at once. Errors in the keys are
// written to *Error (when given) and give EFI_INVALID_PARAMETER.
EFI_STATUS AttachDisk(const std::map<std::string, std::string> &Keys, EFI_HANDLE *Disk, std::string *Error = nullptr);
// Unplugs a disk: its drivers are disconnected and its handle goes away.
EFI_STATUS DetachDisk(EFI_HANDLE Disk);
// Swaps the medium of a disk for another image, or takes it out when Image
// is empty. The media id changes and the block I/O protocol is reinstalled,
// so the drivers above rebuild what they made from the old medium.
EFI_STATUS ChangeMedia(EFI_HANDLE Disk, const std::string &Image);
// Fault injection: counted from this call, the first Reads block reads
// (Writes block writes) succeed and every later one fails with
// EFI_DEVICE_ERROR. UINT64_MAX switches the failure off.
EFI_STATUS SetDiskFaults(EFI_HANDLE Disk, UINT64 Reads, UINT64 Writes);
// The disk handles in the order they were made.
std::vector<EFI_HANDLE> DiskHandles();

// --- USB I/O (UsbIo.cpp) -------------------------------------------------------
// What a USB mass-storage interface says about itself.
struct UsbIdentity {
  UINT16 VendorId = 0x0781;
  UINT16 ProductId = 0x5567;
  UINT8 InterfaceNumber = 0;
  UINT8 SubClass = 0x06;  // SCSI transparent command set
  std::u16string Product = u"Hosted USB Disk";
  std::u16string Serial = u"0000000000000001";
};
// Installs EFI_USB_IO_PROTOCOL for a device on Handle; RemoveUsbIo takes it
// away again (both give the boot service's status).
EFI_STATUS InstallUsbIo(EFI_HANDLE Handle, const UsbIdentity &Identity);
EFI_STATUS RemoveUsbIo(EFI_HANDLE Handle);

// --- Firmware drivers (DriverImage.cpp) ------------------------------------------
// A driver of the firmware that follows the driver model: a native image of
// its own whose handle carries the driver-binding protocol and both
// component-name protocols.
struct DriverDefinition {
  const CHAR16 *Name;  // the driver's English name
  UINT32 Version;      // higher versions are tried first by ConnectController
  EFI_GUID FileGuid;   // the image's device path: FvFile(FileGuid)
  EFI_STATUS(EFIAPI *Supported)(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *);
  EFI_STATUS(EFIAPI *Start)(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *);
  EFI_STATUS(EFIAPI *Stop)(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *);
  // The English name of a controller the driver manages (Child null) or of
  // one of its children there; null when it has none to give.
  const CHAR16 *(*ControllerName)(EFI_HANDLE Controller, EFI_HANDLE Child);
  // Which component-name protocols the image installs: most drivers offer
  // both, older ones only the original, some none at all.
  enum class Names { Both, Version2Only, Version1Only, None } NameProtocols = Names::Both;
};
struct FirmwareDriver {
  const DriverDefinition *Definition = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EFI_COMPONENT_NAME2_PROTOCOL Name2{};
  EFI_COMPONENT_NAME_PROTOCOL Name{};
  EFI_HANDLE Image = nullptr;
};
// Creates and starts the driver's image; its entry installs the protocols.
EFI_STATUS StartFirmwareDriver(FirmwareDriver &Driver, const DriverDefinition &Definition);
// Disconnects the driver from every controller and takes its protocols away.
void StopFirmwareDriver(FirmwareDriver &Driver);
// True when the driver holds a protocol of Controller BY_DRIVER (it manages
// it), and, with Child given, opened one of them BY_CHILD_CONTROLLER for Child.
bool DriverManages(EFI_HANDLE DriverBindingHandle, EFI_HANDLE Controller, EFI_HANDLE Child = nullptr);

// Component orders of the storage stack: the drivers exist before the
// disks they bind to appear.
constexpr int StorageDriverOrder = 10;
constexpr int DiskOrder = 30;

}  // namespace Hosted
