// UCS-2 and ASCII text helpers.
#include <Library/Support/Text.h>

// Measures, compares, searches, copies and converts zero-terminated UCS-2 and byte text, and
// implements the view's searches and the growable builder. The duplicating and converting helpers
// return pool memory that the caller owns, or null for null input or a failed allocation. In the
// builder, each append ends in the StringView overload, which asks Reserve for room first; once
// Reserve fails, its flag turns later appends into no-ops and makes Take return null. The plain
// scans and comparisons dereference their arguments unchecked, so null must be ruled out before
// calling them.
UINTN StrLen(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) ++Length;
  return Length;
}

UINTN StrLenBounded(const CHAR16 *Text) {
  if (Text == nullptr) return MaxTextLength + 1;
  UINTN Length = 0;
  while (Text[Length] != 0) {
    // Stops scanning one character past the limit, so an unterminated text is not followed
    // indefinitely; exactly MaxTextLength characters still count as valid.
    if (++Length > MaxTextLength) return MaxTextLength + 1;
  }
  return Length;
}

UINTN StrSize(const CHAR16 *Text) { return (StrLen(Text) + 1) * sizeof(CHAR16); }

INTN StrCmp(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return (INTN)*A - (INTN)*B;
}

INTN StrnCmp(const CHAR16 *A, const CHAR16 *B, UINTN Count) {
  if (Count == 0) return 0;
  // Count drops before each comparison, so the loop passes at most Count - 1 pairs and the return
  // compares the last. With Count 2, "abc" and "abd" step once, then compare b with b and give 0.
  while (--Count != 0 && *A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return (INTN)*A - (INTN)*B;
}

bool StrEq(const CHAR16 *A, const CHAR16 *B) {
  // Two nulls are equal; a null and a text, even an empty one, are not.
  if (A == nullptr || B == nullptr) return A == B;
  return StrCmp(A, B) == 0;
}

const CHAR16 *StrStr(const CHAR16 *Text, const CHAR16 *Pattern) {
  if (*Pattern == 0) return Text;
  for (; *Text != 0; ++Text) {
    const CHAR16 *T = Text;
    const CHAR16 *P = Pattern;
    while (*T != 0 && *P != 0 && *T == *P) {
      ++T;
      ++P;
    }
    if (*P == 0) return Text;
  }
  return nullptr;
}

const CHAR16 *StrChr(const CHAR16 *Text, CHAR16 Character) {
  for (; *Text != 0; ++Text)
    if (*Text == Character) return Text;
  // Searching for the terminator itself finds the end of the text.
  return Character == 0 ? Text : nullptr;
}

CHAR16 *StrnDup(const CHAR16 *Text, UINTN Count) {
  if (Text == nullptr) return nullptr;
  // Count is tested before the character is read, so StringView::Dup can pass a piece that has no
  // terminator.
  UINTN Length = 0;
  while (Length < Count && Text[Length] != 0) ++Length;
  auto *Copy = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  CopyMem(Copy, Text, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  return Copy;
}

CHAR16 *StrDup(const CHAR16 *Text) { return StrnDup(Text, ~(UINTN)0); }

EFI_STATUS StrCpyBounded(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source) {
  if (Destination == nullptr || Capacity == 0 || Source == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Index = 0;
  // Keeps one slot for the terminator: with Capacity 4, "abcd" is cut to "abc" and reported as too
  // small.
  while (Source[Index] != 0 && Index + 1 < Capacity) {
    Destination[Index] = Source[Index];
    ++Index;
  }
  Destination[Index] = 0;
  return Source[Index] == 0 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

bool StrStartsWith(const CHAR16 *Text, const CHAR16 *Prefix) {
  while (*Prefix != 0) {
    // A text shorter than the prefix fails on its own terminator, before anything beyond it is
    // read.
    if (*Text++ != *Prefix++) return false;
  }
  return true;
}

CHAR16 CharToUpper(CHAR16 Character) {
  return (Character >= u'a' && Character <= u'z') ? (CHAR16)(Character - u'a' + u'A') : Character;
}

INTN StrCmpNoCaseAscii(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && CharToUpper(*A) == CharToUpper(*B)) {
    ++A;
    ++B;
  }
  return (INTN)CharToUpper(*A) - (INTN)CharToUpper(*B);
}

UINTN AsciiStrLen(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) ++Length;
  return Length;
}

INTN AsciiStrCmp(const CHAR8 *A, const CHAR8 *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where CHAR8 is signed.
  return (INTN)(UINT8)*A - (INTN)(UINT8)*B;
}

INTN AsciiStrnCmp(const CHAR8 *A, const CHAR8 *B, UINTN Count) {
  if (Count == 0) return 0;
  while (--Count != 0 && *A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return (INTN)(UINT8)*A - (INTN)(UINT8)*B;
}

CHAR8 *AsciiStrDup(const CHAR8 *Text) {
  if (Text == nullptr) return nullptr;
  UINTN Size = AsciiStrLen(Text) + 1;
  return static_cast<CHAR8 *>(AllocateCopyPool(Size, Text));
}

CHAR16 *AsciiToUnicode(const CHAR8 *Text) {
  if (Text == nullptr) return nullptr;
  UINTN Length = AsciiStrLen(Text);
  CHAR16 *Result = AllocateArray<CHAR16>(Length + 1);
  if (Result == nullptr) return nullptr;
  // The cast prevents sign extension: byte 0xE9 becomes 0x00E9. No terminator is written here, so
  // the array must arrive zeroed.
  for (UINTN I = 0; I < Length; ++I) Result[I] = (UINT8)Text[I];
  return Result;
}

CHAR8 *UnicodeToAscii(const CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  UINTN Length = StrLen(Text);
  CHAR8 *Result = AllocateArray<CHAR8>(Length + 1);
  if (Result == nullptr) return nullptr;
  for (UINTN I = 0; I < Length; ++I) Result[I] = (CHAR8)(Text[I] & 0xFF);
  return Result;
}

UINTN StringView::Find(CHAR16 Character, UINTN From) const {
  for (UINTN I = From; I < Length; ++I)
    if (Data[I] == Character) return I;
  return Length;
}

UINTN StringView::Find(StringView Pattern, UINTN From) const {
  if (Pattern.Length == 0) return From <= Length ? From : Length;
  for (UINTN I = From; I + Pattern.Length <= Length; ++I)
    if (Sub(I, Pattern.Length).Equals(Pattern)) return I;
  return Length;
}

bool StringBuilder::Reserve(UINTN Extra) {
  if (Failed_) return false;
  UINTN Needed;
  // The extra character is the terminator. An overlong text sets the same lasting failure as
  // exhausted memory, and the limit keeps the doubling below from overflowing.
  if (!AddSize(Length_, Extra + 1, &Needed) || Needed > MaxTextLength + 1) {
    Failed_ = true;
    return false;
  }
  if (Needed <= Capacity_) return true;
  // Doubling keeps reallocations rare: needing 100 from an empty builder goes 32, 64, 128.
  UINTN NewCapacity = Capacity_ < 32 ? 32 : Capacity_;
  while (NewCapacity < Needed) NewCapacity *= 2;
  auto *NewBuffer = static_cast<CHAR16 *>(
      ReallocatePool(Capacity_ * sizeof(CHAR16), NewCapacity * sizeof(CHAR16), Buffer_));
  if (NewBuffer == nullptr) {
    Failed_ = true;
    return false;
  }
  Buffer_ = NewBuffer;
  Capacity_ = NewCapacity;
  return true;
}

StringBuilder &StringBuilder::Append(StringView Text) {
  if (!Reserve(Text.Length)) return *this;
  CopyMem(Buffer_ + Length_, Text.Data, Text.Length * sizeof(CHAR16));
  Length_ += Text.Length;
  Buffer_[Length_] = 0;
  return *this;
}

StringBuilder &StringBuilder::Append(CHAR16 Character) { return Append(StringView(&Character, 1)); }

StringBuilder &StringBuilder::AppendAscii(const CHAR8 *Text) {
  for (; Text != nullptr && *Text != 0; ++Text) Append((CHAR16)(UINT8)*Text);
  return *this;
}

StringBuilder &StringBuilder::AppendDecimal(UINT64 Value) {
  // A UINT64 has at most 20 decimal digits. They are produced lowest first, so 507 is stored as 7,
  // 0, 5 and appended backwards.
  CHAR16 Digits[24];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR16)(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) Append(Digits[--Count]);
  return *this;
}

StringBuilder &StringBuilder::AppendHex(UINT64 Value, UINTN MinDigits) {
  // A value fills at most 16 digits, but padding also lands here, so MinDigits must not exceed 20.
  // For 0x2F with MinDigits 4, the result is 002F.
  CHAR16 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = u"0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0 || Count < MinDigits);
  while (Count != 0) Append(Digits[--Count]);
  return *this;
}

void StringBuilder::Truncate(UINTN Length) {
  // Only shortens; passing this test also means Length_ is above zero, so Buffer_ exists.
  if (Length < Length_) {
    Length_ = Length;
    Buffer_[Length_] = 0;
  }
}

CHAR16 *StringBuilder::Take() {
  if (Failed_) return nullptr;
  if (Buffer_ == nullptr && !Reserve(0)) return nullptr;
  Buffer_[Length_] = 0;
  CHAR16 *Result = Buffer_;
  // Ownership has passed to the caller, so the destructor must not free the text; the builder can
  // start again empty.
  Buffer_ = nullptr;
  Length_ = Capacity_ = 0;
  return Result;
}
