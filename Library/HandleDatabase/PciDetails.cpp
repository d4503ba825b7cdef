// Details of the PCI protocols: a root bridge's attributes and decoded
// resources, and a PCI function's location and configuration header.
#include <Library/HandleDatabase/Internal.h>
#include <Library/Support/Memory.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Strings/HandleDatabaseStrings.h>

namespace {

// The resource list has no length; a list that never ends is cut off here.
constexpr UINTN MaxDescriptors = 64;
// The standard configuration header, the part before the device-specific registers. PciIoDetail
// reads it in one call and dumps it as four lines of 16 bytes.
constexpr UINTN HeaderBytes = 64;
constexpr UINTN BytesPerLine = 16;

// Zero means that the type has no label; AppendResources then skips the descriptor and goes on
// with the next.
EFI_STRING_ID ResourceLabel(UINT8 Type) {
  switch (Type) {
    case ACPI_ADDRESS_SPACE_TYPE_BUS:
      return STR_PCIRB_BUS;
    case ACPI_ADDRESS_SPACE_TYPE_MEM:
      return STR_PCIRB_MEM;
    case ACPI_ADDRESS_SPACE_TYPE_IO:
      return STR_PCIRB_IO;
    default:
      return 0;
  }
}

// Takes over Text and returns its replacement, or null when a message cannot be appended.
CHAR16 *AppendResources(CHAR16 *Text, const UINT8 *Resources) {
  Text = AppendMessage(Text, STR_PCIRB_TABLE);
  for (UINTN I = 0; Text != nullptr && I < MaxDescriptors;
       ++I, Resources += sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR)) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
    // Only the tag byte is read at first, because the end tag is shorter than a descriptor and a
    // full copy could run past the end of the list.
    CopyMem(&D.Desc, Resources, 1);
    if (D.Desc != ACPI_ADDRESS_SPACE_DESCRIPTOR) break;  // the end tag, or something unknown
    CopyMem(&D, Resources, sizeof(D));
    // Len does not count the tag and the length field itself, three bytes in all: a descriptor of
    // 46 bytes carries 43. Another length would put the next descriptor somewhere other than the
    // fixed step of the loop, so the walk ends.
    if (D.Len != sizeof(D) - 3) break;
    EFI_STRING_ID Label = ResourceLabel(D.ResType);
    if (Label == 0) continue;
    Text = AppendMessage(Text, Label);
    if (Text != nullptr)
      Text = AppendMessage(Text, STR_PCIRB_ROW, D.SpecificFlag, D.AddrRangeMin, D.AddrRangeMax, D.AddrSpaceGranularity);
  }
  return Text;
}

}  // namespace

CHAR16 *PciRootBridgeIoDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  auto *RootBridge =
      static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *>(GetProtocol(Handle, &gEfiPciRootBridgeIoProtocolGuid));
  if (RootBridge == nullptr) return nullptr;
  if (!Verbose) return HandleMessage(STR_PCIRB_TERSE);
  CHAR16 *Text = AppendMessage(nullptr, STR_PCIRB_HANDLE, RootBridge->ParentHandle, RootBridge->SegmentNumber);
  UINT64 Supports = 0, Attributes = 0;
  // Attributes and resources are optional parts: when either call fails, its part is left out and
  // the rest of the text is still returned.
  if (Text != nullptr && RootBridge->GetAttributes(RootBridge, &Supports, &Attributes) == EFI_SUCCESS)
    Text = AppendMessage(Text, STR_PCIRB_ATTRIBUTES, Attributes, Supports);
  void *Resources = nullptr;
  if (Text != nullptr && RootBridge->Configuration(RootBridge, &Resources) == EFI_SUCCESS && Resources != nullptr)
    Text = AppendResources(Text, static_cast<const UINT8 *>(Resources));
  return Text;
}

CHAR16 *PciIoDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(GetProtocol(Handle, &gEfiPciIoProtocolGuid));
  if (PciIo == nullptr) return nullptr;
  UINT8 Header[HeaderBytes] = {};
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  // The width is one byte, so the count of 64 is also the size of Header. Without both the header
  // and the location there is no detail at all.
  if (PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, HeaderBytes, Header) != EFI_SUCCESS ||
      PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function) != EFI_SUCCESS)
    return nullptr;
  // Configuration space is little-endian: the bytes 34 12 make 0x1234.
  UINT16 VendorId = (UINT16)(Header[PCI_VENDOR_ID_OFFSET] | Header[PCI_VENDOR_ID_OFFSET + 1] << 8);
  UINT16 DeviceId = (UINT16)(Header[PCI_DEVICE_ID_OFFSET] | Header[PCI_DEVICE_ID_OFFSET + 1] << 8);
  // The class code is stored lowest byte first, so its three bytes are passed in reverse: base
  // class, subclass, then programming interface.
  CHAR16 *Text = AppendMessage(nullptr, STR_PCIIO_DETAIL, Segment, Bus, Device, Function, PciIo->RomSize,
                               PciIo->RomImage, VendorId, DeviceId, Header[PCI_CLASSCODE_OFFSET + 2],
                               Header[PCI_CLASSCODE_OFFSET + 1], Header[PCI_CLASSCODE_OFFSET]);
  for (UINTN I = 0; Text != nullptr && I < HeaderBytes; ++I) {
    // Starts a new line before bytes 0, 16, 32 and 48. This append can fail too, hence the second
    // null check before the byte is added.
    if (I % BytesPerLine == 0) Text = AppendMessage(Text, STR_PCIIO_LINE);
    if (Text != nullptr) Text = AppendText(Text, u"%02x", Header[I]);
  }
  return Text;
}
