// The LoadedImage detail: the image's name and its loaded-image fields, with
// the debug file name found in the image's own headers. The image's memory
// is untrusted like any other input: every header offset and size is checked
// against ImageSize before a byte is read.
#include <Library/HandleDatabase/Internal.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>
#include <Protocol/FirmwareVolume2.h>
#include <Strings/HandleDatabaseStrings.h>

namespace {

// A bounded view of the loaded image.
struct ImageBytes {
  const UINT8 *Base;
  UINT64 Size;

  bool Has(UINT64 Offset, UINT64 Length) const { return Offset <= Size && Length <= Size - Offset; }
  UINT16 U16(UINT64 Offset) const {
    UINT16 V;
    CopyMem(&V, Base + Offset, sizeof(V));
    return V;
  }
  UINT32 U32(UINT64 Offset) const {
    UINT32 V;
    CopyMem(&V, Base + Offset, sizeof(V));
    return V;
  }
};

constexpr UINT16 DosSignature = 0x5A4D;     // "MZ"
constexpr UINT16 TeSignature = 0x5A56;      // "VZ"
constexpr UINT32 PeSignature = 0x00004550;  // "PE\0\0"
constexpr UINT64 DosNewHeaderField = 0x3C;
constexpr UINT64 TeHeaderSize = 40;
constexpr UINT64 TeStrippedSizeField = 6;
constexpr UINT64 TeDebugDirectoryField = 32;
constexpr UINT64 OptionalHeaderOffset = 24;  // after the signature and the file header
constexpr UINT16 Pe32Magic = 0x10B;
constexpr UINT16 Pe32PlusMagic = 0x20B;
constexpr UINT32 DebugDirectoryIndex = 6;
constexpr UINT64 DebugEntrySize = 28;
constexpr UINT64 DebugEntryTypeField = 12;
constexpr UINT64 DebugEntrySizeField = 16;
constexpr UINT64 DebugEntryRvaField = 20;
constexpr UINT32 CodeViewType = 2;

struct CodeViewForm {
  UINT32 Signature;
  UINT64 NameOffset;
};
constexpr CodeViewForm CodeViewForms[] = {
    {0x53445352, 24},  // "RSDS"
    {0x3031424E, 16},  // "NB10"
    {0x434F544D, 20},  // "MTOC"
};

// How RVAs map to offsets into the loaded image: TE images lose part of
// their headers, so their RVAs are shifted by what was stripped.
struct RvaMap {
  UINT64 Add = 0;
  UINT64 Subtract = 0;
  bool ToOffset(UINT64 Rva, UINT64 *Offset) const {
    UINT64 Shifted = Rva + Add;  // both below 2^33: no wrap
    if (Shifted < Subtract) return false;
    *Offset = Shifted - Subtract;
    return true;
  }
};

// Where the debug directory is, as an offset into the image and a size.
// False when the image has none.
bool FindDebugDirectory(const ImageBytes &Image, UINT64 *Offset, UINT64 *Size, RvaMap *Map) {
  if (!Image.Has(0, 2)) return false;
  UINT64 Header = 0;
  if (Image.U16(0) == DosSignature) {
    if (!Image.Has(DosNewHeaderField, 4)) return false;
    Header = Image.U32(DosNewHeaderField);
  }
  if (Image.Has(Header, TeHeaderSize) && Image.U16(Header) == TeSignature) {
    Map->Add = Header + TeHeaderSize;
    Map->Subtract = Image.U16(Header + TeStrippedSizeField);
    *Size = Image.U32(Header + TeDebugDirectoryField + 4);
    return Map->ToOffset(Image.U32(Header + TeDebugDirectoryField), Offset);
  }
  if (!Image.Has(Header, OptionalHeaderOffset + 2) || Image.U32(Header) != PeSignature) return false;
  UINT64 Optional = Header + OptionalHeaderOffset;
  UINT16 Magic = Image.U16(Optional);
  UINT64 CountField, Directory;
  if (Magic == Pe32Magic) {
    CountField = Optional + 92;
    Directory = Optional + 96;
  } else if (Magic == Pe32PlusMagic) {
    CountField = Optional + 108;
    Directory = Optional + 112;
  } else {
    return false;
  }
  if (!Image.Has(CountField, 4) || Image.U32(CountField) <= DebugDirectoryIndex) return false;
  UINT64 Entry = Directory + DebugDirectoryIndex * 8;
  if (!Image.Has(Entry, 8)) return false;
  *Offset = Image.U32(Entry);
  *Size = Image.U32(Entry + 4);
  return true;
}

// The name in one CodeView record, if it ends inside both the record and
// the image.
const CHAR8 *CodeViewName(const ImageBytes &Image, UINT64 Record, UINT64 RecordSize) {
  if (!Image.Has(Record, 4) || !Image.Has(Record, RecordSize)) return nullptr;
  UINT32 Signature = Image.U32(Record);
  for (const CodeViewForm &Form : CodeViewForms) {
    if (Form.Signature != Signature || RecordSize <= Form.NameOffset) continue;
    const CHAR8 *Name = reinterpret_cast<const CHAR8 *>(Image.Base + Record + Form.NameOffset);
    for (UINT64 I = 0; I < RecordSize - Form.NameOffset; ++I)
      if (Name[I] == 0) return Name;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

// The debug (PDB) file name recorded in a loaded image, pointing into it, or
// null. Exposed for the tests through the printer only.
const CHAR8 *ImagePdbFileName(const void *Base, UINT64 Size) {
  if (Base == nullptr) return nullptr;
  ImageBytes Image{static_cast<const UINT8 *>(Base), Size};
  UINT64 Offset = 0, DirectorySize = 0;
  RvaMap Map;
  if (!FindDebugDirectory(Image, &Offset, &DirectorySize, &Map) || !Image.Has(Offset, DirectorySize)) return nullptr;
  for (UINT64 Entry = Offset; DirectorySize - (Entry - Offset) >= DebugEntrySize; Entry += DebugEntrySize) {
    if (Image.U32(Entry + DebugEntryTypeField) != CodeViewType) continue;
    UINT64 RecordSize = Image.U32(Entry + DebugEntrySizeField);
    if (RecordSize == 0) continue;
    UINT64 Record = 0;
    if (!Map.ToOffset(Image.U32(Entry + DebugEntryRvaField), &Record)) continue;
    if (const CHAR8 *Name = CodeViewName(Image, Record, RecordSize)) return Name;
  }
  return nullptr;
}

namespace {

// The user-interface name of an image loaded from a firmware volume: the
// section of that type in the volume file its path names.
CHAR16 *UserInterfaceName(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = Image->FilePath;
  if (!DevicePathIsWellFormed(Path) || Path->Type != MEDIA_DEVICE_PATH || Path->SubType != MEDIA_PIWG_FW_FILE_DP ||
      DevicePathNodeLength(Path) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return nullptr;
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node;
  CopyMem(&Node, Path, sizeof(Node));
  auto *Volume =
      static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(GetProtocol(Image->DeviceHandle, &gEfiFirmwareVolume2ProtocolGuid));
  if (Volume == nullptr) return nullptr;
  void *Section = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  if (Volume->ReadSection(Volume, &Node.FvFileName, EFI_SECTION_USER_INTERFACE, 0, &Section, &Size, &Authentication) !=
          EFI_SUCCESS ||
      Section == nullptr)
    return nullptr;
  // The section's text need not end inside it; the copy always does.
  CHAR16 *Name = StrnDup(static_cast<const CHAR16 *>(Section), Size / sizeof(CHAR16));
  FreePool(Section);
  return Name;
}

}  // namespace

CHAR16 *LoadedImageDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  auto *Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(GetProtocol(Handle, &gEfiLoadedImageProtocolGuid));
  if (Image == nullptr) return nullptr;
  PoolPtr<CHAR16> Name(UserInterfaceName(Image));
  if (!Verbose) return Name ? Name.Release() : DevicePathAsText(Image->FilePath, true, true);
  CHAR16 *Text = nullptr;
  if (Name && (Text = AppendMessage(Text, STR_LI_NAME, Name.Get())) == nullptr) return nullptr;
  PoolPtr<CHAR16> File(DevicePathAsText(Image->FilePath, true, true));
  PoolPtr<CHAR16> CodeType(MemoryTypeName(Image->ImageCodeType));
  PoolPtr<CHAR16> DataType(MemoryTypeName(Image->ImageDataType));
  const CHAR8 *Pdb = ImagePdbFileName(Image->ImageBase, Image->ImageSize);
  return AppendMessage(Text, STR_LI_DETAIL, Image->Revision, Image->ParentHandle, Image->SystemTable,
                       Image->DeviceHandle, File ? File.Get() : u"", Pdb != nullptr ? Pdb : "", Image->LoadOptionsSize,
                       Image->LoadOptions, Image->ImageBase, Image->ImageSize, CodeType ? CodeType.Get() : u"",
                       DataType ? DataType.Get() : u"", reinterpret_cast<UINTN>(Image->Unload));
}
