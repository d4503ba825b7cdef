// What the handle database's files share among themselves.
#pragma once

#include <Library/HandleDatabase/ProtocolInfo.h>

void ForgetHandleIndexes();
void ForgetProtocolNames();

// Opens a protocol to read it, on behalf of the shell's image; null when
// the handle does not carry it.
void *GetProtocol(EFI_HANDLE Handle, EFI_GUID *Guid);
// The text of message Token of the handle-database package, or null.
CHAR16 *HandleMessage(EFI_STRING_ID Token);
// Formats the message Token with Arguments and appends it to Text (which is
// freed); null when memory runs out or the message is missing.
CHAR16 *AppendMessageArgs(CHAR16 *Text, EFI_STRING_ID Token, const FormatArgs &Args);
template <class... A>
CHAR16 *AppendMessage(CHAR16 *Text, EFI_STRING_ID Token, A... Arguments) {
  return AppendMessageArgs(Text, Token, PackFormatArgs(Arguments...).Args());
}
// Appends plain formatted text to Text (which is freed).
template <class... A>
CHAR16 *AppendText(CHAR16 *Text, const CHAR16 *Format, A... Arguments) {
  CHAR16 *Result = FormatAppend(Text, Format, Arguments...);
  FreePool(Text);
  return Result;
}

// The detail printers of the main table.
CHAR16 *LoadedImageDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DevicePathDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *ImageDevicePathDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *BusSpecificDriverOverrideDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *SupportedEfiVersionDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *SimpleTextOutDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *GraphicsOutputDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *EdidDiscoveredDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *EdidActiveDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *BlockIoDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *PciRootBridgeIoDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *PciIoDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *UsbIoDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DebugSupportDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *FirmwareManagementDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *AdapterInfoDetail(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *PartitionInfoDetail(EFI_HANDLE Handle, BOOLEAN Verbose);

// The debug file name recorded in a loaded image of Size bytes at Base,
// pointing into the image; null when there is none or it does not fit.
const CHAR8 *ImagePdbFileName(const void *Base, UINT64 Size);
