// The terminal driver: a bus driver above serial I/O that makes one child, the
// terminal, with a VT100 (or the remaining path's terminal type) node and the
// simple text protocols. Text goes out through the serial port as UTF-8;
// no keys come in. It offers no component names, as some drivers do not.
#include <algorithm>
#include <cstring>

#include "Machine.h"
#include "Pci.h"

namespace Hosted {
namespace {

// One record per serial controller the driver has been started on, holding both the protocol
// instances and the state behind them. Firmware and other images keep raw pointers into it, and
// Out.Mode points at the Mode field of the same record, so a record must stay at one address from
// MakeTerminal until Stop uninstalls the protocols.
struct Terminal {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out{};  // first: the protocols lead to their record
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  EFI_HANDLE Controller = nullptr;
  // The child's handle. Null means the driver holds the controller but has no terminal on it, a
  // state Supported, Start and Stop all tell apart.
  EFI_HANDLE Handle = nullptr;
  EFI_SERIAL_IO_PROTOCOL *SerialIo = nullptr;
  // Backing store of the device path installed on the child; it must not be resized or freed while
  // that protocol is installed.
  std::vector<UINT8> Path;
};

// Held by pointer so that growth of the vector moves the pointers and not the records that others
// point into.
std::vector<std::unique_ptr<Terminal>> Terminals;
FirmwareDriver Driver;

// Mode 0 is 80x25; mode 1 (80x50) is listed but a serial terminal cannot
// promise it, so asking for it fails, as on many machines.
constexpr INT32 ModeCount = 2;

// Finds the record by comparing addresses, without reading through the pointer. A null or foreign
// protocol pointer thus yields null, which the protocol members turn into EFI_INVALID_PARAMETER.
Terminal *TerminalOf(const void *Protocol) {
  for (auto &T : Terminals)
    if (&T->Out == Protocol || &T->In == Protocol) return T.get();
  return nullptr;
}

EFI_GUID *TerminalTypes[] = {&gEfiPcAnsiGuid, &gEfiVT100Guid, &gEfiVT100PlusGuid, &gEfiVTUTF8Guid};

// --- Called by other images through the simple text protocols ------------------------

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  Terminal *T = TerminalOf(This);
  if (T == nullptr) return EFI_INVALID_PARAMETER;
  // Only the mode record changes here; nothing is written to the serial port.
  T->Mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  T->Mode.CursorColumn = T->Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  Terminal *T = TerminalOf(This);
  if (T == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  std::string Bytes = ToUtf8(String);
  // The serial port counts bytes, not characters: a single U+00E9 becomes two UTF-8 bytes, so the
  // size is taken after the conversion.
  UINTN Size = Bytes.size();
  return T->SerialIo->Write(T->SerialIo, &Size, Bytes.data());
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  return TerminalOf(This) != nullptr && String != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  if (TerminalOf(This) == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (Mode != 0) return EFI_UNSUPPORTED;
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
  Terminal *T = TerminalOf(This);
  if (T == nullptr) return EFI_INVALID_PARAMETER;
  if (Mode != 0) return EFI_UNSUPPORTED;
  T->Mode.Mode = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  Terminal *T = TerminalOf(This);
  // Foreground takes bits 0-3 and background bits 4-6, so 0x7F is the largest attribute; 0x1F
  // (white on blue) passes and 0x80 is refused.
  if (T == nullptr || Attribute > 0x7F) return EFI_INVALID_PARAMETER;
  T->Mode.Attribute = (INT32)Attribute;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  Terminal *T = TerminalOf(This);
  if (T == nullptr) return EFI_INVALID_PARAMETER;
  T->Mode.CursorColumn = T->Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  Terminal *T = TerminalOf(This);
  if (T == nullptr) return EFI_INVALID_PARAMETER;
  // Positions count from zero, so column 79, row 24 is the last one accepted in the 80x25 mode. A
  // refused position leaves the recorded cursor where it was.
  if (Column >= 80 || Row >= 25) return EFI_UNSUPPORTED;
  T->Mode.CursorColumn = (INT32)Column;
  T->Mode.CursorRow = (INT32)Row;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  Terminal *T = TerminalOf(This);
  if (T == nullptr) return EFI_INVALID_PARAMETER;
  T->Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  return TerminalOf(This) != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (TerminalOf(This) == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  // Reports that no key is waiting and leaves Key untouched.
  return EFI_NOT_READY;
}

// Notify function of the WaitForKey event. It runs when someone checks or waits on the event, and
// since it never signals it, the event stays unsignalled just as ReadKeyStroke stays not ready.
VOID EFIAPI NoKey(EFI_EVENT, VOID *) {}

// --- The driver binding ----------------------------------------------------------------

Terminal *TerminalOfController(EFI_HANDLE Controller) {
  for (auto &T : Terminals)
    if (T->Controller == Controller) return T.get();
  return nullptr;
}

EFI_STATUS MakeTerminal(EFI_DRIVER_BINDING_PROTOCOL *This, Terminal &T, EFI_GUID *Type);

// The terminal type a remaining path asks for: nothing and an end node
// take VT100; a vendor node must name a known type.
EFI_GUID *WantedType(const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = FirstRemainingNode(Remaining);
  if (Node == nullptr) return &gEfiVT100Guid;
  // The length test comes before the copy below, which reads a whole VENDOR_DEVICE_PATH from the
  // node.
  if (Node->Type != MESSAGING_DEVICE_PATH || Node->SubType != MSG_VENDOR_DP ||
      DevicePathNodeLength(Node) != sizeof(VENDOR_DEVICE_PATH))
    return nullptr;
  VENDOR_DEVICE_PATH Vendor;
  // Device path nodes are packed without alignment, so the GUID is read from an aligned copy.
  std::memcpy(&Vendor, Node, sizeof(Vendor));
  for (EFI_GUID *Type : TerminalTypes)
    if (CompareGuid(Type, &Vendor.Guid)) return Type;
  return nullptr;
}

// Tests by really opening serial I/O as a driver and closing it again, so a successful test leaves
// the controller unclaimed for Start. The remaining path is judged first, before anything is
// opened.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (WantedType(Remaining) == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *BS = BootServices();
  void *Interface = nullptr;
  EFI_STATUS Status = BS->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &Interface, This->DriverBindingHandle,
                                       Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_ALREADY_STARTED) {
    // Started without a child (an end node asked for none): it can be made now.
    Terminal *T = TerminalOfController(Controller);
    bool NoChildWanted = Remaining != nullptr && IsDevicePathEnd(Remaining);
    // With the port held but no child, a null path or a vendor node gives EFI_SUCCESS and an end
    // node EFI_ALREADY_STARTED. If the child exists, each of them gives EFI_ALREADY_STARTED.
    return T != nullptr && T->Handle == nullptr && !NoChildWanted ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  }
  if (EFI_ERROR(Status)) return Status;
  BS->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, Controller);
  // MakeTerminal appends its node to the controller's device path, so a controller without one
  // cannot carry a terminal.
  return FindProtocol(Controller, gEfiDevicePathProtocolGuid) != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  EFI_GUID *Type = WantedType(Remaining);
  if (Type == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *BS = BootServices();
  // A second Start on a held controller reuses its record and the serial I/O already opened, and
  // only adds the child. Asking again for no child succeeds without change.
  if (Terminal *T = TerminalOfController(Controller)) {
    if (T->Handle != nullptr) return EFI_ALREADY_STARTED;
    return Remaining != nullptr && IsDevicePathEnd(Remaining) ? EFI_SUCCESS : MakeTerminal(This, *T, Type);
  }
  EFI_SERIAL_IO_PROTOCOL *SerialIo = nullptr;
  TRY_FIRMWARE(BS->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, (void **)&SerialIo, This->DriverBindingHandle,
                                Controller, EFI_OPEN_PROTOCOL_BY_DRIVER));
  auto T = std::make_unique<Terminal>();
  T->Controller = Controller;
  T->SerialIo = SerialIo;
  T->Out = {OutReset,     OutputString, TestString,        QueryMode,    SetMode,
            SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &T->Mode};
  T->In = {InReset, ReadKeyStroke, nullptr};
  T->Mode.MaxMode = ModeCount;
  T->Mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  T->Mode.CursorVisible = TRUE;
  EFI_STATUS Status = EFI_SUCCESS;
  // An end node skips the child: the record is still kept and the port stays open, so that a later
  // Start can make the terminal.
  if (Remaining == nullptr || !IsDevicePathEnd(Remaining)) Status = MakeTerminal(This, *T, Type);
  if (EFI_ERROR(Status)) {
    // Undoes the open above; the record is not in the list yet and is freed on return.
    BS->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  Terminals.push_back(std::move(T));
  return EFI_SUCCESS;
}

// Makes the child for a record whose Handle is null, either from a first Start or from one that
// adds the child later. The serial I/O must already be open by the driver.
EFI_STATUS MakeTerminal(EFI_DRIVER_BINDING_PROTOCOL *This, Terminal &T, EFI_GUID *Type) {
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_HANDLE Controller = T.Controller;
  EFI_STATUS Status = EFI_SUCCESS;
  {
    VENDOR_DEVICE_PATH Node{};
    Node.Header = {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, {0, 0}};
    SetDevicePathNodeLength(&Node.Header, sizeof(Node));
    Node.Guid = *Type;
    // The child's path is the controller's path plus one vendor node whose GUID names the terminal
    // type.
    T.Path =
        AppendNodeToPath(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(FindProtocol(Controller, gEfiDevicePathProtocolGuid)),
                         &Node, sizeof(Node));
    // The event is created before the protocols are installed, so that whoever is notified of the
    // new input protocol finds WaitForKey filled in.
    Status = CreateFirmwareEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, NoKey, nullptr, &T.In.WaitForKey);
    if (!EFI_ERROR(Status))
      Status = BS->InstallMultipleProtocolInterfaces(&T.Handle, &gEfiDevicePathProtocolGuid, T.Path.data(),
                                                     &gEfiSimpleTextOutProtocolGuid, &T.Out,
                                                     &gEfiSimpleTextInProtocolGuid, &T.In, nullptr);
    if (!EFI_ERROR(Status)) {
      void *Interface = nullptr;
      // Records the child as a user of the controller's serial I/O. The firmware learns the
      // parent-child link from this and uses it to list the children it passes to Stop.
      BS->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &Interface, This->DriverBindingHandle, T.Handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    } else if (T.In.WaitForKey != nullptr) {
      // Reached with an event only if installing failed after it was created; clearing the field
      // lets a later attempt begin afresh.
      BS->CloseEvent(T.In.WaitForKey);
      T.In.WaitForKey = nullptr;
    }
  }
  return Status;
}

// Works in two steps, as the firmware calls it: first with the child's handle to remove the
// terminal, then with a count of zero to release the controller.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Handles) {
  EFI_BOOT_SERVICES *BS = BootServices();
  auto It =
      std::find_if(Terminals.begin(), Terminals.end(), [&](const auto &T) { return T->Controller == Controller; });
  if (It == Terminals.end()) return EFI_DEVICE_ERROR;
  Terminal *T = It->get();
  if (Count == 0) {
    BS->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, Controller);
    Terminals.erase(It);
    return EFI_SUCCESS;
  }
  if (Count != 1 || Handles[0] != T->Handle) return EFI_DEVICE_ERROR;
  // The child's claim on serial I/O is dropped before its protocols go, the reverse of the order
  // in MakeTerminal.
  BS->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, T->Handle);
  EFI_STATUS Status = BS->UninstallMultipleProtocolInterfaces(T->Handle, &gEfiDevicePathProtocolGuid, T->Path.data(),
                                                              &gEfiSimpleTextOutProtocolGuid, &T->Out,
                                                              &gEfiSimpleTextInProtocolGuid, &T->In, nullptr);
  if (EFI_ERROR(Status)) {
    void *Interface = nullptr;
    // The uninstall was refused, for instance because an image still uses a protocol, so the
    // terminal lives on and its link to the controller is restored.
    BS->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &Interface, This->DriverBindingHandle, T->Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return EFI_DEVICE_ERROR;
  }
  BS->CloseEvent(T->In.WaitForKey);
  T->In.WaitForKey = nullptr;
  // The record stays in the list without a child, so the controller can get a new terminal before
  // it is released.
  T->Handle = nullptr;
  return EFI_SUCCESS;
}

constexpr DriverDefinition Definition = {
    u"Hosted Terminal Driver",
    0x0A,
    {0x5C8A3B0E, 0x7D21, 0x4F6B, {0xB4, 0x09, 0x3E, 0x72, 0xC1, 0x5A, 0x88, 0x2D}},
    Supported,
    Start,
    Stop,
    nullptr,
    DriverDefinition::Names::None,
};

EFI_STATUS InstallDriver(Machine &M) {
  // A machine without a pci section gets no terminal driver, and that counts as success.
  if (M.Sections("pci").empty()) return EFI_SUCCESS;
  return StartFirmwareDriver(Driver, Definition);
}

void ShutdownDriver() {
  if (Driver.Image != nullptr) StopFirmwareDriver(Driver);
  // The records go last, since Stop looks them up and installed protocols point into them.
  Terminals.clear();
}

}  // namespace

EFI_HANDLE TerminalDriverImage() { return Driver.Image; }

HOSTED_COMPONENT(TerminalDriver, "terminal driver", PciDriverOrder, InstallDriver, ShutdownDriver);

}  // namespace Hosted
