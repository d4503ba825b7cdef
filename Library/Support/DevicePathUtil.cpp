// Device-path utilities, done by the shell itself: they must work the same
// whatever the firmware offers, and they must never trust a node length.
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>

// Checks, measures, copies and joins binary device paths. DevicePathIsWellFormed walks the nodes
// within a byte limit, and GetDevicePathSize turns its verdict into a size, with 0 for a path it
// rejects. Duplicating and appending start from that size, so a malformed input ends in null
// rather than in a partial copy. Adding a node or a file name first gives the node an end node and
// then joins it through AppendDevicePath. Results are new allocations that the caller frees.
bool DevicePathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  if (Path == nullptr) return false;
  UINTN Size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path;;) {
    // The header must fit in what is left before its length field can be read.
    if (Size + sizeof(EFI_DEVICE_PATH_PROTOCOL) > MaxSize) return false;
    UINTN Length = DevicePathNodeLength(Node);
    // A length of zero would keep the walk on the same node forever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Size + Length > MaxSize) return false;
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      // A file name must end in a null character inside the node.
      if (Length < 6 || (Length & 1) != 0) return false;
      const UINT8 *Last = reinterpret_cast<const UINT8 *>(Node) + Length - 2;
      if (Last[0] != 0 || Last[1] != 0) return false;
    }
    Size += Length;
    // The end node must be a bare header, so GetDevicePathSize can add a fixed 4 bytes for it.
    if (IsDevicePathEnd(Node)) return Length == sizeof(EFI_DEVICE_PATH_PROTOCOL);
    Node = NextDevicePathNode(Node);
  }
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!DevicePathIsWellFormed(Path)) return 0;
  UINTN Size = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  // The check above has bounded the nodes, so this walk needs no limit. Nodes of 12 and 6 bytes
  // give 18, and the end node makes 22.
  for (; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) Size += DevicePathNodeLength(Node);
  return Size + sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  if (Size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, Path));
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr && Second == nullptr) {
    auto *End = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocatePool(sizeof(EFI_DEVICE_PATH_PROTOCOL)));
    if (End != nullptr) SetDevicePathEndNode(End);
    return End;
  }
  if (First == nullptr) return DuplicateDevicePath(Second);
  if (Second == nullptr) return DuplicateDevicePath(First);
  UINTN FirstSize = GetDevicePathSize(First);
  UINTN SecondSize = GetDevicePathSize(Second);
  // Null was handled above, so zero means malformed; going on would make the subtraction below
  // wrap.
  if (FirstSize == 0 || SecondSize == 0) return nullptr;
  // First loses its end node and Second keeps its own: sizes 22 and 30 give a head of 18 and a
  // result of 48 bytes.
  UINTN Head = FirstSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  // A longer result would fail DevicePathIsWellFormed under its default limit.
  if (Head + SecondSize > MaxDevicePathSize) return nullptr;
  auto *Result = static_cast<UINT8 *>(AllocatePool(Head + SecondSize));
  if (Result == nullptr) return nullptr;
  CopyMem(Result, First, Head);
  CopyMem(Result + Head, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *AddDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                            const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return Path != nullptr ? DuplicateDevicePath(Path) : AppendDevicePath(nullptr, nullptr);
  UINTN Length = DevicePathNodeLength(Node);
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  // AppendDevicePath takes whole paths, so the node gets an end node; this also puts it through
  // the well-formed check.
  auto *Single = static_cast<UINT8 *>(AllocatePool(Length + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Single == nullptr) return nullptr;
  CopyMem(Single, Node, Length);
  SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Single + Length));
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(Path, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Single));
  FreePool(Single);
  return Result;
}

EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 Type, UINT8 SubType, UINT16 Length) {
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  auto *Node = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateZeroPool(Length));
  if (Node == nullptr) return nullptr;
  Node->Type = Type;
  Node->SubType = SubType;
  SetDevicePathNodeLength(Node, Length);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL *MakeFileDevicePath(EFI_HANDLE DeviceHandle, const CHAR16 *FileName) {
  if (FileName == nullptr) return nullptr;
  UINTN NameSize = StrSize(FileName);
  // The node length is a 16-bit field that counts the 4-byte header, so a name can have at most
  // 32764 characters and its null.
  if (NameSize + 4 > 0xFFFF) return nullptr;
  UINTN NodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize;
  auto *File = static_cast<UINT8 *>(AllocateZeroPool(NodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (File == nullptr) return nullptr;
  auto *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(File);
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(Node, NodeLength);
  CopyMem(File + sizeof(EFI_DEVICE_PATH_PROTOCOL), FileName, NameSize);
  SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(File + NodeLength));
  if (DeviceHandle == nullptr) return Node;
  void *DevicePath = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Result = nullptr;
  // Result stays null when the handle has no device path; the temporary path is freed either way.
  if (gBS->HandleProtocol(DeviceHandle, &gEfiDevicePathProtocolGuid, &DevicePath) == EFI_SUCCESS)
    Result = AppendDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath), Node);
  FreePool(File);
  return Result;
}
