// Details of the console and display protocols: text output modes, graphics
// modes and the EDID blocks of a display.
#include <Library/HandleDatabase/Internal.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>
#include <Protocol/GraphicsOutput.h>
#include <Strings/HandleDatabaseStrings.h>

namespace {

// Mode counts come from the driver; a wild one is cut off here.
constexpr UINT32 MaxModes = 1024;
// An EDID is a few 128-byte blocks; a larger size is not believed.
constexpr UINT32 MaxEdidBytes = 0x8000;

// Indexed by the pixel format value, so the order must follow the UEFI enumeration. The last entry
// also stands for values outside the table.
constexpr const CHAR16 *PixelFormatNames[] = {u"PixelRedGreenBlueReserved8BitPerColor",
                                              u"PixelBlueGreenRedReserved8BitPerColor", u"PixelBitMask",
                                              u"PixelBltOnly", u"PixelFormatMax"};
constexpr UINT32 PixelFormatCount = sizeof(PixelFormatNames) / sizeof(PixelFormatNames[0]);

// Serves both EDID protocols. They share one layout, a size followed by a data pointer, which is
// why the discovered type can be used for the active one too.
CHAR16 *EdidDetail(EFI_HANDLE Handle, BOOLEAN Verbose, EFI_GUID *Guid, EFI_STRING_ID SizeToken,
                   EFI_STRING_ID DataToken) {
  auto *Edid = static_cast<EFI_EDID_DISCOVERED_PROTOCOL *>(GetProtocol(Handle, Guid));
  if (Edid == nullptr) return nullptr;
  if (!Verbose) return ProtocolNameOf(Guid, nullptr);
  CHAR16 *Text = AppendMessage(nullptr, SizeToken, Edid->SizeOfEdid);
  // With no size or no data the size line alone is the whole detail, and no dump heading is added.
  if (Text == nullptr || Edid->SizeOfEdid == 0 || Edid->Edid == nullptr) return Text;
  Text = AppendMessage(Text, DataToken);
  if (Text == nullptr) return nullptr;
  // Only the dump is cut, at 32768 bytes or 256 blocks; the size line above still shows what the
  // driver reported.
  UINT32 Size = Edid->SizeOfEdid < MaxEdidBytes ? Edid->SizeOfEdid : MaxEdidBytes;
  return AppendHexDump(Text, 4, 0, Size, Edid->Edid);
}

}  // namespace

CHAR16 *SimpleTextOutDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(GetProtocol(Handle, &gEfiSimpleTextOutProtocolGuid));
  if (Out == nullptr || Out->Mode == nullptr) return nullptr;
  CHAR16 *Text = AppendMessage(nullptr, STR_TXT_HEADER, Out, Out->Mode->Attribute);
  // MaxMode is signed, so the limit is cast to compare as signed. A negative count then stays
  // negative and the loop does not run.
  INT32 Modes = Out->Mode->MaxMode < (INT32)MaxModes ? Out->Mode->MaxMode : (INT32)MaxModes;
  for (INT32 Mode = 0; Text != nullptr && Mode < Modes; ++Mode) {
    UINTN Columns = 0, Rows = 0;
    // These stay at -1 when the query fails, so a mode the driver refuses is still listed, with -1
    // for both sizes.
    INT32 ShownColumns = -1, ShownRows = -1;
    if (Out->QueryMode(Out, (UINTN)Mode, &Columns, &Rows) == EFI_SUCCESS) {
      ShownColumns = (INT32)Columns;
      ShownRows = (INT32)Rows;
    }
    // The star marks the mode the console is in now.
    Text = AppendMessage(Text, STR_TXT_MODE, Mode == Out->Mode->Mode ? u'*' : u' ', Mode, ShownColumns, ShownRows);
  }
  return Text;
}

// Without Verbose the result is just the protocol's name. With it, the text describes the current
// mode first and then lists the resolution of each mode that can be queried.
CHAR16 *GraphicsOutputDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(GetProtocol(Handle, &gEfiGraphicsOutputProtocolGuid));
  if (Gop == nullptr) return nullptr;
  if (!Verbose) return ProtocolNameOf(&gEfiGraphicsOutputProtocolGuid, nullptr);
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Gop->Mode;
  // The driver states how large its information is. A smaller block than the structure would be
  // read past its end below, so no detail is given for it.
  if (Mode == nullptr || Mode->Info == nullptr || Mode->SizeOfInfo < sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION))
    return nullptr;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Mode->Info;
  // Keeps the index inside the name table: with five names, format 2 stays 2, while 9 becomes 4
  // and is shown as PixelFormatMax.
  UINT32 Format = Info->PixelFormat < PixelFormatCount ? (UINT32)Info->PixelFormat : PixelFormatCount - 1;
  // The masks mean something only for the bit-mask format.
  EFI_PIXEL_BITMASK Masks = Info->PixelFormat == PixelBitMask ? Info->PixelInformation : EFI_PIXEL_BITMASK{};
  CHAR16 *Text = AppendMessage(nullptr, STR_GOP_DETAIL, Mode->MaxMode, Mode->Mode, Mode->FrameBufferBase,
                               Mode->FrameBufferSize, Mode->SizeOfInfo, Info->Version, Info->HorizontalResolution,
                               Info->VerticalResolution, PixelFormatNames[Format], Masks.RedMask, Masks.GreenMask,
                               Masks.BlueMask, Masks.ReservedMask, Info->PixelsPerScanLine);
  if (Text != nullptr) Text = AppendMessage(Text, STR_GOP_RESOLUTIONS);
  UINT32 Modes = Mode->MaxMode < MaxModes ? Mode->MaxMode : MaxModes;
  for (UINT32 Number = 0; Text != nullptr && Number < Modes; ++Number) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Query = nullptr;
    // A mode that cannot be queried leaves no line, unlike in the text mode list. The others keep
    // their own numbers, so the listing can have gaps.
    if (Gop->QueryMode(Gop, Number, &Size, &Query) != EFI_SUCCESS || Query == nullptr) continue;
    // A result too short for the structure is not read, but it still has to reach the FreePool
    // below.
    if (Size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION))
      Text = AppendMessage(Text, STR_GOP_RESOLUTION, Number, Query->HorizontalResolution, Query->VerticalResolution);
    // QueryMode allocates a new buffer on each successful call and leaves it to the caller to
    // free.
    FreePool(Query);
  }
  return Text;
}

CHAR16 *EdidDiscoveredDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return EdidDetail(Handle, Verbose, &gEfiEdidDiscoveredProtocolGuid, STR_EDID_DISCOVERED_SIZE,
                    STR_EDID_DISCOVERED_DATA);
}

// Differs from the discovered detail only in the protocol asked for and the two message tokens.
CHAR16 *EdidActiveDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return EdidDetail(Handle, Verbose, &gEfiEdidActiveProtocolGuid, STR_EDID_ACTIVE_SIZE, STR_EDID_ACTIVE_DATA);
}
