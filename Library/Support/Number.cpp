// Reading numbers from command lines.
#include <Library/Support/Options.h>

namespace {

bool IsDecimalDigit(CHAR16 C) { return C >= u'0' && C <= u'9'; }
bool IsHexDigit(CHAR16 C) { return IsDecimalDigit(C) || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F'); }
// The caller must have checked the character with IsHexDigit; whatever is not a decimal or
// lower-case digit is treated as upper-case.
UINT64 HexValue(CHAR16 C) {
  if (IsDecimalDigit(C)) return (UINT64)(C - u'0');
  if (C >= u'a' && C <= u'f') return (UINT64)(C - u'a' + 10);
  return (UINT64)(C - u'A' + 10);
}

}  // namespace

// Checks form only, not range. A leading '-' is accepted here, though TextToNumber refuses it.
bool IsNumberText(const CHAR16 *Text, BOOLEAN HexOnly, BOOLEAN EndAtBlank, BOOLEAN ColonIsDigit) {
  if (Text == nullptr) return false;
  if (*Text == u'-') ++Text;
  if (*Text == 0) return false;
  bool Zero = false;
  while (*Text == u'0') {
    Zero = true;
    ++Text;
  }
  bool Hex = HexOnly;
  if (*Text == u'x' || *Text == u'X') {
    // The x needs a zero before it: "00x10" passes, "x10" does not.
    if (!Zero) return false;
    Hex = true;
    ++Text;
  }
  for (; *Text != 0; ++Text) {
    if (*Text == u' ' && EndAtBlank) return true;
    if (ColonIsDigit && *Text == u':') continue;
    if (!(Hex ? IsHexDigit(*Text) : IsDecimalDigit(*Text))) return false;
  }
  return true;
}

EFI_STATUS TextToNumber(const CHAR16 *Text, UINT64 *Value, BOOLEAN HexOnly, BOOLEAN EndAtBlank) {
  if (Text == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  // A negative number is no unsigned number; '-' only marks options.
  const CHAR16 *Start = Text;
  while (*Start == u' ' || *Start == u'\t') ++Start;
  if (*Start == u'-') return EFI_INVALID_PARAMETER;
  bool Hex = HexOnly;
  if (!IsNumberText(Text, HexOnly, EndAtBlank, FALSE)) {
    // Text that fails as decimal gets a second chance as hexadecimal: "1F" reads as 31, while "10"
    // stays ten.
    if (HexOnly || !IsNumberText(Text, TRUE, EndAtBlank, FALSE)) return EFI_INVALID_PARAMETER;
    Hex = true;
  }
  const CHAR16 *P = Text;
  while (*P == u' ') ++P;
  // With EndAtBlank the first check stops at a leading blank and has seen no digits, so the text
  // is checked again from its first non-blank character.
  if (*P == 0 || !IsNumberText(P, Hex, EndAtBlank, FALSE)) return EFI_INVALID_PARAMETER;
  // 0x after any run of zeros marks hexadecimal: the check above read 00x10
  // as sixteen, and so must the conversion (it gave 0).
  const CHAR16 *AfterZeros = P;
  while (*AfterZeros == u'0') ++AfterZeros;
  if (AfterZeros != P && (*AfterZeros == u'x' || *AfterZeros == u'X')) Hex = true;
  while (*P == u' ' || *P == u'\t') ++P;
  while (*P == u'0') ++P;
  UINT64 Result = 0;
  if (Hex) {
    if (*P == u'x' || *P == u'X') ++P;
    if (*P == u' ') return EFI_INVALID_PARAMETER;
    for (; IsHexDigit(*P); ++P) {
      // Above this bound the shift by four would push bits out of the top.
      if (Result > (~0ull >> 4)) return EFI_DEVICE_ERROR;
      Result = (Result << 4) | HexValue(*P);
    }
  } else {
    // The zeros are already consumed here, so "0 " arrives as a lone blank and means zero.
    if (*P == u' ' && EndAtBlank) {
      *Value = 0;
      return EFI_SUCCESS;
    }
    for (; IsDecimalDigit(*P); ++P) {
      UINT64 Digit = (UINT64)(*P - u'0');
      // Tests before multiplying, so nothing wraps: 18446744073709551615 is accepted, and the same
      // number ending in 6 is refused.
      if (Result > (~0ull - Digit) / 10) return EFI_DEVICE_ERROR;
      Result = Result * 10 + Digit;
    }
  }
  *Value = Result;
  return EFI_SUCCESS;
}

// Failure and a genuine all-ones value look the same to the caller. Text that is not decimal or
// 0x-prefixed is read as hexadecimal.
UINT64 TextToNumberOrMax(const CHAR16 *Text) {
  UINT64 Value = 0;
  BOOLEAN HexOnly = IsNumberText(Text, FALSE, TRUE, FALSE) ? FALSE : TRUE;
  if (TextToNumber(Text, &Value, HexOnly, TRUE) != EFI_SUCCESS) return ~0ull;
  return Value;
}
