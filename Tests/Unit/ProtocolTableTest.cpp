// The protocol name table: look-ups both ways with the order rules of the
// three tables, names registered at run time, and the shared helpers of
// the detail printers (the hexadecimal dump, memory type names, the debug
// file name of a loaded image).
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/HandleDatabase/Internal.h>
#include <Library/HandleDatabase/ProtocolInfo.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/SimpleNetwork.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "DriverModelSupport.h"

using DriverModel::Text;

namespace {

// Every test gets a machine started before it and stopped after it. The static helpers turn the C
// look-ups into values that the checks can compare directly.
class ProtocolTableTest : public ::testing::Test {
 protected:
  void SetUp() override { TestMachine::Start(); }
  void TearDown() override { TestMachine::Stop(); }

  // Reads the usual text form of a GUID. The last eight bytes pass through unsigned temporaries
  // because %2x stores a whole unsigned int and would overrun a UINT8. The text must hold all
  // eleven fields, since D4 starts out unset.
  static EFI_GUID Parse(const char *Text) {
    EFI_GUID G{};
    unsigned D4[8];
    sscanf(Text, "%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x", &G.Data1, &G.Data2, &G.Data3, &D4[0], &D4[1], &D4[2],
           &D4[3], &D4[4], &D4[5], &D4[6], &D4[7]);
    for (int I = 0; I < 8; ++I) G.Data4[I] = (UINT8)D4[I];
    return G;
  }
  // Goes through Text so that the checks compare characters and not pointers. Tests that expect no
  // name call ProtocolNameOf themselves and compare with nullptr.
  static std::u16string NameOf(const EFI_GUID &Guid) { return Text(ProtocolNameOf(&Guid, nullptr)); }
  // Copies the GUID out only when the look-up set a pointer, so after a miss *Guid keeps whatever
  // the caller had put there.
  static EFI_STATUS GuidOf(const char16_t *Name, EFI_GUID *Guid) {
    const EFI_GUID *Found = nullptr;
    EFI_STATUS Status = ProtocolGuidOf(Name, nullptr, &Found);
    if (Found != nullptr) *Guid = *Found;
    return Status;
  }
};

TEST_F(ProtocolTableTest, NamesOfTheGuidsThisProjectDefines) {
  // The table holds its own copies of the GUIDs: they must agree with the
  // definitions the rest of the system uses.
  const struct {
    EFI_GUID *Guid;
    const char16_t *Name;
  } Cases[] = {
      {&gEfiLoadedImageProtocolGuid, u"LoadedImage"},
      {&gEfiDevicePathProtocolGuid, u"DevicePath"},
      {&gEfiLoadedImageDevicePathProtocolGuid, u"ImageDevicePath"},
      {&gEfiDevicePathToTextProtocolGuid, u"DevicePathToText"},
      {&gEfiDevicePathUtilitiesProtocolGuid, u"DevicePathUtilities"},
      {&gEfiDriverBindingProtocolGuid, u"DriverBinding"},
      {&gEfiComponentNameProtocolGuid, u"ComponentName"},
      {&gEfiComponentName2ProtocolGuid, u"ComponentName2"},
      {&gEfiSimpleTextInProtocolGuid, u"SimpleTextIn"},
      {&gEfiSimpleTextInputExProtocolGuid, u"SimpleTextInEx"},
      {&gEfiSimpleTextOutProtocolGuid, u"SimpleTextOut"},
      {&gEfiSimpleFileSystemProtocolGuid, u"SimpleFileSystem"},
      {&gEfiBlockIoProtocolGuid, u"BlockIO"},
      {&gEfiDiskIoProtocolGuid, u"DiskIO"},
      {&gEfiUnicodeCollationProtocolGuid, u"UnicodeCollation"},
      {&gEfiUnicodeCollation2ProtocolGuid, u"UnicodeCollation2"},
      {&gEfiPciRootBridgeIoProtocolGuid, u"PCIRootBridgeIO"},
      {&gEfiPciIoProtocolGuid, u"PCIIO"},
      {&gEfiUsbIoProtocolGuid, u"USBIO"},
      {&gEfiSimpleNetworkProtocolGuid, u"SimpleNetwork"},
      {&gEfiHiiDatabaseProtocolGuid, u"HIIDatabase"},
      {&gEfiHiiStringProtocolGuid, u"HIIString"},
      {&gEfiHiiPackageListProtocolGuid, u"HiiPackageList"},
      {&gEfiFileInfoGuid, u"FileInfo"},
      {&gEfiGlobalVariableGuid, u"EFIGlobalVariable"},
      {&gEfiShellParametersProtocolGuid, u"ShellParameters"},
      {&gEfiShellProtocolGuid, u"Shell"},
      {&gEfiShellDynamicCommandProtocolGuid, u"ShellDynamicCommand"},
      {&gEfiShellInterfaceGuid, u"ShellInterface"},
  };
  for (auto &C : Cases) {
    EXPECT_EQ(NameOf(*C.Guid), C.Name);
    // Zeroed anew for each row, so that a failed look-up cannot pass the comparison with the GUID
    // of the row before.
    EFI_GUID Back{};
    EXPECT_EQ(GuidOf(C.Name, &Back), EFI_SUCCESS) << Hosted::ToUtf8(C.Name);
    EXPECT_TRUE(CompareGuid(&Back, C.Guid)) << Hosted::ToUtf8(C.Name);
  }
}

// The way from GUID to name and back need not end where it began. 2A4D1ADF-... gives
// SmartCardReader, but that name leads to D2B2B828-..., and 13A3F0F6-... gives Pcd, which leads to
// 11B34006-....
TEST_F(ProtocolTableTest, RepeatedGuidsAndNamesResolveToTheEarlierRow) {
  const struct {
    const char *Guid;
    const char16_t *Name;
  } ByGuid[] = {
      {"47C7B221-C42A-11D2-8E57-00A0C969723B", u"ShellEnvironment2"},  // shared with ShellEnvironment
      {"18A3C6DC-5EEA-48C8-A1C1-B53389F98999", u"SmmSwDispatch2"},     // shared with MmSwDispatch
      {"F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191", u"SmmBase2"},
      {"8F644FA9-E850-4DB1-9CE2-0B44698E8DA4", u"FirmwareVolumeBlock"},
      {"13A3F0F6-264A-3EF0-F2E0-DEC512342F34", u"Pcd"},  // the second Pcd row shares the name
      {"2A4D1ADF-21DC-4B81-A42F-8B8EE2380060", u"SmartCardReader"},
      {"58C518B1-76F3-11D4-BCEA-0080C73C8881", u"WinNTThunk"},
      {"5BE40F57-FA68-4610-BBBF-E9C5FCDAD365", u"GetPcdInfoProtocol"},
  };
  for (auto &C : ByGuid) EXPECT_EQ(NameOf(Parse(C.Guid)), C.Name) << C.Guid;

  // Names match without regard to case: blockio finds BlockIO and PCD finds Pcd. ShellEnvironment
  // is still found by name although its GUID reports ShellEnvironment2, so a row that loses by
  // GUID is not hidden from the name look-up.
  const struct {
    const char16_t *Name;
    const char *Guid;
  } ByName[] = {
      {u"blockio", "964E5B21-6459-11D2-8E39-00A0C969723B"},
      {u"PCD", "11B34006-D85B-4D0A-A290-D5A571310EF7"},  // the first Pcd row
      {u"SmartCardReader", "D2B2B828-0826-48A7-B3DF-983C006024F0"},
      {u"ShellEnvironment", "47C7B221-C42A-11D2-8E57-00A0C969723B"},
      {u"winntserialport", "0C95A93D-A006-11D4-BCFA-0080C73C8881"},
      {u"DevicePathVT100+", "7BAEC70B-57E0-4C76-8E87-2F9E28088343"},
  };
  for (auto &C : ByName) {
    EFI_GUID Found{}, Want = Parse(C.Guid);
    EXPECT_EQ(GuidOf(C.Name, &Found), EFI_SUCCESS) << C.Guid;
    EXPECT_TRUE(CompareGuid(&Found, &Want)) << C.Guid;
  }
  // The look-ups by GUID and ProtocolDetail report a miss as nullptr, so callers have to test the
  // result before they print it. The look-up by name reports a miss through its status.
  EFI_GUID Unknown = Parse("01234567-89AB-CDEF-0123-456789ABCDEF"), Ignored{};
  EXPECT_EQ(ProtocolNameOf(&Unknown, nullptr), nullptr);
  EXPECT_EQ(ProtocolNameOf(nullptr, nullptr), nullptr);
  EXPECT_EQ(GuidOf(u"NoSuchProtocol", &Ignored), EFI_NOT_FOUND);
  EXPECT_EQ(ProtocolDetail(gImageHandle, &Unknown, TRUE), nullptr);
}

TEST_F(ProtocolTableTest, NamesRegisteredAtRunTime) {
  // The two GUIDs differ only in their last byte, F0 against F1. A comparison that stopped short
  // of all 16 bytes would take Other for Mine and refuse its registration below.
  EFI_GUID Mine = Parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EFI_GUID Other = Parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F1");
  EXPECT_EQ(RegisterProtocolName(&gEfiBlockIoProtocolGuid, u"Mine"), EFI_ACCESS_DENIED) << "a built-in GUID";
  ASSERT_EQ(RegisterProtocolName(&Mine, u"MyProtocol"), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Mine), u"MyProtocol");
  // A GUID keeps its first name. The refused call must not replace it, which the look-up of
  // myprotocol below confirms by still finding Mine.
  EXPECT_EQ(RegisterProtocolName(&Mine, u"Again"), EFI_ACCESS_DENIED) << "a registered GUID";
  EFI_GUID Found{};
  EXPECT_EQ(GuidOf(u"myprotocol", &Found), EFI_SUCCESS);
  EXPECT_TRUE(CompareGuid(&Found, &Mine));
  // A registered name is found by its GUID first, but by name only after
  // the built-in tables.
  ASSERT_EQ(RegisterProtocolName(&Other, u"BlockIO"), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Other), u"BlockIO");
  EXPECT_EQ(GuidOf(u"BlockIO", &Found), EFI_SUCCESS);
  EXPECT_TRUE(CompareGuid(&Found, &gEfiBlockIoProtocolGuid));
  EXPECT_EQ(RegisterProtocolName(nullptr, u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterProtocolName(&Other, nullptr), EFI_INVALID_PARAMETER);
  // A new start of the shell forgets them.
  FreeHandleDatabase();
  EXPECT_EQ(ProtocolNameOf(&Mine, nullptr), nullptr);
}

TEST_F(ProtocolTableTest, HexDumpLines) {
  // Twenty bytes make one full line of 16 and a rest of 4. The last byte is 0x41 + 19 * 3 = 0x7A.
  UINT8 Bytes[20];
  for (int I = 0; I < 20; ++I) Bytes[I] = (UINT8)(0x41 + I * 3);  // 'A', 'D', ... then past 'z'
  const struct {
    // Offset is only the number printed for the first byte and does not move the data pointer: the
    // case with 0x10 still begins with 41, the first of Bytes. Each further line adds 16, so 0xFF0
    // goes on at 00001000, and the indent is repeated there. A short line is padded so that its
    // text column stays in place.
    UINTN Indent, Offset, Length;
    const char16_t *Text;
  } Cases[] = {
      {0, 0, 0, u""},
      {0, 0, 3, u"00000000: 41 44 47                                         *ADG*\r\n"},
      {4, 0x10, 16, u"    00000010: 41 44 47 4A 4D 50 53 56-59 5C 5F 62 65 68 6B 6E  *ADGJMPSVY\\_behkn*\r\n"},
      {2, 0xFF0, 20,
       u"  00000FF0: 41 44 47 4A 4D 50 53 56-59 5C 5F 62 65 68 6B 6E  *ADGJMPSVY\\_behkn*\r\n"
       u"  00001000: 71 74 77 7A                                      *qtwz*\r\n"},
  };
  for (auto &C : Cases) EXPECT_EQ(Text(AppendHexDump(nullptr, C.Indent, C.Offset, C.Length, Bytes)), C.Text);
  // These are the edges of what the text column shows. 0x20 and 0x7A appear as themselves, while
  // 0x1F, 0x7B and 0xFF become dots, so the range ends at 'z' even though '{' is a printable
  // character too. The dump is added behind the text passed in.
  UINT8 Unprintable[] = {0x00, 0x1F, 0x20, 0x7A, 0x7B, 0xFF};
  EXPECT_EQ(Text(AppendHexDump(StrDup(u"head\r\n"), 0, 0, sizeof(Unprintable), Unprintable)),
            u"head\r\n00000000: 00 1F 20 7A 7B FF                                *.. z..*\r\n");
}

TEST_F(ProtocolTableTest, MemoryTypeNames) {
  // Type 14 lies below the named 15 and still yields <null>, so checking only against the highest
  // value would not be enough. 16 is the first value past the end.
  const struct {
    UINT32 Type;
    const char16_t *Name;
  } Cases[] = {{0, u"EfiReservedMemoryType"}, {3, u"EfiBootServicesCode"},
               {13, u"EfiPalCode"},           {14, u"<null>"},
               {15, u"EfiMaxMemoryType"},     {16, u"<null>"}};
  for (auto &C : Cases) EXPECT_EQ(Text(MemoryTypeName(C.Type)), C.Name) << C.Type;
}

// --- The debug file name of a loaded image --------------------------------------------

// A small PE32+ image: a DOS header pointing at the PE header, an optional
// header with seven data directories, a debug directory with one CodeView
// entry, and the CodeView record with its name.
struct PeFixture {
  // Fields that are not written read as zero. The bounds cases further down count on this size: an
  // offset of 0x3FE is two bytes before the end.
  std::vector<UINT8> Bytes = std::vector<UINT8>(0x400, 0);
  // memcpy copes with offsets that are not aligned. The bytes land in the host's order, which has
  // to be little-endian to match the PE format.
  void Put16(size_t At, UINT16 V) { std::memcpy(&Bytes[At], &V, 2); }
  void Put32(size_t At, UINT32 V) { std::memcpy(&Bytes[At], &V, 4); }
  // The optional header follows the 4-byte signature and the 20-byte file header, so it starts at
  // 0x80 + 24 = 0x98. The debug entry takes 28 bytes from 0x200 to 0x21C and so stays clear of the
  // record at 0x240. Addresses in the headers equal offsets into Bytes.
  static constexpr size_t Pe = 0x80, Optional = Pe + 24, Debug = 0x200, Record = 0x240;
  // NameOffset is the length of the fixed part in front of the name, which differs by signature:
  // 24 for RSDS, 16 for NB10 and 20 for MTOC. Signature must have at least four characters.
  PeFixture(const char *Signature = "RSDS", size_t NameOffset = 24, const char *Name = "Driver.pdb") {
    Put16(0, 0x5A4D);
    Put32(0x3C, Pe);
    Put32(Pe, 0x00004550);
    Put16(Optional, 0x20B);
    // The debug directory has index 6, so seven is the smallest count that includes it. The case
    // with six directories below relies on this.
    Put32(Optional + 108, 7);              // NumberOfRvaAndSizes
    Put32(Optional + 112 + 6 * 8, Debug);  // the debug directory
    Put32(Optional + 112 + 6 * 8 + 4, 28);
    Put32(Debug + 12, 2);  // CodeView
    // The terminating zero counts as part of the record: 24 + 10 + 1 = 35 for the default name.
    UINT32 Size = (UINT32)(NameOffset + std::strlen(Name) + 1);
    Put32(Debug + 16, Size);
    // Only the address at +20 is filled in. The file offset at +24 stays zero, so the look-up has
    // to go by the address, as suits an image that is already loaded.
    Put32(Debug + 20, Record);
    std::memcpy(&Bytes[Record], Signature, 4);
    std::memcpy(&Bytes[Record + NameOffset], Name, std::strlen(Name) + 1);
  }
  std::string Pdb(UINT64 Size = 0) const {
    const CHAR8 *Name = ImagePdbFileName(Bytes.data(), Size != 0 ? Size : Bytes.size());
    return Name != nullptr ? Name : "<none>";
  }
};

TEST_F(ProtocolTableTest, PdbNamesOfEachCodeViewForm) {
  EXPECT_EQ(PeFixture("RSDS", 24).Pdb(), "Driver.pdb");
  EXPECT_EQ(PeFixture("NB10", 16).Pdb(), "Driver.pdb");
  EXPECT_EQ(PeFixture("MTOC", 20).Pdb(), "Driver.pdb");
  // The PE32+ fields from the constructor stay behind at 108, 160 and 164. They do not collide
  // with the PE32 ones at 92, 144 and 148, and the changed magic decides which set is read.
  PeFixture Pe32;
  Pe32.Put16(PeFixture::Optional, 0x10B);  // PE32: the directories sit 16 bytes earlier
  Pe32.Put32(PeFixture::Optional + 92, 7);
  Pe32.Put32(PeFixture::Optional + 96 + 6 * 8, PeFixture::Debug);
  Pe32.Put32(PeFixture::Optional + 96 + 6 * 8 + 4, 28);
  EXPECT_EQ(Pe32.Pdb(), "Driver.pdb");

  // A TE image: its header replaces the stripped PE headers, so RVAs move
  // by the header size less what was stripped.
  std::vector<UINT8> Te(0x200, 0);
  auto Put16 = [&](size_t At, UINT16 V) { std::memcpy(&Te[At], &V, 2); };
  auto Put32 = [&](size_t At, UINT32 V) { std::memcpy(&Te[At], &V, 4); };
  // Shift is 0x1C8 - 40 = 0x1A0, so the debug entry at offset 0x100 has the RVA 0x2A0. That is
  // more than the 0x200 bytes of the buffer, so a reader that used the RVA as an offset would find
  // nothing.
  const UINT32 Stripped = 0x1C8, Shift = Stripped - 40;  // RVA = offset + Shift
  Put16(0, 0x5A56);
  Put16(6, (UINT16)Stripped);
  Put32(32, 0x100 + Shift);
  Put32(36, 28);
  Put32(0x100 + 12, 2);
  // Six bytes hold the five characters of the name and its terminating zero.
  Put32(0x100 + 16, 24 + 6);
  Put32(0x100 + 20, 0x140 + Shift);
  std::memcpy(&Te[0x140], "RSDS", 4);
  std::memcpy(&Te[0x140 + 24], "te.pd", 6);
  EXPECT_STREQ(ImagePdbFileName(Te.data(), Te.size()), "te.pd");
}

TEST_F(ProtocolTableTest, PdbLookupStaysInsideTheImage) {
  // Each case spoils one thing in an otherwise good image. With 0xFFFFFFF0 a sum in 32 bits would
  // wrap: adding 24 gives 8, which seems to lie inside the image. A directory at 0x3F0 needs 28
  // bytes and would end at 0x40C, past 0x400. A record size of 24 + 5 stops after "Drive", before
  // the terminating zero.
  const struct {
    const char *What;
    std::function<void(PeFixture &)> Damage;
    // 0 means the full buffer. The first case passes 0x100, which ends before the debug
    // directory's address at 0x98 + 112 + 48 = 0x138.
    UINT64 Size;
  } Cases[] = {
      {"image smaller than its headers", [](PeFixture &) {}, 0x100},
      {"PE header beyond the image", [](PeFixture &F) { F.Put32(0x3C, 0xFFFFFFF0); }, 0},
      {"PE header at the very end", [](PeFixture &F) { F.Put32(0x3C, 0x3FE); }, 0},
      {"six data directories", [](PeFixture &F) { F.Put32(PeFixture::Optional + 108, 6); }, 0},
      {"debug directory beyond the image", [](PeFixture &F) { F.Put32(PeFixture::Optional + 112 + 48, 0x3F0); }, 0},
      {"debug directory of enormous size", [](PeFixture &F) { F.Put32(PeFixture::Optional + 112 + 52, 0xFFFFFFFF); },
       0},
      {"record beyond the image", [](PeFixture &F) { F.Put32(PeFixture::Debug + 20, 0xFFFFFFF0); }, 0},
      {"record size past the image", [](PeFixture &F) { F.Put32(PeFixture::Debug + 16, 0x1000); }, 0},
      {"name not ended inside the record", [](PeFixture &F) { F.Put32(PeFixture::Debug + 16, 24 + 5); }, 0},
      {"record too short for its name", [](PeFixture &F) { F.Put32(PeFixture::Debug + 16, 24); }, 0},
      {"not CodeView", [](PeFixture &F) { F.Put32(PeFixture::Debug + 12, 3); }, 0},
      {"unknown signature", [](PeFixture &F) { std::memcpy(&F.Bytes[PeFixture::Record], "XXXX", 4); }, 0},
      {"unknown optional header", [](PeFixture &F) { F.Put16(PeFixture::Optional, 0x107); }, 0},
  };
  for (auto &C : Cases) {
    PeFixture F;
    C.Damage(F);
    EXPECT_EQ(F.Pdb(C.Size), "<none>") << C.What;
  }
  // One byte is less than the two-byte signature that every image form starts with.
  UINT8 Tiny[1] = {0x4D};
  EXPECT_EQ(ImagePdbFileName(Tiny, 1), nullptr);
  EXPECT_EQ(ImagePdbFileName(nullptr, 100), nullptr);
  std::vector<UINT8> Stripped(0x40, 0);
  Stripped[0] = 0x56, Stripped[1] = 0x5A, Stripped[6] = 0xFF, Stripped[7] = 0xFF;  // strips more than it has
  EXPECT_EQ(ImagePdbFileName(Stripped.data(), Stripped.size()), nullptr);
}

}  // namespace
