// Protocol names and detail printers: the table that turns protocol GUIDs
// into the names the shell shows ("LoadedImage", "BlockIO") and back, the
// names other images register at run time, and the printers that describe
// one protocol instance on a handle.
#pragma once

#include <Library/Support/Format.h>
#include <Uefi.h>

// Describes the instance of one protocol on Handle: a newly allocated text
// with colour markup for PrintMarked, or null (no such protocol, nothing to
// say when not verbose, no memory).
typedef CHAR16 *(*ProtocolDetailPrinter)(EFI_HANDLE Handle, BOOLEAN Verbose);

struct ProtocolInfoEntry {
  EFI_STRING_ID NameToken;  // in the handle-database message package
  EFI_GUID Guid;
  ProtocolDetailPrinter Printer;  // null for most protocols
};

// Registers the handle-database message package the first time a name or
// a detail is needed; its HII handle, or null.
EFI_HII_HANDLE EnsureHandleMessages();

// The entry for Guid: names registered at run time first, then the
// emulator entries, then the main table; null when no table knows it.
const ProtocolInfoEntry *FindProtocolInfo(const EFI_GUID *Guid);
// A newly allocated name for Guid in Language (null: the best one), or null.
CHAR16 *ProtocolNameOf(const EFI_GUID *Guid, const CHAR8 *Language);
// The GUID whose name equals Name without regard to case: the emulator
// entries first, then the main table, then the names registered at run
// time. The GUID points into the table. EFI_NOT_FOUND when none matches.
EFI_STATUS ProtocolGuidOf(const CHAR16 *Name, const CHAR8 *Language, const EFI_GUID **Guid);
// Adds a name for a GUID that no table knows yet (EFI_ACCESS_DENIED when one
// does), in every language of the package.
EFI_STATUS RegisterProtocolName(const EFI_GUID *Guid, const CHAR16 *Name);
// The detail text of the protocol Guid on Handle, or null.
CHAR16 *ProtocolDetail(EFI_HANDLE Handle, const EFI_GUID *Guid, BOOLEAN Verbose);

// The old text (freed; may be null) followed by one line per 16 bytes:
// Indent blanks, the offset in eight hexadecimal digits, the bytes, and the
// printable ones between '*' characters. Null when memory runs out.
CHAR16 *AppendHexDump(CHAR16 *Text, UINTN Indent, UINTN Offset, UINTN Length, const void *Bytes);
// A newly allocated name of a memory type, or null for types without one.
CHAR16 *MemoryTypeName(UINT32 Type);
