// Base types of the UEFI specification: integer widths, status codes, GUIDs,
// times and the calling convention shared by firmware and images.
#pragma once

#include <cstddef>
#include <cstdint>

// Every function that another image can call through a table uses the
// Microsoft x64 convention, on the native (hosted) build too, so that the
// hosted firmware can run real PE images and the same headers serve both.
#define EFIAPI __attribute__((ms_abi))

#define IN
#define OUT
#define OPTIONAL
#define CONST const

// A plain byte and not a C++ bool, so it can hold values other than 0 and 1. Test it for nonzero,
// because a comparison with TRUE would miss a value such as 2.
typedef uint8_t BOOLEAN;
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef char CHAR8;
// Using char16_t lets u"" literals match firmware strings directly. wchar_t would not do on hosts
// where it is 32 bits wide.
typedef char16_t CHAR16;
typedef void VOID;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

static_assert(sizeof(UINTN) == 8, "x86-64 only");
static_assert(sizeof(CHAR16) == 2, "UCS-2 characters are 16 bits");

typedef UINTN EFI_STATUS;
// Handles and events are both bare pointers, so the compiler cannot catch one being passed for the
// other.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;

// The members add up to 16 bytes without padding. The first three are stored little-endian, so the
// bytes in memory do not follow the order of the written form.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
typedef EFI_GUID GUID;

// Compares field by field. The pointer test comes first, so two null pointers count as equal,
// while one null against a real GUID does not. The ACPI 1.0 and SMBIOS table GUIDs differ only in
// Data1 (0xEB9D2D30 and 0xEB9D2D31), so for them the first field already decides.
inline bool CompareGuid(const EFI_GUID *A, const EFI_GUID *B) {
  if (A == B) return true;
  if (A == nullptr || B == nullptr) return false;
  if (A->Data1 != B->Data1 || A->Data2 != B->Data2 || A->Data3 != B->Data3) return false;
  for (int I = 0; I < 8; ++I)
    if (A->Data4[I] != B->Data4[I]) return false;
  return true;
}

// Doubly linked list links, as the specifications' records embed them.
struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};

// Takes 16 bytes. Pad1 keeps Nanosecond at offset 8, and Pad2 fills the last byte.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

#define EFI_TIME_ADJUST_DAYLIGHT 0x01
#define EFI_TIME_IN_DAYLIGHT 0x02
// Marks a time as having no known zone. It is 2047, beyond the 1440 minutes that a real offset can
// reach in either direction.
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
// The UINT32 member gives the union 4-byte alignment, which the byte arrays alone would not. An
// IPv4 address fills only the first 4 of the 16 bytes.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};

// Status codes.
#define MAX_BIT 0x8000000000000000ULL
// Sets bit 63 to mark an error, so EFI_INVALID_PARAMETER is 0x8000000000000002.
#define ENCODEERROR(a) ((EFI_STATUS)(MAX_BIT | (a)))
// Reads the top bit as a sign. Warnings are small positive values and therefore do not count as
// errors here, although they differ from EFI_SUCCESS.
#define EFI_ERROR(a) (((INTN)(EFI_STATUS)(a)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODEERROR(1)
#define EFI_INVALID_PARAMETER ENCODEERROR(2)
#define EFI_UNSUPPORTED ENCODEERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODEERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODEERROR(5)
#define EFI_NOT_READY ENCODEERROR(6)
#define EFI_DEVICE_ERROR ENCODEERROR(7)
#define EFI_WRITE_PROTECTED ENCODEERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODEERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODEERROR(10)
#define EFI_VOLUME_FULL ENCODEERROR(11)
#define EFI_NO_MEDIA ENCODEERROR(12)
#define EFI_MEDIA_CHANGED ENCODEERROR(13)
#define EFI_NOT_FOUND ENCODEERROR(14)
#define EFI_ACCESS_DENIED ENCODEERROR(15)
#define EFI_NO_RESPONSE ENCODEERROR(16)
#define EFI_NO_MAPPING ENCODEERROR(17)
#define EFI_TIMEOUT ENCODEERROR(18)
#define EFI_NOT_STARTED ENCODEERROR(19)
#define EFI_ALREADY_STARTED ENCODEERROR(20)
#define EFI_ABORTED ENCODEERROR(21)
#define EFI_ICMP_ERROR ENCODEERROR(22)
#define EFI_TFTP_ERROR ENCODEERROR(23)
#define EFI_PROTOCOL_ERROR ENCODEERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODEERROR(25)
#define EFI_SECURITY_VIOLATION ENCODEERROR(26)
#define EFI_CRC_ERROR ENCODEERROR(27)
#define EFI_END_OF_MEDIA ENCODEERROR(28)
#define EFI_END_OF_FILE ENCODEERROR(31)
#define EFI_INVALID_LANGUAGE ENCODEERROR(32)
#define EFI_COMPROMISED_DATA ENCODEERROR(33)
#define EFI_IP_ADDRESS_CONFLICT ENCODEERROR(34)
#define EFI_HTTP_ERROR ENCODEERROR(35)

#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)
#define EFI_WARN_STALE_DATA ((EFI_STATUS)5)
#define EFI_WARN_FILE_SYSTEM ((EFI_STATUS)6)

#define EFI_PAGE_SIZE 0x1000
#define EFI_PAGE_MASK 0xFFF
#define EFI_PAGE_SHIFT 12
// Rounds up: 0x1001 bytes give 1 + 1 = 2 pages, 0x1000 give 1 and 0 gives 0. Shifting before
// adding avoids overflow near the top of the range. The argument is evaluated twice, so it must
// have no side effects.
#define EFI_SIZE_TO_PAGES(a) (((a) >> EFI_PAGE_SHIFT) + (((a)&EFI_PAGE_MASK) ? 1 : 0))
// The shift happens in the argument's own type, so widen 32-bit counts first: 0x100000 pages make
// 4 GiB, which does not fit in a UINT32.
#define EFI_PAGES_TO_SIZE(a) ((a) << EFI_PAGE_SHIFT)
