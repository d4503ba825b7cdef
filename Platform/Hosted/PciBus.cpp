// The PCI bus driver: binds to the root bridge and makes one child per
// function it finds on bus 0, with the function's device path, the PCI I/O
// protocol and, when the description asks for one, a bus-specific driver
// override. A remaining device path that names one function makes only
// that child; an end node makes none.
#include <Protocol/BusSpecificDriverOverride.h>

#include <algorithm>
#include <cstring>

#include "Image.h"
#include "Machine.h"
#include "Pci.h"

namespace Hosted {
namespace {

// Binds to the root bridge handle and publishes a child handle for a PCI function that answers
// there. Supported and Start decode the remaining path with WantedFunction; Start scans vendor ids
// through the root bridge protocol and calls MakeChild, which records the child in Children. The
// protocol functions find their record again from the This pointer by searching Children, and
// configuration accesses go back down to the parent's root bridge. A record holds the interfaces
// and path bytes it has installed, so it must outlive them: RemoveChild uninstalls first and
// erases afterwards. Stop expects the children to be removed before the final call with no child
// handles.
struct PciChild {
  EFI_PCI_IO_PROTOCOL PciIo{};  // first, so that the protocol leads to its record
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Override{};
  // Points into the vector behind PciFunctions(), so that vector must not grow or be cleared while
  // the child is in use.
  PciFunctionRecord *Function = nullptr;
  // Null until MakeChild installs the protocols, which is what makes the boot services create a
  // new handle.
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE Parent = nullptr;
  // The installed device path is this buffer's data, so it must not be resized while the handle
  // exists.
  std::vector<UINT8> Path;
  std::u16string Name;
  // The current attribute mask, a subset of FunctionAttributes; Attributes() is what changes it.
  UINT64 Attributes = 0;
  // Fixed when the child is made, so that RemoveChild uninstalls exactly the set of protocols
  // MakeChild installed.
  bool HasOverride = false;
};

// Held by pointer because the firmware keeps the addresses of PciIo and Override: growing the
// vector moves the pointers, not the records.
std::vector<std::unique_ptr<PciChild>> Children;
FirmwareDriver Driver;
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeOf(EFI_HANDLE Controller) {
  return static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *>(FindProtocol(Controller, gEfiPciRootBridgeIoProtocolGuid));
}

// The mask reported as supported; a request with a bit outside it is refused whole.
constexpr UINT64 FunctionAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                      EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

// Compares addresses instead of casting, so an unknown This gives null without being dereferenced.
// It accepts either interface of a child, which lets the PCI I/O and the override functions share
// it.
PciChild *ChildOf(const void *Protocol) {
  for (auto &C : Children)
    if (&C->PciIo == Protocol || &C->Override == Protocol) return C.get();
  return nullptr;
}

PciChild *ChildByHandle(EFI_HANDLE Handle) {
  for (auto &C : Children)
    if (C->Handle == Handle) return C.get();
  return nullptr;
}

// --- Called by other images through a child's PCI I/O protocol ----------------------

EFI_STATUS EFIAPI PollUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                  UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}
// The functions have no BARs: memory and I/O space are not decoded.
EFI_STATUS EFIAPI BarUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

// Builds a root bridge address with the offset in bits 32-63. Device 3, function 0, offset 0x10
// gives 0x1000030000. Offset 0 leaves the upper half zero, and the root bridge then takes the low
// byte, which is also 0, so it still means register 0. Alignment and range are checked further
// down, in PciConfigAccess.
EFI_STATUS ConfigThroughRootBridge(bool Write, EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                   UINT32 Offset, UINTN Count, VOID *Buffer) {
  PciChild *C = ChildOf(This);
  if (C == nullptr || Width < 0 || Width >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  // Looked up on each access rather than cached, so a parent that no longer carries the protocol
  // gives an error and not a stale pointer.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = RootBridgeOf(C->Parent);
  if (RootBridge == nullptr) return EFI_DEVICE_ERROR;
  // Offsets past the first 256 bytes travel as the extended register.
  UINT64 Address = EFI_PCI_ADDRESS(0, C->Function->Device, C->Function->Function, 0) | ((UINT64)Offset << 32);
  // Both protocols number their widths alike (plain, FIFO, fill, each 1 to 8 bytes), so the value
  // can be cast once it has been range checked.
  auto RootWidth = (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH)Width;
  return Write ? RootBridge->Pci.Write(RootBridge, RootWidth, Address, Count, Buffer)
               : RootBridge->Pci.Read(RootBridge, RootWidth, Address, Count, Buffer);
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID *Buffer) {
  return ConfigThroughRootBridge(false, This, Width, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              VOID *Buffer) {
  return ConfigThroughRootBridge(true, This, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN) {
  return EFI_UNSUPPORTED;
}

// Host memory is device memory here: mappings are the identity.
EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                      UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  // NumberOfBytes is checked but left alone, which tells the caller that the whole request was
  // mapped. The mapping token is just the host address, so no record of it is kept.
  if (ChildOf(This) == nullptr || Operation < 0 || Operation >= EfiPciIoOperationMaximum || HostAddress == nullptr ||
      NumberOfBytes == nullptr || DeviceAddress == nullptr || Mapping == nullptr)
    return EFI_INVALID_PARAMETER;
  *DeviceAddress = (EFI_PHYSICAL_ADDRESS)(UINTN)HostAddress;
  *Mapping = HostAddress;
  return EFI_SUCCESS;
}
// Map allocates nothing, so the token is ignored and there is nothing to release.
EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL *This, VOID *) {
  return ChildOf(This) != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID **, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *This) {
  return ChildOf(This) != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The four outputs are required together. Segment and bus are constant because the functions all
// sit on bus 0 of the one root bridge.
EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function) {
  PciChild *C = ChildOf(This);
  if (C == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return EFI_INVALID_PARAMETER;
  *Segment = 0;
  *Bus = 0;
  *Device = C->Function->Device;
  *Function = C->Function->Function;
  return EFI_SUCCESS;
}

// Works on the mask in the child's record; the command register in configuration space is not
// touched. Starting from 0, Enable with 0x600 gives 0x600, and Disable with 0x200 then leaves
// 0x400.
EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Wanted, UINT64 *Result) {
  PciChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      // Result is needed just for the two queries; the changing operations below ignore it.
      if (Result == nullptr) return EFI_INVALID_PARAMETER;
      *Result = Operation == EfiPciIoAttributeOperationGet ? C->Attributes : FunctionAttributes;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // Checked before the mask is changed, so a refused request leaves the attributes as they
      // were. This holds for Disable too.
      if ((Wanted & ~FunctionAttributes) != 0) return EFI_UNSUPPORTED;
      if (Operation == EfiPciIoAttributeOperationSet)
        C->Attributes = Wanted;
      else if (Operation == EfiPciIoAttributeOperationEnable)
        C->Attributes |= Wanted;
      else
        C->Attributes &= ~Wanted;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }

// --- Called by other images through a child's bus-specific override ------------------

EFI_STATUS EFIAPI GetDriver(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE *DriverImageHandle) {
  PciChild *C = ChildOf(This);
  if (C == nullptr || DriverImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  // The image is looked up at call time, so a driver that is not loaded yields null here and the
  // function then acts as if it had no override.
  EFI_HANDLE Image = C->Function->Override == PciDriverKind::Nic      ? NicDriverImage()
                     : C->Function->Override == PciDriverKind::Serial ? SerialDriverImage()
                                                                      : nullptr;
  // The caller starts with a null handle and gets the image; passing that image back ends the list
  // with EFI_NOT_FOUND, and another handle is an invalid parameter. With no image, the null handle
  // itself equals Image, so the first call already gives EFI_NOT_FOUND.
  if (*DriverImageHandle == nullptr && Image != nullptr) {
    *DriverImageHandle = Image;
    return EFI_SUCCESS;
  }
  return *DriverImageHandle == Image ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

// --- Making and removing children ----------------------------------------------------

#pragma pack(push, 1)
struct PciNode {
  PCI_DEVICE_PATH Pci;
};
#pragma pack(pop)

// Fills a record, installs its protocols on a new handle, then ties the child to the controller.
// ParentPath is copied, so the caller keeps it. F is kept by address and must be the element in
// PciFunctions(), not a copy.
EFI_STATUS MakeChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                     const EFI_DEVICE_PATH_PROTOCOL *ParentPath, PciFunctionRecord &F) {
  auto C = std::make_unique<PciChild>();
  C->Function = &F;
  C->Parent = Controller;
  C->PciIo = {PollUnsupported,
              PollUnsupported,
              {BarUnsupported, BarUnsupported},
              {BarUnsupported, BarUnsupported},
              {ConfigRead, ConfigWrite},
              CopyMem,
              Map,
              Unmap,
              AllocateBuffer,
              FreeBuffer,
              Flush,
              GetLocation,
              Attributes,
              GetBarAttributes,
              SetBarAttributes,
              0,
              nullptr};
  C->Override.GetDriver = GetDriver;
  C->HasOverride = F.Override != PciDriverKind::None;
  PCI_DEVICE_PATH Node{};
  Node.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}};
  SetDevicePathNodeLength(&Node.Header, sizeof(Node));
  Node.Device = F.Device;
  Node.Function = F.Function;
  // Must be final before the install below, which hands out the address of these bytes.
  C->Path = AppendNodeToPath(ParentPath, &Node, sizeof(Node));
  char Name[32];
  // Function 0 of device 3 becomes "PCI Function 03.0".
  std::snprintf(Name, sizeof(Name), "PCI Function %02X.%X", F.Device, F.Function);
  C->Name = FromUtf8(Name);
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_STATUS Status =
      C->HasOverride ? BS->InstallMultipleProtocolInterfaces(
                           &C->Handle, &gEfiDevicePathProtocolGuid, C->Path.data(), &gEfiPciIoProtocolGuid, &C->PciIo,
                           &gEfiBusSpecificDriverOverrideProtocolGuid, &C->Override, nullptr)
                     : BS->InstallMultipleProtocolInterfaces(&C->Handle, &gEfiDevicePathProtocolGuid, C->Path.data(),
                                                             &gEfiPciIoProtocolGuid, &C->PciIo, nullptr);
  // The record is not in Children yet, so returning here frees it together with its path.
  if (EFI_ERROR(Status)) return Status;
  void *Interface = nullptr;
  // Opening by child controller records the parent and child relation in the handle database.
  // Disconnecting the root bridge relies on it to find the children it passes to Stop.
  BS->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, &Interface, This->DriverBindingHandle, C->Handle,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // From here on ChildOf finds the record, and the protocol functions that check This accept it.
  Children.push_back(std::move(C));
  return EFI_SUCCESS;
}

// Undoes MakeChild in reverse. On success the record is freed, so C must not be used after the
// call; on failure C remains valid and listed.
EFI_STATUS RemoveChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, PciChild *C) {
  EFI_BOOT_SERVICES *BS = BootServices();
  // Closed while the child handle still exists: the handle disappears once its last protocol is
  // uninstalled.
  BS->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle, C->Handle);
  EFI_STATUS Status =
      C->HasOverride ? BS->UninstallMultipleProtocolInterfaces(
                           C->Handle, &gEfiDevicePathProtocolGuid, C->Path.data(), &gEfiPciIoProtocolGuid, &C->PciIo,
                           &gEfiBusSpecificDriverOverrideProtocolGuid, &C->Override, nullptr)
                     : BS->UninstallMultipleProtocolInterfaces(C->Handle, &gEfiDevicePathProtocolGuid, C->Path.data(),
                                                               &gEfiPciIoProtocolGuid, &C->PciIo, nullptr);
  if (EFI_ERROR(Status)) {
    // A driver above would not let go: the child stays as it was.
    void *Interface = nullptr;
    // Restores the relation closed above, so that a later disconnect can find this child and try
    // again.
    BS->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, &Interface, This->DriverBindingHandle, C->Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return Status;
  }
  // Frees the interfaces and path bytes, which is allowed only now that they are uninstalled.
  Children.erase(std::remove_if(Children.begin(), Children.end(), [&](const auto &P) { return P.get() == C; }),
                 Children.end());
  return EFI_SUCCESS;
}

// The function a remaining path names, or null for "all" (no path); Empty
// is set when the path is an end node (no child wanted).
bool WantedFunction(const EFI_DEVICE_PATH_PROTOCOL *Remaining, UINT8 *Device, UINT8 *Function, bool *All) {
  *All = Remaining == nullptr;
  // An end node also returns true, but with All false and Device and Function untouched. Callers
  // start those at 0, so they must test for the end node themselves or it would look like a
  // request for function 00.0.
  if (Remaining == nullptr || IsDevicePathEnd(Remaining)) return true;
  // The length is checked before the copy below, so a shorter node is not read past its end.
  if (Remaining->Type != HARDWARE_DEVICE_PATH || Remaining->SubType != HW_PCI_DP ||
      DevicePathNodeLength(Remaining) != sizeof(PCI_DEVICE_PATH))
    return false;
  PCI_DEVICE_PATH Node;
  // Copied out because device path nodes are packed and need not be aligned.
  std::memcpy(&Node, Remaining, sizeof(Node));
  *Device = Node.Device;
  *Function = Node.Function;
  return true;
}

// --- The driver binding ----------------------------------------------------------------

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  UINT8 Device = 0, Function = 0;
  bool All = false;
  // Decoded first, so a path for another kind of device is turned away before the protocol is
  // opened.
  if (!WantedFunction(Remaining, &Device, &Function, &All)) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *BS = BootServices();
  void *Interface = nullptr;
  // Opening by driver is the test itself: it fails when another driver holds the root bridge and
  // reports EFI_ALREADY_STARTED when this one does.
  EFI_STATUS Status = BS->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, &Interface,
                                       This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_ALREADY_STARTED) {
    // Started already: a Start is worth it only for functions that have no
    // child yet (made one at a time by earlier remaining paths).
    if (Remaining != nullptr && IsDevicePathEnd(Remaining)) return EFI_ALREADY_STARTED;
    for (PciFunctionRecord &F : PciFunctions())
      if ((All || (F.Device == Device && F.Function == Function)) && PciFunctionHandle(F) == nullptr)
        return EFI_SUCCESS;
    return EFI_ALREADY_STARTED;
  }
  if (EFI_ERROR(Status)) return Status;
  // Supported must leave no trace, so the trial open is undone before the answer.
  BS->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle, Controller);
  // The children's paths extend the controller's own, so a controller without a device path cannot
  // be managed.
  return FindProtocol(Controller, gEfiDevicePathProtocolGuid) != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// May be called again on a started controller to add children: functions that have one are
// skipped. Naming 03.0 first and passing no path later makes 03.0 in the first call and the others
// in the second.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  UINT8 Device = 0, Function = 0;
  bool All = false;
  if (!WantedFunction(Remaining, &Device, &Function, &All)) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = nullptr;
  EFI_STATUS Status = BS->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, (void **)&RootBridge,
                                       This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // EFI_ALREADY_STARTED is the repeated Start, not a failure.
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS PathStatus = BS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, (void **)&Path,
                                           This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(PathStatus) && PathStatus != EFI_ALREADY_STARTED) {
    // Gives back only what this call opened; an earlier Start's open must survive.
    if (Status != EFI_ALREADY_STARTED)
      BS->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle, Controller);
    return PathStatus;
  }
  // The bridge stays open with no new child. This has to come before the scan, where the unset
  // address 0, 0 would match function 00.0.
  if (Remaining != nullptr && IsDevicePathEnd(Remaining)) return EFI_SUCCESS;
  // The functions present are those whose vendor id reads as something.
  for (UINT8 D = 0; D <= 0x1F; ++D)
    for (UINT8 Fn = 0; Fn <= 7; ++Fn) {
      if (!All && (D != Device || Fn != Function)) continue;
      UINT16 Vendor = 0xFFFF;
      // An absent function reads as all ones, hence 0xFFFF; a failed read counts as absent as
      // well.
      if (RootBridge->Pci.Read(RootBridge, EfiPciWidthUint16, EFI_PCI_ADDRESS(0, D, Fn, 0), 1, &Vendor) !=
              EFI_SUCCESS ||
          Vendor == 0xFFFF)
        continue;
      PciFunctionRecord *F = FindPciFunction(D, Fn);
      // The check for an existing child keeps a repeated Start from publishing the same function
      // twice.
      if (F != nullptr && PciFunctionHandle(*F) == nullptr) MakeChild(This, Controller, Path, *F);
    }
  return EFI_SUCCESS;
}

// A disconnect calls this first with the child handles and then with a count of 0 for the bridge
// itself. The opens made by Start are released only in that last call.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Handles) {
  EFI_BOOT_SERVICES *BS = BootServices();
  if (Count == 0) {
    BS->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, Controller);
    BS->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_SUCCESS;
  }
  bool Failed = false;
  // Goes on after a failure, so one child that is still in use does not keep the others from being
  // removed.
  for (UINTN I = 0; I < Count; ++I) {
    PciChild *C = ChildByHandle(Handles[I]);
    // The order of the tests matters: RemoveChild runs only for a known child of this very
    // controller.
    if (C == nullptr || C->Parent != Controller || EFI_ERROR(RemoveChild(This, Controller, C))) Failed = true;
  }
  return Failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

const CHAR16 *ControllerName(EFI_HANDLE Controller, EFI_HANDLE Child) {
  // A null child asks for the controller's own name. For a child, the pair must belong together,
  // otherwise null is returned.
  if (Child == nullptr) return Controller == PciRootBridgeHandle() ? u"PCI Root Bridge" : nullptr;
  PciChild *C = ChildByHandle(Child);
  return C != nullptr && C->Parent == Controller ? C->Name.c_str() : nullptr;
}

constexpr DriverDefinition Definition = {
    u"PCI Bus Driver", 0x10,  {0x93B80004, 0x9FB3, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
    Supported,         Start, Stop,
    ControllerName,
};

EFI_STATUS InstallDriver(Machine &M) {
  // Without [pci] sections Driver.Image stays null, which ShutdownDriver tests.
  if (M.Sections("pci").empty()) return EFI_SUCCESS;
  return StartFirmwareDriver(Driver, Definition);
}

// The records go last, since interfaces still installed while the driver stops point into them.
void ShutdownDriver() {
  if (Driver.Image != nullptr) StopFirmwareDriver(Driver);
  Children.clear();
}

}  // namespace

EFI_HANDLE PciBusDriverImage() { return Driver.Image; }

// Compares addresses, not device and function numbers, so a copy of a record finds no child.
EFI_HANDLE PciFunctionHandle(const PciFunctionRecord &F) {
  for (auto &C : Children)
    if (C->Function == &F) return C->Handle;
  return nullptr;
}

PciFunctionRecord *PciFunctionOf(EFI_PCI_IO_PROTOCOL *PciIo) {
  PciChild *C = ChildOf(PciIo);
  return C != nullptr ? C->Function : nullptr;
}

// Drops the 4-byte end node, then adds the node and a fresh end node. For PciRoot(0x0), 16 bytes
// become 12, a 6-byte PCI node makes 18, and the end node 22.
std::vector<UINT8> AppendNodeToPath(const EFI_DEVICE_PATH_PROTOCOL *Path, const void *Node, size_t NodeSize) {
  std::vector<UINT8> Bytes = CopyDevicePath(Path);
  // Padding a path shorter than an end node keeps the subtraction below from wrapping around.
  if (Bytes.size() < sizeof(EFI_DEVICE_PATH_PROTOCOL)) Bytes.assign(sizeof(EFI_DEVICE_PATH_PROTOCOL), 0);
  Bytes.resize(Bytes.size() - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  const UINT8 *N = static_cast<const UINT8 *>(Node);
  Bytes.insert(Bytes.end(), N, N + NodeSize);
  EFI_DEVICE_PATH_PROTOCOL End;
  SetDevicePathEndNode(&End);
  const UINT8 *E = reinterpret_cast<const UINT8 *>(&End);
  Bytes.insert(Bytes.end(), E, E + sizeof(End));
  return Bytes;
}

const EFI_DEVICE_PATH_PROTOCOL *FirstRemainingNode(const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return Remaining == nullptr || IsDevicePathEnd(Remaining) ? nullptr : Remaining;
}

HOSTED_COMPONENT(PciBusDriver, "PCI bus driver", PciDriverOrder, InstallDriver, ShutdownDriver);

}  // namespace Hosted
