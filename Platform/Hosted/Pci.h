// The simulated PCI hierarchy of the hosted firmware and the drivers bound
// to it: one root bridge (PciRootBridge.cpp) decoding the functions the
// machine description lists, the PCI bus driver that makes a PCI I/O child
// for each of them (PciBus.cpp), and device drivers for some classes of
// function: a network card (Nic.cpp), a serial port (Serial.cpp) with the
// terminal driver above it (Terminal.cpp). The console variables that name
// the consoles come from ConsoleVariables.cpp.
//
// Keys of [pci], one section per function (the root bridge and the drivers
// exist only on machines that have at least one):
//   device = N, function = N   the function's address on bus 0 (0-0x1F, 0-7)
//   config = BYTES             the start of its configuration space, as hex
//                              bytes separated by blanks (86 80 02 29 ...)
//   config-file = FILE         or the configuration space read from a file
//   vendor-id = N, device-id = N, class = 0xBBSSII, revision = N
//                              header fields set over the bytes above
//   driver-override = NAME     the bus driver names this driver first for the
//                              function (a bus-specific driver override):
//                              nic or serial
//   fail-start = BOOL          the driver that binds to the function fails
//                              its Start with EFI_DEVICE_ERROR
//   mac = 52:54:00:12:34:56    network cards: the station address
//   media = BOOL               network cards: a cable is plugged in (true)
//   serial-output = FILE       serial ports: what is sent goes to this file
// Functions of class 02 (network) are network cards; of class 07 00
// (serial controllers) serial ports; others are only PCI functions.
//
// Keys of [pci-root] (optional):
//   connect = BOOL             connect the root bridge recursively when the
//                              machine starts, as the boot manager would (true)
//
// [console-variables] (optional, no keys needed) sets ConIn, ConOut, ErrOut
// and ConInDev, ConOutDev, ErrOutDev (unless the description's [variables]
// already set them): the console's own devices and every serial port's
// terminal, as multi-instance device paths.
//   serial = BOOL              include the serial terminals (true)
#pragma once

#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/SerialIo.h>

#include <array>
#include <string>

#include "Firmware.h"
#include "Storage.h"

namespace Hosted {

// Returns from the enclosing function when a call fails.
#define TRY_FIRMWARE(Expression)                  \
  do {                                            \
    EFI_STATUS TryStatus_ = (Expression);         \
    if (EFI_ERROR(TryStatus_)) return TryStatus_; \
  } while (0)

constexpr size_t PciConfigSize = 4096;

enum class PciDriverKind { None, Nic, Serial };

struct PciFunctionRecord {
  UINT8 Device = 0;
  UINT8 Function = 0;
  std::array<UINT8, PciConfigSize> Config{};
  PciDriverKind Override = PciDriverKind::None;
  bool FailStart = false;
  std::array<UINT8, 6> Mac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  bool MediaPresent = true;
  std::string SerialOutput;  // host file, empty: discarded
};

// --- The root bridge (PciRootBridge.cpp) ---------------------------------------------
// The functions of the description, in its order; empty when it has none.
std::vector<PciFunctionRecord> &PciFunctions();
PciFunctionRecord *FindPciFunction(UINT8 Device, UINT8 Function);
UINT8 PciClass(const PciFunctionRecord &F);
UINT8 PciSubClass(const PciFunctionRecord &F);
// The root bridge's handle (PciRoot(0x0)), or null on machines without PCI.
EFI_HANDLE PciRootBridgeHandle();
// Reads or writes configuration space of the function at Device.Function,
// with the widths of the PCI protocols (0-11: 1, 2, 4 or 8 bytes, plain,
// FIFO or fill). An absent function reads as all ones and ignores writes;
// the identification fields ignore writes too.
EFI_STATUS PciConfigAccess(bool Write, UINT8 Device, UINT8 Function, UINT64 Register, UINTN Width, UINTN Count,
                           void *Buffer);

// Component orders: the drivers exist before the root bridge appears, and
// the root bridge is connected after the disks, as a boot manager would.
constexpr int PciDriverOrder = 12;
constexpr int PciRootOrder = 35;
constexpr int ConsoleVariablesOrder = 40;

// --- The PCI bus driver (PciBus.cpp) --------------------------------------------------
// The PCI I/O child of a function, or null while it has none.
EFI_HANDLE PciFunctionHandle(const PciFunctionRecord &F);
// The function behind a PCI I/O protocol of the bus driver, or null.
PciFunctionRecord *PciFunctionOf(EFI_PCI_IO_PROTOCOL *PciIo);

// --- Helpers the drivers share --------------------------------------------------------
// A copy of Path with Node appended before its end node.
std::vector<UINT8> AppendNodeToPath(const EFI_DEVICE_PATH_PROTOCOL *Path, const void *Node, size_t NodeSize);
// The first node of a remaining device path, when it is not the end node.
const EFI_DEVICE_PATH_PROTOCOL *FirstRemainingNode(const EFI_DEVICE_PATH_PROTOCOL *Remaining);

// The device path of a serial port's terminal: the function's path, its
// UART node and a VT100 node.
std::vector<UINT8> SerialTerminalPath(const PciFunctionRecord &F);
// The image handles of the drivers (null when not loaded): the device
// drivers' for overrides, all of them for tests.
EFI_HANDLE PciBusDriverImage();
EFI_HANDLE NicDriverImage();
EFI_HANDLE SerialDriverImage();
EFI_HANDLE TerminalDriverImage();

}  // namespace Hosted
