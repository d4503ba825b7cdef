// What the handle-database and driver-model tests share: a machine with a
// PCI hierarchy whose structure the tests know, and short ways to its
// handles.
#pragma once

#include <Library/Support/DevicePathText.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Pci.h>

#include <string>
#include <vector>

#include "Support/TestMachine.h"

namespace DriverModel {

// The functions on bus 0, in the order the bus driver makes their children
// (by device and function number):
//   03.0  network card                      managed by the NIC driver
//   04.0  network card whose Start fails    no driver
//   16.3  serial port -> UART -> terminal   serial driver, then terminal driver
//   1F.2  SATA controller                   no driver (only a PCI function)
inline std::string PciSections() {
  return R"(
[pci]
device = 3
vendor-id = 0x8086
device-id = 0x100E
class = 0x020000
mac = 52:54:00:12:34:56
[pci]
device = 4
vendor-id = 0x8086
device-id = 0x100F
class = 0x020000
fail-start = true
[pci]
device = 0x16
function = 3
vendor-id = 0x8086
device-id = 0x29C7
class = 0x070002
[pci]
device = 0x1F
function = 2
vendor-id = 0x8086
device-id = 0x2922
class = 0x010601
revision = 2
)";
}

inline std::string PciMachine(const std::string &More = "") {
  return std::string(TestMachine::Minimal) + PciSections() + More;
}

constexpr const char16_t *RootPath = u"PciRoot(0x0)";
constexpr const char16_t *NicPath = u"PciRoot(0x0)/Pci(0x3,0x0)";
constexpr const char16_t *BrokenNicPath = u"PciRoot(0x0)/Pci(0x4,0x0)";
constexpr const char16_t *SerialPath = u"PciRoot(0x0)/Pci(0x16,0x3)";
constexpr const char16_t *UartPath = u"PciRoot(0x0)/Pci(0x16,0x3)/Uart(115200,8,N,1)";
constexpr const char16_t *TerminalPath = u"PciRoot(0x0)/Pci(0x16,0x3)/Uart(115200,8,N,1)/VenVt100()";
constexpr const char16_t *SataPath = u"PciRoot(0x0)/Pci(0x1F,0x2)";

// The text the shell shows for a handle's device path ("" without one).
inline std::u16string PathOf(EFI_HANDLE Handle) {
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Hosted::FindProtocol(Handle, gEfiDevicePathProtocolGuid));
  if (Path == nullptr) return u"";
  PoolPtr<CHAR16> Text(DevicePathAsText(Path, true, true));
  return Text ? std::u16string(Text.Get()) : u"?";
}

// The handle whose device path reads Text, or null.
inline EFI_HANDLE ByPath(const std::u16string &Text) {
  for (EFI_HANDLE H : Hosted::AllHandles())
    if (PathOf(H) == Text) return H;
  return nullptr;
}

inline std::vector<std::u16string> PathsOf(const std::vector<EFI_HANDLE> &Handles) {
  std::vector<std::u16string> Paths;
  for (EFI_HANDLE H : Handles) Paths.push_back(PathOf(H));
  return Paths;
}

// A null-terminated pool array as a vector (the array is freed).
inline std::vector<EFI_HANDLE> Take(EFI_HANDLE *Array) {
  std::vector<EFI_HANDLE> List;
  for (UINTN I = 0; Array != nullptr && Array[I] != nullptr; ++I) List.push_back(Array[I]);
  FreePool(Array);
  return List;
}

inline std::u16string Text(const CHAR16 *Owned) {
  std::u16string Result = Owned != nullptr ? Owned : u"<null>";
  FreePool(const_cast<CHAR16 *>(Owned));
  return Result;
}

}  // namespace DriverModel
