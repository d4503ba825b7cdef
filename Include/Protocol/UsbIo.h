// The USB I/O protocol of a USB device interface, with the standard
// descriptors it hands out.
#pragma once

#include <Uefi/UefiBaseType.h>

// Describes how a driver talks to one USB interface: it finds the protocol by this GUID, reads
// descriptors to decide whether it supports the device, then moves data with the transfer members.
// The request and descriptor records are packed because their bytes travel over the bus exactly as
// laid out here. A transfer reports twice, through the returned EFI_STATUS and through a separate
// mask of EFI_USB_ERR bits.
inline EFI_GUID gEfiUsbIoProtocolGuid = {0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

#pragma pack(push, 1)

// The 8-byte setup packet that opens a control transfer. Length is the size of the data stage and
// should agree with the DataLength given to UsbControlTransfer.
struct EFI_USB_DEVICE_REQUEST {
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
};

// Takes 18 bytes. The Bcd fields are binary-coded decimal, so USB 2.0 reads as 0x0200. The three
// Str fields are string indexes to pass as StringID to UsbGetStringDescriptor, and 0 means the
// device has no such string.
struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};

// Takes 9 bytes, where natural alignment would round it up to 10. TotalLength also counts the
// interface and endpoint descriptors that follow this one, so it is the size to request when
// reading the whole configuration.
struct EFI_USB_CONFIG_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  UINT8 MaxPower;
};

struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};

// Takes 7 bytes when packed. Bit 7 of EndpointAddress gives the direction and the low four bits
// the number, so 0x81 is endpoint 1 towards the host. The low two bits of Attributes select the
// transfer type.
struct EFI_USB_ENDPOINT_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 EndpointAddress;
  UINT8 Attributes;
  UINT16 MaxPacketSize;
  UINT8 Interval;
};

#pragma pack(pop)

// Descriptor types and the mass-storage class codes firmware looks at.
#define USB_DESC_TYPE_DEVICE 0x01
#define USB_DESC_TYPE_CONFIG 0x02
#define USB_DESC_TYPE_STRING 0x03
#define USB_DESC_TYPE_INTERFACE 0x04
#define USB_DESC_TYPE_ENDPOINT 0x05
#define USB_MASS_STORE_CLASS 0x08
#define USB_MASS_STORE_RBC 0x01
#define USB_MASS_STORE_8020I 0x02
#define USB_MASS_STORE_QIC 0x03
#define USB_MASS_STORE_UFI 0x04
#define USB_MASS_STORE_8070I 0x05
#define USB_MASS_STORE_SCSI 0x06
// A protocol code, to be matched against InterfaceProtocol, while the codes from RBC to SCSI
// belong to InterfaceSubClass. A typical flash drive reports class 0x08, subclass 0x06 and
// protocol 0x50.
#define USB_MASS_STORE_BOT 0x50

enum EFI_USB_DATA_DIRECTION { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData };

// Transfer result bits.
#define EFI_USB_NOERROR 0x0000
// The errors are separate bits and may be combined, so test them with a mask: 0x0022 is a stall
// together with a timeout.
#define EFI_USB_ERR_NOTEXECUTE 0x0001
#define EFI_USB_ERR_STALL 0x0002
#define EFI_USB_ERR_TIMEOUT 0x0020
#define EFI_USB_ERR_SYSTEM 0x0080

typedef EFI_STATUS(EFIAPI *EFI_ASYNC_USB_TRANSFER_CALLBACK)(VOID *Data, UINTN DataLength, VOID *Context, UINT32 Status);

struct EFI_USB_IO_PROTOCOL {
  EFI_STATUS(EFIAPI *UsbControlTransfer)
  (EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request, EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout,
   VOID *Data, UINTN DataLength, UINT32 *Status);
  // DataLength is a pointer here, unlike in UsbControlTransfer: it carries the buffer size in and
  // the number of bytes moved out, so reload it before each call.
  EFI_STATUS(EFIAPI *UsbBulkTransfer)
  (EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data, UINTN *DataLength, UINTN Timeout, UINT32 *Status);
  // IsNewTransfer TRUE starts the polling and FALSE cancels it. Context must stay valid until the
  // cancel, because the callback keeps receiving it.
  EFI_STATUS(EFIAPI *UsbAsyncInterruptTransfer)
  (EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, BOOLEAN IsNewTransfer, UINTN PollingInterval, UINTN DataLength,
   EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack, VOID *Context);
  EFI_STATUS(EFIAPI *UsbSyncInterruptTransfer)
  (EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data, UINTN *DataLength, UINTN Timeout, UINT32 *Status);
  EFI_STATUS(EFIAPI *UsbIsochronousTransfer)
  (EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data, UINTN DataLength, UINT32 *Status);
  EFI_STATUS(EFIAPI *UsbAsyncIsochronousTransfer)
  (EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data, UINTN DataLength,
   EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack, VOID *Context);
  EFI_STATUS(EFIAPI *UsbGetDeviceDescriptor)(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *DeviceDescriptor);
  EFI_STATUS(EFIAPI *UsbGetConfigDescriptor)
  (EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *ConfigurationDescriptor);
  EFI_STATUS(EFIAPI *UsbGetInterfaceDescriptor)
  (EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *InterfaceDescriptor);
  EFI_STATUS(EFIAPI *UsbGetEndpointDescriptor)
  (EFI_USB_IO_PROTOCOL *This, UINT8 EndpointIndex, EFI_USB_ENDPOINT_DESCRIPTOR *EndpointDescriptor);
  // The string is allocated for the caller, who releases it with FreePool.
  EFI_STATUS(EFIAPI *UsbGetStringDescriptor)(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID, CHAR16 **String);
  // TableSize is in bytes, so 4 means two language IDs. The table stays the property of the USB
  // driver and must not be freed.
  EFI_STATUS(EFIAPI *UsbGetSupportedLanguages)(EFI_USB_IO_PROTOCOL *This, UINT16 **LangIDTable, UINT16 *TableSize);
  EFI_STATUS(EFIAPI *UsbPortReset)(EFI_USB_IO_PROTOCOL *This);
};
