// The serial port driver: a bus driver for PCI serial controllers that makes
// one child, the UART, with its device path node and the serial I/O
// protocol. A remaining device path with a UART node sets the line; an end
// node makes no child. What is sent goes to the function's serial-output
// file; nothing is ever received.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "Machine.h"
#include "Pci.h"

namespace Hosted {
namespace {

// Binds to PCI functions whose class code marks a serial controller and publishes a child handle
// carrying a UART device path and the serial I/O protocol. Supported probes a controller, Start
// holds its PCI I/O open BY_DRIVER and records a Port in the shared Ports list, and MakeUart
// builds the child, then or in a later Start. The protocol functions find their Port again from
// the interface pointer, and Write appends to the output file of the PCI function. Stop is called
// for the child and then, with a count of zero, for the controller. SerialTerminalPath works apart
// from all this and builds a terminal's full path.
struct Port {
  EFI_SERIAL_IO_PROTOCOL SerialIo{};  // first: the protocol leads to its record
  // SerialIo.Mode points here, so what SetAttributes stores is visible to holders of the protocol
  // at once.
  SERIAL_IO_MODE Mode{};
  EFI_HANDLE Controller = nullptr;
  // Null while there is no child: after a Start with an end node, or once Stop has removed the
  // child.
  EFI_HANDLE Handle = nullptr;
  PciFunctionRecord *Function = nullptr;
  // Installed on the child as its device path, so the buffer must not move or change while the
  // child exists.
  std::vector<UINT8> Path;
  // Holds just the bits accepted by SetControl; GetControl adds the fixed status bits.
  UINT32 Control = 0;
};

// Held by pointer so that a Port keeps its address when the vector grows or shrinks; the installed
// interface and its Mode pointer depend on that.
std::vector<std::unique_ptr<Port>> Ports;
FirmwareDriver Driver;

constexpr UINT64 DefaultBaudRate = 115200;
constexpr UINT32 DefaultFifoDepth = 16;
constexpr UINT32 DefaultTimeout = 1000000;  // microseconds per character

// Compares addresses without looking behind the pointer, so a null pointer or the interface of a
// destroyed Port gives nullptr instead of a misread record.
Port *PortOf(const void *Protocol) {
  for (auto &P : Ports)
    if (&P->SerialIo == Protocol) return P.get();
  return nullptr;
}

// The node has one byte for data bits, parity and stop bits, while the mode's fields are wider;
// the range checks in SetAttributes keep the casts from losing anything.
UART_DEVICE_PATH UartNode(const SERIAL_IO_MODE &Mode) {
  UART_DEVICE_PATH N{};
  N.Header = {MESSAGING_DEVICE_PATH, MSG_UART_DP, {0, 0}};
  SetDevicePathNodeLength(&N.Header, sizeof(N));
  N.BaudRate = Mode.BaudRate;
  N.DataBits = (UINT8)Mode.DataBits;
  N.Parity = (UINT8)Mode.Parity;
  N.StopBits = (UINT8)Mode.StopBits;
  return N;
}

// --- Called by other images through the serial I/O protocol ----------------------------

EFI_STATUS EFIAPI Reset(EFI_SERIAL_IO_PROTOCOL *This) { return PortOf(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

// Zero values choose the defaults, as the protocol says.
EFI_STATUS EFIAPI SetAttributes(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate, UINT32 FifoDepth, UINT32 Timeout,
                                EFI_PARITY_TYPE Parity, UINT8 DataBits, EFI_STOP_BITS_TYPE StopBits) {
  Port *P = PortOf(This);
  // All arguments are checked before the first store, so a refused call leaves the line as it was.
  // DataBits may be 5 to 8, or 0 for the default: 9 is refused, 0 becomes 8 below.
  if (P == nullptr || Parity > SpaceParity || StopBits > TwoStopBits ||
      (DataBits != 0 && (DataBits < 5 || DataBits > 8)))
    return EFI_INVALID_PARAMETER;
  P->Mode.BaudRate = BaudRate != 0 ? BaudRate : DefaultBaudRate;
  P->Mode.ReceiveFifoDepth = FifoDepth != 0 ? FifoDepth : DefaultFifoDepth;
  P->Mode.Timeout = Timeout != 0 ? Timeout : DefaultTimeout;
  // The mode never keeps DefaultParity or DefaultStopBits, so the UART node made from it names a
  // concrete setting.
  P->Mode.Parity = Parity != DefaultParity ? Parity : NoParity;
  P->Mode.DataBits = DataBits != 0 ? DataBits : 8;
  P->Mode.StopBits = StopBits != DefaultStopBits ? StopBits : OneStopBit;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control) {
  Port *P = PortOf(This);
  constexpr UINT32 Settable = EFI_SERIAL_REQUEST_TO_SEND | EFI_SERIAL_DATA_TERMINAL_READY |
                              EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE | EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE |
                              EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE;
  if (P == nullptr) return EFI_INVALID_PARAMETER;
  // One bit outside the settable set refuses the whole request and leaves the stored bits alone.
  // Status bits such as EFI_SERIAL_CLEAR_TO_SEND are outside it, so a value from GetControl has to
  // be masked before it is passed back.
  if ((Control & ~Settable) != 0) return EFI_UNSUPPORTED;
  P->Control = Control;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control) {
  Port *P = PortOf(This);
  if (P == nullptr || Control == nullptr) return EFI_INVALID_PARAMETER;
  *Control = P->Control | EFI_SERIAL_CLEAR_TO_SEND | EFI_SERIAL_DATA_SET_READY | EFI_SERIAL_CARRIER_DETECT |
             EFI_SERIAL_INPUT_BUFFER_EMPTY | EFI_SERIAL_OUTPUT_BUFFER_EMPTY;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Write(EFI_SERIAL_IO_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  Port *P = PortOf(This);
  // A null Buffer is accepted when there is nothing to send.
  if (P == nullptr || Size == nullptr || (*Size != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  // Without an output file the bytes are dropped; *Size stays as it came, so the caller sees them
  // all as sent.
  if (*Size == 0 || P->Function->SerialOutput.empty()) return EFI_SUCCESS;
  // Opened anew by each call in append mode, so the data lands after what the file already holds;
  // binary mode keeps line ends untouched.
  std::ofstream Out(P->Function->SerialOutput, std::ios::binary | std::ios::app);
  Out.write(static_cast<const char *>(Buffer), (std::streamsize)*Size);
  // A failed open leaves the stream bad too, so this one test covers both the open and the write.
  if (!Out) {
    *Size = 0;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Read(EFI_SERIAL_IO_PROTOCOL *This, UINTN *Size, VOID *) {
  if (PortOf(This) == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  // The request is remembered before *Size is overwritten: asking for 10 bytes gives EFI_TIMEOUT
  // with *Size 0, asking for 0 bytes succeeds.
  bool Asked = *Size != 0;
  *Size = 0;
  return Asked ? EFI_TIMEOUT : EFI_SUCCESS;
}

// --- The driver binding ----------------------------------------------------------------

PciFunctionRecord *SerialFunction(EFI_HANDLE Controller) {
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(FindProtocol(Controller, gEfiPciIoProtocolGuid));
  UINT8 Class[3] = {};
  // PCI stores the class code low byte first: Class[2] is the base class, Class[1] the subclass.
  // Class[0], the programming interface, is not compared.
  if (PciIo == nullptr || PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, Class) != EFI_SUCCESS ||
      Class[2] != PCI_CLASS_SCC || Class[1] != PCI_SUBCLASS_SERIAL)
    return nullptr;
  return PciFunctionOf(PciIo);
}

Port *PortOfController(EFI_HANDLE Controller) {
  for (auto &P : Ports)
    if (P->Controller == Controller) return P.get();
  return nullptr;
}

// A remaining path is nothing, an end node, or a UART node.
bool UsableRemaining(const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // An end node counts as no node here, so callers that must tell the two apart test
  // IsDevicePathEnd themselves. The exact length test below is what lets MakeUart copy a whole
  // UART node.
  const EFI_DEVICE_PATH_PROTOCOL *Node = FirstRemainingNode(Remaining);
  return Node == nullptr || (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_UART_DP &&
                             DevicePathNodeLength(Node) == sizeof(UART_DEVICE_PATH));
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (!UsableRemaining(Remaining)) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *BS = BootServices();
  void *Interface = nullptr;
  // A trial open that shows whether a driver already holds the controller; it is closed again
  // below.
  EFI_STATUS Status = BS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface, This->DriverBindingHandle,
                                       Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_ALREADY_STARTED) {
    // Started without a child (an end node asked for none): it can be made now.
    Port *P = PortOfController(Controller);
    bool NoChildWanted = Remaining != nullptr && IsDevicePathEnd(Remaining);
    // Success needs a Port of this driver, no child on it yet and a request that wants one. A
    // second end node asks for nothing new and stays EFI_ALREADY_STARTED.
    return P != nullptr && P->Handle == nullptr && !NoChildWanted ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  }
  if (EFI_ERROR(Status)) return Status;
  bool Serial = SerialFunction(Controller) != nullptr;
  // Undoes the trial open, so that Start can open the protocol itself.
  BS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Serial ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Serves a fresh Port as well as one left without a child. The line has to be set before UartNode
// runs, because the child's path spells it out.
EFI_STATUS MakeUart(EFI_DRIVER_BINDING_PROTOCOL *This, Port &P, const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (const EFI_DEVICE_PATH_PROTOCOL *Node = FirstRemainingNode(Remaining)) {
    UART_DEVICE_PATH Wanted;
    // Device path nodes may lie at unaligned addresses, so the node is copied before its fields
    // are read.
    std::memcpy(&Wanted, Node, sizeof(Wanted));
    // The node passes the same checks as a caller's request: 9 data bits fail here, before a
    // handle exists, and baud rate 0 becomes 115200. The two zeros choose the default FIFO depth
    // and timeout, which a UART node cannot carry.
    TRY_FIRMWARE(SetAttributes(&P.SerialIo, Wanted.BaudRate, 0, 0, (EFI_PARITY_TYPE)Wanted.Parity, Wanted.DataBits,
                               (EFI_STOP_BITS_TYPE)Wanted.StopBits));
  }
  UART_DEVICE_PATH Node = UartNode(P.Mode);
  auto *Parent = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(FindProtocol(P.Controller, gEfiDevicePathProtocolGuid));
  // Stored in the Port before the install, because the handle keeps the pointer and not a copy of
  // the path.
  P.Path = AppendNodeToPath(Parent, &Node, sizeof(Node));
  EFI_BOOT_SERVICES *BS = BootServices();
  // A null handle asks the boot service to create a new one.
  EFI_HANDLE Child = nullptr;
  TRY_FIRMWARE(BS->InstallMultipleProtocolInterfaces(&Child, &gEfiDevicePathProtocolGuid, P.Path.data(),
                                                     &gEfiSerialIoProtocolGuid, &P.SerialIo, nullptr));
  P.Handle = Child;
  void *Interface = nullptr;
  // Records Child as a child of the controller; a disconnect finds it through this open and hands
  // it to Stop.
  BS->OpenProtocol(P.Controller, &gEfiPciIoProtocolGuid, &Interface, This->DriverBindingHandle, Child,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (!UsableRemaining(Remaining)) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *BS = BootServices();
  // An existing Port means PCI I/O is already open BY_DRIVER, so just the child can be missing,
  // and it is made without a second open.
  if (Port *P = PortOfController(Controller)) {
    if (P->Handle != nullptr) return EFI_ALREADY_STARTED;
    return Remaining != nullptr && IsDevicePathEnd(Remaining) ? EFI_SUCCESS : MakeUart(This, *P, Remaining);
  }
  void *Interface = nullptr;
  // Held until Stop is called without children; a failure further down has to close it again.
  TRY_FIRMWARE(BS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface, This->DriverBindingHandle, Controller,
                                EFI_OPEN_PROTOCOL_BY_DRIVER));
  PciFunctionRecord *F = SerialFunction(Controller);
  // The class is tested here too, so Start does not depend on an earlier Supported. A function
  // with FailStart set is released and gives EFI_DEVICE_ERROR.
  if (F == nullptr || F->FailStart) {
    BS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    return F == nullptr ? EFI_UNSUPPORTED : EFI_DEVICE_ERROR;
  }
  auto P = std::make_unique<Port>();
  P->Controller = Controller;
  P->Function = F;
  P->SerialIo = {
      EFI_SERIAL_IO_PROTOCOL_REVISION1p1, Reset, SetAttributes, SetControl, GetControl, Write, Read, &P->Mode, nullptr};
  P->Mode.ControlMask = EFI_SERIAL_CLEAR_TO_SEND | EFI_SERIAL_DATA_SET_READY | EFI_SERIAL_CARRIER_DETECT |
                        EFI_SERIAL_REQUEST_TO_SEND | EFI_SERIAL_DATA_TERMINAL_READY | EFI_SERIAL_INPUT_BUFFER_EMPTY |
                        EFI_SERIAL_OUTPUT_BUFFER_EMPTY;
  // The move below empties P, so the reference is taken first.
  Port &Made = *P;
  Ports.push_back(std::move(P));
  // SetAttributes looks the Port up in Ports, so this has to follow the push_back. The result is
  // 115200 baud, 8 data bits, no parity and one stop bit.
  SetAttributes(&Made.SerialIo, 0, 0, 0, DefaultParity, 0, DefaultStopBits);
  // The Port stays in the list without a child and PCI I/O stays open; a later Start can add the
  // child.
  if (Remaining != nullptr && IsDevicePathEnd(Remaining)) return EFI_SUCCESS;
  EFI_STATUS Status = MakeUart(This, Made, Remaining);
  if (EFI_ERROR(Status)) {
    // Drops both the Port and the open, so that a later Start begins afresh.
    Ports.pop_back();
    BS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  }
  return Status;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Handles) {
  EFI_BOOT_SERVICES *BS = BootServices();
  Port *P = PortOfController(Controller);
  if (P == nullptr) return EFI_DEVICE_ERROR;
  if (Count == 0) {
    BS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    // Destroys the interface and the path along with the Port, so the child must be gone by now; P
    // dangles afterwards.
    Ports.erase(std::remove_if(Ports.begin(), Ports.end(), [&](const auto &X) { return X.get() == P; }), Ports.end());
    return EFI_SUCCESS;
  }
  // A Port has one child at most, so another count or handle is refused before anything is closed.
  if (Count != 1 || Handles[0] != P->Handle) return EFI_DEVICE_ERROR;
  BS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, P->Handle);
  // The pointers have to be the very ones MakeUart installed, or the boot service finds no match.
  EFI_STATUS Status = BS->UninstallMultipleProtocolInterfaces(P->Handle, &gEfiDevicePathProtocolGuid, P->Path.data(),
                                                              &gEfiSerialIoProtocolGuid, &P->SerialIo, nullptr);
  if (EFI_ERROR(Status)) {
    // The child is still there, so its open is restored and the controller keeps listing it.
    void *Interface = nullptr;
    BS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface, This->DriverBindingHandle, P->Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return EFI_DEVICE_ERROR;
  }
  // The controller is still managed but has no child, which is the state in which Supported and
  // Start allow a new one.
  P->Handle = nullptr;
  return EFI_SUCCESS;
}

const CHAR16 *ControllerName(EFI_HANDLE Controller, EFI_HANDLE Child) {
  Port *P = PortOfController(Controller);
  if (P == nullptr) return nullptr;
  if (Child == nullptr) return u"Serial Controller";
  // Child is not null here, so a Port without a child cannot match by accident.
  return Child == P->Handle ? u"Serial Port" : nullptr;
}

// An older driver: it offers only the original component-name protocol.
constexpr DriverDefinition Definition = {
    u"Hosted Serial Port Driver",
    0x0A,
    {0x2E4B1D9F, 0x61C8, 0x4B0E, {0x8F, 0x2A, 0x5C, 0x33, 0x90, 0x1D, 0x6E, 0x47}},
    Supported,
    Start,
    Stop,
    ControllerName,
    DriverDefinition::Names::Version1Only,
};

EFI_STATUS InstallDriver(Machine &M) {
  // Without a [pci] section no driver image is made, and SerialDriverImage gives null.
  if (M.Sections("pci").empty()) return EFI_SUCCESS;
  return StartFirmwareDriver(Driver, Definition);
}

void ShutdownDriver() {
  // Stopping disconnects the controllers, which runs Stop on them, so the Ports have to outlive
  // this call.
  if (Driver.Image != nullptr) StopFirmwareDriver(Driver);
  Ports.clear();
}

}  // namespace

EFI_HANDLE SerialDriverImage() { return Driver.Image; }

std::vector<UINT8> SerialTerminalPath(const PciFunctionRecord &F) {
#pragma pack(push, 1)
  // Packed so that the nodes follow one another without padding; the bytes are returned as they
  // lie in memory.
  struct TerminalPath {
    ACPI_HID_DEVICE_PATH Root;
    PCI_DEVICE_PATH Pci;
    UART_DEVICE_PATH Uart;
    VENDOR_DEVICE_PATH Terminal;
    EFI_DEVICE_PATH_PROTOCOL End;
  } P{};
#pragma pack(pop)
  P.Root.Header = {ACPI_DEVICE_PATH, ACPI_DP, {0, 0}};
  SetDevicePathNodeLength(&P.Root.Header, sizeof(P.Root));
  // PNP0A03 is a PCI root bridge; its UID stays 0 from the initialization of P.
  P.Root.HID = EISA_PNP_ID(0x0A03);
  P.Pci.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}};
  SetDevicePathNodeLength(&P.Pci.Header, sizeof(P.Pci));
  P.Pci.Device = F.Device;
  P.Pci.Function = F.Function;
  SERIAL_IO_MODE Default{};
  // These have to agree with the defaults SetAttributes picks, or the path would differ from that
  // of a port started without a UART node.
  Default.BaudRate = DefaultBaudRate;
  Default.DataBits = 8;
  Default.Parity = NoParity;
  Default.StopBits = OneStopBit;
  P.Uart = UartNode(Default);
  P.Terminal.Header = {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, {0, 0}};
  SetDevicePathNodeLength(&P.Terminal.Header, sizeof(P.Terminal));
  P.Terminal.Guid = gEfiVT100Guid;
  SetDevicePathEndNode(&P.End);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&P);
  return std::vector<UINT8>(Bytes, Bytes + sizeof(P));
}

HOSTED_COMPONENT(SerialDriver, "serial port driver", PciDriverOrder, InstallDriver, ShutdownDriver);

}  // namespace Hosted
