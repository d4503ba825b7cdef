// The partition driver: on a disk with disk I/O it reads the partition table
// (GPT, an El Torito boot catalog, or MBR with extended partitions) and makes
// a child handle for each partition, with block I/O limited to the partition
// and a device path ending in HD(...) or CDROM(...). A disk without a table
// is left to the file-system drivers as a whole.
//
// Everything on the disk is untrusted: every count, offset and size is
// checked against the disk and the table it came from, and chains of
// extended boot records are walked at most MaxLogical steps, strictly
// forwards.
#include <algorithm>
#include <cstring>

#include "Storage.h"

namespace Hosted {
namespace {

// A tag protocol (no interface) on the EFI system partition's handle.
EFI_GUID PartTypeSystemPartGuid = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr EFI_GUID UnusedEntryGuid = {};

constexpr UINT64 MaxLogical = 64;             // logical partitions followed in one extended partition
constexpr UINT64 MaxGptEntryBytes = 1 << 20;  // a larger GPT entry array is refused
constexpr UINT32 CdSector = 2048;             // ISO 9660 and El Torito count in these
constexpr UINT32 VirtualSector = 512;         // El Torito sector counts are in these
constexpr UINT32 MaxVolumeDescriptors = 32;

FirmwareDriver Driver;

// --- Reading the disk ------------------------------------------------------------

struct DiskView {
  EFI_DISK_IO_PROTOCOL *DiskIo;
  EFI_BLOCK_IO_MEDIA *Media;
  UINT32 MediaId;
  UINT64 Blocks() const { return Media->LastBlock + 1; }
  UINT64 Bytes() const { return Blocks() * Media->BlockSize; }
  // Reads Size bytes at Offset; false when the range is not on the disk or
  // the read fails.
  bool Read(UINT64 Offset, size_t Size, std::vector<UINT8> &Out) const {
    Out.assign(Size, 0);
    if (Offset > Bytes() || Size > Bytes() - Offset) return false;
    return DiskIo->ReadDisk(DiskIo, MediaId, Offset, Size, Out.data()) == EFI_SUCCESS;
  }
};

UINT16 Le16(const std::vector<UINT8> &B, size_t At) { return (UINT16)(B[At] | B[At + 1] << 8); }
UINT32 Le32(const std::vector<UINT8> &B, size_t At) { return Le16(B, At) | (UINT32)Le16(B, At + 2) << 16; }
UINT64 Le64(const std::vector<UINT8> &B, size_t At) { return Le32(B, At) | (UINT64)Le32(B, At + 4) << 32; }

// One partition found in a table: its blocks on the disk and its node.
struct Found {
  UINT64 Start = 0;  // in blocks of the disk
  UINT64 Blocks = 0;
  std::vector<UINT8> Node;
  std::u16string Name;
  bool SystemPartition = false;
};

bool Overlaps(const std::vector<Found> &List, UINT64 Start, UINT64 Blocks) {
  for (const Found &F : List)
    if (Start < F.Start + F.Blocks && F.Start < Start + Blocks) return true;
  return false;
}

std::vector<UINT8> HardDriveNode(UINT32 Number, UINT64 Start, UINT64 Size, const UINT8 *Signature, size_t SignatureSize,
                                 UINT8 MbrType, UINT8 SignatureType) {
  HARDDRIVE_DEVICE_PATH N{};
  N.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {}};
  SetDevicePathNodeLength(&N.Header, sizeof N);
  N.PartitionNumber = Number;
  N.PartitionStart = Start;
  N.PartitionSize = Size;
  std::memcpy(N.Signature, Signature, std::min(SignatureSize, sizeof N.Signature));
  N.MBRType = MbrType;
  N.SignatureType = SignatureType;
  const UINT8 *B = reinterpret_cast<const UINT8 *>(&N);
  return {B, B + sizeof N};
}

// --- GPT -----------------------------------------------------------------------------

struct GptHeader {
  UINT64 FirstUsable, LastUsable, EntriesLba;
  UINT32 EntryCount, EntrySize, EntriesCrc;
  UINT8 DiskGuid[16];
};

// Reads and checks the header at Lba and its entry array.
bool ReadGpt(const DiskView &Disk, UINT64 Lba, GptHeader &H, std::vector<UINT8> &Entries) {
  UINT32 BlockSize = Disk.Media->BlockSize;
  std::vector<UINT8> B;
  if (!Disk.Read(Lba * BlockSize, BlockSize, B)) return false;
  if (std::memcmp(B.data(), "EFI PART", 8) != 0) return false;
  UINT32 HeaderSize = Le32(B, 12);
  if (HeaderSize < 92 || HeaderSize > BlockSize) return false;
  UINT32 Crc = Le32(B, 16);
  std::memset(&B[16], 0, 4);
  if (Crc32(B.data(), HeaderSize) != Crc || Le64(B, 24) != Lba) return false;
  H.FirstUsable = Le64(B, 40);
  H.LastUsable = Le64(B, 48);
  std::memcpy(H.DiskGuid, &B[56], 16);
  H.EntriesLba = Le64(B, 72);
  H.EntryCount = Le32(B, 80);
  H.EntrySize = Le32(B, 84);
  H.EntriesCrc = Le32(B, 88);
  if (H.FirstUsable > H.LastUsable || H.LastUsable > Disk.Media->LastBlock) return false;
  // Entries are 128 bytes times a power of two.
  if (H.EntrySize < 128 || (H.EntrySize & (H.EntrySize - 1)) != 0) return false;
  UINT64 ArrayBytes = (UINT64)H.EntryCount * H.EntrySize;
  if (ArrayBytes > MaxGptEntryBytes || H.EntriesLba > Disk.Media->LastBlock) return false;
  if (!Disk.Read(H.EntriesLba * BlockSize, ArrayBytes, Entries)) return false;
  return Crc32(Entries.data(), Entries.size()) == H.EntriesCrc;
}

bool FindGpt(const DiskView &Disk, const std::vector<UINT8> &Mbr, std::vector<Found> &Out) {
  // A GPT disk says so in its protective MBR.
  bool Protective = false;
  for (int I = 0; I < 4; ++I) Protective |= Mbr[446 + 16 * I + 4] == 0xEE;
  if (!Protective || Mbr[510] != 0x55 || Mbr[511] != 0xAA) return false;
  GptHeader H{};
  std::vector<UINT8> Entries;
  // The backup header at the end of the disk stands in for a damaged primary.
  if (!ReadGpt(Disk, 1, H, Entries) && !ReadGpt(Disk, Disk.Media->LastBlock, H, Entries)) return false;
  for (UINT32 I = 0; I < H.EntryCount; ++I) {
    size_t At = (size_t)I * H.EntrySize;
    EFI_GUID Type;
    std::memcpy(&Type, &Entries[At], sizeof Type);
    if (CompareGuid(&Type, &UnusedEntryGuid)) continue;
    UINT64 First = Le64(Entries, At + 32), Last = Le64(Entries, At + 40);
    if (First > Last || First < H.FirstUsable || Last > H.LastUsable) continue;
    if (Overlaps(Out, First, Last - First + 1)) continue;
    Found F;
    F.Start = First;
    F.Blocks = Last - First + 1;
    F.Node = HardDriveNode(I + 1, First, F.Blocks, &Entries[At + 16], 16, MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                           SIGNATURE_TYPE_GUID);
    for (size_t C = 0; C < 36; ++C) {
      CHAR16 Ch = Le16(Entries, At + 56 + 2 * C);
      if (Ch == 0) break;
      F.Name += Ch;
    }
    if (F.Name.empty()) F.Name = u"Partition " + FromUtf8(std::to_string(I + 1));
    F.SystemPartition = CompareGuid(&Type, &PartTypeSystemPartGuid);
    Out.push_back(std::move(F));
  }
  return true;
}

// --- MBR ---------------------------------------------------------------------------

bool IsExtended(UINT8 Type) { return Type == 0x05 || Type == 0x0F || Type == 0x85; }

struct MbrEntry {
  UINT8 Boot, Type;
  UINT32 Start, Size;
};
MbrEntry EntryAt(const std::vector<UINT8> &Sector, int Index) {
  size_t At = 446 + 16 * Index;
  return {Sector[At], Sector[At + 4], Le32(Sector, At + 8), Le32(Sector, At + 12)};
}

bool IsBootRecord(const std::vector<UINT8> &Sector) {
  if (Sector.size() < 512 || Sector[510] != 0x55 || Sector[511] != 0xAA) return false;
  for (int I = 0; I < 4; ++I) {
    UINT8 Boot = EntryAt(Sector, I).Boot;
    if (Boot != 0x00 && Boot != 0x80) return false;
  }
  return true;
}

void AddMbrPartition(const DiskView &Disk, const std::vector<UINT8> &Mbr, UINT32 Number, UINT64 Start, UINT64 Size,
                     UINT8 Type, std::vector<Found> &Out) {
  if (Size == 0 || Start == 0 || Start > Disk.Media->LastBlock || Size > Disk.Blocks() - Start) return;
  if (Overlaps(Out, Start, Size)) return;
  Found F;
  F.Start = Start;
  F.Blocks = Size;
  F.Node = HardDriveNode(Number, Start, Size, &Mbr[440], 4, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
  F.Name = u"Partition " + FromUtf8(std::to_string(Number));
  F.SystemPartition = Type == 0xEF;
  Out.push_back(std::move(F));
}

// Logical partitions: a chain of extended boot records, each holding one
// logical partition (relative to itself) and the next record (relative to
// the extended partition). The chain must stay inside the extended
// partition and move forwards, which also ends any loop.
void FindLogical(const DiskView &Disk, const std::vector<UINT8> &Mbr, UINT64 ExtStart, UINT64 ExtSize,
                 std::vector<Found> &Out) {
  UINT32 BlockSize = Disk.Media->BlockSize;
  UINT64 Record = ExtStart;
  for (UINT64 Step = 0; Step < MaxLogical; ++Step) {
    std::vector<UINT8> Ebr;
    if (!Disk.Read(Record * BlockSize, std::max<UINT32>(BlockSize, 512), Ebr) || !IsBootRecord(Ebr)) return;
    MbrEntry Logical = EntryAt(Ebr, 0), Next = EntryAt(Ebr, 1);
    UINT64 Start = Record + Logical.Start;
    if (Logical.Type != 0 && Logical.Start != 0 && Start + Logical.Size <= ExtStart + ExtSize)
      AddMbrPartition(Disk, Mbr, (UINT32)(5 + Step), Start, Logical.Size, Logical.Type, Out);
    if (!IsExtended(Next.Type) || Next.Start == 0) return;
    UINT64 Following = ExtStart + Next.Start;
    if (Following <= Record || Following >= ExtStart + ExtSize) return;
    Record = Following;
  }
}

bool FindMbr(const DiskView &Disk, const std::vector<UINT8> &Mbr, std::vector<Found> &Out) {
  if (!IsBootRecord(Mbr)) return false;
  for (int I = 0; I < 4; ++I) {
    MbrEntry E = EntryAt(Mbr, I);
    if (E.Type == 0 || E.Type == 0xEE) continue;
    if (IsExtended(E.Type)) {
      if (E.Start != 0 && E.Start <= Disk.Media->LastBlock && E.Size <= Disk.Blocks() - E.Start)
        FindLogical(Disk, Mbr, E.Start, E.Size, Out);
      continue;
    }
    AddMbrPartition(Disk, Mbr, (UINT32)(I + 1), E.Start, E.Size, E.Type, Out);
  }
  return !Out.empty();
}

// --- El Torito -------------------------------------------------------------------------

// The boot catalog's sector, from the boot record among the volume
// descriptors, and the volume's size in CD sectors (0 when not given).
bool FindBootCatalog(const DiskView &Disk, UINT32 &Catalog, UINT64 &VolumeSectors) {
  bool Found = false;
  VolumeSectors = 0;
  for (UINT32 S = 16; S < 16 + MaxVolumeDescriptors; ++S) {
    std::vector<UINT8> D;
    if (!Disk.Read((UINT64)S * CdSector, CdSector, D) || std::memcmp(&D[1], "CD001", 5) != 0) break;
    if (D[0] == 255) break;
    if (D[0] == 1) VolumeSectors = Le32(D, 80);
    static const char System[] = "EL TORITO SPECIFICATION";
    if (D[0] == 0 && !Found && std::memcmp(&D[7], System, sizeof System - 1) == 0) {
      Catalog = Le32(D, 0x47);
      Found = true;
    }
  }
  return Found;
}

bool ValidCatalog(const std::vector<UINT8> &C) {
  if (C[0] != 1 || C[30] != 0x55 || C[31] != 0xAA) return false;
  UINT16 Sum = 0;
  for (size_t I = 0; I < 32; I += 2) Sum = (UINT16)(Sum + Le16(C, I));
  return Sum == 0;
}

void AddBootImage(const DiskView &Disk, UINT32 Entry, const std::vector<UINT8> &C, size_t At, UINT64 VolumeSectors,
                  std::vector<Found> &Out) {
  UINT32 BlockSize = Disk.Media->BlockSize;
  if (CdSector % BlockSize != 0 && BlockSize % CdSector != 0) return;
  UINT64 Rba = Le32(C, At + 8);
  UINT64 Bytes = (UINT64)Le16(C, At + 6) * VirtualSector;
  static const UINT64 FloppyBytes[] = {0, 1228800, 1474560, 2949120};
  UINT8 Media = C[At + 1] & 0x0F;
  if (Media >= 1 && Media <= 3) Bytes = FloppyBytes[Media];
  UINT64 End = VolumeSectors != 0 ? std::min(Disk.Bytes(), VolumeSectors * CdSector) : Disk.Bytes();
  UINT64 StartByte = Rba * CdSector;
  if (Rba == 0 || StartByte >= End || StartByte % BlockSize != 0) return;
  // A count of one sector or none is a placeholder: the image runs to the end.
  if (Bytes <= VirtualSector || Bytes > End - StartByte) Bytes = End - StartByte;
  Found F;
  F.Start = StartByte / BlockSize;
  F.Blocks = (Bytes + BlockSize - 1) / BlockSize;
  if (F.Blocks > Disk.Blocks() - F.Start) F.Blocks = Disk.Blocks() - F.Start;
  // Boot images may overlap (one inside another's area): both are offered.
  CDROM_DEVICE_PATH N{};
  N.Header = {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, {}};
  SetDevicePathNodeLength(&N.Header, sizeof N);
  N.BootEntry = Entry;
  N.PartitionStart = Rba;
  N.PartitionSize = F.Blocks;
  const UINT8 *B = reinterpret_cast<const UINT8 *>(&N);
  F.Node.assign(B, B + sizeof N);
  F.Name = u"Boot image " + FromUtf8(std::to_string(Entry));
  Out.push_back(std::move(F));
}

// The catalog: a validation entry and the default entry, then sections,
// each a header (0x91 for the last one) and its entries, which extension
// entries (0x44) may follow. All of it is read from the catalog's first
// sector; entries are numbered from 0 for the default one.
bool FindElTorito(const DiskView &Disk, std::vector<Found> &Out) {
  UINT32 Catalog = 0;
  UINT64 VolumeSectors = 0;
  std::vector<UINT8> C;
  if (!FindBootCatalog(Disk, Catalog, VolumeSectors) || !Disk.Read((UINT64)Catalog * CdSector, CdSector, C) ||
      !ValidCatalog(C))
    return false;
  if (C[32] == 0x88) AddBootImage(Disk, 0, C, 32, VolumeSectors, Out);
  UINT32 Entry = 1;
  for (size_t At = 64; At + 32 <= C.size();) {
    UINT8 Header = C[At];
    if (Header != 0x90 && Header != 0x91) break;
    UINT16 Count = Le16(C, At + 2);
    At += 32;
    for (UINT16 K = 0; K < Count && At + 32 <= C.size(); ++K, ++Entry) {
      if (C[At] == 0x88) AddBootImage(Disk, Entry, C, At, VolumeSectors, Out);
      for (At += 32; At + 32 <= C.size() && C[At] == 0x44;) At += 32;
    }
    if (Header == 0x91) break;
  }
  return !Out.empty();
}

// --- Partition handles ----------------------------------------------------------------

struct Child {
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE Controller = nullptr;
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL *Parent = nullptr;
  UINT64 Start = 0;
  std::vector<UINT8> DevicePath;
  std::u16string Name;
  bool SystemPartition = false;
};

std::vector<std::unique_ptr<Child>> &Children() {
  static std::vector<std::unique_ptr<Child>> List;
  return List;
}

Child *ChildOf(EFI_BLOCK_IO_PROTOCOL *This) {
  for (auto &C : Children())
    if (&C->BlockIo == This) return C.get();
  return nullptr;
}

// The parent's medium is the one that counts: it may have changed since
// the partition was found.
EFI_STATUS CheckChildTransfer(Child *C, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BLOCK_IO_MEDIA *P = C->Parent->Media;
  if (!P->MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != P->MediaId || MediaId != C->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (BufferSize % C->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 Blocks = BufferSize / C->Media.BlockSize;
  if (Lba > C->Media.LastBlock || Blocks > C->Media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// --- Called by other images through the partitions' block I/O tables ------------------

EFI_STATUS EFIAPI ChildReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN Extended) {
  Child *C = ChildOf(This);
  return C ? C->Parent->Reset(C->Parent, Extended) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ChildRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  Child *C = ChildOf(This);
  EFI_STATUS Status = CheckChildTransfer(C, MediaId, Lba, Size, Buffer);
  if (EFI_ERROR(Status) || Size == 0) return Status;
  return C->Parent->ReadBlocks(C->Parent, MediaId, C->Start + Lba, Size, Buffer);
}

EFI_STATUS EFIAPI ChildWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  Child *C = ChildOf(This);
  if (C != nullptr && C->Media.ReadOnly && C->Parent->Media->MediaPresent) return EFI_WRITE_PROTECTED;
  EFI_STATUS Status = CheckChildTransfer(C, MediaId, Lba, Size, Buffer);
  if (EFI_ERROR(Status) || Size == 0) return Status;
  return C->Parent->WriteBlocks(C->Parent, MediaId, C->Start + Lba, Size, Buffer);
}

EFI_STATUS EFIAPI ChildFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  Child *C = ChildOf(This);
  return C ? C->Parent->FlushBlocks(C->Parent) : EFI_INVALID_PARAMETER;
}

// --- The driver ---------------------------------------------------------------------------

struct Opened {
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
};

void CloseAll(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  EFI_BOOT_SERVICES *BS = BootServices();
  for (EFI_GUID *Guid : {&gEfiDiskIoProtocolGuid, &gEfiDevicePathProtocolGuid, &gEfiBlockIoProtocolGuid})
    BS->CloseProtocol(Controller, Guid, This->DriverBindingHandle, Controller);
}

// Opens what the driver needs on a controller: disk I/O and the device path
// BY_DRIVER (the disk is then ours), block I/O only to look at its medium.
// On failure nothing stays open.
EFI_STATUS OpenAll(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, Opened &O) {
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_HANDLE Agent = This->DriverBindingHandle;
  EFI_STATUS Status = BS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, (void **)&O.DiskIo, Agent, Controller,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Status = BS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, (void **)&O.Path, Agent, Controller,
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    BS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, Agent, Controller);
    return Status;
  }
  Status = BS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, (void **)&O.BlockIo, Agent, Controller,
                            EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // Partitions are not partitioned again.
  if (!EFI_ERROR(Status) && O.BlockIo->Media->LogicalPartition) Status = EFI_UNSUPPORTED;
  if (EFI_ERROR(Status)) CloseAll(This, Controller);
  return Status;
}

bool IsPartitionNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == MEDIA_DEVICE_PATH && (Node->SubType == MEDIA_HARDDRIVE_DP || Node->SubType == MEDIA_CDROM_DP);
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (Remaining != nullptr && !IsDevicePathEnd(Remaining) && !IsPartitionNode(Remaining)) return EFI_UNSUPPORTED;
  Opened O;
  EFI_STATUS Status = OpenAll(This, Controller, O);
  if (EFI_ERROR(Status)) return Status;
  CloseAll(This, Controller);
  return EFI_SUCCESS;
}

std::vector<UINT8> ChildPath(const EFI_DEVICE_PATH_PROTOCOL *Parent, const std::vector<UINT8> &Node) {
  std::vector<UINT8> Path;
  for (const EFI_DEVICE_PATH_PROTOCOL *N = Parent; !IsDevicePathEndType(N); N = NextDevicePathNode(N)) {
    const UINT8 *B = reinterpret_cast<const UINT8 *>(N);
    Path.insert(Path.end(), B, B + DevicePathNodeLength(N));
  }
  Path.insert(Path.end(), Node.begin(), Node.end());
  EFI_DEVICE_PATH_PROTOCOL End;
  SetDevicePathEndNode(&End);
  const UINT8 *B = reinterpret_cast<const UINT8 *>(&End);
  Path.insert(Path.end(), B, B + sizeof End);
  return Path;
}

EFI_STATUS MakeChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, const Opened &O, Found &F) {
  auto C = std::make_unique<Child>();
  C->Controller = Controller;
  C->Parent = O.BlockIo;
  C->Start = F.Start;
  C->Media = *O.BlockIo->Media;
  C->Media.LogicalPartition = TRUE;
  C->Media.LastBlock = F.Blocks - 1;
  C->Media.LowestAlignedLba = 0;
  C->BlockIo = {O.BlockIo->Revision, &C->Media, ChildReset, ChildRead, ChildWrite, ChildFlush};
  C->DevicePath = ChildPath(O.Path, F.Node);
  C->Name = std::move(F.Name);
  C->SystemPartition = F.SystemPartition;
  Child *Raw = C.get();
  Children().push_back(std::move(C));
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_STATUS Status =
      BS->InstallMultipleProtocolInterfaces(&Raw->Handle, &gEfiDevicePathProtocolGuid, Raw->DevicePath.data(),
                                            &gEfiBlockIoProtocolGuid, &Raw->BlockIo, nullptr);
  if (!EFI_ERROR(Status) && Raw->SystemPartition)
    BS->InstallProtocolInterface(&Raw->Handle, &PartTypeSystemPartGuid, EFI_NATIVE_INTERFACE, nullptr);
  void *Interface = nullptr;
  if (!EFI_ERROR(Status))
    Status = BS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &Interface, This->DriverBindingHandle, Raw->Handle,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    if (Raw->Handle != nullptr) {
      if (Raw->SystemPartition) BS->UninstallProtocolInterface(Raw->Handle, &PartTypeSystemPartGuid, nullptr);
      BS->UninstallMultipleProtocolInterfaces(Raw->Handle, &gEfiDevicePathProtocolGuid, Raw->DevicePath.data(),
                                              &gEfiBlockIoProtocolGuid, &Raw->BlockIo, nullptr);
    }
    Children().pop_back();
  }
  return Status;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  Opened O;
  EFI_STATUS Status = OpenAll(This, Controller, O);
  if (EFI_ERROR(Status)) return Status;
  DiskView Disk{O.DiskIo, O.BlockIo->Media, O.BlockIo->Media->MediaId};
  std::vector<UINT8> First;
  std::vector<Found> Partitions;
  Status = EFI_NOT_FOUND;
  if (!Disk.Media->MediaPresent)
    Status = EFI_NO_MEDIA;
  else if (Disk.Read(0, std::max<UINT32>(Disk.Media->BlockSize, 512), First) &&
           (FindGpt(Disk, First, Partitions) || FindElTorito(Disk, Partitions) || FindMbr(Disk, First, Partitions)))
    Status = Partitions.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  if (EFI_ERROR(Status)) {
    CloseAll(This, Controller);
    return Status;
  }
  // Asked for no child at all: the driver holds the disk and makes none.
  if (Remaining != nullptr && IsDevicePathEnd(Remaining)) return EFI_SUCCESS;
  size_t Made = 0;
  for (Found &F : Partitions) Made += !EFI_ERROR(MakeChild(This, Controller, O, F));
  if (Made == 0) {
    CloseAll(This, Controller);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS StopChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Handle) {
  auto &List = Children();
  auto It = std::find_if(List.begin(), List.end(), [&](const auto &C) { return C->Handle == Handle; });
  if (It == List.end() || (*It)->Controller != Controller) return EFI_DEVICE_ERROR;
  Child &C = **It;
  EFI_BOOT_SERVICES *BS = BootServices();
  BS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Handle);
  if (C.SystemPartition) BS->UninstallProtocolInterface(Handle, &PartTypeSystemPartGuid, nullptr);
  EFI_STATUS Status = BS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, C.DevicePath.data(),
                                                              &gEfiBlockIoProtocolGuid, &C.BlockIo, nullptr);
  if (EFI_ERROR(Status)) {
    // Someone above would not let go: the child stays as it was.
    if (C.SystemPartition)
      BS->InstallProtocolInterface(&C.Handle, &PartTypeSystemPartGuid, EFI_NATIVE_INTERFACE, nullptr);
    void *Interface = nullptr;
    BS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &Interface, This->DriverBindingHandle, Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return EFI_DEVICE_ERROR;
  }
  List.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Handles) {
  if (Count == 0) {
    CloseAll(This, Controller);
    return EFI_SUCCESS;
  }
  bool Failed = false;
  for (UINTN I = 0; I < Count; ++I) Failed |= EFI_ERROR(StopChild(This, Controller, Handles[I]));
  return Failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

const CHAR16 *ControllerName(EFI_HANDLE Controller, EFI_HANDLE Handle) {
  if (Handle == nullptr) return u"Partitioned disk";
  for (auto &C : Children())
    if (C->Handle == Handle && C->Controller == Controller) return C->Name.c_str();
  return nullptr;
}

constexpr DriverDefinition Definition = {
    u"Partition Driver (MBR, GPT, El Torito)",
    0x12,
    {0x129B00CA, 0xA17E, 0x47D2, {0x90, 0xD6, 0x17, 0xF9, 0xE1, 0x9D, 0xBE, 0x1A}},
    Supported,
    Start,
    Stop,
    ControllerName,
};

EFI_STATUS InstallDriver(Machine &) { return StartFirmwareDriver(Driver, Definition); }
void ShutdownDriver() {
  StopFirmwareDriver(Driver);
  Children().clear();
}

}  // namespace

HOSTED_COMPONENT(PartitionDriver, "partition driver", StorageDriverOrder, InstallDriver, ShutdownDriver);

}  // namespace Hosted
