// Details of the storage protocols: block devices, partitions and the USB
// interface of a device.
#include <Library/HandleDatabase/Internal.h>
#include <Library/Support/Memory.h>
#include <Protocol/PartitionInfo.h>
#include <Protocol/UsbIo.h>
#include <Strings/HandleDatabaseStrings.h>

#include <initializer_list>

namespace {

// Several words of one message, freed together.
struct Words {
  // Load does not check this bound, so a caller may pass at most six tokens.
  PoolPtr<CHAR16> Text[6];
  // Word N of the list lands in Text[N], the order the caller relies on. Loading stops at the
  // first message that cannot be had; the words already loaded are freed with the struct.
  bool Load(std::initializer_list<EFI_STRING_ID> Tokens) {
    UINTN I = 0;
    for (EFI_STRING_ID Token : Tokens) {
      Text[I].Reset(HandleMessage(Token));
      if (!Text[I++]) return false;
    }
    return true;
  }
};

}  // namespace

CHAR16 *BlockIoDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(GetProtocol(Handle, &gEfiBlockIoProtocolGuid));
  if (BlockIo == nullptr || BlockIo->Media == nullptr) return nullptr;
  // A read of no bytes lets the driver notice a changed medium first.
  UINT8 Nothing[1];
  // The status is ignored because only the side effect matters: the media fields are shown even
  // when the read fails.
  BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 0, Nothing);
  // Fetched again because the driver may have replaced the media structure during the read.
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (Media == nullptr) return nullptr;
  UINT64 Bytes = 0;
  // LastBlock is the highest block number, so the count is one more: 2047 with blocks of 512 bytes
  // gives 2048 * 512 = 1048576. A size beyond 64 bits is shown as the largest value rather than
  // wrapped.
  if (__builtin_add_overflow(Media->LastBlock, 1, &Bytes) || __builtin_mul_overflow(Bytes, Media->BlockSize, &Bytes))
    Bytes = ~(UINT64)0;
  Words W;
  if (!W.Load({Media->RemovableMedia ? STR_BLOCKIO_REMOVABLE : STR_BLOCKIO_FIXED,
               Media->LogicalPartition ? STR_BLOCKIO_PARTITION : STR_BLOCKIO_RAW,
               Media->ReadOnly ? STR_BLOCKIO_READ_ONLY : STR_BLOCKIO_READ_WRITE,
               Media->WriteCaching ? STR_BLOCKIO_CACHED : STR_BLOCKIO_NOT_CACHED}))
    return nullptr;
  // Null is acceptable here, unlike for the words above: it means that a medium is present, or
  // that the message could not be loaded, and the field stays empty.
  PoolPtr<CHAR16> Absent(Media->MediaPresent ? nullptr : HandleMessage(STR_BLOCKIO_NOT_PRESENT));
  return AppendMessage(nullptr, STR_BLOCKIO, W.Text[0].Get(), Absent ? Absent.Get() : u"", Media->MediaId,
                       Media->BlockSize, Media->LastBlock, Bytes, W.Text[1].Get(), W.Text[2].Get(), W.Text[3].Get());
}

CHAR16 *PartitionInfoDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Info = static_cast<EFI_PARTITION_INFO_PROTOCOL *>(GetProtocol(Handle, &gEfiPartitionInfoProtocolGuid));
  if (Info == nullptr) return nullptr;
  // Indexed by the protocol's Type: 0 is other, 1 is MBR, 2 is GPT.
  static constexpr EFI_STRING_ID TypeTokens[] = {STR_PARTINFO_OTHER, STR_PARTINFO_MBR, STR_PARTINFO_GPT};
  // Type comes from the driver, so it is checked before it is used as an index; 3 and above give
  // no detail.
  if (Info->Type >= sizeof(TypeTokens) / sizeof(TypeTokens[0])) return nullptr;
  CHAR16 *Text = AppendMessage(nullptr, TypeTokens[Info->Type]);
  if (Text != nullptr) Text = AppendText(Text, u"\r\n");
  // Only the value 1 marks a system partition; any other value is shown as not being one.
  if (Text != nullptr) Text = AppendMessage(Text, Info->System == 1 ? STR_PARTINFO_SYSTEM : STR_PARTINFO_NOT_SYSTEM);
  return Text;
}

CHAR16 *UsbIoDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *UsbIo = static_cast<EFI_USB_IO_PROTOCOL *>(GetProtocol(Handle, &gEfiUsbIoProtocolGuid));
  if (UsbIo == nullptr) return nullptr;
  EFI_USB_INTERFACE_DESCRIPTOR Interface{};
  // The class codes shown belong to this interface, not to the whole device; without the
  // descriptor there is nothing to show.
  if (UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface) != EFI_SUCCESS) return nullptr;
  return AppendMessage(nullptr, STR_USBIO, Interface.InterfaceNumber, Interface.InterfaceClass,
                       Interface.InterfaceSubClass, Interface.InterfaceProtocol);
}
