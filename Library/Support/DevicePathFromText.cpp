// Text to device paths: the text is cut into instances and nodes, each
// node's keyword picks its parser from a table, and the parser builds the
// node from the node's comma-separated parameters. Every number is checked
// against the width of its field; anything unexpected refuses the text.
#include <Library/Support/DevicePathText.h>
#include <Library/Support/DevicePathTextTables.h>

#include <cstddef>
#include <limits>

using namespace DevicePathText;

namespace {

// --- The path being built ------------------------------------------------------

// Growing bytes, bounded by the largest device path; the first failure
// (no memory, too long) sticks and the result is then null.
class PathBytes {
 public:
  PathBytes() = default;
  // The object owns one pool block and frees it in the destructor, so a copy would free the same
  // block a second time.
  PathBytes(const PathBytes &) = delete;
  PathBytes &operator=(const PathBytes &) = delete;
  ~PathBytes() { FreePool(Buffer_); }

  // Appends a copy of the bytes. When Reserve refuses, nothing is stored and Length_ stays put, so
  // parsers can go on calling Put without checking; the sticky failure comes out in Take.
  void Put(const void *Bytes, UINTN Count) {
    if (!Reserve(Count)) return;
    CopyMem(Buffer_ + Length_, Bytes, Count);
    Length_ += Count;
  }
  void Byte(UINT8 Value) { Put(&Value, 1); }
  void Zeros(UINTN Count) {
    if (!Reserve(Count)) return;
    ZeroMem(Buffer_ + Length_, Count);
    Length_ += Count;
  }
  // Parsers note this offset before the first byte of a node and give it to EndNode. It has to be
  // an offset and not a pointer, since a later Put may move the buffer.
  UINTN Size() const { return Length_; }
  // Sets the length of the node that starts at Start to what was put since.
  void EndNode(UINTN Start) {
    // After a failure the header at Start may never have been stored, so the buffer must not be
    // touched.
    if (Failed_) return;
    // The length field of a node header has 16 bits, so a larger node could not state its own
    // size. Hex data or a long string can get this far, as their length is bounded only by the
    // text.
    if (Length_ - Start > 0xFFFF) {
      Failed_ = true;
      return;
    }
    SetDevicePathNodeLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer_ + Start), Length_ - Start);
  }
  void End(UINT8 SubType) {
    // An end node is a bare header of four bytes. Its length fits the low length byte, so no
    // EndNode call is needed.
    EFI_DEVICE_PATH_PROTOCOL Node = {END_DEVICE_PATH_TYPE, SubType, {sizeof(Node), 0}};
    Put(&Node, sizeof(Node));
  }
  bool Failed() const { return Failed_; }
  // Hands the block over to the caller, who must release it with FreePool. The members are reset
  // so that the destructor does not free what was given away.
  EFI_DEVICE_PATH_PROTOCOL *Take() {
    if (Failed_) return nullptr;
    UINT8 *Result = Buffer_;
    Buffer_ = nullptr;
    Length_ = Capacity_ = 0;
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
  }

 private:
  bool Reserve(UINTN Extra) {
    if (Failed_) return false;
    UINTN Needed;
    // The sum is checked for overflow before it is compared, as a wrapped total would look small
    // enough to pass.
    if (!AddSize(Length_, Extra, &Needed) || Needed > MaxDevicePathSize) {
      Failed_ = true;
      return false;
    }
    if (Needed <= Capacity_) return true;
    // Capacity starts at 64 and doubles until the request fits: an empty buffer asked for 70 bytes
    // goes from 64 to 128. Doubling keeps the number of reallocations low while single bytes are
    // appended.
    UINTN NewCapacity = Capacity_ < 64 ? 64 : Capacity_;
    while (NewCapacity < Needed) NewCapacity *= 2;
    auto *NewBuffer = static_cast<UINT8 *>(ReallocatePool(Capacity_, NewCapacity, Buffer_));
    // Buffer_ still holds the old block here, so the destructor can free it.
    if (NewBuffer == nullptr) {
      Failed_ = true;
      return false;
    }
    Buffer_ = NewBuffer;
    Capacity_ = NewCapacity;
    return true;
  }
  UINT8 *Buffer_ = nullptr;
  // Bytes in use, at most Capacity_, which counts the bytes allocated.
  UINTN Length_ = 0;
  UINTN Capacity_ = 0;
  bool Failed_ = false;
};

// A node of a fixed layout, zeroed, with its header set.
template <class T>
T Blank(UINT8 Type, UINT8 SubType, UINTN Length = sizeof(T)) {
  T Node;
  // The whole structure is later copied out byte for byte, so fields that a parser leaves alone,
  // such as reserved ones or the tail of a short address, must already be zero.
  ZeroMem(&Node, sizeof(Node));
  Node.Header.Type = Type;
  Node.Header.SubType = SubType;
  SetDevicePathNodeLength(&Node.Header, Length);
  return Node;
}

template <class T>
bool PutNode(PathBytes &Out, const T &Node) {
  // The result is true even when Put failed: a parser's result only tells whether the text was
  // acceptable, while lack of memory or space is remembered by Out and makes Take return null. The
  // header needs no EndNode, since Blank already set the length of the fixed layout.
  Out.Put(&Node, sizeof(Node));
  return true;
}

// --- Parameters -------------------------------------------------------------------

constexpr UINTN MaxParameters = 32;

// The comma-separated parameters of one node; Raw is the whole text between
// the parentheses (a URI keeps its commas).
struct Params {
  // The items are views into the caller's text and not copies, so they last only as long as that
  // text does.
  StringView Item[MaxParameters];
  UINTN Count = 0;
  StringView Raw;

  // An index past the end gives an empty view, which lets parsers read optional parameters without
  // looking at Count. ParseAcpiEx, for example, reads P[5] even when the node has three
  // parameters.
  StringView operator[](UINTN I) const { return I < Count ? Item[I] : StringView(); }
  // An empty parameter counts as omitted: its default applies.
  bool Has(UINTN I) const { return I < Count && !Item[I].Empty(); }
};

// Walks text keeping track of parentheses and quotes, so that separators
// inside them are not taken for separators of the outer level.
struct Nesting {
  // Number of '(' still open; parentheses inside quotes are not counted.
  UINTN Depth = 0;
  bool Quoted = false;
  bool Broken = false;  // a ')' without its '('
  // Whether C separates at the outer level, after taking it into account.
  bool AtTop(CHAR16 C, bool QuotesCount) {
    // The quote state is updated first, so an opening quote already counts as inside the string.
    // Everything up to the closing quote then leaves Depth alone, and a ')' in a quoted name
    // cannot end the node.
    if (QuotesCount && C == u'"') Quoted = !Quoted;
    if (Quoted) return false;
    if (C == u'(')
      ++Depth;
    else if (C == u')') {
      if (Depth == 0)
        Broken = true;
      else
        --Depth;
    }
    // The ')' that brings Depth back to 0 also yields true, so callers must compare the character
    // with their own separators as well. Once Broken is set the answer stays false for the rest of
    // the text.
    return Depth == 0 && !Broken;
  }
  // To be asked after the last character: true when each parenthesis found its partner and no
  // string is left open.
  bool Closed() const { return Depth == 0 && !Quoted && !Broken; }
};

bool SplitParams(StringView Inner, Params &P) {
  P.Raw = Inner;
  P.Count = 0;
  // Empty parentheses mean no parameters at all, not one empty parameter; the loop below would
  // otherwise store one.
  if (Inner.Empty()) return true;
  Nesting N;
  UINTN Start = 0;
  // The loop runs one step past the last character so that the final parameter is stored too.
  // "a,,b" gives three items with an empty one in the middle, and "a," gives two with an empty
  // last one.
  for (UINTN I = 0; I <= Inner.Length; ++I) {
    bool Last = I == Inner.Length;
    // Last is tested first, so no character is read past the end. AtTop has to see each character,
    // commas or not, because it keeps the nesting state.
    if (!Last && !(N.AtTop(Inner[I], true) && Inner[I] == u',')) continue;
    if (P.Count == MaxParameters) return false;
    P.Item[P.Count++] = Inner.Sub(Start, I - Start);
    Start = I + 1;
  }
  // The scan over the whole path cannot catch everything: "Pci(1)(2)" is balanced there, but its
  // inner text "1)(2" closes a parenthesis it never opened and is refused here.
  return N.Closed();
}

// Only the blank character is removed, not tabs or line ends. The result is a shorter view of the
// same text.
StringView Trim(StringView T) {
  while (!T.Empty() && T[0] == u' ') T = T.Sub(1);
  while (!T.Empty() && T[T.Length - 1] == u' ') T = T.Sub(0, T.Length - 1);
  return T;
}

// Strips one pair of quotes, and only when they are the first and last characters. A lone quote
// stays in the text, which is why the length must be at least two.
StringView Unquote(StringView T) {
  if (T.Length >= 2 && T[0] == u'"' && T[T.Length - 1] == u'"') return T.Sub(1, T.Length - 2);
  return T;
}

// Whether T is exactly Word (compared as it goes, without measuring Word first).
bool Equals(StringView T, const CHAR16 *Word) {
  // The loop ends at the first difference or at the end of Word, so Word is never read past its
  // terminator. The last test refuses a Word that goes on after T ends: "Pci" does not match
  // "PciRoot".
  UINTN I = 0;
  for (; I < T.Length; ++I)
    if (Word[I] != T.Data[I] || Word[I] == 0) return false;
  return Word[I] == 0;
}

// Returns -1 for anything that is not a hex digit; callers test the sign before they use the
// value.
int HexDigit(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Digits of one base, all of the text, at least one, no overflow past Max.
bool Digits(StringView T, UINT64 Base, UINT64 Max, UINT64 &Value) {
  if (T.Empty()) return false;
  UINT64 Result = 0;
  for (UINTN I = 0; I < T.Length; ++I) {
    // The digit is looked up as hex whatever the base, and the comparison with Base then turns
    // away "a" to "f" in a decimal number.
    int D = HexDigit(T[I]);
    if (D < 0 || (UINT64)D >= Base) return false;
    // The test comes before the multiplication, so Result never wraps. With Max 255 and base 10,
    // "255" reaches 25 and digit 5: (255 - 5) / 10 is 25, so it passes. "256" gives (255 - 6) / 10
    // = 24, and 25 is refused.
    if (Result > (Max - (UINT64)D) / Base) return false;
    Result = Result * Base + (UINT64)D;
  }
  // Value is written only on success.
  Value = Result;
  return true;
}

// A number: decimal, or hexadecimal after "0x"; blanks around it are allowed.
bool Number(StringView T, UINT64 Max, UINT64 &Value) {
  T = Trim(T);
  // A bare "0x" has length 2, falls through to the decimal branch and is refused at the "x". There
  // is no octal: "010" is ten.
  if (T.Length > 2 && T[0] == u'0' && (T[1] == u'x' || T[1] == u'X')) return Digits(T.Sub(2), 16, Max, Value);
  return Digits(T, 10, Max, Value);
}

// The largest value of T, passed as the limit so that the later cast to T cannot drop bits.
template <class T>
constexpr UINT64 Widest = std::numeric_limits<T>::max();

// Parameter I as a number of type T, or its default when omitted.
template <class T>
bool Field(const Params &P, UINTN I, T &Out, T Default = 0) {
  // Only a truly empty parameter takes the default. One made of blanks counts as present and is
  // then refused by Number, because no digit is left after trimming.
  if (!P.Has(I)) {
    Out = Default;
    return true;
  }
  UINT64 Value;
  // The type of Out sets the range: for a UINT8, "0xFF" is accepted and "0x100" is refused instead
  // of being cut to 0.
  if (!Number(P[I], Widest<T>, Value)) return false;
  Out = (T)Value;
  return true;
}

// Parameter I as one of a table's words, or as a number of type T.
template <class T, UINTN N>
bool WordField(const Params &P, UINTN I, const NamedValue (&Table)[N], T &Out, T Default = 0) {
  // The words are tried first and must match in case as well. A number is accepted even if the
  // table has no such value, so callers with a narrower range check it themselves, as ParseIpv4
  // does for Static.
  if (P.Has(I))
    for (const NamedValue &Entry : Table)
      if (Equals(Trim(P[I]), Entry.Name)) {
        Out = (T)Entry.Value;
        return true;
      }
  return Field(P, I, Out, Default);
}

// An even number of hex digits, as bytes in text order.
bool HexBytes(StringView T, UINT8 *Bytes, UINTN Capacity, UINTN &Count) {
  T = Trim(T);
  // Two digits make a byte, so an odd count is refused, as is more data than the buffer holds;
  // this check comes before the first write.
  if (T.Length % 2 != 0 || T.Length / 2 > Capacity) return false;
  for (UINTN I = 0; I < T.Length; I += 2) {
    int High = HexDigit(T[I]), Low = HexDigit(T[I + 1]);
    if (High < 0 || Low < 0) return false;
    Bytes[I / 2] = (UINT8)(High << 4 | Low);
  }
  // Empty text succeeds with a count of 0, so a caller that needs data has to test Count. On
  // failure Count is left alone, though some bytes may already have been written.
  Count = T.Length / 2;
  return true;
}

// Exactly Count bytes of hex digits.
bool HexBytesExactly(StringView T, UINT8 *Bytes, UINTN Count) {
  UINTN Got = 0;
  // The capacity passed is also the expected count, so text that is too long fails in HexBytes and
  // text that is too short fails in the comparison.
  return HexBytes(T, Bytes, Count, Got) && Got == Count;
}

// Hex data of any length, appended to the node being built.
bool PutHexData(PathBytes &Out, StringView T) {
  T = Trim(T);
  if (T.Length % 2 != 0) return false;
  // Bytes are appended as they are read, so a bad digit leaves half a node in Out. That does no
  // harm as long as the caller returns false, because the whole path is then dropped. Empty text
  // appends nothing and succeeds.
  for (UINTN I = 0; I < T.Length; I += 2) {
    int High = HexDigit(T[I]), Low = HexDigit(T[I + 1]);
    if (High < 0 || Low < 0) return false;
    Out.Byte((UINT8)(High << 4 | Low));
  }
  return true;
}

bool Guid(StringView T, EFI_GUID &Out) {
  T = Trim(T);
  // The 36 characters are split 8-4-4-4-12 with hyphens at 8, 13, 18 and 23, so the pieces start
  // at 0, 9, 14, 19 and 24.
  if (T.Length != 36 || T[8] != u'-' || T[13] != u'-' || T[18] != u'-' || T[23] != u'-') return false;
  UINT64 D1, D2, D3;
  UINT8 Tail[8];
  // The first three groups are numbers and end up in the machine's byte order, while the last two
  // groups are plain bytes and keep the order of the text.
  if (!Digits(T.Sub(0, 8), 16, 0xFFFFFFFF, D1) || !Digits(T.Sub(9, 4), 16, 0xFFFF, D2) ||
      !Digits(T.Sub(14, 4), 16, 0xFFFF, D3) || !HexBytesExactly(T.Sub(19, 4), Tail, 2) ||
      !HexBytesExactly(T.Sub(24, 12), Tail + 2, 6))
    return false;
  Out.Data1 = (UINT32)D1;
  Out.Data2 = (UINT16)D2;
  Out.Data3 = (UINT16)D3;
  CopyMem(Out.Data4, Tail, 8);
  return true;
}

// An EISA id: "PNP0A03" style (three capital letters, four hex digits), or a number.
bool EisaId(StringView T, UINT32 &Id, UINT32 Default = 0) {
  T = Trim(T);
  if (T.Empty()) {
    Id = Default;
    return true;
  }
  // Only capital letters take this path. Once the shape matches there is no falling back to a
  // number: "PNPXYZW" is refused because its last four characters are not hex.
  if (T.Length == 7 && T[0] >= u'A' && T[0] <= u'Z' && T[1] >= u'A' && T[1] <= u'Z' && T[2] >= u'A' && T[2] <= u'Z') {
    UINT64 Product;
    if (!Digits(T.Sub(3), 16, 0xFFFF, Product)) return false;
    // Each letter becomes 1 to 26 in five bits. For "PNP" the values are 16, 14 and 16, so Vendor
    // is 0x4000 | 0x1C0 | 0x10 = 0x41D0.
    UINT32 Vendor = (UINT32)(T[0] - u'A' + 1) << 10 | (UINT32)(T[1] - u'A' + 1) << 5 | (UINT32)(T[2] - u'A' + 1);
    Id = EISA_ID(Vendor, (UINT32)Product);
    return true;
  }
  UINT64 Value;
  if (!Number(T, 0xFFFFFFFF, Value)) return false;
  Id = (UINT32)Value;
  return true;
}

bool Ipv4(StringView T, EFI_IPv4_ADDRESS &Out) {
  T = Trim(T);
  UINTN Start = 0;
  for (UINTN Part = 0; Part < 4; ++Part) {
    // Find gives the length of the text when there is no further dot.
    UINTN End = T.Find(u'.', Start);
    // The first three parts must end at a dot and the fourth at the end of the text. "10.0.1"
    // fails at its third part, where no dot follows, and "1.2.3.4.5" fails at its fourth, where
    // one does.
    if ((Part == 3) != (End == T.Length)) return false;
    UINT64 Value;
    if (!Digits(T.Sub(Start, End - Start), 10, 255, Value)) return false;
    Out.Addr[Part] = (UINT8)Value;
    Start = End + 1;
  }
  return true;
}

// IPv6 text: eight groups of up to four hex digits, one "::" standing for
// a run of zero groups.
bool Ipv6(StringView T, EFI_IPv6_ADDRESS &Out) {
  T = Trim(T);
  // Groups before the "::" are collected in Head and those after it in Tail, because the place of
  // the latter is known only once their number is.
  UINT16 Head[8], Tail[8];
  UINTN HeadCount = 0, TailCount = 0;
  bool Gap = false;
  UINTN I = 0;
  // A leading "::" is handled here because the loop expects a group first. For "::" alone the loop
  // does not run at all and the address is all zeros.
  if (T.StartsWith(StringView(u"::"))) {
    Gap = true;
    I = 2;
  }
  while (I < T.Length) {
    UINTN End = T.Find(u':', I);
    UINT64 Group;
    if (End - I > 4 || !Digits(T.Sub(I, End - I), 16, 0xFFFF, Group)) return false;
    // Checked before the group is stored; without it a ninth group would be written past the end
    // of the array.
    if (HeadCount + TailCount == 8) return false;
    (Gap ? Tail[TailCount++] : Head[HeadCount++]) = (UINT16)Group;
    if (End == T.Length) break;
    I = End + 1;
    // A second ':' right after the first marks the gap. Another gap is refused, since the zeros
    // could then be shared out in more than one way.
    if (T[I] == u':') {
      if (Gap) return false;
      Gap = true;
      ++I;
    } else if (I == T.Length) {
      return false;  // a single ':' at the end
    }
  }
  // Without a gap exactly eight groups are needed. With one, at most seven may be written, so that
  // "::" stands for at least one zero group.
  if (Gap ? HeadCount + TailCount > 7 : HeadCount != 8) return false;
  UINT16 Groups[8] = {};
  for (UINTN G = 0; G < HeadCount; ++G) Groups[G] = Head[G];
  // Tail is aligned to the end of the address. In "fe80::1" Head holds 0xFE80 and Tail holds 1, so
  // the 1 goes to Groups[7] and groups 1 to 6 stay zero.
  for (UINTN G = 0; G < TailCount; ++G) Groups[8 - TailCount + G] = Tail[G];
  // Addresses are kept in network order, with the high byte of each group first.
  for (UINTN G = 0; G < 8; ++G) {
    Out.Addr[2 * G] = (UINT8)(Groups[G] >> 8);
    Out.Addr[2 * G + 1] = (UINT8)Groups[G];
  }
  return true;
}

// ASCII text (quotes removed) appended to the node, with or without its null.
bool PutAscii(PathBytes &Out, StringView T, bool Terminate) {
  T = Unquote(T);
  for (UINTN I = 0; I < T.Length; ++I) {
    // Characters up to 0xFF are stored as one byte each; a larger one has no single-byte form and
    // a null would end the string early, so both are refused.
    if (T[I] == 0 || T[I] > 0xFF) return false;
    Out.Byte((UINT8)T[I]);
  }
  if (Terminate) Out.Byte(0);
  return true;
}

// A 64-bit number stored most significant byte first (SCSI-style names and LUNs).
bool WireNumber(const Params &P, UINTN I, UINT8 *Bytes) {
  UINT64 Value;
  if (!Field(P, I, Value)) return false;
  // The first byte takes the top eight bits and the last byte the lowest: 0x1234 becomes six zero
  // bytes, then 0x12 and 0x34. An omitted parameter gives eight zeros.
  for (UINTN B = 0; B < 8; ++B) Bytes[B] = (UINT8)(Value >> (56 - 8 * B));
  return true;
}

// --- The keyword table's entries -----------------------------------------------------

struct Keyword;
typedef bool (*NodeParser)(PathBytes &Out, const Params &P, const Keyword &K);
struct Keyword {
  // Matched exactly, upper and lower case included.
  const CHAR16 *Name;
  NodeParser Parse;
  // Both bounds are inclusive. ParseNode also insists that the first MinParams parameters are not
  // blank.
  UINT8 MinParams;
  UINT8 MaxParams;
  UINT32 Value;                    // the node type, sub-type or PNP id a shared parser needs
  const EFI_GUID *Guid = nullptr;  // the vendor GUID of vendor short forms
};

// Path(type,subtype[,data]) and the typed generic forms (Msg(subtype[,data]) ...).
bool ParseGeneric(PathBytes &Out, const Params &P, const Keyword &K) {
  // Value 0 means that the type is itself the first parameter, which moves the sub-type and data
  // one place on. In "Path(3,11,00)" the type is P[0], the sub-type P[1] and the data P[2]; in
  // "Msg(11,00)" they start at P[0].
  UINTN First = K.Value == 0 ? 1 : 0;
  UINT8 Type = (UINT8)K.Value, SubType;
  if ((K.Value == 0 && (!P.Has(0) || !Field(P, 0, Type))) || !P.Has(First) || !Field(P, First, SubType)) return false;
  // End nodes come from the separators only; one here would cut the path short.
  if (Type == END_DEVICE_PATH_TYPE) return false;
  UINTN Start = Out.Size();
  // The length stays 0 until EndNode fills it in, because the size of the data is not known yet.
  EFI_DEVICE_PATH_PROTOCOL Header = {Type, SubType, {0, 0}};
  Out.Put(&Header, sizeof(Header));
  if (!PutHexData(Out, P[First + 1])) return false;
  Out.EndNode(Start);
  return true;
}

// --- Hardware -------------------------------------------------------------------

bool ParsePci(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<PCI_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_PCI_DP);
  UINT8 Device, Function;
  if (!Field(P, 0, Device) || !Field(P, 1, Function)) return false;
  Node.Device = Device;
  Node.Function = Function;
  return PutNode(Out, Node);
}

bool ParsePcCard(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<PCCARD_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_PCCARD_DP);
  UINT8 Function;
  if (!Field(P, 0, Function)) return false;
  Node.FunctionNumber = Function;
  return PutNode(Out, Node);
}

bool ParseMemoryMapped(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<MEMMAP_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  UINT32 Type;
  UINT64 Start, End;
  if (!Field(P, 0, Type) || !Field(P, 1, Start) || !Field(P, 2, End)) return false;
  Node.MemoryType = Type;
  Node.StartingAddress = Start;
  Node.EndingAddress = End;
  return PutNode(Out, Node);
}

// VenHw, VenMsg and VenMedia: a GUID and optional hex data.
bool ParseVendor(PathBytes &Out, const Params &P, const Keyword &K) {
  // Value is the node type here, and the vendor sub-type differs with it; the layout is the same
  // for all three.
  auto Node = Blank<VENDOR_DEVICE_PATH>((UINT8)K.Value, K.Value == HARDWARE_DEVICE_PATH ? HW_VENDOR_DP
                                                        : K.Value == MEDIA_DEVICE_PATH  ? MEDIA_VENDOR_DP
                                                                                        : MSG_VENDOR_DP);
  EFI_GUID Vendor;
  if (!Guid(P[0], Vendor)) return false;
  Node.Guid = Vendor;
  UINTN Start = Out.Size();
  // Blank gave the node the length of the fixed part alone; EndNode replaces it once the data has
  // been added.
  Out.Put(&Node, sizeof(Node));
  if (!PutHexData(Out, P[1])) return false;
  Out.EndNode(Start);
  return true;
}

bool ParseCtrl(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<CONTROLLER_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP);
  UINT32 Controller;
  if (!Field(P, 0, Controller)) return false;
  Node.ControllerNumber = Controller;
  return PutNode(Out, Node);
}

bool ParseBmc(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<BMC_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_BMC_DP);
  UINT8 Type;
  UINT64 Address;
  if (!Field(P, 0, Type) || !Field(P, 1, Address)) return false;
  Node.InterfaceType = Type;
  // The address field is an array of bytes, so the number is copied in as it lies in memory,
  // without changing its byte order.
  CopyMem(Node.BaseAddress, &Address, sizeof(Address));
  return PutNode(Out, Node);
}

// --- ACPI -----------------------------------------------------------------------

bool PutAcpi(PathBytes &Out, UINT32 Hid, UINT32 Uid) {
  auto Node = Blank<ACPI_HID_DEVICE_PATH>(ACPI_DEVICE_PATH, ACPI_DP);
  Node.HID = Hid;
  Node.UID = Uid;
  return PutNode(Out, Node);
}

bool PutAcpiEx(PathBytes &Out, UINT32 Hid, UINT32 Cid, UINT32 Uid, StringView HidText, StringView UidText,
               StringView CidText) {
  auto Node = Blank<ACPI_EXTENDED_HID_DEVICE_PATH>(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP);
  Node.HID = Hid;
  Node.UID = Uid;
  Node.CID = Cid;
  UINTN Start = Out.Size();
  Out.Put(&Node, sizeof(Node));
  // The three strings follow the fixed part in the order HID, UID, CID, and each gets its null
  // even when empty. A reader tells them apart only by counting terminators.
  if (!PutAscii(Out, HidText, true) || !PutAscii(Out, UidText, true) || !PutAscii(Out, CidText, true)) return false;
  Out.EndNode(Start);
  return true;
}

bool ParseAcpi(PathBytes &Out, const Params &P, const Keyword &) {
  UINT32 Hid, Uid;
  if (!P.Has(0) || !EisaId(P[0], Hid) || !Field(P, 1, Uid)) return false;
  return PutAcpi(Out, Hid, Uid);
}

// PciRoot(0x0), Floppy(0x1) ...: the UID may be left out. A root bridge may
// be named by text, which only the extended node can hold.
bool ParseAcpiShortcut(PathBytes &Out, const Params &P, const Keyword &K) {
  UINT32 Uid;
  StringView First = Trim(P[0]);
  // A first character that is a digit means a number, and an empty parameter means UID 0. Anything
  // else is a name; a name that starts with a digit can be given in quotes, since the quote is
  // then the first character.
  if (First.Empty() || (First[0] >= u'0' && First[0] <= u'9')) {
    if (!Field(P, 0, Uid)) return false;
    return PutAcpi(Out, EISA_PNP_ID(K.Value), Uid);
  }
  // The name goes into the UID string and the numeric UID stays 0. For 0x0A08 the CID is also set,
  // to the id that PciRoot uses, 0x0A03.
  if (K.Value == 0x0A03) return PutAcpiEx(Out, EISA_PNP_ID(0x0A03), 0, 0, {}, P[0], {});
  if (K.Value == 0x0A08) return PutAcpiEx(Out, EISA_PNP_ID(0x0A08), EISA_PNP_ID(0x0A03), 0, {}, P[0], {});
  // The other shortcuts accept only a number.
  return false;
}

bool ParseAcpiEx(PathBytes &Out, const Params &P, const Keyword &) {
  UINT32 Hid, Cid, Uid;
  if (!P.Has(0) || !EisaId(P[0], Hid) || !EisaId(P[1], Cid) || !Field(P, 2, Uid)) return false;
  // The text gives the strings as HID, CID, UID, while PutAcpiEx takes them as HID, UID, CID,
  // hence P[5] before P[4].
  return PutAcpiEx(Out, Hid, Cid, Uid, P[3], P[5], P[4]);
}

bool ParseAcpiExp(PathBytes &Out, const Params &P, const Keyword &) {
  UINT32 Hid, Cid;
  if (!P.Has(0) || !EisaId(P[0], Hid) || !EisaId(P[1], Cid)) return false;
  // The short form has no numeric UID and no HID or CID strings; its third parameter is the UID
  // string.
  return PutAcpiEx(Out, Hid, Cid, 0, {}, P[2], {});
}

bool ParseAcpiAdr(PathBytes &Out, const Params &P, const Keyword &) {
  UINTN Start = Out.Size();
  EFI_DEVICE_PATH_PROTOCOL Header = {ACPI_DEVICE_PATH, ACPI_ADR_DP, {0, 0}};
  Out.Put(&Header, sizeof(Header));
  for (UINTN I = 0; I < P.Count; ++I) {
    UINT32 Adr;
    // Each address must be spelled out: an empty one is refused rather than taken as 0, as it
    // would add an entry nobody wrote. Four bytes are appended for each.
    if (!P.Has(I) || !Field(P, I, Adr)) return false;
    Out.Put(&Adr, sizeof(Adr));
  }
  Out.EndNode(Start);
  return true;
}

// --- Messaging ----------------------------------------------------------------

// Ata(Primary,Master,0x0), or the display form Ata(0x0) with the LUN alone.
bool ParseAta(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<ATAPI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP);
  UINT8 Channel = 0, Drive = 0;
  UINT16 Lun;
  // The table allows one to three parameters, but two would leave it open which of them is
  // missing.
  if (P.Count == 2) return false;
  // With one parameter the LUN is P[0] and both Channel and Drive stay 0; with three it is P[2].
  UINTN LunAt = P.Count == 3 ? 2 : 0;
  if (P.Count == 3 && (!WordField(P, 0, AtaChannels, Channel) || !WordField(P, 1, AtaDrives, Drive))) return false;
  if (!P.Has(LunAt) || !Field(P, LunAt, Lun)) return false;
  Node.PrimarySecondary = Channel;
  Node.SlaveMaster = Drive;
  Node.Lun = Lun;
  return PutNode(Out, Node);
}

bool ParseScsi(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<SCSI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SCSI_DP);
  UINT16 Pun, Lun;
  if (!Field(P, 0, Pun) || !Field(P, 1, Lun)) return false;
  Node.Pun = Pun;
  Node.Lun = Lun;
  return PutNode(Out, Node);
}

bool ParseFibre(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<FIBRECHANNEL_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP);
  UINT64 Wwn, Lun;
  if (!Field(P, 0, Wwn) || !Field(P, 1, Lun)) return false;
  Node.WWN = Wwn;
  Node.Lun = Lun;
  return PutNode(Out, Node);
}

bool ParseFibreEx(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<FIBRECHANNELEX_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP);
  // Both fields are byte arrays in wire order, unlike the plain 64-bit numbers of ParseFibre.
  if (!WireNumber(P, 0, Node.WWN) || !WireNumber(P, 1, Node.Lun)) return false;
  return PutNode(Out, Node);
}

// The 1394 GUID is a 64-bit number written in hex, with or without "0x".
bool ParseI1394(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<F1394_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_1394_DP);
  StringView T = Trim(P[0]);
  // The prefix is removed by hand because Number would read digits without "0x" as decimal. Here
  // "10" means 16.
  if (T.Length > 2 && T[0] == u'0' && (T[1] == u'x' || T[1] == u'X')) T = T.Sub(2);
  UINT64 Guid;
  if (!Digits(T, 16, Widest<UINT64>, Guid)) return false;
  Node.Guid = Guid;
  return PutNode(Out, Node);
}

bool ParseUsb(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<USB_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_DP);
  UINT8 Port, Interface;
  if (!Field(P, 0, Port) || !Field(P, 1, Interface)) return false;
  Node.ParentPortNumber = Port;
  Node.InterfaceNumber = Interface;
  return PutNode(Out, Node);
}

bool ParseI2o(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<I2O_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_I2O_DP);
  UINT32 Tid;
  if (!Field(P, 0, Tid)) return false;
  Node.Tid = Tid;
  return PutNode(Out, Node);
}

bool ParseInfiniband(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<INFINIBAND_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP);
  UINT32 Flags;
  EFI_GUID Gid;
  UINT64 Service, Target, Device;
  if (!Field(P, 0, Flags) || !Guid(P[1], Gid) || !Field(P, 2, Service) || !Field(P, 3, Target) || !Field(P, 4, Device))
    return false;
  Node.ResourceFlags = Flags;
  // The port GID is written like a GUID and its 16 bytes are copied as the GUID lies in memory, so
  // the first three groups are not in text order.
  CopyMem(Node.PortGid, &Gid, sizeof(Gid));
  Node.ServiceId = Service;
  Node.TargetPortId = Target;
  Node.DeviceId = Device;
  return PutNode(Out, Node);
}

// VenPcAnsi(), VenVt100(), ..., DebugPort(): a messaging vendor node with a known GUID.
bool ParseVendorShortcut(PathBytes &Out, const Params &, const Keyword &K) {
  auto Node = Blank<VENDOR_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP);
  // Guid is dereferenced without a test, so a table row that uses this parser has to supply one.
  Node.Guid = *K.Guid;
  return PutNode(Out, Node);
}

bool ParseUartFlowCtrl(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<UART_FLOW_CONTROL_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP);
  UINT32 Map;
  if (!P.Has(0) || !WordField(P, 0, FlowControls, Map)) return false;
  // In the path this is a vendor node, and this GUID is what marks it as flow control.
  Node.Guid = gEfiUartDevicePathGuid;
  Node.FlowControlMap = Map;
  return PutNode(Out, Node);
}

// The topology fields of SAS() and SasEx(), from parameter First on:
// NoTopology | SAS | SATA | a number, then Internal | External, Direct |
// Expanded and a drive bay from 1 to 256 (0 or omitted: none).
bool SasTopology(const Params &P, UINTN First, UINT16 &Topology) {
  StringView Kind = Trim(P[First]);
  if (Kind.Empty() || Equals(Kind, u"NoTopology")) {
    Topology = 0;
    return true;
  }
  // A number is taken as the finished topology value, and the parameters after it are not looked
  // at.
  if (!Equals(Kind, u"SAS") && !Equals(Kind, u"SATA")) return Field(P, First, Topology);
  Topology = Equals(Kind, u"SATA") ? SasSata : 0;
  static constexpr NamedValue Locations[] = {{0, u"Internal"}, {1, u"External"}};
  static constexpr NamedValue Connections[] = {{0, u"Direct"}, {1, u"Expanded"}};
  UINT8 Location, Connection;
  UINT16 Bay;
  // WordField also accepts numbers, so anything but 0 or 1 has to be turned away here.
  if (!WordField(P, First + 1, Locations, Location) || Location > 1) return false;
  if (!WordField(P, First + 2, Connections, Connection) || Connection > 1) return false;
  if (!Field(P, First + 3, Bay) || Bay > 256) return false;
  if (Location) Topology |= SasExternal;
  if (Connection) Topology |= SasExpanded;
  // The bay is stored less one in the high byte, so that 1 to 256 fit in eight bits: bay 5 is
  // stored as 4 and bay 256 as 255. Without a bay another kind value is used and the high byte
  // stays 0.
  Topology |= Bay == 0 ? SasTopologyKind : (UINT16)(SasTopologyBay | (Bay - 1) << 8);
  return true;
}

bool ParseSas(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<SAS_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP);
  UINT64 Address, Lun;
  UINT16 Port, Topology;
  UINT32 Reserved;
  // The topology takes up parameters 3 to 6, which is why the reserved value is read from 7.
  if (!P.Has(0) || !Field(P, 0, Address) || !Field(P, 1, Lun) || !Field(P, 2, Port) || !SasTopology(P, 3, Topology) ||
      !Field(P, 7, Reserved))
    return false;
  Node.Guid = gEfiSasDevicePathGuid;
  Node.SasAddress = Address;
  Node.Lun = Lun;
  Node.RelativeTargetPort = Port;
  Node.DeviceTopology = Topology;
  Node.Reserved = Reserved;
  return PutNode(Out, Node);
}

bool ParseSasEx(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<SASEX_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SASEX_DP);
  UINT16 Port, Topology;
  // The address and LUN go straight into the node's byte arrays, most significant byte first;
  // ParseSas stores the same two as ordinary numbers.
  if (!P.Has(0) || !WireNumber(P, 0, Node.SasAddress) || !WireNumber(P, 1, Node.Lun) || !Field(P, 2, Port) ||
      !SasTopology(P, 3, Topology))
    return false;
  Node.RelativeTargetPort = Port;
  Node.DeviceTopology = Topology;
  return PutNode(Out, Node);
}

// NVMe(0x1,01-02-03-04-05-06-07-08): the EUI-64 most significant byte first.
bool ParseNvme(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<NVME_NAMESPACE_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP);
  UINT32 Namespace;
  if (!Field(P, 0, Namespace)) return false;
  StringView Eui = Trim(P[1]);
  UINT8 Bytes[8];
  // Eight pairs of digits and seven hyphens make 23 characters, so the indexes below stay inside
  // the text.
  if (Eui.Length != 23) return false;
  for (UINTN I = 0; I < 8; ++I) {
    if (I != 0 && Eui[3 * I - 1] != u'-') return false;
    if (!HexBytesExactly(Eui.Sub(3 * I, 2), Bytes + 7 - I, 1)) return false;
  }
  Node.NamespaceId = Namespace;
  CopyMem(&Node.NamespaceUuid, Bytes, sizeof(Bytes));
  return PutNode(Out, Node);
}

bool ParseUfs(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<UFS_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_UFS_DP);
  UINT8 Pun, Lun;
  if (!Field(P, 0, Pun) || !Field(P, 1, Lun)) return false;
  Node.Pun = Pun;
  Node.Lun = Lun;
  return PutNode(Out, Node);
}

// SD(slot) and eMMC(slot) share a layout.
bool ParseSlot(PathBytes &Out, const Params &P, const Keyword &K) {
  // The sub-type comes from the table row, the only difference between the two nodes.
  auto Node = Blank<SD_DEVICE_PATH>(MESSAGING_DEVICE_PATH, (UINT8)K.Value);
  UINT8 Slot;
  if (!Field(P, 0, Slot)) return false;
  Node.SlotNumber = Slot;
  return PutNode(Out, Node);
}

bool ParseMac(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<MAC_ADDR_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  UINTN Count;
  UINT8 IfType;
  // An address shorter than the field is allowed and leaves zeros after it. Count is tested
  // because HexBytes accepts empty text.
  if (!HexBytes(P[0], Node.MacAddress.Addr, sizeof(Node.MacAddress.Addr), Count) || Count == 0 || !Field(P, 1, IfType))
    return false;
  Node.IfType = IfType;
  return PutNode(Out, Node);
}

// Optional addresses default to all zeros.
bool Ipv4Field(const Params &P, UINTN I, EFI_IPv4_ADDRESS &Out) {
  if (!P.Has(I)) {
    Out = {};
    return true;
  }
  return Ipv4(P[I], Out);
}
bool Ipv6Field(const Params &P, UINTN I, EFI_IPv6_ADDRESS &Out) {
  if (!P.Has(I)) {
    Out = {};
    return true;
  }
  return Ipv6(P[I], Out);
}

// IPv4(remote,protocol,DHCP|Static,local,gateway,mask)
bool ParseIpv4(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<IPv4_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
  EFI_IPv4_ADDRESS Remote, Local, Gateway, Mask;
  UINT16 Protocol;
  UINT8 Static;
  // The protocol may be a word or a number and is 0 when omitted. Static is limited to 0 and 1
  // because WordField lets other numbers through.
  if (!P.Has(0) || !Ipv4(P[0], Remote) || !WordField(P, 1, IpProtocols, Protocol) ||
      !WordField(P, 2, Ipv4Origins, Static) || Static > 1 || !Ipv4Field(P, 3, Local) || !Ipv4Field(P, 4, Gateway) ||
      !Ipv4Field(P, 5, Mask))
    return false;
  Node.RemoteIpAddress = Remote;
  Node.LocalIpAddress = Local;
  Node.Protocol = Protocol;
  Node.StaticIpAddress = Static;
  Node.GatewayIpAddress = Gateway;
  Node.SubnetMask = Mask;
  return PutNode(Out, Node);
}

// IPv6(remote,protocol,origin,local,prefix length,gateway)
bool ParseIpv6(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<IPv6_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_IPv6_DP);
  EFI_IPv6_ADDRESS Remote, Local, Gateway;
  UINT16 Protocol;
  UINT8 Origin, Prefix;
  if (!P.Has(0) || !Ipv6(P[0], Remote) || !WordField(P, 1, IpProtocols, Protocol) ||
      !WordField(P, 2, Ipv6Origins, Origin) || !Ipv6Field(P, 3, Local) || !Field(P, 4, Prefix) ||
      !Ipv6Field(P, 5, Gateway))
    return false;
  Node.RemoteIpAddress = Remote;
  Node.LocalIpAddress = Local;
  Node.Protocol = Protocol;
  Node.IpAddressOrigin = Origin;
  Node.PrefixLength = Prefix;
  Node.GatewayIpAddress = Gateway;
  return PutNode(Out, Node);
}

// Uart(baud,data bits,parity,stop bits); DEFAULT (0) for what is omitted.
bool ParseUart(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<UART_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_UART_DP);
  static constexpr NamedValue Default[] = {{0, u"DEFAULT"}};
  UINT64 Baud;
  UINT8 DataBits, Parity, StopBits;
  if (!WordField(P, 0, Default, Baud) || !WordField(P, 1, Default, DataBits) ||
      !WordField(P, 2, UartParities, Parity) || !WordField(P, 3, UartStopBits, StopBits))
    return false;
  Node.BaudRate = Baud;
  Node.DataBits = DataBits;
  Node.Parity = Parity;
  Node.StopBits = StopBits;
  return PutNode(Out, Node);
}

// UsbClass(vid,pid,class,subclass,protocol) and the named classes, which
// leave out the class (and for class 0xFE the sub-class too). Omitted
// values match any device: 0xFFFF and 0xFF.
bool ParseUsbClass(PathBytes &Out, const Params &P, const Keyword &K) {
  auto Node = Blank<USB_CLASS_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
  // The named forms find their class (and sub-class) by their keyword.
  const UsbClassName *Named = nullptr;
  for (const UsbClassName &Name : UsbClassNames)
    if (StrEq(Name.Name, K.Name)) Named = &Name;
  UINT16 Vendor, Product;
  UINT8 Class, SubClass, Protocol;
  if (!Field<UINT16>(P, 0, Vendor, 0xFFFF) || !Field<UINT16>(P, 1, Product, 0xFFFF)) return false;
  // Next is the first parameter not yet used. UsbClass reads class, sub-class and protocol from 2,
  // 3 and 4. A named class reads sub-class and protocol from 2 and 3, or only the protocol from 2
  // when its name fixes the sub-class too. The limits of 5, 4 and 3 parameters in the table follow
  // from this.
  UINTN Next = 2;
  if (Named != nullptr)
    Class = Named->Class;
  else if (!Field<UINT8>(P, Next++, Class, 0xFF))
    return false;
  // A negative SubClass in the table means that the name does not fix it.
  if (Named != nullptr && Named->SubClass >= 0)
    SubClass = (UINT8)Named->SubClass;
  else if (!Field<UINT8>(P, Next++, SubClass, 0xFF))
    return false;
  if (!Field<UINT8>(P, Next, Protocol, 0xFF)) return false;
  Node.VendorId = Vendor;
  Node.ProductId = Product;
  Node.DeviceClass = Class;
  Node.DeviceSubClass = SubClass;
  Node.DeviceProtocol = Protocol;
  return PutNode(Out, Node);
}

bool ParseUsbWwid(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<USB_WWID_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
  UINT16 Vendor, Product, Interface;
  if (!Field(P, 0, Vendor) || !Field(P, 1, Product) || !Field(P, 2, Interface)) return false;
  Node.VendorId = Vendor;
  Node.ProductId = Product;
  Node.InterfaceNumber = Interface;
  UINTN Start = Out.Size();
  Out.Put(&Node, sizeof(Node));
  StringView Serial = Unquote(P[3]);
  for (UINTN I = 0; I < Serial.Length; ++I) {
    if (Serial[I] == 0) return false;
    // The serial number is stored as 16-bit characters, low byte first, with no terminator: the
    // node length alone tells where it ends.
    UINT8 Bytes[2] = {(UINT8)Serial[I], (UINT8)(Serial[I] >> 8)};
    Out.Put(Bytes, 2);
  }
  Out.EndNode(Start);
  return true;
}

bool ParseUnit(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP);
  UINT8 Lun;
  if (!Field(P, 0, Lun)) return false;
  Node.Lun = Lun;
  return PutNode(Out, Node);
}

// iSCSI(target,portal group,LUN,header digest,data digest,authentication,protocol)
bool ParseIscsi(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<ISCSI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP);
  UINT16 Group, Protocol, Authentication;
  UINT8 HeaderDigest, DataDigest;
  UINT8 Lun[8];
  // Digests are limited to 0 and 1 since they turn into single flags below. The authentication
  // value is merged into the same word as it is, so NameOf must know it; an arbitrary number could
  // otherwise set bits that belong to the digests.
  if (!P.Has(0) || !Field(P, 1, Group) || !WireNumber(P, 2, Lun) || !WordField(P, 3, IscsiDigests, HeaderDigest) ||
      HeaderDigest > 1 || !WordField(P, 4, IscsiDigests, DataDigest) || DataDigest > 1 ||
      !WordField<UINT16>(P, 5, IscsiAuthentications, Authentication, IscsiAuthenticationNone) ||
      NameOf(IscsiAuthentications, Authentication) == nullptr || !WordField(P, 6, IscsiProtocols, Protocol))
    return false;
  Node.NetworkProtocol = Protocol;
  Node.LoginOption = (UINT16)((HeaderDigest ? IscsiHeaderDigestCrc32c : 0) | (DataDigest ? IscsiDataDigestCrc32c : 0) |
                              Authentication);
  CopyMem(&Node.Lun, Lun, sizeof(Lun));
  Node.TargetPortalGroupTag = Group;
  UINTN Start = Out.Size();
  Out.Put(&Node, sizeof(Node));
  // The target name is stored without a null, so its end is given by the node length.
  if (!PutAscii(Out, P[0], false)) return false;
  Out.EndNode(Start);
  return true;
}

bool ParseVlan(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<VLAN_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_VLAN_DP);
  UINT16 Id;
  if (!Field(P, 0, Id)) return false;
  Node.VlanId = Id;
  return PutNode(Out, Node);
}

// Dns(address,...): all IPv4 or all IPv6, each in a 16-byte slot.
bool ParseDns(PathBytes &Out, const Params &P, const Keyword &) {
  // The first address decides for the whole list. A later one of the other kind is refused because
  // the chosen parser cannot read it.
  bool V6 = P[0].Find(u':') != P[0].Length;
  UINTN Start = Out.Size();
  EFI_DEVICE_PATH_PROTOCOL Header = {MESSAGING_DEVICE_PATH, MSG_DNS_DP, {0, 0}};
  Out.Put(&Header, sizeof(Header));
  Out.Byte(V6 ? 1 : 0);
  for (UINTN I = 0; I < P.Count; ++I) {
    EFI_IP_ADDRESS Address = {};
    if (!(V6 ? Ipv6(P[I], Address.v6) : Ipv4(P[I], Address.v4))) return false;
    // The whole union is stored, so an IPv4 address fills the first four bytes of its slot and the
    // other twelve stay zero.
    Out.Put(&Address, sizeof(Address));
  }
  Out.EndNode(Start);
  return true;
}

// Uri(text): everything between the parentheses, commas included.
bool ParseUri(PathBytes &Out, const Params &P, const Keyword &) {
  UINTN Start = Out.Size();
  EFI_DEVICE_PATH_PROTOCOL Header = {MESSAGING_DEVICE_PATH, MSG_URI_DP, {0, 0}};
  Out.Put(&Header, sizeof(Header));
  // Raw is used because the URI is not split into items. No terminator is added, and an empty URI
  // gives a node that is only a header.
  for (UINTN I = 0; I < P.Raw.Length; ++I) {
    if (P.Raw[I] > 0x7F) return false;
    Out.Byte((UINT8)P.Raw[I]);
  }
  Out.EndNode(Start);
  return true;
}

// Bluetooth addresses are written most significant byte first and kept least first.
bool BluetoothAddress(StringView T, UINT8 *Address) {
  UINT8 Bytes[6];
  if (!HexBytesExactly(T, Bytes, 6)) return false;
  for (UINTN I = 0; I < 6; ++I) Address[I] = Bytes[5 - I];
  return true;
}

bool ParseBluetooth(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<BLUETOOTH_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP);
  if (!BluetoothAddress(P[0], Node.BD_ADDR.Address)) return false;
  return PutNode(Out, Node);
}

bool ParseWifi(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<WIFI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_WIFI_DP);
  // Blanks are not trimmed here, as they may be part of the name. Quotes protect a name that holds
  // a comma or a parenthesis.
  StringView Ssid = Unquote(P[0]);
  // A name may fill the field completely, and then no zero byte follows it.
  if (Ssid.Length > sizeof(Node.SSId)) return false;
  for (UINTN I = 0; I < Ssid.Length; ++I) {
    if (Ssid[I] == 0 || Ssid[I] > 0xFF) return false;
    Node.SSId[I] = (UINT8)Ssid[I];
  }
  return PutNode(Out, Node);
}

bool ParseBluetoothLe(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<BLUETOOTH_LE_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP);
  UINT8 Type;
  if (!BluetoothAddress(P[0], Node.Address.Address) || !Field(P, 1, Type)) return false;
  Node.Address.Type = Type;
  return PutNode(Out, Node);
}

bool ParseSata(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<SATA_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SATA_DP);
  UINT16 Port, Multiplier, Lun;
  if (!Field(P, 0, Port) || !Field(P, 1, Multiplier) || !Field(P, 2, Lun)) return false;
  Node.HBAPortNumber = Port;
  Node.PortMultiplierPortNumber = Multiplier;
  Node.Lun = Lun;
  return PutNode(Out, Node);
}

// --- Media ----------------------------------------------------------------------

// HD(partition,MBR|GPT|type,signature,start,size)
bool ParseHardDrive(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<HARDDRIVE_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  UINT32 Partition;
  UINT8 Format;
  UINT64 Start, Size;
  if (!P.Has(0) || !Field(P, 0, Partition) || !P.Has(1) || !WordField(P, 1, PartitionFormats, Format) ||
      !Field(P, 3, Start) || !Field(P, 4, Size))
    return false;
  // The format decides how the third parameter is read: a GUID that fills the signature field, or
  // a 32-bit number in its first four bytes with zeros after it.
  if (Format == SIGNATURE_TYPE_GUID) {
    EFI_GUID Signature;
    if (!Guid(P[2], Signature)) return false;
    CopyMem(Node.Signature, &Signature, sizeof(Signature));
    Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  } else if (Format == SIGNATURE_TYPE_MBR) {
    UINT32 Signature;
    if (!P.Has(2) || !Field(P, 2, Signature)) return false;
    CopyMem(Node.Signature, &Signature, sizeof(Signature));
    Node.MBRType = MBR_TYPE_PCAT;
  } else {
    UINT64 Ignored;  // other kinds carry no signature this text can give
    if (!Field(P, 2, Ignored)) return false;
  }
  Node.PartitionNumber = Partition;
  Node.PartitionStart = Start;
  Node.PartitionSize = Size;
  Node.SignatureType = Format;
  return PutNode(Out, Node);
}

bool ParseCdrom(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<CDROM_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP);
  UINT32 Entry;
  UINT64 Start, Size;
  if (!P.Has(0) || !Field(P, 0, Entry) || !Field(P, 1, Start) || !Field(P, 2, Size)) return false;
  Node.BootEntry = Entry;
  Node.PartitionStart = Start;
  Node.PartitionSize = Size;
  return PutNode(Out, Node);
}

// Media(guid), Fv(guid), FvFile(guid): a media node of one GUID.
bool ParseGuidNode(PathBytes &Out, const Params &P, const Keyword &K) {
  auto Node = Blank<MEDIA_PROTOCOL_DEVICE_PATH>(MEDIA_DEVICE_PATH, (UINT8)K.Value);
  EFI_GUID Value;
  if (!Guid(P[0], Value)) return false;
  Node.Protocol = Value;
  return PutNode(Out, Node);
}

bool ParseOffset(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
  UINT64 Start, End;
  if (!Field(P, 0, Start) || !Field(P, 1, End)) return false;
  Node.StartingOffset = Start;
  Node.EndingOffset = End;
  return PutNode(Out, Node);
}

// RamDisk(start,end,instance,type) and the named kinds, which leave out the type.
bool ParseRamDisk(PathBytes &Out, const Params &P, const Keyword &K) {
  auto Node = Blank<MEDIA_RAM_DISK_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP);
  UINT64 Start, End;
  UINT16 Instance;
  EFI_GUID Type;
  if (!P.Has(0) || !P.Has(1) || !Field(P, 0, Start) || !Field(P, 1, End) || !Field(P, 2, Instance)) return false;
  // A named kind brings its GUID from the table; plain RamDisk has none there and takes it from
  // the fourth parameter.
  if (K.Guid != nullptr)
    Type = *K.Guid;
  else if (!Guid(P[3], Type))
    return false;
  // Each 64-bit address is kept as two 32-bit halves, the low one first: 0x100000000 is stored as
  // 0 and then 1.
  Node.StartingAddr[0] = (UINT32)Start;
  Node.StartingAddr[1] = (UINT32)(Start >> 32);
  Node.EndingAddr[0] = (UINT32)End;
  Node.EndingAddr[1] = (UINT32)(End >> 32);
  Node.TypeGuid = Type;
  Node.Instance = Instance;
  return PutNode(Out, Node);
}

// A node without a keyword is a file name.
bool PutFilePath(PathBytes &Out, StringView Name) {
  UINTN Start = Out.Size();
  EFI_DEVICE_PATH_PROTOCOL Header = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {0, 0}};
  Out.Put(&Header, sizeof(Header));
  for (UINTN I = 0; I <= Name.Length; ++I) {
    CHAR16 C = Name[I];  // the terminator after the last character
    // Characters are stored as 16 bits, low byte first.
    UINT8 Bytes[2] = {(UINT8)C, (UINT8)(C >> 8)};
    Out.Put(Bytes, 2);
  }
  Out.EndNode(Start);
  return true;
}

// --- BBS ----------------------------------------------------------------------------

bool ParseBbs(PathBytes &Out, const Params &P, const Keyword &) {
  auto Node = Blank<BBS_BBS_DEVICE_PATH>(BBS_DEVICE_PATH, BBS_BBS_DP);
  UINT16 Type, Flags;
  if (!P.Has(0) || !WordField(P, 0, BbsDeviceTypes, Type) || !Field(P, 2, Flags)) return false;
  Node.DeviceType = Type;
  Node.StatusFlag = Flags;
  UINTN Start = Out.Size();
  // Only the part before String is copied; the text takes its place right after. An omitted
  // description becomes a lone null.
  Out.Put(&Node, offsetof(BBS_BBS_DEVICE_PATH, String));
  if (!PutAscii(Out, P[1], true)) return false;
  Out.EndNode(Start);
  return true;
}

// --- The keyword table ---------------------------------------------------------------

constexpr UINT8 Any = MaxParameters;

// Each row gives the name, the parser, the lowest and highest parameter count, the parser's value
// and, for some, a GUID. FindKeyword takes the first match, so a name must not appear twice.
constexpr Keyword Keywords[] = {
    {u"Path", ParseGeneric, 2, 3, 0},
    {u"HardwarePath", ParseGeneric, 1, 2, HARDWARE_DEVICE_PATH},
    {u"Pci", ParsePci, 2, 2, 0},
    {u"PcCard", ParsePcCard, 1, 1, 0},
    {u"MemoryMapped", ParseMemoryMapped, 3, 3, 0},
    {u"VenHw", ParseVendor, 1, 2, HARDWARE_DEVICE_PATH},
    {u"Ctrl", ParseCtrl, 1, 1, 0},
    {u"BMC", ParseBmc, 2, 2, 0},
    {u"AcpiPath", ParseGeneric, 1, 2, ACPI_DEVICE_PATH},
    {u"Acpi", ParseAcpi, 1, 2, 0},
    {u"PciRoot", ParseAcpiShortcut, 0, 1, 0x0A03},
    {u"PcieRoot", ParseAcpiShortcut, 0, 1, 0x0A08},
    {u"Floppy", ParseAcpiShortcut, 0, 1, 0x0604},
    {u"Keyboard", ParseAcpiShortcut, 0, 1, 0x0301},
    {u"Serial", ParseAcpiShortcut, 0, 1, 0x0501},
    {u"ParallelPort", ParseAcpiShortcut, 0, 1, 0x0401},
    {u"AcpiEx", ParseAcpiEx, 3, 6, 0},
    {u"AcpiExp", ParseAcpiExp, 3, 3, 0},
    {u"AcpiAdr", ParseAcpiAdr, 1, Any, 0},
    {u"Msg", ParseGeneric, 1, 2, MESSAGING_DEVICE_PATH},
    {u"Ata", ParseAta, 1, 3, 0},
    {u"Scsi", ParseScsi, 2, 2, 0},
    {u"Fibre", ParseFibre, 2, 2, 0},
    {u"FibreEx", ParseFibreEx, 2, 2, 0},
    {u"I1394", ParseI1394, 1, 1, 0},
    {u"USB", ParseUsb, 2, 2, 0},
    {u"I2O", ParseI2o, 1, 1, 0},
    {u"Infiniband", ParseInfiniband, 5, 5, 0},
    {u"VenMsg", ParseVendor, 1, 2, MESSAGING_DEVICE_PATH},
    {u"VenPcAnsi", ParseVendorShortcut, 0, 0, 0, &gEfiPcAnsiGuid},
    {u"VenVt100", ParseVendorShortcut, 0, 0, 0, &gEfiVT100Guid},
    {u"VenVt100Plus", ParseVendorShortcut, 0, 0, 0, &gEfiVT100PlusGuid},
    {u"VenUtf8", ParseVendorShortcut, 0, 0, 0, &gEfiVTUTF8Guid},
    {u"UartFlowCtrl", ParseUartFlowCtrl, 1, 1, 0},
    {u"SAS", ParseSas, 1, 8, 0},
    {u"SasEx", ParseSasEx, 1, 7, 0},
    {u"NVMe", ParseNvme, 2, 2, 0},
    {u"UFS", ParseUfs, 2, 2, 0},
    {u"SD", ParseSlot, 1, 1, MSG_SD_DP},
    {u"eMMC", ParseSlot, 1, 1, MSG_EMMC_DP},
    {u"DebugPort", ParseVendorShortcut, 0, 0, 0, &gEfiDebugPortProtocolGuid},
    {u"MAC", ParseMac, 1, 2, 0},
    {u"IPv4", ParseIpv4, 1, 6, 0},
    {u"IPv6", ParseIpv6, 1, 6, 0},
    {u"Uart", ParseUart, 0, 4, 0},
    {u"UsbClass", ParseUsbClass, 0, 5, 0},
    {u"UsbAudio", ParseUsbClass, 0, 4, 0},
    {u"UsbCDCControl", ParseUsbClass, 0, 4, 0},
    {u"UsbHID", ParseUsbClass, 0, 4, 0},
    {u"UsbImage", ParseUsbClass, 0, 4, 0},
    {u"UsbPrinter", ParseUsbClass, 0, 4, 0},
    {u"UsbMassStorage", ParseUsbClass, 0, 4, 0},
    {u"UsbHub", ParseUsbClass, 0, 4, 0},
    {u"UsbCDCData", ParseUsbClass, 0, 4, 0},
    {u"UsbSmartCard", ParseUsbClass, 0, 4, 0},
    {u"UsbVideo", ParseUsbClass, 0, 4, 0},
    {u"UsbDiagnostic", ParseUsbClass, 0, 4, 0},
    {u"UsbWireless", ParseUsbClass, 0, 4, 0},
    {u"UsbDeviceFirmwareUpdate", ParseUsbClass, 0, 3, 0},
    {u"UsbIrdaBridge", ParseUsbClass, 0, 3, 0},
    {u"UsbTestAndMeasurement", ParseUsbClass, 0, 3, 0},
    {u"UsbWwid", ParseUsbWwid, 3, 4, 0},
    {u"Unit", ParseUnit, 1, 1, 0},
    {u"iSCSI", ParseIscsi, 1, 7, 0},
    {u"Vlan", ParseVlan, 1, 1, 0},
    {u"Dns", ParseDns, 1, Any, 0},
    {u"Uri", ParseUri, 0, 1, 0},
    {u"Bluetooth", ParseBluetooth, 1, 1, 0},
    {u"Wi-Fi", ParseWifi, 1, 1, 0},
    {u"BluetoothLE", ParseBluetoothLe, 2, 2, 0},
    {u"MediaPath", ParseGeneric, 1, 2, MEDIA_DEVICE_PATH},
    {u"HD", ParseHardDrive, 3, 5, 0},
    {u"CDROM", ParseCdrom, 1, 3, 0},
    {u"VenMedia", ParseVendor, 1, 2, MEDIA_DEVICE_PATH},
    {u"Media", ParseGuidNode, 1, 1, MEDIA_PROTOCOL_DP},
    {u"Fv", ParseGuidNode, 1, 1, MEDIA_PIWG_FW_VOL_DP},
    {u"FvFile", ParseGuidNode, 1, 1, MEDIA_PIWG_FW_FILE_DP},
    {u"Offset", ParseOffset, 2, 2, 0},
    {u"RamDisk", ParseRamDisk, 4, 4, 0},
    {u"VirtualDisk", ParseRamDisk, 2, 3, 0, &gEfiVirtualDiskGuid},
    {u"VirtualCD", ParseRamDisk, 2, 3, 0, &gEfiVirtualCdGuid},
    {u"PersistentVirtualDisk", ParseRamDisk, 2, 3, 0, &gEfiPersistentVirtualDiskGuid},
    {u"PersistentVirtualCD", ParseRamDisk, 2, 3, 0, &gEfiPersistentVirtualCdGuid},
    {u"BbsPath", ParseGeneric, 1, 2, BBS_DEVICE_PATH},
    {u"BBS", ParseBbs, 1, 3, 0},
    {u"Sata", ParseSata, 3, 3, 0},
};
// Adding or removing a keyword means changing this number too.
static_assert(sizeof(Keywords) / sizeof(Keywords[0]) == 86, "one entry per keyword");

const Keyword *FindKeyword(StringView Name) {
  for (const Keyword &K : Keywords)
    if (Equals(Name, K.Name)) return &K;
  return nullptr;
}

// One node's text: "Keyword(parameters)", or a file name.
bool ParseNode(PathBytes &Out, StringView Text) {
  // Two separators in a row, or one at the very start, give an empty node.
  if (Text.Empty()) return false;
  UINTN Open = Text.Find(u'(');
  // With no '(' there can be no keyword, so the text is a file name.
  if (Open == Text.Length) return Text.Find(u')') == Text.Length && PutFilePath(Out, Text);
  StringView Name = Text.Sub(0, Open);
  const Keyword *K = FindKeyword(Name);
  // A file name may hold parentheses ("\EFI\a(1).efi"); a keyword never holds a backslash.
  if (K == nullptr) return Name.Find(u'\\') != Name.Length && PutFilePath(Out, Text);
  // Nothing may follow the closing parenthesis, so "Pci(1,0)x" is refused.
  if (Text[Text.Length - 1] != u')') return false;
  Params P;
  // For "Pci(0x1,0x0)" Open is 3 and the length 12, which leaves seven characters from index 4:
  // "0x1,0x0". The subtraction cannot wrap, since the '(' and the last ')' are two different
  // characters.
  StringView Inner = Text.Sub(Open + 1, Text.Length - Open - 2);
  // This has to come before SplitParams, which would break the URI at its commas and could then
  // refuse it for having too many parameters.
  if (K->Parse == ParseUri) {
    P.Raw = Inner;  // a URI is one parameter whatever it holds
    return ParseUri(Out, P, *K);
  }
  // The counts are checked before any parser runs, so a parser may rely on them.
  if (!SplitParams(Inner, P) || P.Count < K->MinParams || P.Count > K->MaxParams) return false;
  // The parameters a keyword cannot do without may not be left empty either.
  for (UINTN I = 0; I < K->MinParams; ++I)
    if (Trim(P[I]).Empty()) return false;
  return K->Parse(Out, P, *K);
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromTextForm(const CHAR16 *Text) {
  // Text over the limit is refused before any memory is taken.
  UINTN Length = StrLenBounded(Text);
  if (Length > MaxTextLength) return nullptr;
  StringView All(Text, Length);
  PathBytes Out;
  // Nodes end at '/' and instances at ',', outside parentheses only.
  Nesting N;
  UINTN Start = 0;
  for (UINTN I = 0; I < All.Length; ++I) {
    CHAR16 C = All[I];
    // Quotes matter only inside parentheses, where strings are parameters.
    if (!N.AtTop(C, N.Depth > 0) || (C != u'/' && C != u',')) continue;
    // Leaving early needs no cleanup here: the destructor of Out frees the nodes built so far.
    if (!ParseNode(Out, All.Sub(Start, I - Start))) return nullptr;
    // A comma closes an instance after its last node. "PciRoot(0x0)/Pci(0x1,0x0),Uart()" gives two
    // nodes, an instance end, the Uart node and, after the loop, the end of the whole path.
    if (C == u',') Out.End(END_INSTANCE_DEVICE_PATH_SUBTYPE);
    Start = I + 1;
  }
  // A parenthesis or string left open would have hidden later separators from the loop, so the
  // last piece cannot be trusted to be one node.
  if (!N.Closed()) return nullptr;
  // The last node; a text ending in a separator has an empty one and is refused.
  if (All.Length != 0 && !ParseNode(Out, All.Sub(Start))) return nullptr;
  // Empty text skips the node above and gives a path of just this end node.
  Out.End(END_ENTIRE_DEVICE_PATH_SUBTYPE);
  // A generic node can spell bytes its type does not allow (a file-path
  // node without its terminating null): what no one could walk safely is
  // refused rather than handed on.
  EFI_DEVICE_PATH_PROTOCOL *Path = Out.Take();
  // Path is null when Out ran out of memory or space at some point, and that null is passed on to
  // the caller. From here on the block belongs to this function and must be freed by hand.
  if (Path != nullptr && !DevicePathIsWellFormed(Path)) {
    FreePool(Path);
    return nullptr;
  }
  return Path;
}
