// EFI_USB_IO_PROTOCOL for the USB disks: a mass-storage interface (bulk-only
// transport) that describes itself through its descriptors. Nothing here
// moves data over USB: the disk's blocks are reached through block I/O, and
// the transfer members answer EFI_UNSUPPORTED.
#include <cstring>

#include "Storage.h"

namespace Hosted {
namespace {

// Publishes a USB I/O protocol for each disk, so that callers can identify it as a mass-storage
// device. InstallUsbIo builds a device, hands its function table to boot services and keeps the
// device in one shared list. The table's functions get back to their device by looking up the
// table's address in that list, and the descriptor functions then answer from fixed values and the
// stored identity. RemoveUsbIo takes the table back and then frees the device, after which the old
// pointer is no longer recognised.
constexpr UINT16 EnglishUs = 0x0409;
// The device descriptor hands out these indexes and GetStringDescriptor resolves them, so both
// must use the same values. They start at 1 because index 0 means "no string" in USB descriptors,
// as in the last field of the interface descriptor.
constexpr UINT8 ManufacturerString = 1, ProductString = 2, SerialString = 3;

// The protocol table is embedded, so its address both serves as the published interface and
// identifies the device. A UsbDevice must therefore stay at one address while installed.
struct UsbDevice {
  EFI_USB_IO_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  UsbIdentity Identity;
};

// Holding pointers keeps each device in place when the vector grows or an element is erased.
// Storing the devices by value would move the published tables.
std::vector<std::unique_ptr<UsbDevice>> &Devices() {
  static std::vector<std::unique_ptr<UsbDevice>> List;
  return List;
}

// Compares addresses without dereferencing This, so a null or already removed pointer simply
// yields nullptr.
UsbDevice *DeviceOf(EFI_USB_IO_PROTOCOL *This) {
  for (auto &D : Devices())
    if (&D->Protocol == This) return D.get();
  return nullptr;
}

// --- Called by other images through the USB I/O table ---------------------------

EFI_STATUS NotExecuted(UINT32 *Status) {
  // The interrupt and isochronous members pass Status on unchecked, so null has to be accepted
  // here.
  if (Status != nullptr) *Status = EFI_USB_ERR_NOTEXECUTE;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ControlTransfer(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request, EFI_USB_DATA_DIRECTION,
                                  UINT32, VOID *, UINTN, UINT32 *Status) {
  // Arguments are checked first: a bad call gets EFI_INVALID_PARAMETER and leaves Status
  // unwritten.
  if (DeviceOf(This) == nullptr || Request == nullptr || Status == nullptr) return EFI_INVALID_PARAMETER;
  return NotExecuted(Status);
}

EFI_STATUS EFIAPI BulkTransfer(EFI_USB_IO_PROTOCOL *This, UINT8, VOID *Data, UINTN *Length, UINTN, UINT32 *Status) {
  if (DeviceOf(This) == nullptr || Data == nullptr || Length == nullptr || Status == nullptr)
    return EFI_INVALID_PARAMETER;
  return NotExecuted(Status);
}

EFI_STATUS EFIAPI AsyncInterruptTransfer(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN,
                                         EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SyncInterruptTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *Status) {
  return NotExecuted(Status);
}

EFI_STATUS EFIAPI IsochronousTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, UINT32 *Status) {
  return NotExecuted(Status);
}

EFI_STATUS EFIAPI AsyncIsochronousTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, EFI_ASYNC_USB_TRANSFER_CALLBACK,
                                           VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  UsbDevice *D = DeviceOf(This);
  if (D == nullptr || Descriptor == nullptr) return EFI_INVALID_PARAMETER;
  // The class is given per interface, as mass-storage devices do.
  *Descriptor = {sizeof(EFI_USB_DEVICE_DESCRIPTOR),
                 USB_DESC_TYPE_DEVICE,
                 0x0200,
                 0,
                 0,
                 0,
                 64,
                 D->Identity.VendorId,
                 D->Identity.ProductId,
                 0x0100,
                 ManufacturerString,
                 ProductString,
                 SerialString,
                 1};
  return EFI_SUCCESS;
}

// Total covers this descriptor and those that follow it: 9 + 9 + 2 * 7 = 32 bytes. It must change
// along with the number of endpoints. The power field counts units of 2 mA, so 50 stands for 100
// mA.
EFI_STATUS EFIAPI GetConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *Descriptor) {
  if (DeviceOf(This) == nullptr || Descriptor == nullptr) return EFI_INVALID_PARAMETER;
  // One interface with its two bulk endpoints; bus powered, 100 mA.
  UINT16 Total = sizeof(EFI_USB_CONFIG_DESCRIPTOR) + sizeof(EFI_USB_INTERFACE_DESCRIPTOR) +
                 2 * sizeof(EFI_USB_ENDPOINT_DESCRIPTOR);
  *Descriptor = {sizeof(EFI_USB_CONFIG_DESCRIPTOR), USB_DESC_TYPE_CONFIG, Total, 1, 1, 0, 0x80, 50};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  UsbDevice *D = DeviceOf(This);
  if (D == nullptr || Descriptor == nullptr) return EFI_INVALID_PARAMETER;
  *Descriptor = {sizeof(EFI_USB_INTERFACE_DESCRIPTOR),
                 USB_DESC_TYPE_INTERFACE,
                 D->Identity.InterfaceNumber,
                 0,
                 2,
                 USB_MASS_STORE_CLASS,
                 D->Identity.SubClass,
                 USB_MASS_STORE_BOT,
                 0};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 Index,
                                        EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor) {
  if (DeviceOf(This) == nullptr || Descriptor == nullptr) return EFI_INVALID_PARAMETER;
  // Index counts from 0 and is not the endpoint address: 0 gives 0x81, where the top bit means
  // "in", and 1 gives 0x02. The limit must match the endpoint count of 2 in the interface
  // descriptor.
  if (Index > 1) return EFI_NOT_FOUND;
  // Bulk in on endpoint 1, bulk out on endpoint 2, 512-byte packets.
  *Descriptor = {
      sizeof(EFI_USB_ENDPOINT_DESCRIPTOR), USB_DESC_TYPE_ENDPOINT, (UINT8)(Index == 0 ? 0x81 : 0x02), 0x02, 512, 0};
  return EFI_SUCCESS;
}

// The string is the caller's to free (pool memory).
EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID, CHAR16 **String) {
  UsbDevice *D = DeviceOf(This);
  if (D == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string Manufacturer = u"Hosted";
  const std::u16string *Text = StringID == ManufacturerString ? &Manufacturer
                               : StringID == ProductString    ? &D->Identity.Product
                               : StringID == SerialString     ? &D->Identity.Serial
                                                              : nullptr;
  // Index 0 and unknown indexes end here, as does any language other than the one
  // GetSupportedLanguages lists.
  if (LangID != EnglishUs || Text == nullptr) return EFI_NOT_FOUND;
  // Includes the terminator: "Hosted" takes (6 + 1) * 2 = 14 bytes.
  size_t Bytes = (Text->size() + 1) * sizeof(CHAR16);
  auto *Copy = static_cast<CHAR16 *>(PoolAllocate(Bytes));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Copy, Text->c_str(), Bytes);
  *String = Copy;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *TableSize) {
  // Static because the caller receives a pointer to this array, not a copy. The size reported with
  // it is in bytes, so one language gives 2.
  static UINT16 Languages[] = {EnglishUs};
  if (DeviceOf(This) == nullptr || Table == nullptr || TableSize == nullptr) return EFI_INVALID_PARAMETER;
  *Table = Languages;
  *TableSize = sizeof Languages;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PortReset(EFI_USB_IO_PROTOCOL *This) { return DeviceOf(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

}  // namespace

EFI_STATUS InstallUsbIo(EFI_HANDLE Handle, const UsbIdentity &Identity) {
  auto D = std::make_unique<UsbDevice>();
  D->Protocol = {ControlTransfer,
                 BulkTransfer,
                 AsyncInterruptTransfer,
                 SyncInterruptTransfer,
                 IsochronousTransfer,
                 AsyncIsochronousTransfer,
                 GetDeviceDescriptor,
                 GetConfigDescriptor,
                 GetInterfaceDescriptor,
                 GetEndpointDescriptor,
                 GetStringDescriptor,
                 GetSupportedLanguages,
                 PortReset};
  D->Identity = Identity;
  D->Handle = Handle;
  EFI_STATUS Status =
      BootServices()->InstallProtocolInterface(&D->Handle, &gEfiUsbIoProtocolGuid, EFI_NATIVE_INTERFACE, &D->Protocol);
  // Ownership passes to the list only on success; after a failed install the device is freed on
  // return.
  if (!EFI_ERROR(Status)) Devices().push_back(std::move(D));
  return Status;
}

EFI_STATUS RemoveUsbIo(EFI_HANDLE Handle) {
  auto &List = Devices();
  for (auto It = List.begin(); It != List.end(); ++It)
    if ((*It)->Handle == Handle) {
      EFI_STATUS Status = BootServices()->UninstallProtocolInterface(Handle, &gEfiUsbIoProtocolGuid, &(*It)->Protocol);
      // Erasing frees the table, so it must wait until boot services have let go of it. If the
      // uninstall is refused, the device stays listed and keeps working.
      if (!EFI_ERROR(Status)) List.erase(It);
      return Status;
    }
  return EFI_NOT_FOUND;
}

}  // namespace Hosted
