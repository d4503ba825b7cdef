// The names both directions of the device-path text conversion share, so
// that what one side writes the other side reads back. Internal to
// DevicePathText.cpp and DevicePathFromText.cpp.
#pragma once

#include <Uefi.h>

namespace DevicePathText {

// A number and the word that stands for it in a node's text.
struct NamedValue {
  UINT32 Value;
  const CHAR16 *Name;
};

// The word for Value in a table, or null.
template <UINTN N>
constexpr const CHAR16 *NameOf(const NamedValue (&Table)[N], UINT32 Value) {
  for (const NamedValue &Entry : Table)
    if (Entry.Value == Value) return Entry.Name;
  return nullptr;
}

// ACPI nodes whose EISA "PNP" id has a keyword of its own (the shortcuts).
inline constexpr NamedValue AcpiShortcuts[] = {
    {0x0A03, u"PciRoot"},  {0x0A08, u"PcieRoot"}, {0x0604, u"Floppy"},
    {0x0301, u"Keyboard"}, {0x0501, u"Serial"},   {0x0401, u"ParallelPort"},
};

// USB classes with a keyword; class 0xFE is named by its sub-class, so
// those forms carry one value fewer.
struct UsbClassName {
  UINT8 Class;
  INT16 SubClass;  // -1: any sub-class (given in the text)
  const CHAR16 *Name;
};
inline constexpr UsbClassName UsbClassNames[] = {
    {0x01, -1, u"UsbAudio"},
    {0x02, -1, u"UsbCDCControl"},
    {0x03, -1, u"UsbHID"},
    {0x06, -1, u"UsbImage"},
    {0x07, -1, u"UsbPrinter"},
    {0x08, -1, u"UsbMassStorage"},
    {0x09, -1, u"UsbHub"},
    {0x0A, -1, u"UsbCDCData"},
    {0x0B, -1, u"UsbSmartCard"},
    {0x0E, -1, u"UsbVideo"},
    {0xDC, -1, u"UsbDiagnostic"},
    {0xE0, -1, u"UsbWireless"},
    {0xFE, 1, u"UsbDeviceFirmwareUpdate"},
    {0xFE, 2, u"UsbIrdaBridge"},
    {0xFE, 3, u"UsbTestAndMeasurement"},
};

// Messaging vendor nodes that are known by their GUID alone.
struct GuidName {
  const EFI_GUID *Guid;
  const CHAR16 *Name;
};
inline constexpr GuidName VendorMessagingNames[] = {
    {&gEfiPcAnsiGuid, u"VenPcAnsi"},
    {&gEfiVT100Guid, u"VenVt100"},
    {&gEfiVT100PlusGuid, u"VenVt100Plus"},
    {&gEfiVTUTF8Guid, u"VenUtf8"},
    {&gEfiDebugPortProtocolGuid, u"DebugPort"},
};
// RAM disks whose type GUID has a keyword.
inline constexpr GuidName RamDiskNames[] = {
    {&gEfiVirtualDiskGuid, u"VirtualDisk"},
    {&gEfiVirtualCdGuid, u"VirtualCD"},
    {&gEfiPersistentVirtualDiskGuid, u"PersistentVirtualDisk"},
    {&gEfiPersistentVirtualCdGuid, u"PersistentVirtualCD"},
};

// Field words of single node kinds.
inline constexpr NamedValue AtaChannels[] = {{0, u"Primary"}, {1, u"Secondary"}};
inline constexpr NamedValue AtaDrives[] = {{0, u"Master"}, {1, u"Slave"}};
inline constexpr NamedValue UartParities[] = {{0, u"D"}, {1, u"N"}, {2, u"E"}, {3, u"O"}, {4, u"M"}, {5, u"S"}};
inline constexpr NamedValue UartStopBits[] = {{0, u"D"}, {1, u"1"}, {2, u"1.5"}, {3, u"2"}};
inline constexpr NamedValue FlowControls[] = {{0, u"None"}, {1, u"Hardware"}, {2, u"XonXoff"}};
inline constexpr NamedValue IpProtocols[] = {{6, u"TCP"}, {17, u"UDP"}};
inline constexpr NamedValue Ipv4Origins[] = {{0, u"DHCP"}, {1, u"Static"}};
inline constexpr NamedValue Ipv6Origins[] = {
    {0, u"Static"}, {1, u"StatelessAutoConfigure"}, {2, u"StatefulAutoConfigure"}};
inline constexpr NamedValue BbsDeviceTypes[] = {{1, u"Floppy"}, {2, u"HD"},  {3, u"CDROM"},
                                                {4, u"PCMCIA"}, {5, u"USB"}, {6, u"Network"}};
inline constexpr NamedValue IscsiProtocols[] = {{0, u"TCP"}};
inline constexpr NamedValue PartitionFormats[] = {{SIGNATURE_TYPE_MBR, u"MBR"}, {SIGNATURE_TYPE_GUID, u"GPT"}};

// iSCSI login options: header digest (bits 0-1), data digest (bits 2-3),
// authentication (bits 10-11) and CHAP kind (bit 12).
constexpr UINT16 IscsiHeaderDigestCrc32c = 0x0002;
constexpr UINT16 IscsiDataDigestCrc32c = 0x0008;
constexpr UINT16 IscsiAuthenticationNone = 0x0800;
constexpr UINT16 IscsiChapUnidirectional = 0x1000;
inline constexpr NamedValue IscsiDigests[] = {{0, u"None"}, {1, u"CRC32C"}};
inline constexpr NamedValue IscsiAuthentications[] = {
    {0, u"CHAP_BI"}, {IscsiChapUnidirectional, u"CHAP_UNI"}, {IscsiAuthenticationNone, u"None"}};

// SAS device topology: bits 0-3 how much is known (0 nothing, 1 the kind,
// 2 the kind and a drive bay), bit 4 SATA, bit 5 external, bit 6 expander,
// bits 8-15 the drive bay less one.
constexpr UINT16 SasTopologyMask = 0x000F;
constexpr UINT16 SasTopologyKind = 0x0001;
constexpr UINT16 SasTopologyBay = 0x0002;
constexpr UINT16 SasSata = 0x0010;
constexpr UINT16 SasExternal = 0x0020;
constexpr UINT16 SasExpanded = 0x0040;

// The generic form's name for each node type.
inline constexpr NamedValue GenericTypeNames[] = {
    {HARDWARE_DEVICE_PATH, u"HardwarePath"}, {ACPI_DEVICE_PATH, u"AcpiPath"}, {MESSAGING_DEVICE_PATH, u"Msg"},
    {MEDIA_DEVICE_PATH, u"MediaPath"},       {BBS_DEVICE_PATH, u"BbsPath"},
};

constexpr bool IsPnpId(UINT32 EisaId) { return (EisaId & PNP_EISA_ID_MASK) == PNP_EISA_ID_CONST; }

}  // namespace DevicePathText
