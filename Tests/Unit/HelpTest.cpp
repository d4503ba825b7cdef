// Manual pages: the parser on pages made to the byte (titles, sections,
// comments, encodings, long lines, huge pages, read errors), every
// registered command's own page, and the HII resource the PE loader offers
// as an image's package list, with the resource directory damaged field by
// field.
#include <Application/Shell/HelpText.h>
#include <IndustryStandard/PeImage.h>
#include <Library/CommandRegistry/CommandGroups.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/Globals.h>
#include <Library/Support/ManualParser.h>
#include <Library/Support/Messages.h>
#include <Protocol/Hii.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Support/ImageBytes.h"
#include "Support/TestMachine.h"

namespace {

using namespace ImageBytes;

// --- A file over bytes, for the parser ------------------------------------------

struct BytesFile {
  // Protocol must stay the first member: Of turns the protocol pointer the parser passes back into
  // the whole BytesFile by a plain cast.
  EFI_FILE_PROTOCOL Protocol{};
  Bytes Data;
  size_t Position = 0;
  // Just the start of a read is compared with this. With FailAt at 4096, a read of 8192 bytes from
  // offset 0 still succeeds in full, and the next one fails.
  size_t FailAt = SIZE_MAX;  // a read starting at or past this offset fails
  // Counts the calls, failed ones included, so that a test can tell reading in chunks from reading
  // byte by byte.
  size_t Reads = 0;
};

BytesFile *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<BytesFile *>(This); }

// Follows the UEFI convention for files: Size holds the room on entry and the bytes delivered on
// return. At the end of the data it returns success with a size of 0, not an error.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  BytesFile *F = Of(This);
  ++F->Reads;
  // The check comes before any copying, so a failed read leaves the buffer, the size and the
  // position as they were.
  if (F->Position >= F->FailAt) return EFI_DEVICE_ERROR;
  // Position must not lie beyond the end of Data, since the subtraction is unsigned and would wrap
  // to a huge count.
  size_t Count = std::min<size_t>(*Size, F->Data.size() - F->Position);
  std::memcpy(Buffer, F->Data.data() + F->Position, Count);
  F->Position += Count;
  *Size = Count;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  *Position = Of(This)->Position;
  return EFI_SUCCESS;
}
// The offset is stored as given, without a check against the data's size; FileRead relies on
// callers staying within it.
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  Of(This)->Position = Position;
  return EFI_SUCCESS;
}

// Fills in just the three functions defined above. The other protocol members stay null from the
// initializer, so a parser that starts to call another one needs it added here first.
BytesFile MakeFile(Bytes Data) {
  BytesFile F;
  F.Protocol.Read = FileRead;
  F.Protocol.GetPosition = FileGetPosition;
  F.Protocol.SetPosition = FileSetPosition;
  F.Data = std::move(Data);
  return F;
}

Bytes Ascii(const std::string &Text) { return Bytes(Text.begin(), Text.end()); }
// Begins with the byte order mark FF FE, by which the parser tells UCS-2 from single bytes, then
// puts the low byte first: U+00FC becomes FC 00.
Bytes Ucs2(const std::u16string &Text) {
  Bytes B = {0xFF, 0xFE};
  for (char16_t C : Text) {
    B.push_back((UINT8)C);
    B.push_back((UINT8)(C >> 8));
  }
  return B;
}

struct Parsed {
  EFI_STATUS Status;
  std::u16string Text;
};

// Takes the file by reference so that a test can look at its Position and Reads afterwards. The
// text is copied into a string before the pool buffer is freed, and a null text becomes an empty
// string.
Parsed Parse(BytesFile &F, const CHAR16 *Command, const CHAR16 *Sections) {
  CHAR16 *Text = nullptr;
  EFI_STATUS Status = ParseManualFile(&F.Protocol, Command, Sections, &Text);
  Parsed Result{Status, Text != nullptr ? std::u16string(Text) : u""};
  FreePool(Text);
  return Result;
}
// Builds a new file for each call, so that no position or read count carries over from one page to
// the next.
Parsed Parse(Bytes Data, const CHAR16 *Command, const CHAR16 *Sections = nullptr) {
  BytesFile F = MakeFile(std::move(Data));
  return Parse(F, Command, Sections);
}

class ManualParserTest : public ::testing::Test {
 protected:
  // The machine has to run before the first parse, because Parse gives the parser's text back
  // through FreePool.
  void SetUp() override { TestMachine::Start(); }
};

// A complete small page. The first body line, "Lists files." with its line end, is 14 characters
// long, a count the read-error test below depends on.
const std::string Page =
    ".TH ls 0 \"lists\"\r\n"
    ".SH NAME\r\n"
    "Lists files.\r\n"
    ".SH SYNOPSIS\r\n"
    "ls [-r]\r\n";

TEST_F(ManualParserTest, TheFirstTitleMustNameTheCommand) {
  struct Case {
    const char *What;
    std::string Title;
    const CHAR16 *Command;
    EFI_STATUS Expected;
  };
  // The comparison runs over the title's word. The title "ls" against the command "lsx" compares
  // two characters and accepts; against "l" the command ends at the second character and is
  // refused. The word itself counts just when a blank follows it, which is why ".TH ls" at the
  // line's end fails.
  const Case Cases[] = {
      {"same name", ".TH ls 0 x", u"ls", EFI_SUCCESS},
      {"case does not matter", ".TH LS 0 x", u"ls", EFI_SUCCESS},
      {"blanks before the title", " \t.TH ls 0 x", u"ls", EFI_SUCCESS},
      {"a tab after .TH", ".TH\tls\t0", u"ls", EFI_SUCCESS},
      {"blanks before the word", ".TH \t ls 0", u"ls", EFI_SUCCESS},
      {"the base name of a path", ".TH ls 0", u"fs0:\\efi\\tools/ls", EFI_SUCCESS},
      {"compared up to the title word's end", ".TH ls 0", u"lsx", EFI_SUCCESS},
      {"a base name that ends first", ".TH ls 0", u"l", EFI_NOT_FOUND},
      {"another command", ".TH cp 0", u"ls", EFI_NOT_FOUND},
      {"a word not followed by a blank", ".TH ls", u"ls", EFI_NOT_FOUND},
      {".TH glued to the word", ".THls 0", u"ls", EFI_NOT_FOUND},
      {"no title at all", ".SH NAME", u"ls", EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    // The same section follows each title, so a difference in the result can come from the title
    // line alone.
    Parsed P = Parse(Ascii(C.Title + "\r\n.SH NAME\r\nLists files.\r\n"), C.Command);
    EXPECT_EQ(P.Status, C.Expected) << C.What;
    if (C.Expected == EFI_SUCCESS) EXPECT_EQ(P.Text, u"Lists files.\r\n") << C.What;
  }
  // Only the first title counts, even when a later one would match.
  EXPECT_EQ(Parse(Ascii(".TH cp 0\r\n" + Page), u"ls").Status, EFI_NOT_FOUND);
}

// A section is taken when its name occurs in the list and is followed there by a comma or the
// list's end; what stands before it does not matter. So OPSIS is found at the end of SYNOPSIS, but
// NAM is not found in NAME because an E follows. The comparison respects case.
TEST_F(ManualParserTest, SectionListsAreSearchedAsText) {
  std::string Text =
      ".TH t 0\n.SH NAME\nname\n.SH SYNOPSIS\nsyn\n.SH OPSIS\nopsis\n.SH NAM\nnam\n"
      ".SH   SPACED\nspaced\n";
  struct Case {
    const CHAR16 *Sections;
    std::u16string Expected;
  };
  // The text comes out in the page's order, not the list's: "SYNOPSIS,NAME" still gives the name
  // first. A null list selects the whole body, and bare line feeds come out as carriage return and
  // line feed.
  const Case Cases[] = {
      {nullptr, u"name\r\nsyn\r\nopsis\r\nnam\r\nspaced\r\n"},
      {u"NAME,SYNOPSIS", u"name\r\nsyn\r\nopsis\r\n"},
      {u"NAM", u"nam\r\n"},
      {u"SYNOPSIS,NAME", u"name\r\nsyn\r\nopsis\r\n"},
      {u"SPACED", u"spaced\r\n"},
      {u"name", u""},
  };
  for (const Case &C : Cases) {
    Parsed P = Parse(Ascii(Text), u"t", C.Sections);
    // An empty expectation stands for a list that matches no section, which the parser reports as
    // not found instead of as success with an empty text.
    if (C.Expected.empty()) {
      EXPECT_EQ(P.Status, EFI_NOT_FOUND);
    } else {
      EXPECT_EQ(P.Status, EFI_SUCCESS);
      EXPECT_EQ(P.Text, C.Expected);
    }
  }
}

// Text before the first section is dropped, a # counts as a comment just in the first column, and
// a second .TH in the first column ends the page. That is why "after" is missing although its
// title and section would match.
TEST_F(ManualParserTest, CommentsSecondTitlesAndLineEnds) {
  Parsed P = Parse(Ascii(".TH t 0\n# before\nloose\n.SH A\n#hidden\n  # shown: not at the start\n"
                         "cr\r\r\n\n.SH B\nb\n .TH not a title here\n.TH t 0\n.SH A\nafter\n"),
                   u"t");
  EXPECT_EQ(P.Status, EFI_SUCCESS);
  // Both carriage returns after "cr" are stripped before one line end is written, while the empty
  // line that follows is kept as a line of its own.
  EXPECT_EQ(P.Text, u"  # shown: not at the start\r\ncr\r\n\r\nb\r\n .TH not a title here\r\n");
  // The last line needs no line end.
  EXPECT_EQ(Parse(Ascii(".TH t 0\n.SH A\nlast"), u"t").Text, u"last\r\n");
}

TEST_F(ManualParserTest, Ucs2PagesAndOtherBytes) {
  Parsed P = Parse(Ucs2(u".TH grüß 0\r\n.SH NAME\r\nGrüße, ünïcode.\r\n"), u"grÜß");
  EXPECT_EQ(P.Status, EFI_NOT_FOUND);  // only ASCII letters fold
  P = Parse(Ucs2(u".TH grüß 0\r\n.SH NAME\r\nGrüße, ünïcode.\r\n"), u"grüß");
  EXPECT_EQ(P.Status, EFI_SUCCESS);
  EXPECT_EQ(P.Text, u"Grüße, ünïcode.\r\n");
  // Without the mark every byte is a character; a null ends a line's text.
  Bytes Latin = Ascii(".TH t 0\n.SH A\n");
  // 0xE9 becomes U+00E9, the zero ends the text, the A behind it is dropped and 0x0A ends the
  // line.
  for (UINT8 B : {0xE9, 0x00, 0x41, 0x0A}) Latin.push_back(B);
  EXPECT_EQ(Parse(Latin, u"t").Text, u"\u00e9\r\n");
  // An odd last byte of UCS-2 text stands alone.
  Bytes Odd = Ucs2(u".TH t 0\n.SH A\nx");
  // Leaves a single byte where a pair is due; it is read as the character B and joins the x before
  // it.
  Odd.push_back(0x42);
  EXPECT_EQ(Parse(Odd, u"t").Text, u"xB\r\n");
}

TEST_F(ManualParserTest, LongLinesAreCutAndTheRestSkipped) {
  std::string Long(3000, 'a');
  Parsed P = Parse(Ascii(".TH t 0\n.SH A\n" + Long + "\nnext\n"), u"t");
  EXPECT_EQ(P.Status, EFI_SUCCESS);
  // A line keeps ManualLineBytes / 2 - 1 characters. The rest is skipped up to its line end, so
  // "next" arrives as a line of its own and not as the tail of the long one.
  EXPECT_EQ(P.Text, std::u16string(ManualLineBytes / 2 - 1, u'a') + u"\r\nnext\r\n");
  // A title beyond the cut is not seen.
  EXPECT_EQ(Parse(Ascii(std::string(600, ' ') + ".TH t 0\n.SH A\nx\n"), u"t").Status, EFI_NOT_FOUND);
}

TEST_F(ManualParserTest, HugePagesStopAtTheLimitAndReadErrorsEndThePage) {
  // Short lines are repeated until the page is at least three times the limit, so that the limit
  // on the whole text is what stops the parser and not the one on a line.
  std::string Text = ".TH t 0\n.SH A\n";
  std::string Line(99, 'x');
  while (Text.size() < 3 * ManualTextLimit) Text += Line + "\n";
  BytesFile F = MakeFile(Ascii(Text));
  Parsed P = Parse(F, u"t", nullptr);
  EXPECT_EQ(P.Status, EFI_SUCCESS);
  EXPECT_EQ(P.Text.size(), ManualTextLimit);
  EXPECT_LT(F.Position, Text.size());      // it stopped reading
  EXPECT_LT(F.Reads, Text.size() / 1000);  // in chunks, not byte by byte

  // More than 10000 bytes follow the failing offset or lead up to it, so the parser must meet the
  // error in the middle of the page.
  BytesFile Broken = MakeFile(Ascii(Page + std::string(10000, 'y')));
  Broken.FailAt = 4096;
  P = Parse(Broken, u"ls", nullptr);
  EXPECT_EQ(P.Status, EFI_SUCCESS);
  // How much of the y's arrives depends on the size of the parser's reads, so the test compares
  // just the first body line, which lies well before the failing offset.
  EXPECT_EQ(P.Text.substr(0, 14), u"Lists files.\r\n");
}

// The section list is the one argument that may be null, meaning all sections. FindHelpText also
// refuses an empty command name.
TEST_F(ManualParserTest, RefusesNullArguments) {
  BytesFile F = MakeFile(Ascii(Page));
  CHAR16 *Text = nullptr;
  EXPECT_EQ(ParseManualFile(nullptr, u"ls", nullptr, &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseManualFile(&F.Protocol, nullptr, nullptr, &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseManualFile(&F.Protocol, u"ls", nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindHelpText(nullptr, nullptr, &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindHelpText(u"", nullptr, &Text), EFI_INVALID_PARAMETER);
}

// --- Every registered command has its page ------------------------------------------

TEST(RegisteredCommandPages, EveryCommandHasATitledPageWithANameLine) {
  TestMachine::Start();
  // Fills CommandList, which the loop below walks; the machine must be started first, as it
  // supplies the image handle.
  SetupCommandGroups(TestMachine::ImageHandle());
  size_t Count = 0;
  for (CommandEntry *E : RECORDS(&CommandList, CommandEntry, Link)) {
    ++Count;
    std::u16string Name = E->Name;
    std::string Shown(Name.begin(), Name.end());
    CHAR16 *Text = nullptr;
    EXPECT_EQ(FindHelpText(E->Name, u"NAME", &Text), EFI_SUCCESS) << "no NAME section for " << Shown;
    // Each line of a page ends in a carriage return and line feed, so a text that starts with a
    // carriage return is a section whose first line is empty.
    EXPECT_TRUE(Text != nullptr && Text[0] != 0 && Text[0] != u'\r') << "an empty NAME line for " << Shown;
    FreePool(Text);
    // The parser accepts a title that merely begins like the name; the page
    // itself must name the command exactly, with section 0 and a quote.
    CHAR16 *Raw = GetMessageString(E->StringPackage, E->HelpToken, nullptr);
    std::u16string Page = Raw != nullptr ? Raw : u"";
    FreePool(Raw);
    // Searching backwards from position 0 is a test for the beginning. For ls the page must start
    // with .TH ls 0 and a quote; a message that could not be read gives an empty page and fails
    // here too.
    EXPECT_EQ(Page.rfind(u".TH " + Name + u" 0 \"", 0), 0u) << "the title of " << Shown << "'s page";
  }
  // Without a lower bound the test would pass on an empty list, as the loop would check nothing.
  EXPECT_GT(Count, 8u);
  TeardownCommandGroups();
  FreeCommandRegistry();
}

// --- Package lists in image resources ---------------------------------------------


// Where ManualApp's resource tree lies in its file, worked out here
// independently of the loader.
struct ResourceLayout {
  size_t Directory = 0;  // the data-directory entry of the resources
  size_t Root = 0;       // file offset of the root directory
  UINT32 RootRva = 0;
  size_t Leaf = 0;  // file offset of the HII data entry
  size_t List = 0;  // file offset of the package list

  // Follows the file's own headers to each offset the tests later damage or compare.
  explicit ResourceLayout(const Bytes &B) {
    size_t Nt = Get<UINT32>(B, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
    // Four bytes skip the PE signature, which stands before the file header.
    size_t File = Nt + 4, Optional = File + sizeof(EFI_IMAGE_FILE_HEADER);
    // The section table starts after the optional header, whose length is taken from the file
    // header and not from the size of a structure.
    size_t Sections = Optional + Get<UINT16>(B, File + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
    UINT16 Count = Get<UINT16>(B, File + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections));
    Directory = Optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
                EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE * sizeof(EFI_IMAGE_DATA_DIRECTORY);
    // Turns a memory address into a file offset through the section that holds it. With a section
    // at 0x3000 whose data starts at 0x1200 in the file, address 0x3010 lies at 0x1210.
    auto FileOffset = [&](UINT32 Rva) -> size_t {
      for (UINT16 I = 0; I < Count; ++I) {
        size_t S = Sections + I * sizeof(EFI_IMAGE_SECTION_HEADER);
        UINT32 Va = Get<UINT32>(B, S + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress));
        UINT32 Raw = Get<UINT32>(B, S + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData));
        // The first comparison keeps the unsigned subtraction in the second from wrapping.
        if (Rva >= Va && Rva - Va < Raw)
          return Get<UINT32>(B, S + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData)) + (Rva - Va);
      }
      ADD_FAILURE() << "address outside every section";
      return 0;
    };
    RootRva = Get<UINT32>(B, Directory);
    Root = FileOffset(RootRva);
    // Type "HII" -> name -> language -> data, the first entry at each level.
    size_t Entry = Root + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY);
    // Offsets in the tree count from the root directory, not from the start of the file. The top
    // bit marks a further directory and has to be masked off: 0x80000018 leads to Root + 0x18.
    for (int Level = 0; Level < 3; ++Level) {
      UINT32 To = Get<UINT32>(B, Entry + offsetof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY, OffsetToData));
      size_t Next = Root + (To & ~EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY);
      if ((To & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) == 0) {
        Leaf = Next;
        break;
      }
      Entry = Next + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY);
    }
    // Unlike the offsets inside the tree, the data entry holds an address in the loaded image, so
    // it goes through the section table.
    List = FileOffset(Get<UINT32>(B, Leaf));
  }
  // Within a directory entry, field 0 is the name or number and field 4 is the offset of what it
  // leads to.
  size_t RootEntry(size_t Field) const { return Root + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) + Field; }
};

class ImageResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestMachine::Start();
    File = ReadHostFile(std::string(TEST_EFI_DIR) + "/ManualApp.efi");
    ASSERT_GT(File.size(), 1024u) << "ManualApp.efi is missing from " << TEST_EFI_DIR;
  }
  // Loads the bytes, then gives the package list the image offers (null for none).
  EFI_HII_PACKAGE_LIST_HEADER *Load(const Bytes &B, EFI_HANDLE *Image) {
    // Loading must succeed even for a damaged resource tree; the damage may cost the image its
    // package list but not keep it from loading. The caller unloads the image.
    EXPECT_EQ(
        gBS->LoadImage(FALSE, TestMachine::ImageHandle(), nullptr, const_cast<UINT8 *>(B.data()), B.size(), Image),
        EFI_SUCCESS);
    void *List = nullptr;
    if (gBS->HandleProtocol(*Image, &gEfiHiiPackageListProtocolGuid, &List) != EFI_SUCCESS) return nullptr;
    return static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  }
  Bytes File;
};

TEST_F(ImageResourceTest, TheHiiResourceBecomesThePackageListProtocolUntilUnload) {
  ResourceLayout L(File);
  EFI_HANDLE Image = nullptr;
  EFI_HII_PACKAGE_LIST_HEADER *List = Load(File, &Image);
  ASSERT_NE(List, nullptr);
  UINT32 Length = Get<UINT32>(File, L.List + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  EXPECT_EQ(List->PackageLength, Length);
  // Compares with the file's bytes at the offset ResourceLayout worked out, so the loader's own
  // walk through the tree is not used to check itself.
  EXPECT_EQ(std::memcmp(List, File.data() + L.List, Length), 0);
  EXPECT_EQ(gBS->UnloadImage(Image), EFI_SUCCESS);
  void *Interface = nullptr;
  EXPECT_NE(gBS->HandleProtocol(Image, &gEfiHiiPackageListProtocolGuid, &Interface), EFI_SUCCESS);
}

TEST_F(ImageResourceTest, DamagedResourceTreesGiveNoPackageList) {
  ResourceLayout L(File);
  using Damage = std::function<void(Bytes &)>;
  // Field 0 of the data entry is the address of the data and field 4 its length.
  auto LeafField = [&](size_t Field) { return L.Leaf + Field; };
  // Each case spoils one field. A name in the tree is a 16-bit count followed by its characters,
  // so writing at +4 changes the second one and HII reads HXI. Offset 12 of a directory counts its
  // named entries, and offset 16 of a package list is its length, just after the GUID.
  const std::pair<const char *, Damage> Cases[] = {
      {"the directory reaches past the image", [&](Bytes &B) { Put<UINT32>(B, L.Directory + 4, 0xFFFFFF00); }},
      {"the directory begins past the image", [&](Bytes &B) { Put<UINT32>(B, L.Directory, 0xFFFFF000); }},
      {"the type's name lies outside",
       [&](Bytes &B) { Put<UINT32>(B, L.RootEntry(0), EFI_IMAGE_RESOURCE_NAME_IS_STRING | 0x7FFFFFF0); }},
      {"the type has another name",
       [&](Bytes &B) { Put<UINT16>(B, L.Root + (Get<UINT32>(B, L.RootEntry(0)) & 0xFFFF) + 4, 'X'); }},
      {"the type is a number", [&](Bytes &B) { Put<UINT32>(B, L.RootEntry(0), 0x48); }},
      {"a directory that contains itself",
       [&](Bytes &B) { Put<UINT32>(B, L.RootEntry(4), EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY | 0); }},
      {"a subdirectory outside",
       [&](Bytes &B) { Put<UINT32>(B, L.RootEntry(4), EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY | 0x7FFFFF00); }},
      {"no entries in the root", [&](Bytes &B) { Put<UINT16>(B, L.Root + 12, 0); }},
      {"the data lies outside the image", [&](Bytes &B) { Put<UINT32>(B, LeafField(0), 0xFFFFFF00); }},
      {"the data is longer than the image", [&](Bytes &B) { Put<UINT32>(B, LeafField(4), 0x7FFFFFFF); }},
      {"the data is shorter than a list header", [&](Bytes &B) { Put<UINT32>(B, LeafField(4), 8); }},
      {"the list is longer than its data",
       [&](Bytes &B) { Put<UINT32>(B, L.List + 16, Get<UINT32>(B, LeafField(4)) + 1); }},
      {"the list is shorter than its header", [&](Bytes &B) { Put<UINT32>(B, L.List + 16, 4); }},
  };
  for (const auto &[What, Apply] : Cases) {
    // Each case starts from an undamaged copy, so that no damage adds to that of the case before.
    Bytes B = File;
    Apply(B);
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Load(B, &Image), nullptr) << What;
    EXPECT_EQ(gBS->UnloadImage(Image), EFI_SUCCESS) << What;
  }
}

}  // namespace
