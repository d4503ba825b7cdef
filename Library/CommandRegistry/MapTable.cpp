// The map table: FSn: and BLKn: names in device-path text order, and the
// consistent names (HD0b0b:) derived from the hardware a device hangs off.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/CommandRegistry/MapTable.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/Format.h>
#include <Library/Support/Globals.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Sort.h>
#include <Library/Support/Text.h>
#include <Protocol/UsbIo.h>

// RebuildMappings refills one list of mappings: it sorts the device paths of the file systems by
// text, gives each an FSn: name and, where one can be derived, a consistent name, then names the
// block devices BLKn:. A consistent name joins a media prefix, the position of the device's
// hardware identity in the table from BuildIdentityTable, and a suffix collected node by node.
// That table must exist before ConsistentMapName can give a name. Map entries own copies of their
// strings and paths, while the sorted arrays only borrow paths from the handles.
LIST_ENTRY MapTable = {&MapTable, &MapTable};

namespace {

UINTN FileSystemCounter;
UINTN BlockDeviceCounter;

// The values index MediaPrefix, so both must keep the same order; MediaKinds is the number of
// prefixes.
enum MediaKind : UINT32 { MediaUnclassified = 0, MediaFloppy = 1, MediaHardDisk = 2, MediaCdRom = 3, MediaKinds = 4 };
const CHAR16 *const MediaPrefix[MediaKinds] = {u"F", u"FP", u"HD", u"CD"};

// State carried from node to node while one consistent name is built. Index is the row in the
// identity table. Successive numbers in Suffix switch between letters and decimal, so neighbours
// can be told apart without a separator.
struct NameBuilder {
  UINTN Index;
  UINT32 Kind;
  StringBuilder Suffix;
  bool DecimalNext;  // false: the next number is written in letters
};

// Writes one number and switches the style for the next. The values 1, 0, 1 in a fresh builder
// give b0b; in letters 24 is y and 25 is ba.
void AppendSuffixNumber(NameBuilder &B, UINT64 Value) {
  if (!B.DecimalNext) {
    // Base 25 with the digits a to y, most significant first.
    CHAR16 Digits[16];
    // The remainders come out lowest digit first and are appended in reverse. A 64-bit value needs
    // at most 14 digits in base 25, so the 16 places suffice.
    UINTN Count = 0;
    do {
      Digits[Count++] = (CHAR16)(u'a' + Value % 25);
      Value /= 25;
    } while (Value != 0);
    while (Count != 0) B.Suffix.Append(Digits[--Count]);
  } else {
    B.Suffix.AppendDecimal(Value);
  }
  B.DecimalNext = !B.DecimalNext;
}

// Treats a whole run of hex digits as one number, so the style switches once, at the end. Other
// characters are skipped. In letters 1A0 becomes bka, in decimal 16100.
void AppendSuffixHex(NameBuilder &B, StringView Hex) {
  for (UINTN I = 0; I < Hex.Length; ++I) {
    CHAR16 C = Hex[I];
    UINTN Value;
    if (C >= u'0' && C <= u'9') Value = C - u'0';
    else if (C >= u'a' && C <= u'f') Value = C - u'a' + 10;
    else if (C >= u'A' && C <= u'F') Value = C - u'A' + 10;
    else continue;
    // With 1 written as 16, a leading 1 always starts a two-digit group from 10 to 16, so the
    // decimal text can be split back into hex digits in one way only.
    if (B.DecimalNext) {
      // 0 and 2 to 9 stay; 1 becomes 16; A to F become 10 to 15.
      if (Value == 1) B.Suffix.AppendDecimal(16);
      else B.Suffix.AppendDecimal(Value);
    } else {
      B.Suffix.Append((CHAR16)((Value < 10 ? u'a' : u'k') + (Value < 10 ? Value : Value - 10)));
    }
  }
  B.DecimalNext = !B.DecimalNext;
}

template <class... A>
void AppendHexText(NameBuilder &B, const CHAR16 *Format, A... Arguments) {
  CHAR16 Text[80];
  FormatToBuffer(Text, sizeof(Text), Format, Arguments...);
  AppendSuffixHex(B, Text);
}

void AppendHexBytes(NameBuilder &B, const UINT8 *Bytes, UINTN Count) {
  StringBuilder Text;
  for (UINTN I = 0; I < Count; ++I) Text.AppendHex(Bytes[I], 2);
  AppendSuffixHex(B, Text.View());
}

// A node's fields are read only when the node is at least as long as the
// structure that holds them.
template <class T>
const T *NodeAs(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathNodeLength(Node) >= sizeof(T) ? reinterpret_cast<const T *>(Node) : nullptr;
}

// A field of a packed node, read by value: a node can start at any byte,
// so its fields are never bound to references of their own type.
template <class T>
T Field(T Value) {
  return Value;
}

// Takes the kind from the USB interface behind the path, and only when no earlier node has set
// one. Every failure on the way leaves it unclassified, which means the plain F prefix unless a
// later node sets a kind.
void ClassifyUsb(NameBuilder &B, const EFI_DEVICE_PATH_PROTOCOL *FullPath) {
  if (B.Kind != MediaUnclassified) return;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Copy(DuplicateDevicePath(FullPath));
  if (!Copy) return;
  // LocateDevicePath moves the pointer it is given along the path, so Walk is separate and Copy
  // keeps the address to free.
  EFI_DEVICE_PATH_PROTOCOL *Walk = Copy.Get();
  EFI_HANDLE Handle = nullptr;
  if (gBS->LocateDevicePath(&gEfiUsbIoProtocolGuid, &Walk, &Handle) != EFI_SUCCESS) return;
  void *Interface = nullptr;
  if (gBS->OpenProtocol(Handle, &gEfiUsbIoProtocolGuid, &Interface, gImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return;
  auto *UsbIo = static_cast<EFI_USB_IO_PROTOCOL *>(Interface);
  EFI_USB_INTERFACE_DESCRIPTOR Descriptor{};
  if (UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Descriptor) != EFI_SUCCESS) return;
  if (Descriptor.InterfaceClass != USB_MASS_STORE_CLASS) return;
  switch (Descriptor.InterfaceSubClass) {
    case 2: B.Kind = MediaCdRom; break;
    case 4:
    case 5: B.Kind = MediaFloppy; break;
    case 6: B.Kind = MediaHardDisk; break;
    default: break;
  }
}

// Each node of the full path adds to the name; returns false to give up.
bool NameNode(NameBuilder &B, const EFI_DEVICE_PATH_PROTOCOL *Node, const EFI_DEVICE_PATH_PROTOCOL *FullPath) {
  // Type and subtype are packed into one case value. Nodes without a case, or shorter than their
  // structure, add nothing and leave the style unchanged. The order of the appends within a case
  // is part of the naming scheme: swapping two of them would change the names devices get.
  switch (Node->Type << 8 | Node->SubType) {
    case ACPI_DEVICE_PATH << 8 | ACPI_DP:
      if (auto *Acpi = NodeAs<ACPI_HID_DEVICE_PATH>(Node)) {
        // IsHardwareIdentityNode leaves this product number out of the identity, so the UID in the
        // suffix is what tells two such devices apart. With no other numbers, UID 1 at table
        // position 0 gives FP0b:.
        if (Field(Acpi->HID) == EISA_PNP_ID(0x0604)) {
          B.Kind = MediaFloppy;
          AppendSuffixNumber(B, Field(Acpi->UID));
        }
      }
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_ATAPI_DP:
      // Both fields form a single number: 1 and 1 give 1 * 2 + 1 = 3, written d in letters.
      if (auto *Atapi = NodeAs<ATAPI_DEVICE_PATH>(Node))
        AppendSuffixNumber(B, (UINT64)Atapi->PrimarySecondary * 2 + Atapi->SlaveMaster);
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_SCSI_DP:
      if (auto *Scsi = NodeAs<SCSI_DEVICE_PATH>(Node)) {
        AppendSuffixNumber(B, Field(Scsi->Pun));
        AppendSuffixNumber(B, Field(Scsi->Lun));
      }
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_FIBRECHANNEL_DP:
      if (auto *Fibre = NodeAs<FIBRECHANNEL_DEVICE_PATH>(Node)) {
        AppendSuffixNumber(B, Field(Fibre->WWN));
        AppendSuffixNumber(B, Field(Fibre->Lun));
      }
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_1394_DP:
      if (auto *F1394 = NodeAs<F1394_DEVICE_PATH>(Node)) AppendHexText(B, u"%lx", Field(F1394->Guid));
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_USB_DP:
      if (auto *Usb = NodeAs<USB_DEVICE_PATH>(Node)) {
        AppendSuffixNumber(B, Usb->ParentPortNumber);
        AppendSuffixNumber(B, Usb->InterfaceNumber);
        ClassifyUsb(B, FullPath);
      }
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_I2O_DP:
      if (auto *I2o = NodeAs<I2O_DEVICE_PATH>(Node)) AppendSuffixNumber(B, Field(I2o->Tid));
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_INFINIBAND_DP:
      if (auto *Ib = NodeAs<INFINIBAND_DEVICE_PATH>(Node)) {
        AppendHexBytes(B, Ib->PortGid, 16);
        AppendSuffixNumber(B, Field(Ib->ServiceId));
        AppendSuffixNumber(B, Field(Ib->TargetPortId));
        AppendSuffixNumber(B, Field(Ib->DeviceId));
      }
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_VENDOR_DP:
    case MEDIA_DEVICE_PATH << 8 | MEDIA_VENDOR_DP:
      if (auto *Vendor = NodeAs<VENDOR_DEVICE_PATH>(Node)) {
        EFI_GUID Guid = Field(Vendor->Guid);
        AppendHexText(B, u"%g", &Guid);
        // A SAS node shares the vendor type and is known by its GUID; its longer structure needs a
        // length check of its own.
        if (CompareGuid(&Guid, &gEfiSasDevicePathGuid))
          if (auto *Sas = NodeAs<SAS_DEVICE_PATH>(Node)) {
            AppendSuffixNumber(B, Field(Sas->SasAddress));
            AppendSuffixNumber(B, Field(Sas->Lun));
            AppendSuffixNumber(B, Field(Sas->DeviceTopology));
            AppendSuffixNumber(B, Field(Sas->RelativeTargetPort));
          }
      }
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_MAC_ADDR_DP:
      // Interface types 0 and 1 use the first 6 bytes of the address field; for other types 32
      // bytes go into the name.
      if (auto *Mac = NodeAs<MAC_ADDR_DEVICE_PATH>(Node))
        AppendHexBytes(B, Mac->MacAddress.Addr, Mac->IfType == 0 || Mac->IfType == 1 ? 6 : 32);
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_IPv4_DP:
      if (auto *Ip = NodeAs<IPv4_DEVICE_PATH>(Node)) {
        const UINT8 *L = Ip->LocalIpAddress.Addr;
        const UINT8 *R = Ip->RemoteIpAddress.Addr;
        AppendHexText(B, u"%02x%02x%02x%02x", L[0], L[1], L[2], L[3]);
        AppendSuffixNumber(B, Field(Ip->LocalPort));
        AppendHexText(B, u"%02x%02x%02x%02x", R[0], R[1], R[2], R[3]);
        AppendSuffixNumber(B, Field(Ip->RemotePort));
      }
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_IPv6_DP:
      if (auto *Ip = NodeAs<IPv6_DEVICE_PATH>(Node)) {
        AppendHexBytes(B, Ip->LocalIpAddress.Addr, 16);
        AppendSuffixNumber(B, Field(Ip->LocalPort));
        AppendHexBytes(B, Ip->RemoteIpAddress.Addr, 16);
        AppendSuffixNumber(B, Field(Ip->RemotePort));
      }
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_UART_DP:
      if (auto *Uart = NodeAs<UART_DEVICE_PATH>(Node)) {
        AppendSuffixNumber(B, Field(Uart->BaudRate));
        AppendSuffixNumber(B, Uart->DataBits);
        AppendSuffixNumber(B, Uart->Parity);
        AppendSuffixNumber(B, Uart->StopBits);
      }
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_DEVICE_LOGICAL_UNIT_DP:
      if (auto *Unit = NodeAs<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(Node)) AppendSuffixNumber(B, Unit->Lun);
      return true;
    case MESSAGING_DEVICE_PATH << 8 | MSG_SATA_DP:
      if (auto *Sata = NodeAs<SATA_DEVICE_PATH>(Node)) {
        AppendSuffixNumber(B, Field(Sata->HBAPortNumber));
        AppendSuffixNumber(B, Field(Sata->PortMultiplierPortNumber));
        AppendSuffixNumber(B, Field(Sata->Lun));
      }
      return true;
    case MEDIA_DEVICE_PATH << 8 | MEDIA_HARDDRIVE_DP:
      if (auto *Hd = NodeAs<HARDDRIVE_DEVICE_PATH>(Node)) {
        // A kind found earlier, for instance from the USB interface, is kept here, whereas the
        // CD-ROM case below replaces it.
        if (B.Kind == MediaUnclassified) B.Kind = MediaHardDisk;
        AppendSuffixNumber(B, Field(Hd->PartitionNumber));
      }
      return true;
    case MEDIA_DEVICE_PATH << 8 | MEDIA_CDROM_DP:
      if (auto *Cd = NodeAs<CDROM_DEVICE_PATH>(Node)) {
        B.Kind = MediaCdRom;
        AppendSuffixNumber(B, Field(Cd->BootEntry));
      }
      return true;
    default:
      return true;
  }
}

// Decides what counts as the hardware a device hangs off: hardware nodes, and ACPI nodes except
// for four product numbers. Messaging and media nodes do not count; NameNode turns those into the
// suffix.
bool IsHardwareIdentityNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node->Type == HARDWARE_DEVICE_PATH) return true;
  if (Node->Type != ACPI_DEVICE_PATH) return false;
  // Every ACPI node holds a 32-bit HID (or _ADR) after the header, the short
  // _ADR and NVDIMM nodes included: only that much has to be there.
  constexpr UINTN HidEnd = offsetof(ACPI_HID_DEVICE_PATH, HID) + sizeof(UINT32);
  if (DevicePathNodeLength(Node) < HidEnd) return false;
  UINT32 Hid;
  CopyMem(&Hid, reinterpret_cast<const UINT8 *>(Node) + offsetof(ACPI_HID_DEVICE_PATH, HID), sizeof(Hid));
  UINT32 Product = EISA_ID_TO_NUM(Hid);
  return Product != 0x0301 && Product != 0x0401 && Product != 0x0501 && Product != 0x0604;
}

bool HasStorage(EFI_HANDLE Handle) {
  void *Interface = nullptr;
  return gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, &Interface) == EFI_SUCCESS ||
         gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, &Interface) == EFI_SUCCESS;
}

// The path stays the property of its handle and must not be freed. A malformed one is reported as
// null, because callers walk the path until they meet its end node.
EFI_DEVICE_PATH_PROTOCOL *DevicePathOfHandle(EFI_HANDLE Handle) {
  void *Interface = nullptr;
  if (gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface) != EFI_SUCCESS) return nullptr;
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  return DevicePathIsWellFormed(Path) ? Path : nullptr;
}

// The device paths of every handle carrying a protocol, sorted by text.
EFI_STATUS SortedDevicePaths(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL ***Paths, UINTN *Count) {
  *Paths = nullptr;
  *Count = 0;
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &HandleCount, &Handles);
  // Having no such handles is success with an empty list, so RebuildMappings can still go on to
  // the block devices.
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<EFI_HANDLE> Owner(Handles);
  // Only the array is new, and the caller frees it. Handles without a usable path are left out, so
  // Used can be less than HandleCount.
  auto **List = AllocateArray<EFI_DEVICE_PATH_PROTOCOL *>(HandleCount);
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Used = 0;
  for (UINTN I = 0; I < HandleCount; ++I)
    if (EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[I])) List[Used++] = Path;
  SortDevicePaths(List, Used);
  *Paths = List;
  *Count = Used;
  return EFI_SUCCESS;
}

EFI_STATUS AppendPathVariable(const CHAR16 *Name) {
  const CHAR16 *Current = gShell->GetEnv(u"path");
  StringBuilder Value;
  if (Current != nullptr) Value.Append(Current).Append(u';');
  Value.Append(Name).Append(u"\\efi\\tools\\;").Append(Name).Append(u"\\efi\\boot\\;").Append(Name).Append(u'\\');
  if (Value.Failed()) return EFI_OUT_OF_RESOURCES;
  // TRUE makes the variable volatile, so this value is not kept across a reset.
  return gShell->SetEnv(u"path", Value.Text(), TRUE);
}

}  // namespace

CHAR16 *NextMapName(bool BlockDevice) {
  CHAR16 Name[50];
  FormatToBuffer(Name, sizeof(Name), BlockDevice ? u"BLK%d:" : u"FS%d:",
                 BlockDevice ? BlockDeviceCounter : FileSystemCounter);
  (BlockDevice ? BlockDeviceCounter : FileSystemCounter)++;
  return StrDup(Name);
}

// Everything passed in is copied, so callers keep ownership of their arguments.
EFI_STATUS AddMapEntry(const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *CurrentDirectory,
                       bool ExtendPath) {
  if (Name == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  auto *Entry = static_cast<MapEntry *>(AllocateZeroPool(sizeof(MapEntry)));
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  Entry->Name = StrDup(Name);
  Entry->DevicePath = DuplicateDevicePath(DevicePath);
  Entry->CurrentDirectory = CurrentDirectory != nullptr ? StrDup(CurrentDirectory) : nullptr;
  // A null directory is a normal entry; only a failed copy of a given directory is an error.
  if (Entry->Name == nullptr || Entry->DevicePath == nullptr ||
      (CurrentDirectory != nullptr && Entry->CurrentDirectory == nullptr)) {
    FreePool(Entry->Name);
    FreePool(Entry->DevicePath);
    FreePool(Entry->CurrentDirectory);
    FreePool(Entry);
    return EFI_OUT_OF_RESOURCES;
  }
  InsertTailList(&MapTable, &Entry->Link);
  // The entry is already in the table at this point, so an error returned here concerns the path
  // variable only.
  return ExtendPath ? AppendPathVariable(Name) : EFI_SUCCESS;
}

void RemoveMapEntry(MapEntry *Entry) {
  RemoveEntryList(&Entry->Link);
  FreePool(Entry->DevicePath);
  FreePool(Entry->Name);
  FreePool(Entry->CurrentDirectory);
  FreePool(Entry);
}

void FreeMappings() {
  for (MapEntry *E : RECORDS(&MapTable, MapEntry, Link)) RemoveMapEntry(E);
}

// Name has to carry its colon: FS0 does not match FS0:.
MapEntry *FindMapEntry(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  for (MapEntry *E : RECORDS(&MapTable, MapEntry, Link))
    if (StriColl(E->Name, Name) == 0) return E;
  return nullptr;
}

// Reduces a path to its hardware nodes. Before each kept node it adds one end-instance node for
// every node skipped so far, a running count that is not reset: with x skipped, A x B C becomes A,
// end-instance, B, end-instance, C. Skipped nodes after the last kept one leave no trace, so the
// partitions of one disk share an identity. The caller frees the result; a malformed path gives a
// bare end node.
EFI_DEVICE_PATH_PROTOCOL *HardwareIdentityPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(nullptr, nullptr);
  if (Result == nullptr || !DevicePathIsWellFormed(Path)) return Result;
  static const EFI_DEVICE_PATH_PROTOCOL EndInstance = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {4, 0}};
  UINTN Skipped = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (!IsHardwareIdentityNode(Node)) {
      ++Skipped;
      continue;
    }
    for (UINTN I = 0; I < Skipped; ++I) {
      EFI_DEVICE_PATH_PROTOCOL *Longer = AddDevicePathNode(Result, &EndInstance);
      FreePool(Result);
      if ((Result = Longer) == nullptr) return nullptr;
    }
    EFI_DEVICE_PATH_PROTOCOL *Longer = AddDevicePathNode(Result, Node);
    FreePool(Result);
    if ((Result = Longer) == nullptr) return nullptr;
  }
  return Result;
}

EFI_STATUS BuildIdentityTable(EFI_DEVICE_PATH_PROTOCOL ***Table) {
  *Table = nullptr;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<EFI_HANDLE> Owner(Handles);
  // The extra slot is the null that ends the table for ConsistentMapName and FreeIdentityTable.
  // Nothing here writes it, so AllocateArray has to return zeroed memory.
  auto **Result = AllocateArray<EFI_DEVICE_PATH_PROTOCOL *>(Count + 1);
  if (Result == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Used = 0;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[I]);
    if (Path == nullptr || !HasStorage(Handles[I])) continue;
    EFI_DEVICE_PATH_PROTOCOL *Identity = HardwareIdentityPath(Path);
    if (Identity == nullptr) continue;
    bool Known = false;
    // Devices on the same hardware share one row; a repeated identity would use up a position and
    // shift the numbers after it.
    for (UINTN K = 0; K < Used && !Known; ++K) Known = CompareDevicePathsByText(Result[K], Identity) == 0;
    if (Known) FreePool(Identity);
    else Result[Used++] = Identity;
  }
  // The position becomes the number in the name, so it follows from the path texts and not from
  // the order in which the firmware lists handles.
  SortDevicePaths(Result, Used);
  *Table = Result;
  return EFI_SUCCESS;
}

void FreeIdentityTable(EFI_DEVICE_PATH_PROTOCOL **Table) {
  if (Table == nullptr) return;
  for (UINTN I = 0; Table[I] != nullptr; ++I) FreePool(Table[I]);
  FreePool(Table);
}

// A SCSI disk with Pun 1, Lun 0 and partition 1 on the first identity in the table gets the prefix
// HD, the index 0 and the suffix b0b, so HD0b0b:. The caller frees the name; an identity missing
// from the table gives null.
CHAR16 *ConsistentMapName(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_DEVICE_PATH_PROTOCOL **Table) {
  if (Path == nullptr || Table == nullptr || !DevicePathIsWellFormed(Path)) return nullptr;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Identity(HardwareIdentityPath(Path));
  if (!Identity) return nullptr;
  // The suffix starts in letters because it directly follows the decimal Index.
  NameBuilder B{0, MediaUnclassified, {}, false};
  bool Found = false;
  for (UINTN I = 0; Table[I] != nullptr && !Found; ++I)
    if (CompareDevicePathsByText(Table[I], Identity.Get()) == 0) {
      B.Index = I;
      Found = true;
    }
  if (!Found) return nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node))
    if (!NameNode(B, Node, Path)) return nullptr;
  StringBuilder Name;
  if (B.Kind < MediaKinds) Name.Append(MediaPrefix[B.Kind]);
  Name.AppendDecimal(B.Index).Append(B.Suffix.View()).Append(u':');
  // A suffix that ran out of memory could be incomplete, so no name is given rather than one that
  // might match another device.
  if (B.Suffix.Failed()) return nullptr;
  return Name.Take();
}

EFI_STATUS RebuildMappings() {
  // Cleared first, since AddMapEntry extends the variable for each FSn: name below.
  gShell->SetEnv(u"path", u"", TRUE);
  FileSystemCounter = 0;
  BlockDeviceCounter = 0;
  FreeMappings();

  EFI_DEVICE_PATH_PROTOCOL **Paths = nullptr;
  UINTN FileSystems = 0;
  TRY(SortedDevicePaths(&gEfiSimpleFileSystemProtocolGuid, &Paths, &FileSystems));
  // Holds the first array, because Paths is filled again for the block devices.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL *> FileSystemPaths(Paths);
  if (FileSystems != 0) {
    EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
    // A failure leaves Table null; ConsistentMapName then returns null and the file systems still
    // get their FSn: names.
    BuildIdentityTable(&Table);
    for (UINTN I = 0; I < FileSystems; ++I) {
      PoolPtr<CHAR16> Name(NextMapName(false));
      if (!Name) {
        FreeIdentityTable(Table);
        return EFI_OUT_OF_RESOURCES;
      }
      AddMapEntry(Name.Get(), Paths[I], nullptr, true);
      PoolPtr<CHAR16> Consistent(ConsistentMapName(Paths[I], Table));
      // The path is not extended again, as the folders of this device were already added under its
      // FSn: name.
      if (Consistent) AddMapEntry(Consistent.Get(), Paths[I], nullptr, false);
    }
    FreeIdentityTable(Table);
  }

  UINTN BlockDevices = 0;
  // A handle with both a file system and block I/O is listed here too, so it gets a BLKn: name as
  // well.
  TRY(SortedDevicePaths(&gEfiBlockIoProtocolGuid, &Paths, &BlockDevices));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL *> BlockPaths(Paths);
  for (UINTN I = 0; I < BlockDevices; ++I) {
    PoolPtr<CHAR16> Name(NextMapName(true));
    if (!Name) return EFI_OUT_OF_RESOURCES;
    AddMapEntry(Name.Get(), Paths[I], nullptr, false);
  }
  return FileSystems == 0 && BlockDevices == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}
