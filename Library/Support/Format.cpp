// The format engine: one pass over a format, conversions read from 64-bit
// slots, output bounded by the buffer.
#include <Library/Support/Format.h>

namespace {

// Turns a format and its 64-bit argument slots into text. Engine walks the format once and hands
// each conversion to PutText or PutNumber, which lay out one field and send its characters through
// a Sink. With a null buffer the same walk just counts, and FormatAppendArgs relies on this to
// size a string before filling it. GUIDs, times and statuses are first written into a small local
// buffer, by a nested call or StatusName, so that width and precision then apply to the finished
// text.
const CHAR8 *const SuccessAndWarnings[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Indexed by the status code with its top bit removed, so positions matter: the reserved entries
// hold places 29 and 30. Entry 0 is null, which sends an error with code 0 to the hexadecimal form
// in StatusName.
const CHAR8 *const Errors[] = {
    nullptr,         "Load Error",      "Invalid Parameter", "Unsupported",     "Bad Buffer Size",
    "Buffer Too Small", "Not Ready",    "Device Error",      "Write Protected", "Out of Resources",
    "Volume Corrupt", "Volume Full",    "No Media",          "Media changed",   "Not Found",
    "Access Denied", "No Response",     "No mapping",        "Time out",        "Not started",
    "Already started", "Aborted",       "ICMP Error",        "TFTP Error",      "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error", "End of Media",  "Reserved (29)",
    "Reserved (30)", "End of File",     "Invalid Language",  "Compromised Data",
};

// Where characters go: a bounded buffer, or nowhere (counting only).
template <class Char>
struct Sink {
  Char *Buffer;
  UINTN Capacity;  // characters that may be written, terminator excluded
  // Index of the next free cell, never above Capacity. It stays 0 when counting, where Counted
  // carries the result.
  UINTN Written = 0;
  UINTN Counted = 0;
  // A null buffer is never full, so the loops that test this run to their end and the count covers
  // the whole text.
  bool Full() const { return Buffer != nullptr && Written >= Capacity; }
  void Put(CHAR16 C) {
    ++Counted;
    if (Buffer != nullptr && Written < Capacity) Buffer[Written++] = (Char)C;
  }
};

// Width and Precision have separate flags because 0 is a meaningful value: "%.0d" differs from
// "%d".
struct Spec {
  bool Left = false, Sign = false, Blank = false, Commas = false, Long = false, ZeroFill = false;
  bool HasWidth = false, HasPrecision = false;
  UINTN Width = 0, Precision = 0;
};

// Stops once the buffer is full. When counting nothing stops it early, which is why Engine caps
// the field sizes it reads.
template <class Char>
void PutPadding(Sink<Char> &Out, UINTN Count, CHAR16 Fill) {
  for (UINTN I = 0; I < Count && !Out.Full(); ++I) Out.Put(Fill);
}

// Text fields: ASCII or UCS-2 source, cut to the precision, padded to the width.
template <class Char, class Source>
void PutText(Sink<Char> &Out, const Spec &S, const Source *Text) {
  UINTN Length = 0;
  // The limit is tested before the character is read, so with a precision the source needs no
  // terminator within that length. "%6.3a" with "hello" gives Length 3 and Pad 3: three spaces,
  // then "hel".
  UINTN Limit = S.HasPrecision ? S.Precision : ~(UINTN)0;
  while (Length < Limit && Text[Length] != 0) ++Length;
  UINTN Pad = S.HasWidth && S.Width > Length ? S.Width - Length : 0;
  if (!S.Left) PutPadding(Out, Pad, u' ');
  // Going through the unsigned type keeps an 8-bit character above 0x7F from being sign-extended:
  // 0xE9 becomes 0x00E9, not 0xFFE9.
  for (UINTN I = 0; I < Length && !Out.Full(); ++I) Out.Put((CHAR16)(UINT16)(std::make_unsigned_t<Source>)Text[I]);
  if (S.Left) PutPadding(Out, Pad, u' ');
}

template <class Char>
void PutNumber(Sink<Char> &Out, Spec S, UINT64 Value, bool Negative, bool Hex) {
  // The longest case is 20 decimal digits with 6 commas, 26 cells.
  CHAR16 Digits[40];
  UINTN Count = 0;
  if (Hex) S.Commas = false;
  // Grouping overrides any precision and zero fill, so a grouped number is padded with spaces
  // alone.
  if (S.Commas) {
    S.HasPrecision = true;
    S.Precision = 1;
    S.ZeroFill = false;
  }
  UINTN Precision = S.HasPrecision ? S.Precision : 1;
  // Zero with an explicit precision of 0 yields no digits; sign and padding still appear.
  if (!(Value == 0 && Precision == 0)) {
    UINTN Group = 0;
    do {
      // The comma is stored when a fourth digit is about to follow, so 123456 gives "123,456" with
      // no comma in front. Digits are stored lowest first and emitted backwards below.
      if (S.Commas && Group == 3) {
        Digits[Count++] = u',';
        Group = 0;
      }
      UINT64 D = Hex ? (Value & 0xF) : (Value % 10);
      Digits[Count++] = (CHAR16)(D < 10 ? u'0' + D : u'A' + D - 10);
      Value = Hex ? (Value >> 4) : (Value / 10);
      ++Group;
    } while (Value != 0);
  }
  CHAR16 SignChar = Negative ? u'-' : S.Sign ? u'+' : S.Blank ? u' ' : 0;
  UINTN SignLength = SignChar ? 1 : 0;
  // Zero fill with a width and without '-' or a precision fills the field.
  if (S.ZeroFill && S.HasWidth && !S.Left && !S.HasPrecision)
    Precision = S.Width > SignLength ? S.Width - SignLength : 0;
  UINTN DigitCount = 0;
  for (UINTN I = 0; I < Count; ++I)
    if (Digits[I] != u',') ++DigitCount;
  // "%06d" with -42: the sign leaves a precision of 5, two digits need 3 zeros, Length is 6 and
  // Pad 0, giving "-00042".
  UINTN Zeros = Precision > DigitCount ? Precision - DigitCount : 0;
  UINTN Length = SignLength + Zeros + Count;
  UINTN Pad = S.HasWidth && S.Width > Length ? S.Width - Length : 0;
  if (!S.Left) PutPadding(Out, Pad, u' ');
  if (SignChar && !Out.Full()) Out.Put(SignChar);
  PutPadding(Out, Zeros, u'0');
  while (Count != 0 && !Out.Full()) Out.Put(Digits[--Count]);
  if (S.Left) PutPadding(Out, Pad, u' ');
}

template <class Char, class FormatChar>
UINTN Engine(Sink<Char> &Out, const FormatChar *Format, const FormatArgs &Args) {
  UINTN Slot = 0;
  // Slots are taken strictly left to right, '*' included: "%*d" uses one for the width and the
  // next for the value.
  auto Next = [&]() { return Args.At(Slot++); };
  const FormatChar *P = Format;
  while (*P != 0 && !Out.Full()) {
    CHAR16 C = (CHAR16)(UINT16)(std::make_unsigned_t<FormatChar>)*P;
    if (C == u'\r' || C == u'\n') {
      // CR LF and LF CR both give CR LF; a lone LF gives CR LF; a lone CR stays.
      CHAR16 Following = (CHAR16)(UINT16)(std::make_unsigned_t<FormatChar>)P[1];
      if (C == u'\n' || Following == u'\n') {
        Out.Put(u'\r');
        if (!Out.Full()) Out.Put(u'\n');
        // Skips the second character just when it completes a pair. For two LFs in a row Following
        // equals C, so each gives its own line end.
        P += (Following == u'\r' || Following == u'\n') && Following != C ? 2 : 1;
      } else {
        Out.Put(u'\r');
        ++P;
      }
      continue;
    }
    if (C != u'%') {
      Out.Put(C);
      ++P;
      continue;
    }
    ++P;
    Spec S;
    bool AfterDot = false;
    for (;;) {
      CHAR16 F = (CHAR16)(UINT16)(std::make_unsigned_t<FormatChar>)*P;
      if (F == u'-') S.Left = true;
      else if (F == u'+') S.Sign = true;
      else if (F == u' ') S.Blank = true;
      else if (F == u',') S.Commas = true;
      else if (F == u'l' || F == u'L') S.Long = true;
      else if (F == u'0' && !AfterDot) {
        S.ZeroFill = true;
        S.HasWidth = true;
      } else if (F == u'.') {
        AfterDot = true;
        S.HasPrecision = true;
        S.Precision = 0;
      } else if (F == u'*') {
        // Field sizes are bounded like texts, so a wild argument cannot spin.
        UINT64 Value = Next();
        // A negative argument arrives as a huge unsigned value and is capped here; it does not
        // mean left alignment as in C.
        if (Value > MaxTextLength) Value = MaxTextLength;
        if (AfterDot) S.Precision = (UINTN)Value;
        else {
          S.Width = (UINTN)Value;
          S.HasWidth = true;
        }
      } else if (F >= u'0' && F <= u'9') {
        UINTN Number = 0;
        while (*P >= '0' && *P <= '9') {
          UINTN Digit = (UINTN)(*P - '0');
          Number = Number * 10 + Digit;
          // Capping after each digit keeps a long run of digits from overflowing Number.
          if (Number > MaxTextLength) Number = MaxTextLength;
          ++P;
        }
        if (AfterDot) S.Precision = Number;
        else {
          S.Width = Number;
          S.HasWidth = true;
        }
        // The digit loop has already moved P past the number, so the increment below must be
        // skipped.
        continue;
      } else {
        break;
      }
      ++P;
    }
    CHAR16 Conversion = (CHAR16)(UINT16)(std::make_unsigned_t<FormatChar>)*P;
    // A format that ends inside a conversion drops it without taking a value slot.
    if (Conversion == 0) break;
    ++P;
    switch (Conversion) {
      case u'd': {
        UINT64 Raw = Next();
        // Without 'l' the low 32 bits decide, sign-extended: a slot of 0xFFFFFFFF prints as -1.
        INT64 Value = S.Long ? (INT64)Raw : (INT64)(INT32)(UINT32)Raw;
        bool Negative = Value < 0;
        // Negating as unsigned gives the smallest INT64 its correct magnitude, which a signed
        // negation would overflow.
        PutNumber(Out, S, Negative ? (UINT64)0 - (UINT64)Value : (UINT64)Value, Negative, false);
        break;
      }
      case u'u': {
        UINT64 Raw = Next();
        PutNumber(Out, S, S.Long ? Raw : (UINT32)Raw, false, false);
        break;
      }
      case u'x':
      case u'X': {
        UINT64 Raw = Next();
        // Takes effect when a width is given: "%8X" with 0x1A gives "0000001A". Both cases of the
        // letter print uppercase digits.
        if (Conversion == u'X') S.ZeroFill = true;
        PutNumber(Out, S, S.Long ? Raw : (UINT32)Raw, false, true);
        break;
      }
      case u'p': {
        UINT64 Raw = Next();
        S.Sign = S.Blank = false;
        S.Long = true;
        S.ZeroFill = true;
        PutNumber(Out, S, Raw, false, true);
        break;
      }
      case u'c': {
        CHAR16 Text[2] = {(CHAR16)(Next() & 0xFFFF), 0};
        PutText(Out, S, Text);
        break;
      }
      case u's':
      case u'S': {
        // A missing argument reads as zero, so it shows the same placeholder as a null pointer.
        auto *Text = (const CHAR16 *)(UINTN)Next();
        PutText(Out, S, Text != nullptr ? Text : u"<null string>");
        break;
      }
      case u'a': {
        auto *Text = (const CHAR8 *)(UINTN)Next();
        PutText(Out, S, Text != nullptr ? Text : "<null string>");
        break;
      }
      case u'g': {
        auto *Guid = (const EFI_GUID *)(UINTN)Next();
        CHAR16 Text[40];
        if (Guid == nullptr) {
          PutText(Out, S, u"<null guid>");
          break;
        }
        FormatToBuffer(Text, sizeof(Text), u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid->Data1,
                       Guid->Data2, Guid->Data3, Guid->Data4[0], Guid->Data4[1], Guid->Data4[2], Guid->Data4[3],
                       Guid->Data4[4], Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
        PutText(Out, S, Text);
        break;
      }
      case u't': {
        auto *Time = (const EFI_TIME *)(UINTN)Next();
        CHAR16 Text[40];
        if (Time == nullptr) {
          PutText(Out, S, u"<null time>");
          break;
        }
        FormatToBuffer(Text, sizeof(Text), u"%02d/%02d/%04d  %02d:%02d", Time->Month, Time->Day, Time->Year,
                       Time->Hour, Time->Minute);
        PutText(Out, S, Text);
        break;
      }
      case u'r': {
        // The longest name has 24 characters and fits with its terminator.
        CHAR16 Text[32];
        StatusName((EFI_STATUS)Next(), Text, 32);
        PutText(Out, S, Text);
        break;
      }
      case u'\r':
      case u'\n':
        // A line end right after '%' is a line end like any other.
        --P;
        break;
      // An unknown conversion prints its own character and takes no slot; "%%" gives '%' this way.
      default: {
        CHAR16 Text[2] = {Conversion, 0};
        PutText(Out, S, Text);
        break;
      }
    }
  }
  return Out.Counted;
}

template <class Char, class FormatChar>
UINTN FormatInto(Char *Buffer, UINTN BufferSize, const FormatChar *Format, const FormatArgs &Args) {
  if (Format == nullptr || Buffer == nullptr) return 0;
  UINTN Capacity = BufferSize / sizeof(Char);
  // These early returns leave the buffer untouched, without a terminator. A buffer of more than
  // MaxTextLength characters is refused, not shortened.
  if (Capacity == 0 || Capacity > MaxTextLength) return 0;
  UINTN FormatLength = 0;
  while (Format[FormatLength] != 0)
    if (++FormatLength > MaxTextLength) return 0;
  // One cell is held back for the terminator: 8 bytes of CHAR16 are 4 cells, so 3 characters at
  // most.
  Sink<Char> Out{Buffer, Capacity - 1};
  Engine(Out, Format, Args);
  Buffer[Out.Written] = 0;
  return Out.Written;
}

}  // namespace

void StatusName(EFI_STATUS Status, CHAR16 *Buffer, UINTN Capacity) {
  const CHAR8 *Name = nullptr;
  UINT64 Code = Status & ~MAX_BIT;
  if (EFI_ERROR(Status)) {
    if (Code < sizeof(Errors) / sizeof(Errors[0])) Name = Errors[Code];
  } else if (Code < sizeof(SuccessAndWarnings) / sizeof(SuccessAndWarnings[0])) {
    Name = SuccessAndWarnings[Code];
  }
  if (Name != nullptr) {
    UINTN I = 0;
    // Capacity counts characters and must be at least 1, since the terminator is written even when
    // no character fits.
    for (; Name[I] != 0 && I + 1 < Capacity; ++I) Buffer[I] = (CHAR16)Name[I];
    Buffer[I] = 0;
  } else {
    // The size is passed in bytes here. The nested format contains no "%r", so the call cannot
    // come back to this function.
    FormatToBuffer(Buffer, Capacity * sizeof(CHAR16), u"%08X", (UINT32)Status);
  }
}

UINTN FormatToBufferArgs(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, const FormatArgs &Args) {
  return FormatInto(Buffer, BufferSize, Format, Args);
}

UINTN FormatAsciiToBufferArgs(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, const FormatArgs &Args) {
  return FormatInto(Buffer, BufferSize, Format, Args);
}

UINTN FormattedLengthArgs(const CHAR16 *Format, const FormatArgs &Args) {
  if (Format == nullptr || StrLenBounded(Format) > MaxTextLength) return 0;
  Sink<CHAR16> Out{nullptr, 0};
  return Engine(Out, Format, Args);
}

CHAR16 *FormatAppendArgs(const CHAR16 *Existing, const CHAR16 *Format, const FormatArgs &Args) {
  UINTN Old = Existing != nullptr ? StrLen(Existing) : 0;
  // The format runs twice, first to measure and then to write, so texts the arguments point to
  // must not change in between.
  UINTN Added = FormattedLengthArgs(Format, Args);
  UINTN Total;
  // Keeping Total below MaxTextLength also keeps the Added + 1 cells passed below within what
  // FormatInto accepts.
  if (!AddSize(Old, Added, &Total) || Total >= MaxTextLength) return nullptr;
  CHAR16 *Result = AllocateArray<CHAR16>(Total + 1);
  if (Result == nullptr) return nullptr;
  if (Old != 0) CopyMem(Result, Existing, Old * sizeof(CHAR16));
  if (Format != nullptr) FormatToBufferArgs(Result + Old, (Added + 1) * sizeof(CHAR16), Format, Args);
  return Result;
}
