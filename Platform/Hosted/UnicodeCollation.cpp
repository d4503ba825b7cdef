// The English Unicode collation protocol: case-insensitive comparison and
// wildcard matching, case mapping and FAT short-name conversion. It is
// installed twice, as firmware does: the version 2 protocol ("en", RFC 4646)
// and the original protocol ("eng", ISO 639-2), each on its own handle.
// The machine's OEM character set for FAT names is Latin-1.
#include <array>

#include "Firmware.h"
#include "Machine.h"

namespace Hosted {
namespace {

// --- Character tables -------------------------------------------------------

// Latin-1 letters fold in two runs: A-Z/a-z and U+00C0-U+00DE/U+00E0-U+00FE,
// the second minus the multiplication and division signs. U+00DF and U+00FF
// have no upper case inside Latin-1 and stay as they are.
constexpr bool IsUpperLetter(CHAR16 C) { return (C >= u'A' && C <= u'Z') || (C >= 0xC0 && C <= 0xDE && C != 0xD7); }
constexpr bool IsLowerLetter(CHAR16 C) { return (C >= u'a' && C <= u'z') || (C >= 0xE0 && C <= 0xFE && C != 0xF7); }
// Upper and lower case are 0x20 apart in both runs.
constexpr CHAR16 ToUpper(CHAR16 C) { return IsLowerLetter(C) ? (CHAR16)(C - 0x20) : C; }
constexpr CHAR16 ToLower(CHAR16 C) { return IsUpperLetter(C) ? (CHAR16)(C + 0x20) : C; }

// The 8-bit characters a FAT short name may hold. Control characters, the
// characters no FAT name may hold and the ones only long names may hold
// ("+,;=[]") are all replaced when a name is made.
constexpr std::array<bool, 256> FatCharacters = [] {
  std::array<bool, 256> Table{};
  for (unsigned C = 0x20; C < 0x100; ++C) Table[C] = C != 0x7F && !(C >= 0x80 && C <= 0x9F);
  for (char C : {'"', '*', '/', ':', '<', '>', '?', '\\', '|', '+', ',', ';', '=', '[', ']'})
    Table[(unsigned char)C] = false;
  return Table;
}();

// --- Wildcard patterns ---------------------------------------------------------

// A '[' set must be closed before the pattern ends; a pattern with an open
// set matches nothing (and the matcher below never looks for its end again).
bool SetsAreClosed(const CHAR16 *Pattern) {
  for (size_t P = 0; Pattern[P] != 0; ++P) {
    if (Pattern[P] != u'[') continue;
    while (Pattern[P] != 0 && Pattern[P] != u']') ++P;
    if (Pattern[P] == 0) return false;
  }
  return true;
}

// Whether C is in the set whose '[' is at Pattern[Open]; a '-' between two
// characters makes a range, anywhere else it is itself. End receives the
// index just past the closing ']'.
bool InSet(const CHAR16 *Pattern, size_t Open, CHAR16 C, size_t &End) {
  CHAR16 Folded = ToUpper(C);
  bool Found = false;
  size_t P = Open + 1;
  while (Pattern[P] != u']') {
    CHAR16 Low = Pattern[P];
    CHAR16 High = Low;
    if (Pattern[P + 1] == u'-' && Pattern[P + 2] != u']') {
      High = Pattern[P + 2];
      P += 3;
    } else {
      P += 1;
    }
    Found |= (Folded >= ToUpper(Low) && Folded <= ToUpper(High)) || (C >= Low && C <= High);
  }
  End = P + 1;
  return Found;
}

// Whether the pattern element at Pattern[P] (not '*' and not the end)
// matches C; Next receives the index of the following element.
bool ElementMatches(const CHAR16 *Pattern, size_t P, CHAR16 C, size_t &Next) {
  switch (Pattern[P]) {
    case u'?':
      Next = P + 1;
      return true;
    case u'[':
      return InSet(Pattern, P, C, Next);
    default:
      Next = P + 1;
      return ToUpper(Pattern[P]) == ToUpper(C);
  }
}

// Matching backtracks only to the most recent '*' (every other element takes
// exactly one character), which bounds the work by the product of the two
// lengths whatever the pattern.
bool Match(const CHAR16 *String, const CHAR16 *Pattern) {
  if (!SetsAreClosed(Pattern)) return false;
  size_t S = 0, P = 0;
  bool Star = false;
  size_t AfterStar = 0, StarFrom = 0;
  while (String[S] != 0) {
    if (Pattern[P] == u'*') {
      Star = true;
      AfterStar = ++P;
      StarFrom = S;
      continue;
    }
    size_t Next = 0;
    if (Pattern[P] != 0 && ElementMatches(Pattern, P, String[S], Next)) {
      ++S;
      P = Next;
      continue;
    }
    if (!Star) return false;
    // Let the last '*' take one more character and try again after it.
    P = AfterStar;
    S = ++StarFrom;
  }
  while (Pattern[P] == u'*') ++P;
  return Pattern[P] == 0;
}

// --- Protocol members (called by other images) ----------------------------------

INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str1, CHAR16 *Str2) {
  static const CHAR16 Empty[1] = {0};
  const CHAR16 *A = Str1 ? Str1 : Empty;
  const CHAR16 *B = Str2 ? Str2 : Empty;
  while (*A != 0 && ToUpper(*A) == ToUpper(*B)) ++A, ++B;
  return (INTN)ToUpper(*A) - (INTN)ToUpper(*B);
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, CHAR16 *Pattern) {
  if (String == nullptr || Pattern == nullptr) return FALSE;
  return Match(String, Pattern) ? TRUE : FALSE;
}

VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; Str != nullptr && *Str != 0; ++Str) *Str = ToLower(*Str);
}

VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; Str != nullptr && *Str != 0; ++Str) *Str = ToUpper(*Str);
}

// String must have room for FatSize characters and the terminator.
VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN FatSize, CHAR8 *Fat, CHAR16 *String) {
  if (String == nullptr) return;
  size_t N = 0;
  for (; Fat != nullptr && N < FatSize && Fat[N] != 0; ++N) String[N] = (UINT8)Fat[N];
  String[N] = 0;
}

// Writes at most FatSize bytes, a terminator included when there is room;
// TRUE when some character had to be replaced by '_'.
BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, UINTN FatSize, CHAR8 *Fat) {
  if (String == nullptr || Fat == nullptr) return FALSE;
  BOOLEAN Replaced = FALSE;
  size_t N = 0;
  for (const CHAR16 *S = String; *S != 0 && N < FatSize; ++S) {
    CHAR16 C = ToUpper(*S);
    if (C < FatCharacters.size() && FatCharacters[C]) {
      Fat[N++] = (CHAR8)C;
    } else {
      Fat[N++] = '_';
      Replaced = TRUE;
    }
  }
  if (N < FatSize) Fat[N] = 0;
  return Replaced;
}

// --- Installation ------------------------------------------------------------

CHAR8 Rfc4646English[] = "en";
CHAR8 Iso639English[] = "eng";
EFI_UNICODE_COLLATION2_PROTOCOL Collation2 = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, Rfc4646English};
EFI_UNICODE_COLLATION_PROTOCOL Collation1 = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, Iso639English};
EFI_HANDLE Collation2Handle = nullptr;
EFI_HANDLE Collation1Handle = nullptr;

// [collation] v1 = false leaves out the original protocol, as on firmware
// that offers only the version 2 one.
EFI_STATUS InstallCollation(Machine &M) {
  bool WithV1 = true;
  for (MachineSection *Section : M.Sections("collation")) WithV1 = Section->Boolean("v1", WithV1);
  EFI_BOOT_SERVICES *BS = BootServices();
  Collation2Handle = nullptr;
  EFI_STATUS Status = BS->InstallProtocolInterface(&Collation2Handle, &gEfiUnicodeCollation2ProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &Collation2);
  if (EFI_ERROR(Status)) return Status;
  Collation1Handle = nullptr;
  if (WithV1)
    Status = BS->InstallProtocolInterface(&Collation1Handle, &gEfiUnicodeCollationProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &Collation1);
  return Status;
}

void ShutdownCollation() {
  EFI_BOOT_SERVICES *BS = BootServices();
  if (Collation1Handle != nullptr)
    BS->UninstallProtocolInterface(Collation1Handle, &gEfiUnicodeCollationProtocolGuid, &Collation1);
  if (Collation2Handle != nullptr)
    BS->UninstallProtocolInterface(Collation2Handle, &gEfiUnicodeCollation2ProtocolGuid, &Collation2);
  Collation1Handle = Collation2Handle = nullptr;
}

}  // namespace

HOSTED_COMPONENT(UnicodeCollation, "unicode collation", 2, InstallCollation, ShutdownCollation);

}  // namespace Hosted
