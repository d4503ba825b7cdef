// Details of the device-path protocols, of the protocols through which a
// driver speaks about itself (bus-specific override, supported version) and
// of the debug support protocol.
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/HandleDatabase/Internal.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>
#include <Protocol/BusSpecificDriverOverride.h>
#include <Protocol/DebugSupport.h>
#include <Protocol/DriverSupportedEfiVersion.h>
#include <Strings/HandleDatabaseStrings.h>

namespace {

// Terse texts fit in a column: longer ones keep their end, which tells
// devices apart.
constexpr UINTN TerseLength = 30;
// Together with the two leading dots this fills TerseLength exactly, so both constants have to
// change together.
constexpr UINTN TerseTail = 28;
// A driver that never stops answering GetDriver is cut off here.
constexpr UINTN MaxOverrideDrivers = 256;

// Shared by both device-path printers, which differ only in the GUID they pass. The caller owns
// the returned text.
CHAR16 *PathText(EFI_HANDLE Handle, EFI_GUID *Guid, BOOLEAN Verbose) {
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(GetProtocol(Handle, Guid));
  if (Path == nullptr) return nullptr;
  PoolPtr<CHAR16> Text(DevicePathAsText(Path, true, true));
  // The text is an allocation of its own, so the path can be closed before the text is checked or
  // shortened.
  gBS->CloseProtocol(Handle, Guid, gImageHandle, nullptr);
  if (!Text) return nullptr;
  if (Verbose) return FormatNew(u"  %s", Text.Get());
  UINTN Length = StrLen(Text.Get());
  if (Length <= TerseLength) return Text.Release();
  // Length is above 30 here, so the subtraction cannot wrap. A text of 50 characters is shown from
  // position 22, as two dots and its last 28 characters.
  return FormatNew(u"..%s", Text.Get() + Length - TerseTail);
}

struct IsaName {
  UINT32 Isa;
  const CHAR16 *Name;
};
// Processors left out of this table are shown by number: x64 appears as 0x8664.
constexpr IsaName IsaNames[] = {{IsaIa32, u"IA-32"}, {IsaIpf, u"IPF"}, {IsaEbc, u"EBC"}};

}  // namespace

CHAR16 *DevicePathDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return PathText(Handle, &gEfiDevicePathProtocolGuid, Verbose);
}

CHAR16 *ImageDevicePathDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return PathText(Handle, &gEfiLoadedImageDevicePathProtocolGuid, Verbose);
}

CHAR16 *BusSpecificDriverOverrideDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Override = static_cast<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *>(
      GetProtocol(Handle, &gEfiBusSpecificDriverOverrideProtocolGuid));
  if (Override == nullptr) return nullptr;
  // Starting from an empty text keeps a driver list without entries apart from a failure: the
  // first returns "", the second null.
  CHAR16 *Text = StrDup(u"");
  EFI_HANDLE Image = nullptr;
  for (UINTN Count = 0; Text != nullptr && Count < MaxOverrideDrivers; ++Count) {
    // Image is both input and output: GetDriver takes the handle it returned last and gives the
    // one after it, and null asks for the first. It must therefore keep its value between rounds.
    if (Override->GetDriver(Override, &Image) != EFI_SUCCESS || Image == nullptr) break;
    auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(GetProtocol(Image, &gEfiLoadedImageProtocolGuid));
    // An image whose loaded-image protocol or path text cannot be had still gets its row, with the
    // index and an empty name.
    PoolPtr<CHAR16> File(Loaded != nullptr ? DevicePathAsText(Loaded->FilePath, true, true) : nullptr);
    Text = AppendMessage(Text, STR_BSDO_DRIVER, HandleToIndex(Image), File ? File.Get() : u"");
  }
  return Text;
}

// Verbose has no name because both forms show the same text.
CHAR16 *SupportedEfiVersionDetail(EFI_HANDLE Handle, BOOLEAN) {
  auto *Version = static_cast<EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL *>(
      GetProtocol(Handle, &gEfiDriverSupportedEfiVersionProtocolGuid));
  if (Version == nullptr) return nullptr;
  return AppendMessage(nullptr, STR_SEV_VERSION, Version->FirmwareVersion);
}

CHAR16 *DebugSupportDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Debug = static_cast<EFI_DEBUG_SUPPORT_PROTOCOL *>(GetProtocol(Handle, &gEfiDebugSupportProtocolGuid));
  if (Debug == nullptr) return nullptr;
  for (const IsaName &Known : IsaNames)
    if (Known.Isa == (UINT32)Debug->Isa) return AppendMessage(nullptr, STR_DEBUGSUPPORT, Known.Name);
  // Any other processor shows its number.
  CHAR16 Number[16];
  // Sixteen characters are enough for any 32-bit value: the prefix, at most eight digits and the
  // terminator make eleven.
  FormatToBuffer(Number, sizeof(Number), u"0x%04x", (UINT32)Debug->Isa);
  return AppendMessage(nullptr, STR_DEBUGSUPPORT_UNKNOWN, Number);
}
