// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, offered only when the machine asks for
// it ([firmware] device-path-to-text = true), as some firmware does and some
// does not. Its renderer is the firmware's own, written apart from the
// shell's: it knows the common nodes and gives every other one the generic
// form, which is all a test needs to see the shell prefer it.
#include <cstdarg>
#include <cstring>

#include "Firmware.h"
#include "Machine.h"

namespace Hosted {
namespace {

// Renders binary device paths as text and offers this as a protocol when the machine description
// asks for it. A path is walked node by node; one renderer picks a form from a node's type and
// subtype and falls back to a generic hex form when none fits. The joined UTF-16 text is copied
// into pool memory for the calling image. Install and shutdown share one handle, and null there
// means there is nothing to take away. The limit below bounds the walk to 64 KiB, so a path with
// no end node yields null instead of running on.
constexpr size_t LargestPath = 0x10000;

std::string Printf(const char *Format, ...) __attribute__((format(printf, 1, 2)));
// Results are cut at 255 characters, because vsnprintf returns the full length even when the
// buffer was too small. Text of unbounded length, such as hex dumps, must therefore be built by
// appending. A formatting error gives an empty string.
std::string Printf(const char *Format, ...) {
  char Buffer[256];
  va_list Args;
  va_start(Args, Format);
  int N = std::vsnprintf(Buffer, sizeof(Buffer), Format, Args);
  va_end(Args);
  return std::string(Buffer, N < 0 ? 0 : std::min<size_t>((size_t)N, sizeof(Buffer) - 1));
}

// The caller must have checked that 16 bytes are there. They are copied out first because a GUID
// inside a node need not be aligned.
std::string GuidText(const UINT8 *At) {
  EFI_GUID G;
  std::memcpy(&G, At, sizeof(G));
  return Printf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1],
                G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
}

std::string HexBytes(const UINT8 *At, size_t Count) {
  std::string Text;
  for (size_t I = 0; I < Count; ++I) Text += Printf("%02X", At[I]);
  return Text;
}

template <class T>
T Field(const UINT8 *Node, size_t Offset) {
  T Value;
  std::memcpy(&Value, Node + Offset, sizeof(T));
  return Value;
}

// Types 1 to 5 have a name and others print their number. Type 3, subtype 99 with data AB CD gives
// "Msg(99,ABCD)"; type 9 with the same rest gives "Path(9,99,ABCD)". A bare 4-byte header has no
// data part.
std::string Generic(const UINT8 *Node, size_t Length) {
  static const char *const Names[] = {nullptr, "HardwarePath", "AcpiPath", "Msg", "MediaPath", "BbsPath"};
  std::string Text =
      Node[0] >= 1 && Node[0] <= 5 ? Printf("%s(%u", Names[Node[0]], Node[1]) : Printf("Path(%u,%u", Node[0], Node[1]);
  if (Length > 4) Text += "," + HexBytes(Node + 4, Length - 4);
  return Text + ")";
}

// The text of one node whose Length bytes may all be read. This renderer
// has no short forms, so the shortcuts choice changes nothing here.
std::u16string NodeText(const UINT8 *Node, size_t Length, bool DisplayOnly, bool /*AllowShortcuts*/) {
  UINT8 Type = Node[0], SubType = Node[1];
  // Packs type and subtype into one case label, so type 3 with subtype 1 becomes 0x301 and equal
  // subtypes of different types stay apart.
  auto Key = [](UINT8 T, UINT8 S) { return (unsigned)T << 8 | S; };
  // Staying empty is the signal for the generic form: a case that finds its node too short or a
  // value out of range just breaks out.
  std::string Text;
  switch (Key(Type, SubType)) {
    case Key(HARDWARE_DEVICE_PATH, HW_PCI_DP):
      // The device number is stored after the function number but printed before it, hence byte 5
      // ahead of byte 4.
      if (Length >= 6) Text = Printf("Pci(0x%X,0x%X)", Node[5], Node[4]);
      break;
    case Key(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP):
      if (Length >= 8) Text = Printf("Ctrl(0x%X)", Field<UINT32>(Node, 4));
      break;
    case Key(HARDWARE_DEVICE_PATH, HW_VENDOR_DP):
    case Key(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP):
    case Key(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP): {
      if (Length < 20) break;
      EFI_GUID G;
      std::memcpy(&G, Node + 4, sizeof(G));
      // The terminal names have no place for extra data, so a node with bytes after its GUID takes
      // the VenMsg form below, which shows them.
      if (Type == MESSAGING_DEVICE_PATH && Length == 20) {
        if (std::memcmp(&G, &gEfiPcAnsiGuid, sizeof(G)) == 0) Text = "VenPcAnsi()";
        if (std::memcmp(&G, &gEfiVT100Guid, sizeof(G)) == 0) Text = "VenVt100()";
        if (std::memcmp(&G, &gEfiVT100PlusGuid, sizeof(G)) == 0) Text = "VenVt100Plus()";
        if (std::memcmp(&G, &gEfiVTUTF8Guid, sizeof(G)) == 0) Text = "VenUtf8()";
        if (!Text.empty()) break;
      }
      const char *Word = Type == HARDWARE_DEVICE_PATH ? "VenHw" : Type == MEDIA_DEVICE_PATH ? "VenMedia" : "VenMsg";
      Text = std::string(Word) + "(" + GuidText(Node + 4);
      if (Length > 20) Text += "," + HexBytes(Node + 20, Length - 20);
      Text += ")";
      break;
    }
    case Key(ACPI_DEVICE_PATH, ACPI_DP): {
      if (Length < 12) break;
      UINT32 Hid = Field<UINT32>(Node, 4), Uid = Field<UINT32>(Node, 8);
      // The low half marks a PNP identifier and the high half is its number: 0x0A0341D0 with unit
      // 0 becomes "PciRoot(0x0)". Other identifiers are printed whole.
      if ((Hid & 0xFFFF) != 0x41D0) {
        Text = Printf("Acpi(0x%08X,0x%X)", Hid, Uid);
        break;
      }
      static const std::pair<unsigned, const char *> Shortcuts[] = {{0x0A03, "PciRoot"}, {0x0A08, "PcieRoot"},
                                                                    {0x0604, "Floppy"},  {0x0301, "Keyboard"},
                                                                    {0x0501, "Serial"},  {0x0401, "ParallelPort"}};
      for (auto &[Id, Word] : Shortcuts)
        if (Id == Hid >> 16) Text = Printf("%s(0x%X)", Word, Uid);
      if (Text.empty()) Text = Printf("Acpi(PNP%04X,0x%X)", Hid >> 16, Uid);
      break;
    }
    case Key(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP):
      if (Length < 8) break;
      // The display form shows only the last field. The full form needs both position bytes to be
      // 0 or 1, since it has words for no other value; otherwise the node is shown generically.
      if (DisplayOnly)
        Text = Printf("Ata(0x%X)", Field<UINT16>(Node, 6));
      else if (Node[4] <= 1 && Node[5] <= 1)
        Text = Printf("Ata(%s,%s,0x%X)", Node[4] ? "Secondary" : "Primary", Node[5] ? "Slave" : "Master",
                      Field<UINT16>(Node, 6));
      break;
    case Key(MESSAGING_DEVICE_PATH, MSG_SCSI_DP):
      if (Length >= 8) Text = Printf("Scsi(0x%X,0x%X)", Field<UINT16>(Node, 4), Field<UINT16>(Node, 6));
      break;
    case Key(MESSAGING_DEVICE_PATH, MSG_USB_DP):
      if (Length >= 6) Text = Printf("USB(0x%X,0x%X)", Node[4], Node[5]);
      break;
    case Key(MESSAGING_DEVICE_PATH, MSG_SATA_DP):
      if (Length >= 10)
        Text = Printf("Sata(0x%X,0x%X,0x%X)", Field<UINT16>(Node, 4), Field<UINT16>(Node, 6), Field<UINT16>(Node, 8));
      break;
    case Key(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP):
      if (Length < 16) break;
      Text = Printf("NVMe(0x%X,", Field<UINT32>(Node, 4));
      // The eight identifier bytes are printed from the last to the first, so stored 01 02 ... 08
      // reads "08-07-...-01".
      for (int I = 7; I >= 0; --I) Text += Printf(I == 7 ? "%02X" : "-%02X", Node[8 + I]);
      Text += ")";
      break;
    case Key(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP):
      // The address field is 32 bytes wide whatever it holds. Interface types 0 and 1 use its
      // first 6 bytes; for others the whole field is printed.
      if (Length >= 37) Text = "MAC(" + HexBytes(Node + 4, Node[36] <= 1 ? 6 : 32) + Printf(",0x%X)", Node[36]);
      break;
    case Key(MESSAGING_DEVICE_PATH, MSG_UART_DP): {
      if (Length < 19) break;
      UINT64 Baud = Field<UINT64>(Node, 8);
      static const char Parities[] = "DNEOMS";
      static const char *const Stops[] = {"D", "1", "1.5", "2"};
      // Both bytes index the tables above, so this test must come before their use. Speed 115200,
      // 8 data bits, parity 1 and stop bits 1 give "Uart(115200,8,N,1)"; a zero speed or data bit
      // count prints as DEFAULT.
      if (Node[17] > 5 || Node[18] > 3) break;
      Text = "Uart(" + (Baud ? Printf("%llu", (unsigned long long)Baud) : std::string("DEFAULT")) + "," +
             (Node[16] ? Printf("%u", Node[16]) : std::string("DEFAULT")) + "," + Parities[Node[17]] + "," +
             Stops[Node[18]] + ")";
      break;
    }
    case Key(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP): {
      if (Length < 42) break;
      UINT32 Partition = Field<UINT32>(Node, 4);
      UINT64 Start = Field<UINT64>(Node, 8), Size = Field<UINT64>(Node, 16);
      // The signature type decides how the field at offset 24 is read: all 16 bytes as a GUID, or
      // only the first four as an MBR signature.
      UINT8 Kind = Node[41];
      if (Kind == SIGNATURE_TYPE_GUID)
        Text = Printf("HD(%u,GPT,", Partition) + GuidText(Node + 24) + ",";
      else if (Kind == SIGNATURE_TYPE_MBR)
        Text = Printf("HD(%u,MBR,0x%08X,", Partition, Field<UINT32>(Node, 24));
      else
        Text = Printf("HD(%u,%u,0,", Partition, Kind);
      Text += Printf("0x%llX,0x%llX)", (unsigned long long)Start, (unsigned long long)Size);
      break;
    }
    case Key(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP):
      if (Length >= 24)
        Text = Printf("CDROM(0x%X,0x%llX,0x%llX)", Field<UINT32>(Node, 4), (unsigned long long)Field<UINT64>(Node, 8),
                      (unsigned long long)Field<UINT64>(Node, 16));
      break;
    case Key(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP): {
      std::u16string Name;
      // Stops at a null character or the end of the node, so an unterminated name is not overrun
      // and an odd last byte is ignored.
      for (size_t At = 4; At + 1 < Length; At += 2) {
        char16_t C = (char16_t)(Node[At] | Node[At + 1] << 8);
        if (C == 0) break;
        Name += C;
      }
      // Returned directly, since the name is already UTF-16; an empty name stays empty and does
      // not turn into the generic form.
      return Name;
    }
    case Key(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP):
      if (Length >= 20) Text = "Fv(" + GuidText(Node + 4) + ")";
      break;
    case Key(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP):
      if (Length >= 20) Text = "FvFile(" + GuidText(Node + 4) + ")";
      break;
    case Key(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE):
      return u",";
  }
  if (Text.empty()) Text = Generic(Node, Length);
  return FromUtf8(Text);
}

// The added one covers the terminating null, which c_str() supplies. A failed allocation is passed
// on to the image as null.
CHAR16 *PoolText(const std::u16string &Text) {
  auto *Copy = static_cast<CHAR16 *>(PoolAllocate((Text.size() + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  std::memcpy(Copy, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
  return Copy;
}

// --- Called by images through the protocol ----------------------------------------------

CHAR16 *EFIAPI ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts) {
  if (DeviceNode == nullptr || DevicePathNodeLength(DeviceNode) < 4) return nullptr;
  return PoolText(NodeText(reinterpret_cast<const UINT8 *>(DeviceNode), DevicePathNodeLength(DeviceNode), DisplayOnly,
                           AllowShortcuts));
}

CHAR16 *EFIAPI ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts) {
  if (DevicePath == nullptr) return nullptr;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(DevicePath);
  std::u16string Text;
  for (size_t At = 0;;) {
    if (At + 4 > LargestPath) return nullptr;
    size_t Length = Bytes[At + 2] | Bytes[At + 3] << 8;
    // A length below the 4-byte header would let the walk stall or land inside a header, so the
    // whole conversion fails.
    if (Length < 4 || At + Length > LargestPath) return nullptr;
    // The final end node adds no text, so a path holding nothing else gives an empty string, not
    // null.
    if (Bytes[At] == END_DEVICE_PATH_TYPE && Bytes[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    bool EndInstance = Bytes[At] == END_DEVICE_PATH_TYPE && Bytes[At + 1] == END_INSTANCE_DEVICE_PATH_SUBTYPE;
    // Slashes separate nodes within an instance, while the end-of-instance node supplies its own
    // comma: nodes A, B, end of instance, C become "A/B,C".
    if (!Text.empty() && Text.back() != u',' && !EndInstance) Text += u'/';
    Text += NodeText(Bytes + At, Length, DisplayOnly, AllowShortcuts);
    At += Length;
  }
  return PoolText(Text);
}

EFI_DEVICE_PATH_TO_TEXT_PROTOCOL TheProtocol = {ConvertDeviceNodeToText, ConvertDevicePathToText};
EFI_HANDLE ProtocolHandle = nullptr;

EFI_STATUS InstallDevicePathToText(Machine &M) {
  MachineSection *Firmware = M.First("firmware");
  // Cleared before the early return so that shutdown never acts on a handle from an earlier run; a
  // null handle also makes the install create a new one.
  ProtocolHandle = nullptr;
  if (Firmware == nullptr || !Firmware->Boolean("device-path-to-text", false)) return EFI_SUCCESS;
  return BootServices()->InstallProtocolInterface(&ProtocolHandle, &gEfiDevicePathToTextProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, &TheProtocol);
}

void ShutdownDevicePathToText() {
  // The interface pointer must be the one given at installation, as that is how the boot services
  // find the entry to remove.
  if (ProtocolHandle != nullptr)
    BootServices()->UninstallProtocolInterface(ProtocolHandle, &gEfiDevicePathToTextProtocolGuid, &TheProtocol);
  ProtocolHandle = nullptr;
}

}  // namespace

HOSTED_COMPONENT(DevicePathToText, "device path to text", 2, InstallDevicePathToText, ShutdownDevicePathToText);

}  // namespace Hosted
