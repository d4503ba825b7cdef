// UCS-2 and ASCII text: lengths, comparisons, copies, a bounded view and a
// growable builder. Every copy comes from the pool and may fail (null).
#pragma once

#include <Library/Support/Memory.h>

// Text routines refuse texts longer than this many characters.
constexpr UINTN MaxTextLength = 1000000;

UINTN StrLen(const CHAR16 *Text);
// Length, or MaxTextLength + 1 for a null or overlong text.
UINTN StrLenBounded(const CHAR16 *Text);
UINTN StrSize(const CHAR16 *Text);  // bytes, terminator included
INTN StrCmp(const CHAR16 *A, const CHAR16 *B);
INTN StrnCmp(const CHAR16 *A, const CHAR16 *B, UINTN Count);
bool StrEq(const CHAR16 *A, const CHAR16 *B);
const CHAR16 *StrStr(const CHAR16 *Text, const CHAR16 *Pattern);
const CHAR16 *StrChr(const CHAR16 *Text, CHAR16 Character);
CHAR16 *StrDup(const CHAR16 *Text);                 // null for a null text or no memory
CHAR16 *StrnDup(const CHAR16 *Text, UINTN Count);   // at most Count characters
// Copies into a buffer of Capacity characters, always terminating; returns
// EFI_BUFFER_TOO_SMALL (with the text cut) when it does not fit.
EFI_STATUS StrCpyBounded(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source);
bool StrStartsWith(const CHAR16 *Text, const CHAR16 *Prefix);
// Simple ASCII-range case folding, for places that cannot reach the collation.
CHAR16 CharToUpper(CHAR16 Character);
INTN StrCmpNoCaseAscii(const CHAR16 *A, const CHAR16 *B);

UINTN AsciiStrLen(const CHAR8 *Text);
INTN AsciiStrCmp(const CHAR8 *A, const CHAR8 *B);
INTN AsciiStrnCmp(const CHAR8 *A, const CHAR8 *B, UINTN Count);
CHAR8 *AsciiStrDup(const CHAR8 *Text);
// ASCII to UCS-2 (each byte widened) and UCS-2 to ASCII (each character cut
// to its low byte), newly allocated.
CHAR16 *AsciiToUnicode(const CHAR8 *Text);
CHAR8 *UnicodeToAscii(const CHAR16 *Text);

// A non-owning, bounded piece of UCS-2 text.
struct StringView {
  const CHAR16 *Data = nullptr;
  UINTN Length = 0;

  StringView() = default;
  StringView(const CHAR16 *Text) : Data(Text), Length(Text ? StrLen(Text) : 0) {}
  StringView(const CHAR16 *Text, UINTN Count) : Data(Text), Length(Count) {}

  bool Empty() const { return Length == 0; }
  CHAR16 operator[](UINTN Index) const { return Index < Length ? Data[Index] : 0; }
  StringView Sub(UINTN Start, UINTN Count = ~(UINTN)0) const {
    if (Start > Length) Start = Length;
    if (Count > Length - Start) Count = Length - Start;
    return StringView(Data + Start, Count);
  }
  bool Equals(StringView Other) const {
    return Length == Other.Length && CompareMem(Data, Other.Data, Length * sizeof(CHAR16)) == 0;
  }
  bool StartsWith(StringView Prefix) const { return Prefix.Length <= Length && Sub(0, Prefix.Length).Equals(Prefix); }
  // Position of the first occurrence, or Length when absent.
  UINTN Find(CHAR16 Character, UINTN From = 0) const;
  UINTN Find(StringView Pattern, UINTN From = 0) const;
  CHAR16 *Dup() const { return StrnDup(Data, Length); }
};

// Builds a UCS-2 text piece by piece. The first allocation failure sticks:
// later appends do nothing and Take() gives null, so callers check once.
class StringBuilder {
 public:
  StringBuilder() = default;
  StringBuilder(const StringBuilder &) = delete;
  StringBuilder &operator=(const StringBuilder &) = delete;
  ~StringBuilder() { FreePool(Buffer_); }

  StringBuilder &Append(StringView Text);
  StringBuilder &Append(CHAR16 Character);
  StringBuilder &AppendAscii(const CHAR8 *Text);
  StringBuilder &AppendDecimal(UINT64 Value);
  StringBuilder &AppendHex(UINT64 Value, UINTN MinDigits = 1);
  void Truncate(UINTN Length);

  bool Failed() const { return Failed_; }
  EFI_STATUS Status() const { return Failed_ ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS; }
  UINTN Length() const { return Length_; }
  StringView View() const { return StringView(Buffer_ ? Buffer_ : u"", Length_); }
  const CHAR16 *Text() const { return Buffer_ ? Buffer_ : u""; }
  // Hands the text to the caller (an empty text is still allocated); null after a failure.
  CHAR16 *Take();

 private:
  bool Reserve(UINTN Extra);
  CHAR16 *Buffer_ = nullptr;
  UINTN Length_ = 0;
  UINTN Capacity_ = 0;  // characters, terminator included
  bool Failed_ = false;
};
