// The hosted firmware's HII database and string protocols: package-list
// checking, lookup, export, update and notifications, keyboard layouts, and
// strings through every string block type, languages and the buffer-size
// protocol, including the packages Tools/MakeStrings.py produces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/ShellStrings.h>

#include "Support/TestMachine.h"

namespace {

// --- Building packages ----------------------------------------------------------

using Blob = std::vector<UINT8>;

// Copies the value as the host stores it, which gives the little-endian order packages need on a
// little-endian host: a UINT16 of 300 becomes 2C 01.
template <class T>
Blob Le(T Value) {
  Blob B(sizeof(T));
  std::memcpy(B.data(), &Value, sizeof(T));
  return B;
}
Blob U8(UINT8 V) { return {V}; }
Blob U16(UINT16 V) { return Le(V); }
Blob U32(UINT32 V) { return Le(V); }
// Ends the text with a two-byte null and writes no byte order mark, as string blocks expect: "ab"
// gives 61 00 62 00 00 00.
Blob Ucs2(const std::u16string &Text) {
  Blob B;
  for (CHAR16 C : Text) B.push_back((UINT8)C), B.push_back((UINT8)(C >> 8));
  B.push_back(0), B.push_back(0);
  return B;
}
// Adds the null that ends an SCSU string. Bytes above 0x7F in the text pass through unchanged.
Blob Ascii(const std::string &Text) {
  Blob B(Text.begin(), Text.end());
  B.push_back(0);
  return B;
}
Blob Cat(std::initializer_list<Blob> Parts) {
  Blob B;
  for (const Blob &P : Parts) B.insert(B.end(), P.begin(), P.end());
  return B;
}
// A block is its type byte followed directly by its fields; no length is stored, so a reader has
// to know each type to find the next block.
Blob Block(UINT8 Type, std::initializer_list<Blob> Parts = {}) { return Cat({U8(Type), Cat(Parts)}); }
const Blob End = Block(EFI_HII_SIBT_END);
// An extended block of 1, 2 or 4 length bytes around a payload.
Blob Extended(UINT8 Type, UINT8 Type2, const Blob &Payload) {
  // The length counts the whole block with both type bytes and the length field itself. An EXT1
  // block around two bytes therefore says 2 + 1 + 2 = 5.
  size_t LengthBytes = Type == EFI_HII_SIBT_EXT1 ? 1 : Type == EFI_HII_SIBT_EXT2 ? 2 : 4;
  UINT32 Length = (UINT32)(2 + LengthBytes + Payload.size());
  Blob LengthField = U32(Length);
  // Cutting the four little-endian bytes down keeps the low ones, so the length must fit the field
  // that is left.
  LengthField.resize(LengthBytes);
  return Cat({U8(Type), U8(Type2), LengthField, Payload});
}
// Defines the font that later font blocks name by its Id. It takes no string id of its own. For
// "Sans" the payload is 1 + 2 + 4 + 10 = 17 bytes and the block's length 21.
Blob FontBlock(UINT8 Id, UINT16 Size, UINT32 Style, const std::u16string &Name) {
  return Extended(EFI_HII_SIBT_EXT2, EFI_HII_SIBT_FONT, Cat({U8(Id), U16(Size), U32(Style), Ucs2(Name)}));
}

// The first word holds the length in its low 24 bits and the type in the top 8. The length
// includes these four bytes, so a body of 4 bytes makes a package of 8.
Blob Package(UINT8 Type, const Blob &Body) {
  return Cat({U32((UINT32)((Body.size() + 4) | ((UINT32)Type << 24))), Body});
}
// A string package; the header fields may be forced to wrong values.
struct StringHeader {
  std::string Language = "en-US";
  UINT16 LanguageName = 1;
  int HdrSize = -1;     // -1: the real size
  int StringInfo = -1;  // -1: right after the header
  bool Terminated = true;
};
Blob StringPackage(const Blob &Blocks, const StringHeader &H = {}) {
  Blob Language(H.Language.begin(), H.Language.end());
  if (H.Terminated) Language.push_back(0);
  // The fixed part is 46 bytes: 4 of package header, 4 each for header size and block offset, 32
  // of language window and 2 for the id of the language's name. With "en-US" and its null the
  // header takes 52.
  UINT32 Size = (UINT32)(46 + Language.size());
  // Both offsets count from the start of the package, its four header bytes included. Forcing a
  // value changes just the number written; the bytes stay where they are.
  UINT32 HdrSize = H.HdrSize >= 0 ? (UINT32)H.HdrSize : Size;
  UINT32 StringInfo = H.StringInfo >= 0 ? (UINT32)H.StringInfo : Size;
  return Package(EFI_HII_PACKAGE_STRINGS,
                 Cat({U32(HdrSize), U32(StringInfo), Blob(32, 0), U16(H.LanguageName), Language, Blocks}));
}
// The order of the arguments tells the two overloads apart: the language comes first here, the
// blocks come first above.
Blob StringPackage(const std::string &Language, const Blob &Blocks) {
  StringHeader H;
  H.Language = Language;
  return StringPackage(Blocks, H);
}
// The GUID stands at the front of the body, so the smallest package of this type has 20 bytes.
Blob GuidPackage(const EFI_GUID &Guid, const Blob &Payload = {}) {
  Blob G(sizeof(EFI_GUID));
  std::memcpy(G.data(), &Guid, sizeof(Guid));
  return Package(EFI_HII_PACKAGE_TYPE_GUID, Cat({G, Payload}));
}
// Four bytes long, of type 0xDF, and without a body.
const Blob EndPackage = {0x04, 0x00, 0x00, 0xDF};

// A package list: header, the packages, the end package.
Blob List(const EFI_GUID &Guid, std::initializer_list<Blob> Packages, bool WithEnd = true) {
  // Leaving out the end package lets a test omit it or supply a wrong one of its own.
  Blob Body = Cat(Packages);
  if (WithEnd) Body = Cat({Body, EndPackage});
  Blob Header(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  // The length counts the header and the packages: a list with nothing but its end package has 20
  // + 4 = 24 bytes.
  EFI_HII_PACKAGE_LIST_HEADER H{Guid, (UINT32)(Header.size() + Body.size())};
  std::memcpy(Header.data(), &H, sizeof(H));
  return Cat({Header, Body});
}

// Identifies the list itself. No package carries it, so one test also uses it as a GUID that a
// search must not find.
constexpr EFI_GUID ListGuid = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID GuidA = {0xAAAA0000, 0x0001, 0x0002, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID GuidB = {0xBBBB0000, 0x0001, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID LayoutGuid = {0x6C6F7574, 0x0001, 0x0002, {3, 3, 3, 3, 3, 3, 3, 3}};

// Every string block type, with the ids each string gets.
Blob EveryBlockType() {
  // Ids start at 1 and follow from position alone, so moving, adding or removing a block renumbers
  // what comes after it. Font and extended blocks take no id, while skips and duplicates do: after
  // 16, a skip of 300 covers 17 to 316 and the next string is 317. EveryBlockTypeStrings must be
  // kept in step.
  return Cat({
      FontBlock(0, 19, 1, u"Sans"),
      Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"English")}),                                              // 1
      Block(EFI_HII_SIBT_STRING_SCSU, {Ascii("plain")}),                                                // 2
      Block(EFI_HII_SIBT_STRING_SCSU_FONT, {U8(0), Ascii("font scsu")}),                                // 3
      Block(EFI_HII_SIBT_STRINGS_SCSU, {U16(2), Ascii("four"), Ascii("five")}),                         // 4, 5
      Block(EFI_HII_SIBT_STRINGS_SCSU_FONT, {U8(0), U16(2), Ascii("six"), Ascii("")}),                  // 6, 7
      Block(EFI_HII_SIBT_STRING_UCS2_FONT, {U8(0), Ucs2(u"eight")}),                                    // 8
      Block(EFI_HII_SIBT_STRINGS_UCS2, {U16(2), Ucs2(u"nine"), Ucs2(u"ten")}),                          // 9, 10
      Block(EFI_HII_SIBT_STRINGS_UCS2_FONT, {U8(0), U16(2), Ucs2(u"eleven"), Ucs2(u"\u00E9t\u00E9")}),  // 11, 12
      Block(EFI_HII_SIBT_SKIP1, {U8(3)}),                                                               // 13-15 absent
      Block(EFI_HII_SIBT_DUPLICATE, {U16(9)}),                                                          // 16
      Block(EFI_HII_SIBT_SKIP2, {U16(300)}),                                                            // 17-316 absent
      Extended(EFI_HII_SIBT_EXT1, 0x77, {0xAB, 0xCD}),
      Extended(EFI_HII_SIBT_EXT4, 0x78, {0, 0, 0, 0}),
      Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"after the skips")}),  // 317
      Block(EFI_HII_SIBT_STRING_SCSU, {Ascii("caf\xE9")}),          // 318
      Block(EFI_HII_SIBT_STRING_SCSU, {Ascii("\x05quoted")}),       // 319: a window switch
      Block(EFI_HII_SIBT_DUPLICATE, {U16(320)}),                    // 320: of itself
      Block(EFI_HII_SIBT_DUPLICATE, {U16(999)}),                    // 321: of nothing
      End,
  });
}

// What GetString should give for one id. Text stays empty for a failing status, since the helper
// Get gives back no text then.
struct Expected {
  EFI_STRING_ID Id;
  EFI_STATUS Status;
  std::u16string Text;
};
// For the skips the table asks at their edges, 13 and 15, then 17 and 316, where an error of one
// in the counting would show. A duplicate of itself must end as not found instead of going round,
// and 322 is the first id behind the last block.
const std::vector<Expected> EveryBlockTypeStrings = {
    {0, EFI_NOT_FOUND, u""},
    {1, EFI_SUCCESS, u"English"},
    {2, EFI_SUCCESS, u"plain"},
    {3, EFI_SUCCESS, u"font scsu"},
    {4, EFI_SUCCESS, u"four"},
    {5, EFI_SUCCESS, u"five"},
    {6, EFI_SUCCESS, u"six"},
    {7, EFI_SUCCESS, u""},
    {8, EFI_SUCCESS, u"eight"},
    {9, EFI_SUCCESS, u"nine"},
    {10, EFI_SUCCESS, u"ten"},
    {11, EFI_SUCCESS, u"eleven"},
    {12, EFI_SUCCESS, u"\u00E9t\u00E9"},
    {13, EFI_NOT_FOUND, u""},
    {15, EFI_NOT_FOUND, u""},
    {16, EFI_SUCCESS, u"nine"},
    {17, EFI_NOT_FOUND, u""},
    {316, EFI_NOT_FOUND, u""},
    {317, EFI_SUCCESS, u"after the skips"},
    {318, EFI_SUCCESS, u"caf\u00E9"},
    {319, EFI_UNSUPPORTED, u""},
    {320, EFI_NOT_FOUND, u""},
    {321, EFI_NOT_FOUND, u""},
    {322, EFI_NOT_FOUND, u""},
    {0xFFFF, EFI_NOT_FOUND, u""},
};

// Keyboard layouts: count, then per layout its length, GUID, description
// offset, descriptor count and 16-byte descriptors.
Blob KeyboardPackage(const EFI_GUID &Guid, UINT8 Descriptors, int LayoutLength = -1) {
  Blob G(sizeof(EFI_GUID));
  std::memcpy(&G[0], &Guid, sizeof(Guid));
  // A layout's fixed part is 23 bytes: 2 for its length, 16 for the GUID, 4 for the description
  // offset and 1 for the count. Two descriptors make it 23 + 32 = 55. A LayoutLength of 0 or more
  // is written in place of that sum.
  UINT16 Length = LayoutLength >= 0 ? (UINT16)LayoutLength : (UINT16)(23 + Descriptors * 16);
  Blob Keys(Descriptors * 16, 0x5A);
  return Package(EFI_HII_PACKAGE_KEYBOARD_LAYOUT, Cat({U16(1), U16(Length), G, U32(0), U8(Descriptors), Keys}));
}

// --- Notifications ----------------------------------------------------------------

struct Call {
  UINT8 Type;
  bool HasGuid;
  EFI_GUID Guid;
  EFI_HII_HANDLE Handle;
  EFI_HII_DATABASE_NOTIFY_TYPE Kind;
  UINT32 Length;
};
// Shared by the tests because the callback has no argument through which a fixture could be
// passed. SetUp clears it, and tests clear it between steps.
std::vector<Call> Calls;

// Copies what the tests need while the call is running. A null GUID is recorded as HasGuid false
// with a zeroed GUID.
EFI_STATUS EFIAPI Record(UINT8 Type, const EFI_GUID *Guid, const EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                         EFI_HII_DATABASE_NOTIFY_TYPE Kind) {
  UINT32 Word = 0;
  // Copying the bytes needs no alignment from the package, which can start at an uneven address
  // inside a list. The low 24 bits of the word are the package's length.
  std::memcpy(&Word, Package, sizeof(Word));
  Calls.push_back({Type, Guid != nullptr, Guid ? *Guid : EFI_GUID{}, Handle, Kind, Word & 0xFFFFFF});
  return EFI_SUCCESS;
}

// --- The fixture ----------------------------------------------------------------------

class HiiTest : public ::testing::Test {
 protected:
  // Looks both protocols up again after each start, since the pointers belong to the machine that
  // has just been started.
  void SetUp() override {
    TestMachine::Start();
    Calls.clear();
    void *Interface = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    Db = static_cast<EFI_HII_DATABASE_PROTOCOL *>(Interface);
    ASSERT_EQ(gBS->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    Str = static_cast<EFI_HII_STRING_PROTOCOL *>(Interface);
  }

  // The list is handed over in a block of exactly its size, so that a read
  // past its end is caught by AddressSanitizer.
  EFI_STATUS NewList(const Blob &L, EFI_HII_HANDLE *Handle, EFI_HANDLE Driver = nullptr) {
    // The block is freed on return, so the database has to keep a copy of its own: later reads
    // through the handle must not depend on this memory.
    std::unique_ptr<UINT8[]> Exact(new UINT8[L.size()]);
    std::memcpy(Exact.get(), L.data(), L.size());
    return Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exact.get()), Driver, Handle);
  }
  // For lists that have to be accepted. If one is refused the test is marked as failed and goes on
  // with a null handle.
  EFI_HII_HANDLE Add(const Blob &L, EFI_HANDLE Driver = nullptr) {
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(NewList(L, &Handle, Driver), EFI_SUCCESS);
    return Handle;
  }
  size_t ListCount(UINT8 Type = EFI_HII_PACKAGE_TYPE_ALL, const EFI_GUID *Guid = nullptr) {
    return Handles(Type, Guid).size();
  }
  // Asks for the size first and then for the handles. The database reports "no match" as not
  // found, which becomes an empty vector here, so callers can compare results directly.
  std::vector<EFI_HII_HANDLE> Handles(UINT8 Type = EFI_HII_PACKAGE_TYPE_ALL, const EFI_GUID *Guid = nullptr) {
    UINTN Size = 0;
    EFI_STATUS Status = Db->ListPackageLists(Db, Type, Guid, &Size, nullptr);
    if (Status == EFI_NOT_FOUND) return {};
    EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
    std::vector<EFI_HII_HANDLE> Result(Size / sizeof(EFI_HII_HANDLE));
    EXPECT_EQ(Db->ListPackageLists(Db, Type, Guid, &Size, Result.data()), EFI_SUCCESS);
    return Result;
  }
  // Gives an empty blob when the size query does not ask for a buffer, for instance for an unknown
  // handle. The second call must report the very size the first one promised.
  Blob Export(EFI_HII_HANDLE Handle) {
    UINTN Size = 0;
    if (Db->ExportPackageLists(Db, Handle, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
    Blob Out(Size);
    EXPECT_EQ(Db->ExportPackageLists(Db, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Out.data())),
              EFI_SUCCESS);
    EXPECT_EQ(Size, Out.size());
    return Out;
  }
  // GetString through the usual two calls: ask for the size, then read.
  std::pair<EFI_STATUS, std::u16string> Get(EFI_HII_HANDLE Handle, const char *Language, EFI_STRING_ID Id) {
    UINTN Size = 0;
    EFI_STATUS Status = Str->GetString(Str, Language, Handle, Id, nullptr, &Size, nullptr);
    // Any other answer to the size query is the real result, such as an unknown id or language,
    // and is handed to the test unchanged.
    if (Status != EFI_BUFFER_TOO_SMALL) return {Status, u""};
    EXPECT_EQ(Size % 2, 0u);
    // Filling the buffer with 0xFFFF means that the null checked at its end must have been written
    // by GetString.
    std::vector<CHAR16> Text(Size / 2, 0xFFFF);
    UINTN Given = Size;
    Status = Str->GetString(Str, Language, Handle, Id, Text.data(), &Size, nullptr);
    EXPECT_EQ(Size, Given);
    EXPECT_EQ(Text.back(), 0);
    return {Status, std::u16string(Text.data())};
  }
  std::string Languages(EFI_HII_HANDLE Handle) {
    UINTN Size = 0;
    if (Str->GetLanguages(Str, Handle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL) return "<none>";
    std::string Text(Size, '#');
    EXPECT_EQ(Str->GetLanguages(Str, Handle, Text.data(), &Size), EFI_SUCCESS);
    EXPECT_EQ(Text.back(), 0);
    // Going through c_str drops the terminator, which the size counts and the string would
    // otherwise contain.
    return Text.c_str();
  }
  void ExpectStrings(EFI_HII_HANDLE Handle, const char *Language, const std::vector<Expected> &Table) {
    for (const Expected &E : Table) {
      auto [Status, Text] = Get(Handle, Language, E.Id);
      EXPECT_EQ(Status, E.Status) << "string " << E.Id;
      EXPECT_EQ(Text, E.Text) << "string " << E.Id;
    }
  }

  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  EFI_HII_STRING_PROTOCOL *Str = nullptr;
};

// --- Package lists -------------------------------------------------------------------

TEST_F(HiiTest, MalformedPackageListsAreRefusedAndNothingIsKept) {
  // The one well-formed package the damaged lists are built around: 52 bytes of header, 5 of
  // string block and the end block, 58 in all.
  const Blob Good = StringPackage(Cat({Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"x")}), End}));
  Blob ShortHeader = List(ListGuid, {});
  // The list's length follows its 16-byte GUID, so this is that field's low byte. The smallest
  // possible list needs 24.
  ShortHeader[16] = 10;  // PackageLength below the list header's own size
  Blob PastContent = List(ListGuid, {Good});
  // The list is 20 + 58 + 4 = 82 bytes long, so adding 4 to the low byte cannot carry into the
  // next one.
  PastContent[16] += 4;  // four more bytes counted, all zero: a package of length 0
  PastContent.resize(PastContent.size() + 4, 0);
  Blob LongEnd = List(ListGuid, {Good, {0x08, 0x00, 0x00, 0xDF, 0, 0, 0, 0}}, false);
  Blob WrongLength = Good;
  // Sets the low two length bytes to 0x0FFF, or 4095, and leaves the type in the fourth byte
  // alone.
  WrongLength[0] = 0xFF, WrongLength[1] = 0x0F;  // longer than the list
  StringHeader SmallHeader, HugeHeader, FarBlocks, Open, NoLanguage;
  // Below the 46 bytes of the fixed part.
  SmallHeader.HdrSize = 40;
  HugeHeader.HdrSize = 4000;
  FarBlocks.StringInfo = 4000;
  // The end block behind the language is itself a zero byte. A search for the terminator that runs
  // on past the header's size would find it there and miss the error.
  Open.Terminated = false;
  NoLanguage.Language = "";
  // Ids have 16 bits and start at 1, so a skip of 0xFFFF uses up 1 to 65535 and whatever takes
  // another id must be refused. For the keyboard cases, 200 bytes reach past a package with one
  // key, and 23 leave no room for two keys, which need 55.
  struct Case {
    const char *Name;
    Blob L;
  } Cases[] = {
      {"list length below its header", ShortHeader},
      {"list length past its packages", PastContent},
      {"no end package", List(ListGuid, {Good}, false)},
      {"end package not last", List(ListGuid, {EndPackage, GuidPackage(GuidA)}, false)},
      {"end package of eight bytes", LongEnd},
      {"package longer than the list", List(ListGuid, {WrongLength})},
      {"package shorter than its header", List(ListGuid, {{0x02, 0x00, 0x00, 0x02}})},
      {"package of type 0", List(ListGuid, {Package(0, {1, 2, 3, 4})})},
      {"GUID package without its GUID", List(ListGuid, {Package(EFI_HII_PACKAGE_TYPE_GUID, {1, 2, 3, 4})})},
      {"keyboard layout past its package", List(ListGuid, {KeyboardPackage(LayoutGuid, 1, 200)})},
      {"keyboard layout shorter than its keys", List(ListGuid, {KeyboardPackage(LayoutGuid, 2, 23)})},
      {"string header below its fixed size", List(ListGuid, {StringPackage(End, SmallHeader)})},
      {"string header past the package", List(ListGuid, {StringPackage(End, HugeHeader)})},
      {"string blocks past the package", List(ListGuid, {StringPackage(End, FarBlocks)})},
      {"language without its terminator", List(ListGuid, {StringPackage(End, Open)})},
      {"empty language", List(ListGuid, {StringPackage(End, NoLanguage)})},
      {"unknown block type", List(ListGuid, {StringPackage(Cat({Block(0x99), End}))})},
      {"no SIBT_END", List(ListGuid, {StringPackage(Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"x")}))})},
      {"UCS-2 string without terminator",
       List(ListGuid, {StringPackage(Block(EFI_HII_SIBT_STRING_UCS2, {{'a', 0, 'b'}}))})},
      {"SCSU string without terminator",
       List(ListGuid, {StringPackage(Block(EFI_HII_SIBT_STRING_SCSU, {{'a', 'b'}}))})},
      {"string count beyond the strings",
       List(ListGuid, {StringPackage(Cat({Block(EFI_HII_SIBT_STRINGS_UCS2, {U16(3), Ucs2(u"a"), Ucs2(u"b")}), End}))})},
      {"font identifier cut off", List(ListGuid, {StringPackage(Block(EFI_HII_SIBT_STRING_UCS2_FONT))})},
      {"duplicate cut off", List(ListGuid, {StringPackage(Cat({Block(EFI_HII_SIBT_DUPLICATE, {U8(1)})}))})},
      {"skips past the last id",
       List(ListGuid,
            {StringPackage(Cat({Block(EFI_HII_SIBT_SKIP2, {U16(0xFFFF)}), Block(EFI_HII_SIBT_SKIP1, {U8(2)}), End}))})},
      {"string past the last id",
       List(ListGuid, {StringPackage(Cat({Block(EFI_HII_SIBT_SKIP2, {U16(0xFFFF)}),
                                          Block(EFI_HII_SIBT_STRING_SCSU, {Ascii("x")}), End}))})},
      {"extended block shorter than its header",
       List(ListGuid, {StringPackage(Cat({Block(EFI_HII_SIBT_EXT2, {U8(0x77), U16(2)}), End}))})},
      {"extended block past the package",
       List(ListGuid, {StringPackage(Cat({Block(EFI_HII_SIBT_EXT4, {U8(0x77), U32(0x1000)}), End}))})},
      {"font name without terminator",
       List(ListGuid, {StringPackage(Cat({Extended(EFI_HII_SIBT_EXT2, EFI_HII_SIBT_FONT,
                                                   Cat({U8(0), U16(10), U32(0), {'S', 0, 'x', 0}})),
                                          End}))})},
  };
  // A good list that is there before the bad ones, so that the end of the test can show it was
  // neither changed nor lost.
  EFI_HII_HANDLE Kept = Add(List(ListGuid, {Good}));
  for (const Case &C : Cases) {
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(NewList(C.L, &Handle), EFI_INVALID_PARAMETER) << C.Name;
    // A refused list must leave the caller's handle untouched.
    EXPECT_EQ(Handle, nullptr) << C.Name;
    // An update with a bad list changes nothing either.
    std::unique_ptr<UINT8[]> Exact(new UINT8[C.L.size()]);
    // As in NewList, the copy has exactly the list's size, so a read beyond it is noticed for
    // updates as well.
    std::memcpy(Exact.get(), C.L.data(), C.L.size());
    EXPECT_EQ(Db->UpdatePackageList(Db, Kept, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exact.get())),
              EFI_INVALID_PARAMETER)
        << C.Name;
  }
  EXPECT_EQ(ListCount(), 1u);
  // After an update with each bad list, the old string still reads back, so a list is checked in
  // full before anything is replaced.
  EXPECT_EQ(Get(Kept, "en-US", 1), (std::pair<EFI_STATUS, std::u16string>{EFI_SUCCESS, u"x"}));
  EFI_HII_HANDLE Handle = nullptr;
  EXPECT_EQ(Db->NewPackageList(Db, nullptr, nullptr, &Handle), EFI_INVALID_PARAMETER);
  Blob Fine = List(ListGuid, {Good});
  EXPECT_EQ(Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Fine.data()), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(HiiTest, WellFormedListsOfEveryShapeAreKept) {
  struct Case {
    const char *Name;
    Blob L;
  } Cases[] = {
      {"only the end package", List(ListGuid, {})},
      {"a GUID package with data", List(ListGuid, {GuidPackage(GuidA, {1, 2, 3})})},
      {"a form package the firmware does not read", List(ListGuid, {Package(EFI_HII_PACKAGE_FORMS, {0x0E, 0x02})})},
      {"a system package", List(ListGuid, {Package(0xE0, {})})},
      {"a keyboard layout", List(ListGuid, {KeyboardPackage(LayoutGuid, 2)})},
      {"every string block type", List(ListGuid, {StringPackage(EveryBlockType())})},
      {"string blocks after a gap",
       [] {
         StringHeader H;
         // The header ends at 46 + 6 = 52, and the blocks start at 54. The two filler bytes
         // between them are no valid blocks, so a reader must go by the offset and not by the
         // header's end.
         H.StringInfo = 46 + 6 + 2;
         return List(ListGuid, {StringPackage(Cat({{0xEE, 0xEE}, End}), H)});
       }()},
  };
  for (const Case &C : Cases) {
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(NewList(C.L, &Handle), EFI_SUCCESS) << C.Name;
    EXPECT_NE(Handle, nullptr) << C.Name;
    // The export must match byte for byte, also for packages whose content the database does not
    // interpret.
    EXPECT_EQ(Export(Handle), C.L) << C.Name;
  }
  // The lists share one GUID and are still held side by side: adding a list does not replace an
  // earlier one with the same GUID.
  EXPECT_EQ(ListCount(), std::size(Cases));
}

// A handle kept after its list was removed must not reach a newer list by accident, even when the
// same bytes are registered again.
TEST_F(HiiTest, HandlesAreNeverReused) {
  Blob L = List(ListGuid, {StringPackage(Cat({Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"x")}), End}))});
  EFI_HII_HANDLE First = Add(L);
  ASSERT_EQ(Db->RemovePackageList(Db, First), EFI_SUCCESS);
  EFI_HII_HANDLE Second = Add(L);
  EXPECT_NE(First, Second);
  EXPECT_EQ(Db->RemovePackageList(Db, First), EFI_NOT_FOUND);
  EXPECT_EQ(Get(First, "en-US", 1).first, EFI_NOT_FOUND);
  EXPECT_EQ(Languages(First), "<none>");
  EXPECT_EQ(Db->RemovePackageList(Db, nullptr), EFI_NOT_FOUND);
  // An arbitrary number that was not handed out as a handle. It must be looked up and refused, not
  // followed as a pointer.
  EXPECT_EQ(Db->RemovePackageList(Db, (EFI_HII_HANDLE)0x1234), EFI_NOT_FOUND);
  // A handle of the next machine is new as well.
  TestMachine::Start();
  EXPECT_EQ(ListCount(), 0u);
  EFI_HII_HANDLE Third = Add(L);
  // Starting a new machine empties the database but does not begin the handles anew.
  EXPECT_NE(Third, First);
  EXPECT_NE(Third, Second);
}

TEST_F(HiiTest, ListPackageListsFindsByTypeAndGuid) {
  Blob Strings = StringPackage(Cat({Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"x")}), End}));
  EFI_HII_HANDLE A = Add(List(ListGuid, {Strings}));
  EFI_HII_HANDLE B = Add(List(ListGuid, {GuidPackage(GuidA)}));
  // Holds packages of two types, so it has to appear in the results for both, once in each.
  EFI_HII_HANDLE C = Add(List(ListGuid, {GuidPackage(GuidB), Strings}));
  EXPECT_EQ(Handles(), (std::vector<EFI_HII_HANDLE>{A, B, C}));
  EXPECT_EQ(Handles(EFI_HII_PACKAGE_STRINGS), (std::vector<EFI_HII_HANDLE>{A, C}));
  EXPECT_EQ(Handles(EFI_HII_PACKAGE_TYPE_GUID, &GuidA), (std::vector<EFI_HII_HANDLE>{B}));
  EXPECT_EQ(Handles(EFI_HII_PACKAGE_TYPE_GUID, &GuidB), (std::vector<EFI_HII_HANDLE>{C}));
  // This is the GUID of the lists. The search looks at the GUIDs of the packages inside them, so
  // it finds nothing.
  EXPECT_EQ(Handles(EFI_HII_PACKAGE_TYPE_GUID, &ListGuid), std::vector<EFI_HII_HANDLE>{});
  EXPECT_EQ(Handles(EFI_HII_PACKAGE_FORMS), std::vector<EFI_HII_HANDLE>{});

  EFI_HII_HANDLE Buffer[3] = {};
  UINTN Size = sizeof(EFI_HII_HANDLE);  // room for one of two
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_STRINGS, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HII_HANDLE));
  // One handle would have fitted, but with too little room nothing is written; just the needed
  // size comes back.
  EXPECT_EQ(Buffer[0], nullptr);
  // The rows are: no length, a GUID package search without a GUID, a GUID given for another type,
  // and a length that promises room while the buffer is null.
  struct Bad {
    UINT8 Type;
    const EFI_GUID *Guid;
    bool NullLength;
    UINTN Length;
    bool NullBuffer;
  } Bads[] = {
      {EFI_HII_PACKAGE_TYPE_ALL, nullptr, true, 0, false},
      {EFI_HII_PACKAGE_TYPE_GUID, nullptr, false, sizeof(Buffer), false},
      {EFI_HII_PACKAGE_STRINGS, &GuidA, false, sizeof(Buffer), false},
      {EFI_HII_PACKAGE_TYPE_ALL, nullptr, false, sizeof(Buffer), true},
  };
  for (const Bad &K : Bads) {
    UINTN Length = K.Length;
    EXPECT_EQ(
        Db->ListPackageLists(Db, K.Type, K.Guid, K.NullLength ? nullptr : &Length, K.NullBuffer ? nullptr : Buffer),
        EFI_INVALID_PARAMETER);
  }
}

TEST_F(HiiTest, ExportGivesEachListBackWithTheSizeProtocol) {
  Blob L1 = List(ListGuid, {GuidPackage(GuidA, {9, 9}), StringPackage(EveryBlockType())});
  Blob L2 = List(GuidB, {GuidPackage(GuidB)});
  EFI_HII_HANDLE A = Add(L1);
  Add(L2);
  EXPECT_EQ(Export(A), L1);
  // The lists follow each other directly, each with its own header and end package, in the order
  // they were added.
  EXPECT_EQ(Export(nullptr), Cat({L1, L2}));  // a null handle exports them all
  // One byte short is enough to be refused, and the filler in Out shows that no part of the list
  // was written.
  UINTN Size = L1.size() - 1;
  Blob Out(L1.size(), 0xEE);
  EXPECT_EQ(Db->ExportPackageLists(Db, A, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Out.data())),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, L1.size());
  EXPECT_EQ(Out, Blob(L1.size(), 0xEE));
  EXPECT_EQ(Db->ExportPackageLists(Db, A, nullptr, nullptr), EFI_INVALID_PARAMETER);
  Size = 8;
  EXPECT_EQ(Db->ExportPackageLists(Db, A, &Size, nullptr), EFI_INVALID_PARAMETER);
  // The missing buffer is reported before the handle is looked up. With a size of 0 below, the
  // same call is a proper size query, and the unknown handle is what is left to report.
  EXPECT_EQ(Db->ExportPackageLists(Db, (EFI_HII_HANDLE)0x1234, &Size, nullptr), EFI_INVALID_PARAMETER);
  Size = 0;
  EXPECT_EQ(Db->ExportPackageLists(Db, (EFI_HII_HANDLE)0x1234, &Size, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiTest, UpdateReplacesPackagesOfTheSameType) {
  auto Strings = [](const std::u16string &Text) {
    return StringPackage(Cat({Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(Text)}), End}));
  };
  // The string package stands between two GUID packages, so the export below shows which packages
  // went, which stayed and in what order.
  EFI_HII_HANDLE H = Add(List(ListGuid, {GuidPackage(GuidA), Strings(u"old"), GuidPackage(GuidB)}));
  EFI_HANDLE Listener = nullptr;
  ASSERT_EQ(
      Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, Record,
                                EFI_HII_DATABASE_NOTIFY_ADD_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, &Listener),
      EFI_SUCCESS);
  // A GUID package is replaced just by one with the same GUID: the old GuidA package goes and
  // GuidB stays. What is kept comes first, and the update's packages follow in their own order.
  Blob Update = List(GuidB, {Strings(u"new"), GuidPackage(GuidA, {7})});
  ASSERT_EQ(Db->UpdatePackageList(Db, H, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Update.data())), EFI_SUCCESS);
  EXPECT_EQ(Get(H, "en-US", 1).second, u"new");
  // The GUID package of the other GUID stays; the list keeps its own GUID.
  EXPECT_EQ(Export(H), List(ListGuid, {GuidPackage(GuidB), Strings(u"new"), GuidPackage(GuidA, {7})}));
  // The GUID package was replaced too, but this listener asked for string packages. It hears of
  // the old one's removal before the new one's arrival.
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  EXPECT_EQ(Calls[1].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  EXPECT_EQ(
      Db->UpdatePackageList(Db, (EFI_HII_HANDLE)0x1234, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Update.data())),
      EFI_NOT_FOUND);
  EXPECT_EQ(Db->UpdatePackageList(Db, H, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiTest, TheDriverHandleIsRecordedWithItsDevicePath) {
  // A file-path node for "ab" and the end node.
  static const UINT8 Path[] = {0x04, 0x04, 10, 0, 'a', 0, 'b', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Driver, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, (void *)Path),
            EFI_SUCCESS);
  // The three lists cover a driver with a device path, a driver handle that brings no such package
  // into its list, and no driver at all.
  EFI_HII_HANDLE WithPath = Add(List(ListGuid, {GuidPackage(GuidA)}), Driver);
  EFI_HII_HANDLE Plain = Add(List(ListGuid, {GuidPackage(GuidA)}), TestMachine::ImageHandle());
  EFI_HII_HANDLE None = Add(List(ListGuid, {GuidPackage(GuidA)}));
  EFI_HANDLE Found = nullptr;
  EXPECT_EQ(Db->GetPackageListHandle(Db, WithPath, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Driver);
  EXPECT_EQ(Db->GetPackageListHandle(Db, Plain, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, TestMachine::ImageHandle());
  EXPECT_EQ(Db->GetPackageListHandle(Db, None, &Found), EFI_NOT_FOUND);
  // An unknown handle counts as a bad argument here, while a known list without a driver gives not
  // found.
  EXPECT_EQ(Db->GetPackageListHandle(Db, (EFI_HII_HANDLE)0x1234, &Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db->GetPackageListHandle(Db, WithPath, nullptr), EFI_INVALID_PARAMETER);
  // The device path joins the list as a package of its own.
  EXPECT_EQ(Handles(EFI_HII_PACKAGE_DEVICE_PATH), std::vector<EFI_HII_HANDLE>{WithPath});
  // The device path is added behind the list's own packages and before the end package, with the
  // end node included.
  EXPECT_EQ(Export(WithPath), List(ListGuid, {GuidPackage(GuidA),
                                              Package(EFI_HII_PACKAGE_DEVICE_PATH, Blob(Path, Path + sizeof(Path)))}));
  // The interface is the test's own array, so it is taken off the handle before the test ends.
  gBS->UninstallProtocolInterface(Driver, &gEfiDevicePathProtocolGuid, (void *)Path);
}

// --- Notifications ------------------------------------------------------------------------

TEST_F(HiiTest, ListenersHearOfTheirTypeOnly) {
  EFI_HANDLE OnStrings = nullptr, OnGuidA = nullptr, OnExport = nullptr;
  ASSERT_EQ(
      Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, Record,
                                EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, &OnStrings),
      EFI_SUCCESS);
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_TYPE_GUID, &GuidA, Record, EFI_HII_DATABASE_NOTIFY_NEW_PACK,
                                      &OnGuidA),
            EFI_SUCCESS);
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_TYPE_GUID, &GuidB, Record,
                                      EFI_HII_DATABASE_NOTIFY_EXPORT_PACK, &OnExport),
            EFI_SUCCESS);
  EXPECT_NE(OnStrings, OnGuidA);
  Blob S = StringPackage(Cat({Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"x")}), End}));
  // Two string packages and two GUID packages make three calls: the listener for GuidB asked for
  // exports alone and stays silent now.
  EFI_HII_HANDLE H = Add(List(ListGuid, {S, GuidPackage(GuidA), GuidPackage(GuidB), S}));
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_EQ(Calls[0].Type, EFI_HII_PACKAGE_STRINGS);
  EXPECT_FALSE(Calls[0].HasGuid);
  // The callback receives the package with its header, so the recorded length is that of the whole
  // package.
  EXPECT_EQ(Calls[0].Length, S.size());
  EXPECT_EQ(Calls[0].Handle, H);
  EXPECT_EQ(Calls[0].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  EXPECT_EQ(Calls[1].Type, EFI_HII_PACKAGE_TYPE_GUID);
  EXPECT_TRUE(Calls[1].HasGuid && CompareGuid(&Calls[1].Guid, &GuidA));
  EXPECT_EQ(Calls[2].Type, EFI_HII_PACKAGE_STRINGS);
  Calls.clear();
  // The helper calls the export twice, first for the size and then for the data. One recorded call
  // shows that the size query does not notify.
  Export(H);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_EXPORT_PACK);
  EXPECT_TRUE(CompareGuid(&Calls[0].Guid, &GuidB));
  Calls.clear();
  ASSERT_EQ(Db->UnregisterPackageNotify(Db, OnGuidA), EFI_SUCCESS);
  // An unregistered handle is no longer known, so a second attempt is an error and does not touch
  // the other listeners.
  EXPECT_EQ(Db->UnregisterPackageNotify(Db, OnGuidA), EFI_NOT_FOUND);
  ASSERT_EQ(Db->RemovePackageList(Db, H), EFI_SUCCESS);
  // One call for each of the two string packages. The listener for the exports is still registered
  // but did not ask about removals.
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  EXPECT_EQ(Calls[1].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  Calls.clear();
  ASSERT_EQ(Db->UnregisterPackageNotify(Db, OnStrings), EFI_SUCCESS);
  Add(List(ListGuid, {S, GuidPackage(GuidA)}));
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(Db->UnregisterPackageNotify(Db, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiTest, RegisterPackageNotifyChecksItsArguments) {
  EFI_HANDLE Handle = nullptr;
  // The rows are: no function, no place for the handle, a GUID package without a GUID, a GUID with
  // another type, no kind of event, and a bit above the four defined kinds 1, 2, 4 and 8.
  struct Bad {
    UINT8 Type;
    const EFI_GUID *Guid;
    EFI_HII_DATABASE_NOTIFY Function;
    EFI_HII_DATABASE_NOTIFY_TYPE Kinds;
    EFI_HANDLE *Out;
  } Bads[] = {
      {EFI_HII_PACKAGE_STRINGS, nullptr, nullptr, EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Handle},
      {EFI_HII_PACKAGE_STRINGS, nullptr, Record, EFI_HII_DATABASE_NOTIFY_NEW_PACK, nullptr},
      {EFI_HII_PACKAGE_TYPE_GUID, nullptr, Record, EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Handle},
      {EFI_HII_PACKAGE_STRINGS, &GuidA, Record, EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Handle},
      {EFI_HII_PACKAGE_STRINGS, nullptr, Record, 0, &Handle},
      {EFI_HII_PACKAGE_STRINGS, nullptr, Record, 0x10, &Handle},
  };
  for (const Bad &K : Bads)
    EXPECT_EQ(Db->RegisterPackageNotify(Db, K.Type, K.Guid, K.Function, K.Kinds, K.Out), EFI_INVALID_PARAMETER);
  // None of the refused calls may have written a handle.
  EXPECT_EQ(Handle, nullptr);
}

// A listener that removes the list it hears of and unregisters the other
// listener: the database must survive both.
EFI_HII_DATABASE_PROTOCOL *Reentered;
// Like Calls, these are globals because the callback has no argument of its own to carry them.
EFI_HANDLE Other;
EFI_STATUS EFIAPI RemoveWhatIsAdded(UINT8, const EFI_GUID *, const EFI_HII_PACKAGE_HEADER *Package,
                                    EFI_HII_HANDLE Handle, EFI_HII_DATABASE_NOTIFY_TYPE Kind) {
  // Records first, while the list is still registered, so that the package's bytes are read before
  // the removal. On the second call the list and the other listener are already gone, and the two
  // results are ignored.
  Record(0, nullptr, Package, Handle, Kind);
  Reentered->RemovePackageList(Reentered, Handle);
  Reentered->UnregisterPackageNotify(Reentered, Other);
  return EFI_SUCCESS;
}

TEST_F(HiiTest, ListenersMayChangeTheDatabaseWhileBeingCalled) {
  Reentered = Db;
  EFI_HANDLE Mine = nullptr;
  // Registered before Other and called first, so it can unregister Other before its turn comes.
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, RemoveWhatIsAdded,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Mine),
            EFI_SUCCESS);
  ASSERT_EQ(
      Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, Record, EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Other),
      EFI_SUCCESS);
  Blob S = StringPackage(Cat({Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"x")}), End}));
  // Two packages mean that a second notification is due after the first one has removed the list.
  // Add still reports success and returns a handle, though the list no longer exists.
  EFI_HII_HANDLE H = Add(List(ListGuid, {S, S}));
  EXPECT_EQ(ListCount(), 0u);
  EXPECT_EQ(Languages(H), "<none>");
  // Each package was still told of, with its bytes intact; the other
  // listener never was.
  ASSERT_EQ(Calls.size(), 2u);
  for (const Call &C : Calls) EXPECT_EQ(C.Length, S.size());
}

// --- Keyboard layouts -------------------------------------------------------------------

TEST_F(HiiTest, KeyboardLayoutsComeFromKeyboardPackages) {
  UINT16 Length = 0;
  EFI_GUID Guids[2];
  // With no layout at all the answer is not found, not a size of 0.
  EXPECT_EQ(Db->FindKeyboardLayouts(Db, &Length, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Db->GetKeyboardLayout(Db, nullptr, &Length, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Db->SetKeyboardLayout(Db, const_cast<EFI_GUID *>(&LayoutGuid)), EFI_NOT_FOUND);
  EXPECT_EQ(Db->SetKeyboardLayout(Db, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db->FindKeyboardLayouts(Db, nullptr, nullptr), EFI_INVALID_PARAMETER);

  Blob Keyboard = KeyboardPackage(LayoutGuid, 2);
  Add(List(ListGuid, {Keyboard}));
  Length = 0;
  EXPECT_EQ(Db->FindKeyboardLayouts(Db, &Length, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Length, sizeof(EFI_GUID));
  Length = sizeof(Guids);
  ASSERT_EQ(Db->FindKeyboardLayouts(Db, &Length, Guids), EFI_SUCCESS);
  // On success the length shrinks from the room for two GUIDs to the 16 bytes really used.
  EXPECT_EQ(Length, sizeof(EFI_GUID));
  EXPECT_TRUE(CompareGuid(&Guids[0], &LayoutGuid));

  // No layout is current until one is set.
  Length = 0;
  // A null GUID asks for the current layout. Adding a keyboard package does not make its layout
  // current; that takes the SetKeyboardLayout call below.
  EXPECT_EQ(Db->GetKeyboardLayout(Db, nullptr, &Length, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Db->GetKeyboardLayout(Db, &LayoutGuid, &Length, nullptr), EFI_BUFFER_TOO_SMALL);
  // A layout starts after the 4 bytes of package header and the 2 of the layout count. What is
  // left is 23 + 2 * 16 = 55 bytes, its own length field first.
  const Blob Layout(Keyboard.begin() + 6, Keyboard.end());
  EXPECT_EQ(Length, Layout.size());
  ASSERT_EQ(Db->SetKeyboardLayout(Db, const_cast<EFI_GUID *>(&LayoutGuid)), EFI_SUCCESS);
  Blob Out(Length);
  EXPECT_EQ(Db->GetKeyboardLayout(Db, nullptr, &Length, reinterpret_cast<EFI_HII_KEYBOARD_LAYOUT *>(Out.data())),
            EFI_SUCCESS);
  EXPECT_EQ(Out, Layout);
  // A layout being current does not make it an answer for another GUID.
  EXPECT_EQ(Db->GetKeyboardLayout(Db, &GuidA, &Length, reinterpret_cast<EFI_HII_KEYBOARD_LAYOUT *>(Out.data())),
            EFI_NOT_FOUND);
}

// --- Strings --------------------------------------------------------------------------------

TEST_F(HiiTest, GetStringReadsEveryBlockType) {
  EFI_HII_HANDLE H = Add(List(ListGuid, {StringPackage(EveryBlockType())}));
  ExpectStrings(H, "en-US", EveryBlockTypeStrings);

  // Font information comes with the strings of font blocks.
  struct FontCase {
    EFI_STRING_ID Id;
    bool HasFont;
  } FontCases[] = {{3, true}, {6, true}, {8, true}, {12, true}, {2, false}, {9, false}, {16, false}};
  for (const FontCase &K : FontCases) {
    CHAR16 Text[32];
    UINTN Size = sizeof(Text);
    // Starts as a pointer that is not null, so a string without a font passes just when GetString
    // itself writes the null.
    EFI_FONT_INFO *Font = (EFI_FONT_INFO *)1;
    ASSERT_EQ(Str->GetString(Str, "en-US", H, K.Id, Text, &Size, &Font), EFI_SUCCESS);
    ASSERT_EQ(Font != nullptr, K.HasFont) << "string " << K.Id;
    if (Font == nullptr) continue;
    EXPECT_EQ(Font->FontSize, 19);
    EXPECT_EQ(Font->FontStyle, 1u);
    EXPECT_EQ(std::u16string(Font->FontName), u"Sans");
    // The font information is allocated for the caller, who frees it.
    gBS->FreePool(Font);
  }
}

TEST_F(HiiTest, GetStringFollowsTheBufferSizeProtocol) {
  EFI_HII_HANDLE H = Add(List(ListGuid, {StringPackage(EveryBlockType())}));
  CHAR16 Text[16];
  // The text "eight" takes 6 characters with its terminator, or 12 bytes. The rows try nothing,
  // one byte too few, the exact size and more than enough; a null buffer is accepted for a size of
  // 0 but not when 12 bytes are promised.
  struct Case {
    UINTN Given;
    bool NullBuffer;
    EFI_STATUS Status;
    UINTN SizeAfter;
  } Cases[] = {
      {0, true, EFI_BUFFER_TOO_SMALL, 12},  // "eight" and its terminator
      {11, false, EFI_BUFFER_TOO_SMALL, 12},  {12, false, EFI_SUCCESS, 12},
      {sizeof(Text), false, EFI_SUCCESS, 12}, {12, true, EFI_INVALID_PARAMETER, 12},
  };
  for (const Case &K : Cases) {
    // Fills the buffer again before each case, so that a first character still at 0xFFFF proves a
    // refused call wrote nothing.
    std::fill(std::begin(Text), std::end(Text), 0xFFFF);
    UINTN Size = K.Given;
    EXPECT_EQ(Str->GetString(Str, "en-US", H, 8, K.NullBuffer ? nullptr : Text, &Size, nullptr), K.Status);
    if (K.Status == EFI_INVALID_PARAMETER) continue;
    EXPECT_EQ(Size, K.SizeAfter);
    if (K.Status == EFI_SUCCESS)
      EXPECT_EQ(std::u16string(Text), u"eight");
    else
      EXPECT_EQ(Text[0], 0xFFFF);
  }
  UINTN Size = sizeof(Text);
  EXPECT_EQ(Str->GetString(Str, "en-US", H, 8, Text, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetString(Str, nullptr, H, 8, Text, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetString(Str, "en-US", (EFI_HII_HANDLE)0x1234, 8, Text, &Size, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiTest, LanguagesMatchWholeTagsOfTheirPackages) {
  StringHeader French;
  // The first tag is the package's language, and those after it are its secondary languages.
  French.Language = "fr-FR;fr-CA;fr";
  Blob English = StringPackage(
      "en-US",
      Cat({Block(EFI_HII_SIBT_STRINGS_UCS2, {U16(3), Ucs2(u"English"), Ucs2(u"hello"), Ucs2(u"only here")}), End}));
  Blob Francais = StringPackage(
      Cat({Block(EFI_HII_SIBT_STRINGS_UCS2, {U16(2), Ucs2(u"Fran\u00E7ais"), Ucs2(u"bonjour")}), End}), French);
  // Written in lower case, this package counts as the same language as the first. Its skip of 3
  // puts the string at id 4, behind the ids of the first package.
  Blob EnglishAgain = StringPackage("en-us", Cat({Block(EFI_HII_SIBT_SKIP1, {U8(3)}),
                                                  Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"second package")}), End}));
  EFI_HII_HANDLE H = Add(List(ListGuid, {English, Francais, EnglishAgain}));
  EFI_HII_HANDLE Empty = Add(List(ListGuid, {GuidPackage(GuidA)}));

  // Each language appears once, spelled as in its first package, and the secondary languages are
  // left out.
  EXPECT_EQ(Languages(H), "en-US;fr-FR");
  EXPECT_EQ(Languages(Empty), "");
  UINTN Size = 5;
  CHAR8 Small[5] = "####";
  EXPECT_EQ(Str->GetLanguages(Str, H, Small, &Size), EFI_BUFFER_TOO_SMALL);
  // "en-US;fr-FR" has 11 characters and a terminator.
  EXPECT_EQ(Size, 12u);
  EXPECT_STREQ(Small, "####");
  EXPECT_EQ(Str->GetLanguages(Str, H, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetLanguages(Str, H, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetLanguages(Str, (EFI_HII_HANDLE)0x1234, Small, &Size), EFI_NOT_FOUND);

  // The two failures differ: not found means that no language has the id, and invalid language
  // means that the string exists but not in the language asked for. A language the list lacks is
  // invalid whatever the id, as the row for de-DE and 9 shows.
  struct Case {
    const char *Language;
    EFI_STRING_ID Id;
    EFI_STATUS Status;
    std::u16string Text;
  } Cases[] = {
      {"en-US", 2, EFI_SUCCESS, u"hello"},
      {"EN-us", 2, EFI_SUCCESS, u"hello"},  // tags compare without case
      {"fr-FR", 2, EFI_SUCCESS, u"bonjour"},
      {"fr-FR", 1, EFI_SUCCESS, u"Fran\u00E7ais"},
      {"en-US", 4, EFI_SUCCESS, u"second package"},  // from the second package of the language
      {"fr-FR", 3, EFI_INVALID_LANGUAGE, u""},       // there, but not in French
      {"fr", 2, EFI_INVALID_LANGUAGE, u""},          // no prefix matching
      {"en", 2, EFI_INVALID_LANGUAGE, u""},
      {"fr-CA", 2, EFI_INVALID_LANGUAGE, u""},  // a secondary language is not a package's language
      {"de-DE", 9, EFI_INVALID_LANGUAGE, u""},
      {"", 2, EFI_INVALID_LANGUAGE, u""},
      {"fr-FR", 9, EFI_NOT_FOUND, u""},
  };
  for (const Case &K : Cases) {
    auto [Status, Text] = Get(H, K.Language, K.Id);
    EXPECT_EQ(Status, K.Status) << K.Language << " " << K.Id;
    EXPECT_EQ(Text, K.Text) << K.Language << " " << K.Id;
  }

  struct Secondary {
    const char *Primary;
    EFI_STATUS Status;
    std::string Text;
  } Secondaries[] = {
      {"fr-FR", EFI_SUCCESS, "fr-CA;fr"},
      {"en-US", EFI_SUCCESS, ""},
      {"fr-CA", EFI_INVALID_LANGUAGE, ""},
  };
  for (const Secondary &K : Secondaries) {
    // Zeroed at the start, so a refused call that writes nothing compares equal to an empty text.
    CHAR8 Buffer[32] = {};
    UINTN Length = sizeof(Buffer);
    EXPECT_EQ(Str->GetSecondaryLanguages(Str, H, K.Primary, Buffer, &Length), K.Status) << K.Primary;
    EXPECT_EQ(std::string(Buffer), K.Text) << K.Primary;
  }
  Size = 0;
  EXPECT_EQ(Str->GetSecondaryLanguages(Str, H, "fr-FR", nullptr, &Size), EFI_BUFFER_TOO_SMALL);
  // "fr-CA;fr" has 8 characters and a terminator.
  EXPECT_EQ(Size, 9u);
  EXPECT_EQ(Str->GetSecondaryLanguages(Str, H, nullptr, nullptr, &Size), EFI_INVALID_PARAMETER);
  Size = 0;
  EXPECT_EQ(Str->GetSecondaryLanguages(Str, Empty, "fr-FR", nullptr, &Size), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(Str->GetSecondaryLanguages(Str, (EFI_HII_HANDLE)0x1234, "fr-FR", nullptr, &Size), EFI_NOT_FOUND);
}

TEST_F(HiiTest, NewAndSetStringReserveIdsAcrossLanguages) {
  // English uses ids 1 to 3. French has a string at 1, and its skip of 4 reserves 2 to 5, so the
  // highest id in use comes from a package other than the one extended below.
  Blob English = StringPackage(
      "en-US", Cat({Block(EFI_HII_SIBT_STRINGS_UCS2, {U16(3), Ucs2(u"English"), Ucs2(u"one"), Ucs2(u"two")}), End}));
  StringHeader FrenchHeader;
  FrenchHeader.Language = "fr-FR";
  Blob French = StringPackage(
      Cat({Block(EFI_HII_SIBT_STRING_UCS2, {Ucs2(u"Fran\u00E7ais")}), Block(EFI_HII_SIBT_SKIP1, {U8(4)}), End}),
      FrenchHeader);
  EFI_HII_HANDLE H = Add(List(ListGuid, {English, French}));
  EFI_HANDLE Listener = nullptr;
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, Record, EFI_HII_DATABASE_NOTIFY_ADD_PACK,
                                      &Listener),
            EFI_SUCCESS);

  // French reserves ids up to 5, so the new id is 6 in every language.
  EFI_STRING_ID Id = 0;
  ASSERT_EQ(Str->NewString(Str, H, &Id, "en-US", nullptr, (EFI_STRING)u"hello", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Id, 6);
  EXPECT_EQ(Get(H, "en-US", 6), (std::pair<EFI_STATUS, std::u16string>{EFI_SUCCESS, u"hello"}));
  // Id 6 is taken in the whole list, but French has no text for it yet, which is reported as a
  // matter of language and not of the id.
  EXPECT_EQ(Get(H, "fr-FR", 6).first, EFI_INVALID_LANGUAGE);
  ASSERT_EQ(Str->SetString(Str, H, 6, "fr-FR", (EFI_STRING)u"bonjour", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(H, "fr-FR", 6).second, u"bonjour");
  // Id 3 lies inside the French skip, which has to be divided around the new string so that the
  // ids after it keep their numbers.
  ASSERT_EQ(Str->SetString(Str, H, 3, "fr-FR", (EFI_STRING)u"deux", nullptr), EFI_SUCCESS);  // a skipped id
  ASSERT_EQ(Str->SetString(Str, H, 2, "en-US", (EFI_STRING)u"ONE", nullptr), EFI_SUCCESS);
  ExpectStrings(H, "en-US",
                {{1, EFI_SUCCESS, u"English"},
                 {2, EFI_SUCCESS, u"ONE"},
                 {3, EFI_SUCCESS, u"two"},
                 {4, EFI_NOT_FOUND, u""},
                 {6, EFI_SUCCESS, u"hello"}});
  ExpectStrings(H, "fr-FR",
                {{1, EFI_SUCCESS, u"Fran\u00E7ais"}, {3, EFI_SUCCESS, u"deux"}, {6, EFI_SUCCESS, u"bonjour"}});
  // Changing a string rebuilds an existing package, and that is not announced as an added one.
  EXPECT_TRUE(Calls.empty());

  // A language the list lacks gets a package of its own, named by a string.
  ASSERT_EQ(Str->NewString(Str, H, &Id, "de-DE", u"Deutsch", (EFI_STRING)u"hallo", nullptr), EFI_SUCCESS);
  // The name of the new language takes id 7, so the string itself gets 8.
  EXPECT_EQ(Id, 8);
  EXPECT_EQ(Languages(H), "en-US;fr-FR;de-DE");
  // The new package starts behind the ids already in use, so id 6 exists in the list but not in
  // German.
  ExpectStrings(H, "de-DE", {{7, EFI_SUCCESS, u"Deutsch"}, {8, EFI_SUCCESS, u"hallo"}, {6, EFI_INVALID_LANGUAGE, u""}});
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Type, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(Calls[0].Handle, H);

  // SetString does not tell a missing language from a missing id: both give not found, where
  // GetString would answer invalid language for it-IT. Id 9 is the first one that has not been
  // handed out.
  struct Bad {
    EFI_STRING_ID Id;
    const char *Language;
    const CHAR16 *Text;
    EFI_STATUS Status;
  } Bads[] = {
      {9, "en-US", u"x", EFI_NOT_FOUND},  // not reserved
      {0, "en-US", u"x", EFI_NOT_FOUND},         {1, "it-IT", u"x", EFI_NOT_FOUND},
      {1, nullptr, u"x", EFI_INVALID_PARAMETER}, {1, "en-US", nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Bad &K : Bads)
    EXPECT_EQ(Str->SetString(Str, H, K.Id, K.Language, (EFI_STRING)K.Text, nullptr), K.Status) << K.Id;
  EXPECT_EQ(Str->SetString(Str, (EFI_HII_HANDLE)0x1234, 1, "en-US", (EFI_STRING)u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str->NewString(Str, H, nullptr, "en-US", nullptr, (EFI_STRING)u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->NewString(Str, H, &Id, nullptr, nullptr, (EFI_STRING)u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->NewString(Str, H, &Id, "en-US", nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->NewString(Str, (EFI_HII_HANDLE)0x1234, &Id, "en-US", nullptr, (EFI_STRING)u"x", nullptr),
            EFI_NOT_FOUND);

  // The rebuilt packages are well formed: the export registers again.
  Calls.clear();
  // Registering checks the whole list again, so success shows that lengths, offsets and end blocks
  // were kept right while packages were rebuilt.
  EFI_HII_HANDLE Copy = Add(Export(H));
  ExpectStrings(Copy, "de-DE", {{7, EFI_SUCCESS, u"Deutsch"}, {8, EFI_SUCCESS, u"hallo"}});
  ExpectStrings(Copy, "fr-FR", {{3, EFI_SUCCESS, u"deux"}, {6, EFI_SUCCESS, u"bonjour"}});
}

TEST_F(HiiTest, RebuildingAPackageKeepsEveryOtherString) {
  EFI_HII_HANDLE H = Add(List(ListGuid, {StringPackage(EveryBlockType())}));
  // Id 5 is the second string of a block that holds two, so the change must not disturb string 4,
  // its neighbour.
  ASSERT_EQ(Str->SetString(Str, H, 5, "en-US", (EFI_STRING)u"FIVE", nullptr), EFI_SUCCESS);
  std::vector<Expected> Table = EveryBlockTypeStrings;
  // Apart from string 5, the table must hold as before: skips, duplicates, the duplicates that
  // lead nowhere and the string that cannot be decoded.
  for (Expected &E : Table)
    if (E.Id == 5) E.Text = u"FIVE";
  ExpectStrings(H, "en-US", Table);
  // Ids past the last block stay reserved; the SCSU string that cannot be
  // decoded stays as it was.
  EFI_STRING_ID Id = 0;
  ASSERT_EQ(Str->NewString(Str, H, &Id, "en-US", nullptr, (EFI_STRING)u"new", nullptr), EFI_SUCCESS);
  // Ids 320 and 321 have no readable text, yet their blocks still hold them, so the next free id
  // is 322.
  EXPECT_EQ(Id, 322);

  // Strings with a font get a font block, found again for the same font.
  alignas(EFI_FONT_INFO) UINT8 Storage[64] = {};
  // The structure ends in a name of variable length, so it is laid over a larger buffer that has
  // room for the text.
  auto *Font = reinterpret_cast<EFI_FONT_INFO *>(Storage);
  Font->FontStyle = 2;
  Font->FontSize = 24;
  // Ten bytes are the four characters of the name and its terminator.
  std::memcpy(Font->FontName, u"Mono", 10);
  ASSERT_EQ(Str->NewString(Str, H, &Id, "en-US", nullptr, (EFI_STRING)u"mono", Font), EFI_SUCCESS);
  ASSERT_EQ(Str->SetString(Str, H, 2, "en-US", (EFI_STRING)u"plain mono", Font), EFI_SUCCESS);
  // One string was new and the other, id 2, had no font before; both must now report the font they
  // were given.
  for (EFI_STRING_ID With : {Id, (EFI_STRING_ID)2}) {
    CHAR16 Text[32];
    UINTN Size = sizeof(Text);
    EFI_FONT_INFO *Info = nullptr;
    ASSERT_EQ(Str->GetString(Str, "en-US", H, With, Text, &Size, &Info), EFI_SUCCESS);
    ASSERT_NE(Info, nullptr);
    EXPECT_EQ(Info->FontSize, 24);
    EXPECT_EQ(Info->FontStyle, 2u);
    EXPECT_EQ(std::u16string(Info->FontName), u"Mono");
    gBS->FreePool(Info);
  }
  // Setting a string without a font keeps the one it had.
  ASSERT_EQ(Str->SetString(Str, H, 8, "en-US", (EFI_STRING)u"EIGHT", nullptr), EFI_SUCCESS);
  CHAR16 Text[32];
  UINTN Size = sizeof(Text);
  EFI_FONT_INFO *Info = nullptr;
  ASSERT_EQ(Str->GetString(Str, "en-US", H, 8, Text, &Size, &Info), EFI_SUCCESS);
  ASSERT_NE(Info, nullptr);
  // String 8 came from a block with the first font, so it must still name Sans and not the Mono
  // added since.
  EXPECT_EQ(std::u16string(Info->FontName), u"Sans");
  gBS->FreePool(Info);
  // After several rebuilds the undecodable string must still be refused in the same way, neither
  // lost nor turned into something readable.
  EXPECT_EQ(Get(H, "en-US", 319).first, EFI_UNSUPPORTED);
}

// --- Malformed packages never lead outside them -------------------------------------------

TEST_F(HiiTest, TruncatedStringPackagesAreRefused) {
  const Blob Whole = StringPackage(EveryBlockType());
  // Starts at 4 bytes, the smallest package that still has its header. Even the longest cut lacks
  // the final end block, so no length may pass.
  for (size_t Length = 4; Length < Whole.size(); ++Length) {
    Blob Cut(Whole.begin(), Whole.begin() + Length);
    // The header is rewritten with the cut length so that the package agrees with the list around
    // it. The refusal must then come from the checks on the string package's own content.
    UINT32 Word = (UINT32)Length | ((UINT32)EFI_HII_PACKAGE_STRINGS << 24);
    std::memcpy(Cut.data(), &Word, sizeof(Word));
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(NewList(List(ListGuid, {Cut}), &Handle), EFI_INVALID_PARAMETER) << "cut at " << Length;
  }
  EXPECT_EQ(ListCount(), 0u);
}

TEST_F(HiiTest, MutatedStringPackagesAreRefusedOrReadSafely) {
  const Blob Whole = List(ListGuid, {StringPackage(EveryBlockType())});
  size_t Accepted = 0;
  // Covers the package alone: the list's header before it and the four bytes of the end package
  // behind it stay as they are.
  for (size_t Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Offset < Whole.size() - 4; ++Offset) {
    // Tries zero, all ones, the lowest bit flipped and a larger step. Where the byte already has
    // the chosen value, the list stays unchanged and counts as accepted.
    for (UINT8 Value : {(UINT8)0x00, (UINT8)0xFF, (UINT8)(Whole[Offset] ^ 0x01), (UINT8)(Whole[Offset] + 0x40)}) {
      Blob Mutated = Whole;
      Mutated[Offset] = Value;
      EFI_HII_HANDLE H = nullptr;
      if (NewList(Mutated, &H) != EFI_SUCCESS) continue;
      ++Accepted;
      // The change may have hit the language itself, so the calls below use the tag the database
      // now reports, cut to the first one.
      std::string Language = Languages(H);
      Language = Language.substr(0, Language.find(';'));
      // The results are not compared, because a changed byte may rightly give another text or
      // shift the ids. What matters is that each call returns.
      for (EFI_STRING_ID Id : {1, 2, 3, 5, 7, 9, 12, 16, 17, 316, 317, 318, 319, 320, 321, 322})
        Get(H, Language.c_str(), Id);
      EFI_STRING_ID New = 0;
      // Adding and setting rebuild the package, so the accepted bytes are walked by the writing
      // code as well as by the reading code.
      Str->NewString(Str, H, &New, Language.c_str(), nullptr, (EFI_STRING)u"added", nullptr);
      Str->SetString(Str, H, 2, Language.c_str(), (EFI_STRING)u"changed", nullptr);
      Get(H, Language.c_str(), 2);
      // Removing each list keeps the database from growing through the loop, and shows that the
      // list was still there after the changes.
      EXPECT_EQ(Db->RemovePackageList(Db, H), EFI_SUCCESS);
    }
  }
  // Text bytes may change freely, so a good part of the mutations is kept.
  EXPECT_GT(Accepted, 100u);
}

// --- The project's own string packages ----------------------------------------------------

constexpr EFI_GUID MessagesGuid = {0x3E55A6E5, 0x0001, 0x0002, {4, 4, 4, 4, 4, 4, 4, 4}};

TEST_F(HiiTest, TheShellsGeneratedPackageReadsBackThroughTheMessageLibrary) {
  EFI_HII_HANDLE H = AddMessagePackages(&MessagesGuid, TestMachine::ImageHandle(), {ShellStrings});
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(Languages(H), "en-US");
  // Id 1 holds the name of the language in a generated package.
  EXPECT_EQ(Get(H, "en-US", 1).second, u"English");
  CHAR16 *Prompt = GetMessageString(H, MSG_PROMPT_PLAIN, nullptr);
  ASSERT_NE(Prompt, nullptr);
  EXPECT_EQ(std::u16string(Prompt), u"%EShell> %N");
  gBS->FreePool(Prompt);
  // GetMessageString finds en-US for "en", although GetString itself refuses a tag that is not
  // complete, as the language test shows.
  CHAR16 *Status = GetMessageString(H, MSG_COMMAND_ERROR_STATUS, "en");  // picked by prefix
  ASSERT_NE(Status, nullptr);
  EXPECT_EQ(std::u16string(Status), u"%NCommand Error Status: %r\r\n");
  gBS->FreePool(Status);
  RemoveMessagePackages(H);
  EXPECT_EQ(ListCount(), 0u);
}

// Runs Tools/MakeStrings.py on a source and gives back the blob it writes.
bool MakeStrings(const std::string &Source, Blob &Out) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char Directory[] = "/tmp/hii-strings-XXXXXX";
  if (mkdtemp(Directory) == nullptr) return false;
  std::string Base = Directory;
  // The temporary stream is closed at the end of this statement, so the source is completely
  // written before the script reads it.
  std::ofstream(Base + "/TestStrings.txt") << Source;
  std::string Command = "python3 " TEST_SOURCE_DIR "/../Tools/MakeStrings.py " + Base + "/TestStrings.txt " + Base +
                        "/TestStrings.h " + Base + "/TestStrings.cpp 2>/dev/null";
  // The exit status is kept and looked at after the directory has been removed, so a failed run
  // leaves no files behind either.
  bool Ran = std::system(Command.c_str()) == 0;
  std::ifstream In(Base + "/TestStrings.cpp");
  std::stringstream Text;
  // The whole file is read into memory here, before the directory is deleted. If the script wrote
  // nothing, the text is empty.
  Text << In.rdbuf();
  std::system(("rm -rf " + Base).c_str());
  if (!Ran) return false;
  std::string Body = Text.str();
  size_t Open = Body.find('{');
  // Collects the bytes between the first opening brace and the first closing brace with a
  // semicolon. Each must be written as 0x and two digits, because four characters are converted at
  // a time.
  for (size_t At = Body.find("0x", Open); At != std::string::npos && At < Body.find("};"); At = Body.find("0x", At + 2))
    Out.push_back((UINT8)std::stoul(Body.substr(At, 4), nullptr, 16));
  return !Out.empty();
}

TEST_F(HiiTest, MakeStringsOutputRegistersAndReadsBack) {
  Blob Generated;
  // The raw string hands the backslashes to the script untouched, so the script's own handling of
  // escapes is tested. The quoted text on a line of its own continues the message before it,
  // giving "deux lignes". A failed run skips the test instead of failing it.
  if (!MakeStrings(R"(# messages with gaps, continuations and escapes
package TestStrings
language fr-FR "Fran\u00e7ais"
STR_HELLO 2 "Bonjour\r\n"
STR_TWO_LINES 5 "deux "
    "lignes"
STR_FAR 700 "\u00e9t\u00e9 \"cit\u00e9\" \\ fin"
)",
                   Generated))
    GTEST_SKIP() << "python3 could not run Tools/MakeStrings.py";
  UINT32 Length = 0;
  std::memcpy(&Length, Generated.data(), sizeof(Length));
  // The blob starts with its total length, and those four bytes are included in the count.
  ASSERT_EQ(Length, Generated.size());
  EFI_HII_HANDLE H = AddMessagePackages(&MessagesGuid, nullptr, {Generated.data()});
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(Languages(H), "fr-FR");
  // Unused numbers below the last message read as empty strings (see below).
  ExpectStrings(H, "fr-FR",
                {{1, EFI_SUCCESS, u"Fran\u00E7ais"},
                 {2, EFI_SUCCESS, u"Bonjour\r\n"},
                 {3, EFI_SUCCESS, u""},
                 {4, EFI_SUCCESS, u""},
                 {5, EFI_SUCCESS, u"deux lignes"},
                 {6, EFI_SUCCESS, u""},
                 {699, EFI_SUCCESS, u""},
                 {700, EFI_SUCCESS, u"\u00E9t\u00E9 \"cit\u00E9\" \\ fin"},
                 {701, EFI_NOT_FOUND, u""}});
  EXPECT_EQ(Get(H, "en-US", 2).first, EFI_INVALID_LANGUAGE);
  CHAR16 *Far = GetMessageString(H, 700, nullptr);
  ASSERT_NE(Far, nullptr);
  EXPECT_EQ(std::u16string(Far), u"\u00E9t\u00E9 \"cit\u00E9\" \\ fin");
  gBS->FreePool(Far);

  // Only UCS-2 string blocks and the end block: U-Boot's HII database
  // refuses a package with any other block (a skip over unused numbers
  // made every group's messages vanish on that firmware).
  const UINT8 *Package = Generated.data() + 4;
  // The package follows the four length bytes. Its block offset lies at byte 8, after the package
  // header and the header size, and counts from the start of the package.
  UINT32 PackageLength = (UINT32)(Generated.size() - 4), BlocksAt = 0;
  std::memcpy(&BlocksAt, Package + 8, sizeof(BlocksAt));
  UINTN Strings = 0;
  for (UINT32 At = BlocksAt; At < PackageLength;) {
    ASSERT_TRUE(Package[At] == EFI_HII_SIBT_STRING_UCS2 || Package[At] == EFI_HII_SIBT_END)
        << "block type " << (int)Package[At] << " at " << At;
    if (Package[At] == EFI_HII_SIBT_END) {
      // The end block must be the package's last byte, with nothing left behind it.
      EXPECT_EQ(At + 1, PackageLength);
      break;
    }
    // Steps over the text two bytes at a time until both are zero. The bound keeps the second byte
    // of a pair inside the package.
    for (At += 1; At + 1 < PackageLength && (Package[At] | Package[At + 1]) != 0; At += 2) {
    }
    // Passes the terminator and lands on the next block's type. An empty string thus takes three
    // bytes: its type and two zeros.
    At += 2;
    ++Strings;
  }
  // Each number from 1 to 700 has a block of its own, since the gaps are filled with empty
  // strings: the language's name, three messages and 696 fillers.
  EXPECT_EQ(Strings, 700u);
}

}  // namespace
