// The HII string protocol over the string packages of the HII database:
// languages, string lookup through every string block type, and new or
// changed strings (which rebuild their package).
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "Hii.h"
#include "Machine.h"

namespace Hosted::Hii {
namespace {

// --- The string package format -------------------------------------------------

// Header: package header, HdrSize, StringInfoOffset, a 16-character language
// window, the id of the language's own name, then the language (ASCII, ends
// with a zero byte, "primary;secondary;..."). String blocks start at
// StringInfoOffset; ids count from 1 in block order.
constexpr size_t HdrSizeField = 4;
constexpr size_t StringInfoOffsetField = 8;
constexpr size_t LanguageNameField = 44;
constexpr size_t LanguageField = EFI_HII_STRING_PACKAGE_FIXED_SIZE;
constexpr UINT32 IdLimit = 0x10000;  // ids are 16 bits; 0 is never a string
// Bounds for the text a caller hands in, which carries no length of its own.
constexpr size_t MaxLanguageLength = 255;
constexpr size_t MaxFontNameLength = 1024;

enum class Encoding : UINT8 { Ucs2, Scsu, Duplicate };

// One string as the blocks define it. Text points into the package.
struct StringEntry {
  UINT16 Id;
  Encoding Kind;
  Bytes Text;       // without the terminator
  UINT16 Original;  // what a duplicate repeats
  int Font;         // font identifier, or -1
};

struct FontEntry {
  UINT8 Id;
  UINT16 Size;
  UINT32 Style;
  std::u16string Name;
};

struct ParsedPackage {
  Bytes Header;  // HdrSize bytes
  std::string Language;
  UINT16 LanguageName = 0;
  std::vector<StringEntry> Strings;  // in increasing id order
  std::vector<Bytes> Extended;       // extended blocks (fonts among them), whole
  std::vector<FontEntry> Fonts;
  UINT32 NextId = 1;  // the first id past every block
};

// The blocks that carry text: one or a counted run of strings, 8-bit (SCSU)
// or UCS-2, with or without a font identifier. The font identifier comes
// before the count.
struct TextLayout {
  UINT8 Type;
  Encoding Kind;
  size_t Unit;
  bool Font;
  bool Counted;
};
constexpr TextLayout TextLayouts[] = {
    {EFI_HII_SIBT_STRING_SCSU, Encoding::Scsu, 1, false, false},
    {EFI_HII_SIBT_STRING_SCSU_FONT, Encoding::Scsu, 1, true, false},
    {EFI_HII_SIBT_STRINGS_SCSU, Encoding::Scsu, 1, false, true},
    {EFI_HII_SIBT_STRINGS_SCSU_FONT, Encoding::Scsu, 1, true, true},
    {EFI_HII_SIBT_STRING_UCS2, Encoding::Ucs2, 2, false, false},
    {EFI_HII_SIBT_STRING_UCS2_FONT, Encoding::Ucs2, 2, true, false},
    {EFI_HII_SIBT_STRINGS_UCS2, Encoding::Ucs2, 2, false, true},
    {EFI_HII_SIBT_STRINGS_UCS2_FONT, Encoding::Ucs2, 2, true, true},
};

// Extended blocks: a second type and the block's whole length, in a field of
// 1, 2 or 4 bytes. Whatever they hold is skipped by that length.
struct ExtendedLayout {
  UINT8 Type;
  size_t LengthBytes;
};
constexpr ExtendedLayout ExtendedLayouts[] = {{EFI_HII_SIBT_EXT1, 1}, {EFI_HII_SIBT_EXT2, 2}, {EFI_HII_SIBT_EXT4, 4}};

// A string of Unit-byte characters at Offset, up to its zero terminator
// (which must lie inside). Offset moves past the terminator.
bool ReadText(Bytes Blocks, size_t &Offset, size_t Unit, Bytes &Text) {
  for (size_t End = Offset; Blocks.Has(End, Unit); End += Unit) {
    if (Blocks.Data()[End] != 0 || (Unit == 2 && Blocks.Data()[End + 1] != 0)) continue;
    Text = Blocks.Slice(Offset, End - Offset);
    Offset = End + Unit;
    return true;
  }
  return false;
}

std::u16string Ucs2Text(Bytes Text) {
  std::u16string Out(Text.Size() / 2, 0);
  if (!Out.empty()) std::memcpy(Out.data(), Text.Data(), Out.size() * 2);
  return Out;
}

bool ReadTextBlock(const TextLayout &L, Bytes Blocks, size_t &Offset, UINT32 &Id, ParsedPackage &P) {
  size_t At = Offset + 1;
  UINT8 Font = 0;
  UINT16 Count = 1;
  if (L.Font && !Blocks.Read(At++, Font)) return false;
  if (L.Counted) {
    if (!Blocks.Read(At, Count)) return false;
    At += 2;
  }
  for (UINT16 N = 0; N < Count; ++N) {
    Bytes Text;
    if (Id >= IdLimit || !ReadText(Blocks, At, L.Unit, Text)) return false;
    P.Strings.push_back({(UINT16)Id++, L.Kind, Text, 0, L.Font ? Font : -1});
  }
  Offset = At;
  return true;
}

// A font block is an extended block of type SIBT_FONT: font id, size,
// style and a UCS-2 name, all inside the block's length.
bool ReadFont(Bytes Block, size_t HeaderSize, ParsedPackage &P) {
  FontEntry F;
  size_t At = HeaderSize + 1 + 2 + 4;
  Bytes Name;
  if (!Block.Read(HeaderSize, F.Id) || !Block.Read(HeaderSize + 1, F.Size) || !Block.Read(HeaderSize + 3, F.Style) ||
      !ReadText(Block, At, 2, Name))
    return false;
  F.Name = Ucs2Text(Name);
  P.Fonts.push_back(std::move(F));
  return true;
}

bool ReadExtendedBlock(const ExtendedLayout &L, Bytes Blocks, size_t &Offset, ParsedPackage &P) {
  size_t HeaderSize = 2 + L.LengthBytes;
  UINT8 Type2 = 0;
  UINT32 Length = 0;
  if (!Blocks.Read(Offset + 1, Type2) || !Blocks.Has(Offset + 2, L.LengthBytes)) return false;
  std::memcpy(&Length, Blocks.Data() + Offset + 2, L.LengthBytes);
  if (Length < HeaderSize || !Blocks.Has(Offset, Length)) return false;
  Bytes Block = Blocks.Slice(Offset, Length);
  if (Type2 == EFI_HII_SIBT_FONT && !ReadFont(Block, HeaderSize, P)) return false;
  P.Extended.push_back(Block);
  Offset += Length;
  return true;
}

// Reads the block that starts at Offset and moves past it; false when the
// package is malformed there.
bool ReadBlock(Bytes Blocks, size_t &Offset, UINT32 &Id, ParsedPackage &P, bool &Ended) {
  UINT8 Type = 0;
  if (!Blocks.Read(Offset, Type)) return false;
  for (const TextLayout &L : TextLayouts)
    if (L.Type == Type) return ReadTextBlock(L, Blocks, Offset, Id, P);
  for (const ExtendedLayout &L : ExtendedLayouts)
    if (L.Type == Type) return ReadExtendedBlock(L, Blocks, Offset, P);
  switch (Type) {
    case EFI_HII_SIBT_END:
      Ended = true;
      return true;
    case EFI_HII_SIBT_DUPLICATE: {
      UINT16 Original = 0;
      if (Id >= IdLimit || !Blocks.Read(Offset + 1, Original)) return false;
      P.Strings.push_back({(UINT16)Id++, Encoding::Duplicate, Bytes(), Original, -1});
      Offset += 3;
      return true;
    }
    case EFI_HII_SIBT_SKIP1: {
      UINT8 Count = 0;
      if (!Blocks.Read(Offset + 1, Count)) return false;
      Id += Count;
      Offset += 2;
      return Id <= IdLimit;
    }
    case EFI_HII_SIBT_SKIP2: {
      UINT16 Count = 0;
      if (!Blocks.Read(Offset + 1, Count)) return false;
      Id += Count;
      Offset += 3;
      return Id <= IdLimit;
    }
    default:
      return false;
  }
}

// Parses a whole string package; false when anything in it is malformed.
// The result points into Package.
bool ParsePackage(Bytes Package, ParsedPackage &P) {
  UINT32 Word = 0, HdrSize = 0, StringInfo = 0;
  if (!Package.Read(0, Word) || (Word & MaxPackageLength) != Package.Size() || (Word >> 24) != EFI_HII_PACKAGE_STRINGS)
    return false;
  if (!Package.Read(HdrSizeField, HdrSize) || !Package.Read(StringInfoOffsetField, StringInfo) ||
      !Package.Read(LanguageNameField, P.LanguageName))
    return false;
  if (HdrSize <= LanguageField || HdrSize > Package.Size() || StringInfo < HdrSize || StringInfo > Package.Size())
    return false;
  P.Header = Package.Slice(0, HdrSize);
  size_t At = LanguageField;
  Bytes Language;
  if (!ReadText(P.Header, At, 1, Language) || Language.Size() == 0) return false;
  P.Language.assign(reinterpret_cast<const char *>(Language.Data()), Language.Size());
  Bytes Blocks = Package.Slice(StringInfo, Package.Size() - StringInfo);
  size_t Offset = 0;
  UINT32 Id = 1;
  for (bool Ended = false; !Ended;)
    if (!ReadBlock(Blocks, Offset, Id, P, Ended)) return false;
  P.NextId = Id;
  return true;
}

// --- Looking strings up ------------------------------------------------------------

char AsciiLower(char C) { return C >= 'A' && C <= 'Z' ? (char)(C - 'A' + 'a') : C; }

// Language tags compare without regard to case (RFC 4646), but whole: "en"
// does not match "en-US".
bool SameLanguage(const std::string &A, const std::string &B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return AsciiLower(X) == AsciiLower(Y); });
}

std::string PrimaryLanguage(const std::string &Language) { return Language.substr(0, Language.find(';')); }

// A caller's zero-terminated text of at most Limit units; false when longer.
template <class Char>
bool BoundedText(const Char *Text, size_t Limit, std::basic_string<Char> &Out) {
  for (size_t N = 0; N <= Limit; ++N)
    if (Text[N] == 0) {
      Out.assign(Text, N);
      return true;
    }
  return false;
}

const StringEntry *FindId(const ParsedPackage &P, UINT32 Id) {
  auto It = std::lower_bound(P.Strings.begin(), P.Strings.end(), Id,
                             [](const StringEntry &S, UINT32 Wanted) { return S.Id < Wanted; });
  return It != P.Strings.end() && It->Id == Id ? &*It : nullptr;
}

// The entry that holds the text of an id, following duplicates; a chain that
// is longer than the package has strings runs in a circle.
const StringEntry *Resolve(const ParsedPackage &P, UINT32 Id) {
  const StringEntry *S = FindId(P, Id);
  for (size_t Steps = 0; S != nullptr && S->Kind == Encoding::Duplicate; ++Steps) {
    if (Steps > P.Strings.size()) return nullptr;
    S = FindId(P, S->Original);
  }
  return S;
}

// SCSU starts in single-byte mode with dynamic window 0 at U+0080, where
// every byte but the tag bytes (controls other than tab, line feed and
// carriage return) stands for the Latin-1 character of its value. Text that
// switches windows or modes is not decoded.
bool DecodeScsu(Bytes Text, std::u16string &Out) {
  for (size_t N = 0; N < Text.Size(); ++N) {
    UINT8 B = Text.Data()[N];
    if (B < 0x20 && B != 0x09 && B != 0x0A && B != 0x0D) return false;
    Out += (CHAR16)B;
  }
  return true;
}

bool Decode(const StringEntry &S, std::u16string &Out) {
  if (S.Kind == Encoding::Scsu) return DecodeScsu(S.Text, Out);
  Out = Ucs2Text(S.Text);
  return true;
}

// The string packages of a list, parsed, with their places in the list.
struct StringPackages {
  std::vector<std::shared_ptr<const ParsedPackage>> Parsed;
  std::vector<size_t> Index;  // position in PackageList::Packages
  UINT32 NextId = 1;          // the first id no package of the list reached
};

// Packages never change (an edit makes a new one), so each is parsed once:
// the shell looks up a string for every message it prints, and parsing a
// package of a few hundred strings each time made printing the slowest part
// of listing a directory. An entry lives as long as its package; the weak
// owner tells a package from a later one at the same address.
std::shared_ptr<const ParsedPackage> ParseCached(const Package &Raw) {
  struct Entry {
    std::weak_ptr<const std::vector<UINT8>> Owner;
    std::shared_ptr<const ParsedPackage> Parsed;  // null: not well formed
  };
  static std::map<const std::vector<UINT8> *, Entry> Cache;
  auto It = Cache.find(Raw.get());
  if (It != Cache.end() && It->second.Owner.lock() == Raw) return It->second.Parsed;
  if (Cache.size() >= 256)
    std::erase_if(Cache, [](const auto &Item) { return Item.second.Owner.expired(); });
  auto P = std::make_shared<ParsedPackage>();
  std::shared_ptr<const ParsedPackage> Result;
  if (ParsePackage(Bytes(*Raw), *P)) Result = std::move(P);
  Cache[Raw.get()] = {Raw, Result};
  return Result;
}

StringPackages ParseAll(const PackageList &L) {
  StringPackages Result;
  for (size_t I = 0; I < L.Packages.size(); ++I) {
    if (PackageType(*L.Packages[I]) != EFI_HII_PACKAGE_STRINGS) continue;
    std::shared_ptr<const ParsedPackage> P = ParseCached(L.Packages[I]);
    if (!P) continue;  // never kept, so never seen
    Result.NextId = std::max(Result.NextId, P->NextId);
    Result.Parsed.push_back(std::move(P));
    Result.Index.push_back(I);
  }
  return Result;
}

// The first package whose primary language is Language, or -1.
int FindLanguage(const StringPackages &All, const std::string &Language) {
  for (size_t I = 0; I < All.Parsed.size(); ++I)
    if (SameLanguage(PrimaryLanguage(All.Parsed[I]->Language), Language)) return (int)I;
  return -1;
}

EFI_FONT_INFO *NewFontInfo(const FontEntry &F) {
  size_t Size = offsetof(EFI_FONT_INFO, FontName) + (F.Name.size() + 1) * sizeof(CHAR16);
  auto *Info = static_cast<EFI_FONT_INFO *>(PoolAllocate(Size));
  if (Info == nullptr) return nullptr;
  Info->FontStyle = F.Style;
  Info->FontSize = F.Size;
  std::memcpy(Info->FontName, F.Name.c_str(), (F.Name.size() + 1) * sizeof(CHAR16));
  return Info;
}

const FontEntry *FindFont(const ParsedPackage &P, int Id) {
  for (const FontEntry &F : P.Fonts)
    if (F.Id == Id) return &F;
  return nullptr;
}

// --- Changing strings ---------------------------------------------------------------

// A package taken apart so strings can be added and changed, then built
// again. Text is kept as the bytes of its encoding, without the terminator.
struct EditableString {
  Encoding Kind;
  std::vector<UINT8> Text;
  UINT16 Original;
  int Font;
};
struct EditablePackage {
  std::vector<UINT8> Header;
  std::vector<std::vector<UINT8>> Extended;
  std::vector<FontEntry> Fonts;
  std::map<UINT32, EditableString> Strings;
  UINT32 NextId = 1;
};

EditablePackage Edit(const ParsedPackage &P) {
  EditablePackage E;
  E.Header.assign(P.Header.Data(), P.Header.Data() + P.Header.Size());
  for (Bytes B : P.Extended) E.Extended.emplace_back(B.Data(), B.Data() + B.Size());
  E.Fonts = P.Fonts;
  for (const StringEntry &S : P.Strings)
    E.Strings[S.Id] = {S.Kind, std::vector<UINT8>(S.Text.Data(), S.Text.Data() + S.Text.Size()), S.Original, S.Font};
  E.NextId = P.NextId;
  return E;
}

template <class T>
void Put(std::vector<UINT8> &Out, T Value) {
  const UINT8 *P = reinterpret_cast<const UINT8 *>(&Value);
  Out.insert(Out.end(), P, P + sizeof(T));
}
template <class T>
void PutAt(std::vector<UINT8> &Out, size_t Offset, T Value) {
  std::memcpy(Out.data() + Offset, &Value, sizeof(T));
}

EditablePackage NewPackage(const std::string &Language) {
  EditablePackage E;
  E.Header.assign(LanguageField, 0);
  PutAt<UINT32>(E.Header, HdrSizeField, (UINT32)(LanguageField + Language.size() + 1));
  E.Header.insert(E.Header.end(), Language.begin(), Language.end());
  E.Header.push_back(0);
  return E;
}

void PutSkip(std::vector<UINT8> &Out, UINT32 Count) {
  while (Count > 0) {
    UINT32 Step = std::min<UINT32>(Count, 0xFFFF);
    if (Step <= 0xFF) {
      Put<UINT8>(Out, EFI_HII_SIBT_SKIP1), Put<UINT8>(Out, (UINT8)Step);
    } else {
      Put<UINT8>(Out, EFI_HII_SIBT_SKIP2), Put<UINT16>(Out, (UINT16)Step);
    }
    Count -= Step;
  }
}

void PutString(std::vector<UINT8> &Out, const EditableString &S) {
  if (S.Kind == Encoding::Duplicate) {
    Put<UINT8>(Out, EFI_HII_SIBT_DUPLICATE), Put<UINT16>(Out, S.Original);
    return;
  }
  bool Scsu = S.Kind == Encoding::Scsu;
  if (S.Font < 0) {
    Put<UINT8>(Out, Scsu ? EFI_HII_SIBT_STRING_SCSU : EFI_HII_SIBT_STRING_UCS2);
  } else {
    Put<UINT8>(Out, Scsu ? EFI_HII_SIBT_STRING_SCSU_FONT : EFI_HII_SIBT_STRING_UCS2_FONT);
    Put<UINT8>(Out, (UINT8)S.Font);
  }
  Out.insert(Out.end(), S.Text.begin(), S.Text.end());
  Out.insert(Out.end(), Scsu ? 1 : 2, 0);
}

// The package again: header, the extended blocks (so every font is defined
// before a string uses it), the strings in id order with skips over the
// gaps, a skip to keep the ids reserved after the last string, the end.
// Empty when it no longer fits in a package's 24-bit length.
std::vector<UINT8> Build(const EditablePackage &E) {
  std::vector<UINT8> Out = E.Header;
  for (const auto &B : E.Extended) Out.insert(Out.end(), B.begin(), B.end());
  UINT32 Next = 1;
  for (const auto &[Id, S] : E.Strings) {
    PutSkip(Out, Id - Next);
    PutString(Out, S);
    Next = Id + 1;
  }
  if (E.NextId > Next) PutSkip(Out, E.NextId - Next);
  Put<UINT8>(Out, EFI_HII_SIBT_END);
  if (Out.size() > MaxPackageLength) return {};
  PutAt<UINT32>(Out, 0, PackageHeader((UINT32)Out.size(), EFI_HII_PACKAGE_STRINGS));
  PutAt<UINT32>(Out, StringInfoOffsetField, (UINT32)E.Header.size());
  return Out;
}

// The package's font identifier for a caller's font, defining a new font
// block when no font matches; -1 when the font name is unbounded or all 256
// identifiers are taken.
int FontFor(EditablePackage &E, const EFI_FONT_INFO *Info) {
  FontEntry F;
  if (!BoundedText<CHAR16>(Info->FontName, MaxFontNameLength, F.Name)) return -1;
  F.Size = Info->FontSize;
  F.Style = Info->FontStyle;
  for (const FontEntry &Old : E.Fonts)
    if (Old.Size == F.Size && Old.Style == F.Style && Old.Name == F.Name) return Old.Id;
  int Free = 0;
  while (Free < 256 && std::any_of(E.Fonts.begin(), E.Fonts.end(), [&](const FontEntry &X) { return X.Id == Free; }))
    ++Free;
  if (Free == 256) return -1;
  F.Id = (UINT8)Free;
  std::vector<UINT8> Block;
  Put<UINT8>(Block, EFI_HII_SIBT_EXT2), Put<UINT8>(Block, EFI_HII_SIBT_FONT), Put<UINT16>(Block, 0);
  Put<UINT8>(Block, F.Id), Put<UINT16>(Block, F.Size), Put<UINT32>(Block, F.Style);
  for (CHAR16 C : F.Name) Put<UINT16>(Block, C);
  Put<UINT16>(Block, 0);
  PutAt<UINT16>(Block, 2, (UINT16)Block.size());
  E.Extended.push_back(std::move(Block));
  E.Fonts.push_back(std::move(F));
  return Free;
}

EditableString Ucs2String(const std::u16string &Text, int Font) {
  const UINT8 *P = reinterpret_cast<const UINT8 *>(Text.data());
  return {Encoding::Ucs2, std::vector<UINT8>(P, P + Text.size() * 2), 0, Font};
}

// Puts a rebuilt package in place of the one at Index, or at the end of the
// list (with ADD_PACK notifications) when it is new.
EFI_STATUS Store(EFI_HII_HANDLE Handle, PackageList &L, int Index, const EditablePackage &E) {
  std::vector<UINT8> Built = Build(E);
  if (Built.empty()) return EFI_OUT_OF_RESOURCES;
  if (Index >= 0)
    L.Packages[Index] = std::make_shared<const std::vector<UINT8>>(std::move(Built));
  else
    AddPackage(Handle, std::move(Built));
  return EFI_SUCCESS;
}

// --- Protocol members (called by other images) -------------------------------------------

// The new id is one past every id of every language of the list, so it is
// free (and now reserved) in all of them; the text goes to Language's
// package, which is created when the list has none yet.
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                            const CHAR8 *Language, const CHAR16 *LanguageName, const EFI_STRING String,
                            const EFI_FONT_INFO *StringFontInfo) {
  if (StringId == nullptr || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  std::string Wanted;
  std::u16string Text, Name;
  if (!BoundedText<char>(Language, MaxLanguageLength, Wanted) || Wanted.empty() ||
      !BoundedText<CHAR16>(String, MaxPackageLength / 2, Text) ||
      (LanguageName != nullptr && !BoundedText<CHAR16>(LanguageName, MaxPackageLength / 2, Name)))
    return EFI_INVALID_PARAMETER;
  Hii::PackageList *L = FindPackageList(PackageList);
  if (L == nullptr) return EFI_NOT_FOUND;
  StringPackages All = ParseAll(*L);
  int Index = FindLanguage(All, PrimaryLanguage(Wanted));
  EditablePackage E = Index >= 0 ? Edit(*All.Parsed[Index]) : NewPackage(Wanted);
  UINT32 Id = All.NextId;
  UINT16 NameId = 0;
  std::memcpy(&NameId, E.Header.data() + LanguageNameField, sizeof(NameId));
  bool AddName = LanguageName != nullptr && NameId == 0;
  if (Id + (AddName ? 1 : 0) >= IdLimit) return EFI_OUT_OF_RESOURCES;
  if (AddName) {
    PutAt<UINT16>(E.Header, LanguageNameField, (UINT16)Id);
    E.Strings[Id++] = Ucs2String(Name, -1);
  }
  int Font = -1;
  if (StringFontInfo != nullptr && (Font = FontFor(E, StringFontInfo)) < 0) return EFI_OUT_OF_RESOURCES;
  E.Strings[Id] = Ucs2String(Text, Font);
  E.NextId = Id + 1;
  EFI_STATUS Status = Store(PackageList, *L, Index >= 0 ? (int)All.Index[Index] : -1, E);
  if (!EFI_ERROR(Status)) *StringId = (EFI_STRING_ID)Id;
  return Status;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                            EFI_FONT_INFO **StringFontInfo) {
  if (Language == nullptr || StringSize == nullptr || (*StringSize > 0 && String == nullptr))
    return EFI_INVALID_PARAMETER;
  std::string Wanted;
  if (!BoundedText<char>(Language, MaxLanguageLength, Wanted)) return EFI_INVALID_LANGUAGE;
  const Hii::PackageList *L = FindPackageList(PackageList);
  if (L == nullptr) return EFI_NOT_FOUND;
  StringPackages All = ParseAll(*L);
  bool LanguageKnown = false, ElsewhereOnly = false;
  for (const auto &Parsed : All.Parsed) {
    const ParsedPackage &P = *Parsed;
    const StringEntry *S = StringId != 0 ? Resolve(P, StringId) : nullptr;
    if (!SameLanguage(PrimaryLanguage(P.Language), Wanted)) {
      ElsewhereOnly |= S != nullptr;
      continue;
    }
    LanguageKnown = true;
    if (S == nullptr) continue;
    std::u16string Text;
    if (!Decode(*S, Text)) return EFI_UNSUPPORTED;
    UINTN Needed = (Text.size() + 1) * sizeof(CHAR16);
    if (*StringSize < Needed) {
      *StringSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (StringFontInfo != nullptr) {
      const FontEntry *F = FindFont(P, S->Font);
      *StringFontInfo = F ? NewFontInfo(*F) : nullptr;
      if (F != nullptr && *StringFontInfo == nullptr) return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(String, Text.c_str(), Needed);
    *StringSize = Needed;
    return EFI_SUCCESS;
  }
  return ElsewhereOnly || !LanguageKnown ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
}

// Any id the list has reserved may be set in any of its languages; a null
// font keeps the string's font.
EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                            const CHAR8 *Language, const EFI_STRING String, const EFI_FONT_INFO *StringFontInfo) {
  if (Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  std::string Wanted;
  std::u16string Text;
  if (!BoundedText<char>(Language, MaxLanguageLength, Wanted) ||
      !BoundedText<CHAR16>(String, MaxPackageLength / 2, Text))
    return EFI_INVALID_PARAMETER;
  Hii::PackageList *L = FindPackageList(PackageList);
  if (L == nullptr) return EFI_NOT_FOUND;
  StringPackages All = ParseAll(*L);
  int Index = FindLanguage(All, Wanted);
  if (Index < 0 || StringId == 0 || StringId >= All.NextId) return EFI_NOT_FOUND;
  EditablePackage E = Edit(*All.Parsed[Index]);
  int Font = E.Strings.count(StringId) ? E.Strings[StringId].Font : -1;
  if (StringFontInfo != nullptr && (Font = FontFor(E, StringFontInfo)) < 0) return EFI_OUT_OF_RESOURCES;
  E.Strings[StringId] = Ucs2String(Text, Font);
  E.NextId = std::max<UINT32>(E.NextId, StringId + 1u);
  return Store(PackageList, *L, (int)All.Index[Index], E);
}

EFI_STATUS CopyOut(const std::string &Text, CHAR8 *Buffer, UINTN *Size) {
  UINTN Needed = Text.size() + 1;
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Text.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

// The primary languages of the list's string packages, in package order,
// each once, separated by ';'.
EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                               UINTN *LanguagesSize) {
  if (LanguagesSize == nullptr || (*LanguagesSize > 0 && Languages == nullptr)) return EFI_INVALID_PARAMETER;
  const Hii::PackageList *L = FindPackageList(PackageList);
  if (L == nullptr) return EFI_NOT_FOUND;
  std::vector<std::string> Seen;
  std::string Joined;
  StringPackages Listed = ParseAll(*L);
  for (const auto &Parsed : Listed.Parsed) {
    const ParsedPackage &P = *Parsed;
    std::string Primary = PrimaryLanguage(P.Language);
    if (std::any_of(Seen.begin(), Seen.end(), [&](const std::string &S) { return SameLanguage(S, Primary); })) continue;
    if (!Joined.empty()) Joined += ';';
    Joined += Primary;
    Seen.push_back(Primary);
  }
  return CopyOut(Joined, Languages, LanguagesSize);
}

// A package's language field is its primary language, then its secondary
// ones: "en-US;en-GB;en".
EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList,
                                        const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                        UINTN *SecondaryLanguagesSize) {
  if (PrimaryLanguage == nullptr || SecondaryLanguagesSize == nullptr ||
      (*SecondaryLanguagesSize > 0 && SecondaryLanguages == nullptr))
    return EFI_INVALID_PARAMETER;
  std::string Wanted;
  if (!BoundedText<char>(PrimaryLanguage, MaxLanguageLength, Wanted)) return EFI_INVALID_LANGUAGE;
  const Hii::PackageList *L = FindPackageList(PackageList);
  if (L == nullptr) return EFI_NOT_FOUND;
  StringPackages All = ParseAll(*L);
  int Index = FindLanguage(All, Wanted);
  if (Index < 0) return EFI_INVALID_LANGUAGE;
  const std::string &Field = All.Parsed[Index]->Language;
  size_t Semicolon = Field.find(';');
  return CopyOut(Semicolon == std::string::npos ? "" : Field.substr(Semicolon + 1), SecondaryLanguages,
                 SecondaryLanguagesSize);
}

// --- Installation -----------------------------------------------------------------

EFI_HII_STRING_PROTOCOL TheStrings = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
EFI_HANDLE InstalledOn = nullptr;

EFI_STATUS InstallStrings(Machine &) {
  InstalledOn = ProtocolHandle();
  EFI_STATUS Status = BootServices()->InstallProtocolInterface(&InstalledOn, &gEfiHiiStringProtocolGuid,
                                                               EFI_NATIVE_INTERFACE, &TheStrings);
  if (EFI_ERROR(Status)) InstalledOn = nullptr;
  return Status;
}

void ShutdownStrings() {
  if (InstalledOn != nullptr)
    BootServices()->UninstallProtocolInterface(InstalledOn, &gEfiHiiStringProtocolGuid, &TheStrings);
  InstalledOn = nullptr;
}

}  // namespace

bool IsValidStringPackage(Bytes Package) {
  ParsedPackage P;
  return ParsePackage(Package, P);
}

HOSTED_COMPONENT(HiiString, "HII string", 4, InstallStrings, ShutdownStrings);

}  // namespace Hosted::Hii
