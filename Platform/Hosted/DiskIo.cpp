// The disk I/O driver: on every controller with block I/O it installs
// EFI_DISK_IO_PROTOCOL, which reads and writes at byte offsets by way of
// whole blocks, so that the partition and file-system drivers above need not
// care about block sizes.
#include <algorithm>
#include <cstring>

#include "Storage.h"

namespace Hosted {
namespace {

// Start opens block I/O BY_DRIVER and publishes a protocol table that lives inside a
// per-controller record. ReadDisk and WriteDisk find the record again from the table's address,
// check the range, then give Split two callbacks, one for partial blocks and one for runs of whole
// blocks. The record list is the shared state: a record enters it before its table is installed
// and leaves it only after the table is uninstalled or its installation has failed, as Start and
// Stop arrange.
FirmwareDriver Driver;

struct DiskIoInstance {
  EFI_DISK_IO_PROTOCOL Protocol{};
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_HANDLE Controller = nullptr;
};

// Holds pointers, so a record, and the table address handed to other images, stays put when the
// vector grows or erases.
std::vector<std::unique_ptr<DiskIoInstance>> &Instances() {
  static std::vector<std::unique_ptr<DiskIoInstance>> List;
  return List;
}

// Compares addresses without reading through This, so a table that is not in the list gives null,
// which callers turn into EFI_INVALID_PARAMETER.
DiskIoInstance *InstanceOf(EFI_DISK_IO_PROTOCOL *This) {
  for (auto &I : Instances())
    if (&I->Protocol == This) return I.get();
  return nullptr;
}

// A block-sized scratch buffer on the alignment the device asks for.
class Bounce {
 public:
  // Allocates Align spare bytes and rounds the start up, which skips at most Align - 1. With Align
  // 512, address 0x1010 becomes 0x1200 and Size bytes still fit.
  Bounce(size_t Size, UINT32 Align) : Bytes_(Size + (Align > 1 ? Align : 0)) {
    uintptr_t P = (uintptr_t)Bytes_.data();
    if (Align > 1) P = (P + Align - 1) / Align * Align;
    Data_ = reinterpret_cast<UINT8 *>(P);
  }
  UINT8 *Data() { return Data_; }

 private:
  std::vector<UINT8> Bytes_;
  UINT8 *Data_;
};

// Checks a byte range against the medium; the block device itself reports
// a missing or changed medium.
EFI_STATUS CheckRange(EFI_BLOCK_IO_MEDIA *Media, UINT32 MediaId, UINT64 Offset, UINTN Size) {
  if (!Media->MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != Media->MediaId) return EFI_MEDIA_CHANGED;
  UINT64 Capacity = (Media->LastBlock + 1) * (UINT64)Media->BlockSize;
  // Subtracting after the first test avoids the wrap that Offset + Size could have. With a
  // capacity of 51200, offset 51000 allows 200 bytes but not 201; an empty range exactly at the
  // end passes.
  if (Offset > Capacity || Size > Capacity - Offset) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Runs a transfer as a head (part of a block), a run of whole blocks and a
// tail. Whole blocks go straight between the caller's buffer and the device
// when the buffer is aligned, else through the scratch buffer a chunk at a time.
template <class Partial, class Whole>
EFI_STATUS Split(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT64 Offset, UINTN Size, UINT8 *Buffer, Partial &&DoPartial,
                 Whole &&DoWhole) {
  UINT32 BlockSize = BlockIo->Media->BlockSize;
  UINT32 Align = BlockIo->Media->IoAlign;
  // With 512-byte blocks, offset 700 and size 1500 run as 324 bytes from byte 188 of block 1, then
  // 1024 bytes at block 2, then 152 bytes of block 4. Size 0 succeeds without touching the device.
  while (Size > 0) {
    UINT64 Lba = Offset / BlockSize;
    UINT32 Within = (UINT32)(Offset % BlockSize);
    EFI_STATUS Status;
    UINTN Done;
    if (Within != 0 || Size < BlockSize) {
      // The minimum covers a request that ends inside the block it starts in: offset 100, size 50
      // moves 50 bytes, not 412.
      Done = std::min<UINTN>(Size, BlockSize - Within);
      Status = DoPartial(Lba, Within, Done, Buffer);
    } else {
      Done = Size / BlockSize * BlockSize;
      // Tested on every pass, because a head of odd length leaves an aligned buffer unaligned for
      // the whole blocks.
      bool Aligned = Align <= 1 || (uintptr_t)Buffer % Align == 0;
      // Limits the scratch buffer to 64 KiB, or 16 blocks of 4096 bytes. A block larger than 64
      // KiB divides to 0, and the maximum of 1 keeps Done from being 0, which would loop forever.
      if (!Aligned) Done = std::min<UINTN>(Done, std::max<UINTN>(64 * 1024 / BlockSize, 1) * BlockSize);
      Status = DoWhole(Lba, Done, Buffer, Aligned);
    }
    // Pieces already transferred stay transferred; the caller learns only the status.
    if (EFI_ERROR(Status)) return Status;
    Offset += Done;
    Size -= Done;
    Buffer += Done;
  }
  return EFI_SUCCESS;
}

// --- Called by other images through the disk I/O table ---------------------------

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size, VOID *Buffer) {
  DiskIoInstance *I = InstanceOf(This);
  if (I == nullptr || (Buffer == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  EFI_BLOCK_IO_PROTOCOL *B = I->BlockIo;
  EFI_STATUS Status = CheckRange(B->Media, MediaId, Offset, Size);
  if (EFI_ERROR(Status)) return Status;
  UINT32 BlockSize = B->Media->BlockSize;
  return Split(
      B, Offset, Size, static_cast<UINT8 *>(Buffer),
      [&](UINT64 Lba, UINT32 Within, UINTN Count, UINT8 *To) {
        Bounce Block(BlockSize, B->Media->IoAlign);
        EFI_STATUS S = B->ReadBlocks(B, MediaId, Lba, BlockSize, Block.Data());
        if (!EFI_ERROR(S)) std::memcpy(To, Block.Data() + Within, Count);
        return S;
      },
      [&](UINT64 Lba, UINTN Count, UINT8 *To, bool Aligned) {
        if (Aligned) return B->ReadBlocks(B, MediaId, Lba, Count, To);
        Bounce Chunk(Count, B->Media->IoAlign);
        EFI_STATUS S = B->ReadBlocks(B, MediaId, Lba, Count, Chunk.Data());
        if (!EFI_ERROR(S)) std::memcpy(To, Chunk.Data(), Count);
        return S;
      });
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size, VOID *Buffer) {
  DiskIoInstance *I = InstanceOf(This);
  if (I == nullptr || (Buffer == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  EFI_BLOCK_IO_PROTOCOL *B = I->BlockIo;
  EFI_STATUS Status = CheckRange(B->Media, MediaId, Offset, Size);
  if (EFI_ERROR(Status)) return Status;
  // Comes after the range check, so a bad range is reported first even on a read-only medium, and
  // before Split, so that a partial write does not read in vain.
  if (B->Media->ReadOnly) return EFI_WRITE_PROTECTED;
  UINT32 BlockSize = B->Media->BlockSize;
  return Split(
      B, Offset, Size, static_cast<UINT8 *>(Buffer),
      [&](UINT64 Lba, UINT32 Within, UINTN Count, UINT8 *From) {
        // Part of a block: read, change, write back.
        Bounce Block(BlockSize, B->Media->IoAlign);
        EFI_STATUS S = B->ReadBlocks(B, MediaId, Lba, BlockSize, Block.Data());
        // Without the block's old contents, writing it back would destroy the bytes around the
        // caller's range.
        if (EFI_ERROR(S)) return S;
        std::memcpy(Block.Data() + Within, From, Count);
        return B->WriteBlocks(B, MediaId, Lba, BlockSize, Block.Data());
      },
      [&](UINT64 Lba, UINTN Count, UINT8 *From, bool Aligned) {
        if (Aligned) return B->WriteBlocks(B, MediaId, Lba, Count, From);
        Bounce Chunk(Count, B->Media->IoAlign);
        std::memcpy(Chunk.Data(), From, Count);
        return B->WriteBlocks(B, MediaId, Lba, Count, Chunk.Data());
      });
}

// --- Called through the driver-binding table -----------------------------------------

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *BlockIo = nullptr;
  // Opens with the same attributes as Start, so a controller this driver already manages is
  // refused here and the connect loop passes over it.
  EFI_STATUS Status = BootServices()->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &BlockIo,
                                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  // The open was only a test; left in place, it would make Start's own open fail.
  BootServices()->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *BS = BootServices();
  void *BlockIo = nullptr;
  EFI_STATUS Status = BS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &BlockIo, This->DriverBindingHandle,
                                       Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  auto I = std::make_unique<DiskIoInstance>();
  I->Protocol = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
  I->BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(BlockIo);
  I->Controller = Controller;
  // Listed before installation, since a caller notified of the new protocol may use it at once and
  // InstanceOf must find it.
  Instances().push_back(std::move(I));
  Status = BS->InstallProtocolInterface(&Controller, &gEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &Instances().back()->Protocol);
  if (EFI_ERROR(Status)) {
    Instances().pop_back();
    // A leftover BY_DRIVER open would make the controller still look managed by this driver.
    BS->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  }
  return Status;
}

// This driver opens nothing BY_CHILD_CONTROLLER, so the child count and list are ignored. If the
// uninstall is refused, the record and the block I/O open both remain and the protocol keeps
// working.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  auto &List = Instances();
  for (auto It = List.begin(); It != List.end(); ++It) {
    if ((*It)->Controller != Controller) continue;
    // Whoever uses the disk I/O protocol is disconnected by its removal.
    if (EFI_ERROR(BootServices()->UninstallProtocolInterface(Controller, &gEfiDiskIoProtocolGuid, &(*It)->Protocol)))
      return EFI_DEVICE_ERROR;
    // Follows the uninstall because ReadDisk and WriteDisk use block I/O as long as the table can
    // be reached.
    BootServices()->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
    List.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

// A name exists only for the controller itself; asking about a child gives null.
const CHAR16 *ControllerName(EFI_HANDLE, EFI_HANDLE Child) { return Child == nullptr ? u"Disk I/O" : nullptr; }

constexpr DriverDefinition Definition = {
    u"Disk I/O Driver", 0x10,  {0xA3551768, 0xB911, 0x481B, {0x93, 0x32, 0xBE, 0x05, 0x83, 0xDF, 0xF0, 0x99}},
    Supported,          Start, Stop,
    ControllerName,
};

EFI_STATUS InstallDriver(Machine &) { return StartFirmwareDriver(Driver, Definition); }
void ShutdownDriver() {
  StopFirmwareDriver(Driver);
  // Cleared last, since Stop searches this list and installed tables point into its records.
  Instances().clear();
}

}  // namespace

HOSTED_COMPONENT(DiskIoDriver, "disk I/O driver", StorageDriverOrder, InstallDriver, ShutdownDriver);

}  // namespace Hosted
