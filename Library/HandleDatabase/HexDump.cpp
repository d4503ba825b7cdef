// The hexadecimal dump the detail printers share, and memory type names.
#include <Library/HandleDatabase/Internal.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Text.h>

namespace {

// The format in AppendHexDump pads the hexadecimal column to 48 characters, three for each of
// these bytes, so the two numbers have to change together.
constexpr UINTN BytesPerLine = 16;

// What the text column shows of a byte: itself from blank to 'z', else '.'.
CHAR8 Shown(UINT8 Byte) { return Byte >= 0x20 && Byte <= 0x7A ? (CHAR8)Byte : '.'; }

// Indexed by the memory type's number, so the order must follow EFI_MEMORY_TYPE from 0 to 13. Type
// 14 lies between this table and MaxMemoryTypeValue, and MemoryTypeName answers it with null.
constexpr const CHAR16 *MemoryTypeNames[] = {
    u"EfiReservedMemoryType",
    u"EfiLoaderCode",
    u"EfiLoaderData",
    u"EfiBootServicesCode",
    u"EfiBootServicesData",
    u"EfiRuntimeServicesCode",
    u"EfiRuntimeServicesData",
    u"EfiConventionalMemory",
    u"EfiUnusableMemory",
    u"EfiACPIReclaimMemory",
    u"EfiACPIMemoryNVS",
    u"EfiMemoryMappedIO",
    u"EfiMemoryMappedIOPortSpace",
    u"EfiPalCode",
};
constexpr UINT32 MaxMemoryTypeValue = 15;

}  // namespace

CHAR16 *AppendHexDump(CHAR16 *Text, UINTN Indent, UINTN Offset, UINTN Length, const void *Bytes) {
  // Owns the old text from here on, so a return of null below also frees it.
  PoolPtr<CHAR16> Result(Text);
  // Missing bytes add nothing: the old text goes back unchanged, even when it is null.
  if (Bytes == nullptr && Length != 0) return Result.Release();
  if (!Result && (Result = PoolPtr<CHAR16>(StrDup(u""))).Get() == nullptr) return nullptr;
  const UINT8 *Data = static_cast<const UINT8 *>(Bytes);
  for (UINTN Line = 0; Line < Length; Line += BytesPerLine) {
    UINTN Count = Length - Line < BytesPerLine ? Length - Line : BytesPerLine;
    CHAR8 Hex[BytesPerLine * 3 + 1] = {};
    CHAR8 Printable[BytesPerLine + 1] = {};
    static const CHAR8 Digits[] = "0123456789ABCDEF";
    for (UINTN I = 0; I < Count; ++I) {
      UINT8 Byte = Data[Line + I];
      Hex[I * 3] = Digits[Byte >> 4];
      Hex[I * 3 + 1] = Digits[Byte & 0xF];
      Hex[I * 3 + 2] = I == 7 ? '-' : ' ';
      Printable[I] = Shown(Byte);
    }
    // A short last line keeps the text column aligned: 20 bytes give lines of 16 and 4, and the 12
    // characters of the second are padded to 48.
    CHAR16 *Next = FormatAppend(Result.Get(), u"%*a%08X: %-48a *%a*\r\n", Indent, "", Offset + Line, Hex, Printable);
    if (Next == nullptr) return nullptr;
    Result.Reset(Next);
  }
  return Result.Release();
}

CHAR16 *MemoryTypeName(UINT32 Type) {
  if (Type < sizeof(MemoryTypeNames) / sizeof(MemoryTypeNames[0])) return StrDup(MemoryTypeNames[Type]);
  if (Type == MaxMemoryTypeValue) return StrDup(u"EfiMaxMemoryType");
  return nullptr;
}
