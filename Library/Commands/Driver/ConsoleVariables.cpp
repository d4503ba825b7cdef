// ConnectConsoleVariable: brings up the devices a console variable names.
// The variable's value is untrusted: it is checked to be a well-formed
// device path inside the bytes that were read before any instance is used,
// whichever way the instances are then walked.
#include <Library/Commands/Driver/Driver.h>
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Located.h>
#include <Library/Support/Memory.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>

const CHAR16 *const ConsoleVariables[6] = {u"ConInDev", u"ConOutDev", u"ErrOutDev", u"ErrOut", u"ConIn", u"ConOut"};

namespace {

ProtocolCache UtilitiesCache;

// A console variable larger than this is not a list of consoles.
constexpr UINTN MaxVariableBytes = MaxDevicePathSize;

EFI_STATUS ReadVariable(const CHAR16 *Name, PoolPtr<UINT8> *Value, UINTN *Size) {
  *Size = 0;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  if (*Size > MaxVariableBytes) return EFI_BAD_BUFFER_SIZE;
  Value->Reset(static_cast<UINT8 *>(AllocateZeroPool(*Size)));
  if (!*Value) return EFI_OUT_OF_RESOURCES;
  return gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, Size, Value->Get());
}

// The next instance of a checked multi-instance path, copied with an end
// node; *Path moves past it and becomes null after the last one.
EFI_DEVICE_PATH_PROTOCOL *NextInstance(const EFI_DEVICE_PATH_PROTOCOL **Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Start = *Path;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Start;
  UINTN Size = 0;
  while (!IsDevicePathEndType(Node)) {
    Size += DevicePathNodeLength(Node);
    Node = NextDevicePathNode(Node);
  }
  *Path = IsDevicePathEndInstance(Node) ? NextDevicePathNode(Node) : nullptr;
  auto *Copy = static_cast<UINT8 *>(AllocatePool(Size + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Copy == nullptr) return nullptr;
  CopyMem(Copy, Start, Size);
  SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy + Size));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

// A USB console cannot be found by its path before the USB buses exist:
// every root bridge is connected, then every USB host controller with the
// instance as the path to follow.
bool ConnectUsbConsole(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  PoolPtr<EFI_HANDLE> Bridges;
  UINTN Count = 0;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &Count, Bridges.Out()) ==
      EFI_SUCCESS)
    for (UINTN I = 0; I < Count; ++I) gBS->ConnectController(Bridges[I], nullptr, nullptr, FALSE);
  PoolPtr<EFI_HANDLE> Functions;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, Functions.Out()) != EFI_SUCCESS)
    return false;
  bool Connected = false;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    UINT8 Class[3] = {};
    if (gBS->OpenProtocol(Functions[I], &gEfiPciIoProtocolGuid, reinterpret_cast<void **>(&PciIo), gImageHandle,
                          nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS ||
        PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, Class) != EFI_SUCCESS)
      continue;
    if (Class[2] == PCI_CLASS_SERIAL && Class[1] == PCI_CLASS_SERIAL_USB &&
        gBS->ConnectController(Functions[I], nullptr, Instance, FALSE) == EFI_SUCCESS)
      Connected = true;
  }
  return Connected;
}

// Any other console is connected step by step: the handle nearest to the
// path's end gets its drivers with the rest of the path, which makes the
// next handle along it, until the whole path exists.
bool ConnectByPath(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  EFI_HANDLE Previous = nullptr;
  // Each step makes at least one node of the path exist.
  for (UINTN Steps = 0; Steps <= GetDevicePathSize(Instance) / sizeof(EFI_DEVICE_PATH_PROTOCOL); ++Steps) {
    EFI_DEVICE_PATH_PROTOCOL *Rest = Instance;
    EFI_HANDLE Handle = nullptr;
    if (gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Handle) != EFI_SUCCESS || Handle == Previous)
      return false;
    Previous = Handle;
    EFI_STATUS Status = gBS->ConnectController(Handle, nullptr, Rest, FALSE);
    if (IsDevicePathEnd(Rest)) return true;
    if (EFI_ERROR(Status)) return false;
  }
  return false;
}

bool ConnectInstance(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  bool Usb = Instance->Type == MESSAGING_DEVICE_PATH &&
             (Instance->SubType == MSG_USB_CLASS_DP || Instance->SubType == MSG_USB_WWID_DP);
  return Usb ? ConnectUsbConsole(Instance) : ConnectByPath(Instance);
}

}  // namespace

EFI_STATUS ConnectConsoleVariable(const CHAR16 *Name) {
  PoolPtr<UINT8> Value;
  UINTN Size = 0;
  TRY(ReadVariable(Name, &Value, &Size));
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Value.Get());
  if (!DevicePathIsWellFormed(Path, Size) || IsDevicePathEnd(Path)) return EFI_UNSUPPORTED;
  auto *Utilities = static_cast<EFI_DEVICE_PATH_UTILITIES_PROTOCOL *>(
      LocateCached(&gEfiDevicePathUtilitiesProtocolGuid, &UtilitiesCache));
  bool Connected = false;
  const EFI_DEVICE_PATH_PROTOCOL *Walk = Path;
  // Every instance takes at least an end node: a walk that goes on longer
  // than that is not believed.
  for (UINTN Left = Size / sizeof(EFI_DEVICE_PATH_PROTOCOL); Walk != nullptr && Left != 0; --Left) {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance;
    UINTN InstanceSize = MaxDevicePathSize;
    if (Utilities != nullptr) {
      auto *Cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Walk);
      Instance.Reset(Utilities->GetNextDevicePathInstance(&Cursor, &InstanceSize));
      Walk = Cursor;
    } else {
      Instance.Reset(NextInstance(&Walk));
    }
    // The firmware's copy is checked like the variable itself, within the
    // size the firmware gave for it.
    if (!Instance || !DevicePathIsWellFormed(Instance.Get(), InstanceSize)) break;
    if (ConnectInstance(Instance.Get())) Connected = true;
  }
  return Connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}
