// The FAT driver against the FAT tools: volumes that mkfs.fat and mtools
// made are read as they wrote them (names long and short, attributes, times,
// labels, free space, subdirectories), and what the driver writes passes
// fsck.fat and reads back through mtools byte for byte, on FAT12, FAT16 and
// FAT32 alike. Also the file protocol's rules, a full volume, and the marks
// that say a volume is in use.
#include <Platform/Hosted/Firmware.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "StorageSupport.h"
#include "Support/TestMachine.h"

using namespace Storage;

namespace {

constexpr UINT64 Read = EFI_FILE_MODE_READ, ReadWrite = Read | EFI_FILE_MODE_WRITE,
                 Create = ReadWrite | EFI_FILE_MODE_CREATE;

struct Flavour {
  const char *Name;
  int Bits;
  unsigned KiB;
};
const Flavour Flavours[] = {{"Fat12", 12, 1440}, {"Fat16", 16, 16384}, {"Fat32", 32, 40960}};

std::string Bytes(size_t Size, unsigned Seed) {
  std::mt19937 Random(Seed);
  std::string Out(Size, '\0');
  for (char &C : Out) C = (char)(Random() & 0xFF);
  return Out;
}

class FatVolume {
 public:
  TempDir Dir;
  std::string Image = Dir / "fat.img";

  void Format(int Bits, unsigned KiB, const std::string &Options = "") { MakeFat(Image, KiB, Bits, Options); }
  // Puts a host file with Content at Path (a "::/..." path) with mcopy,
  // giving it a modification time first when one is given.
  void Put(const std::string &Path, const std::string &Content, const std::string &Time = "") {
    std::string Host = Dir / "put.tmp";
    TempDir::Write(Host, Content);
    if (!Time.empty()) MustRun("touch -d " + Quote(Time) + " " + Quote(Host));
    MustRun("mcopy -m -o -i " + Quote(Image) + " " + Quote(Host) + " " + Quote(Path));
  }
  std::string Get(const std::string &Path) {
    std::string Host = Dir / "get.tmp";
    std::remove(Host.c_str());
    std::string Output;
    if (Run("mcopy -n -i " + Quote(Image) + " " + Quote(Path) + " " + Quote(Host), &Output) != 0) return "<" + Output + ">";
    return TempDir::Read(Host);
  }
  std::string Tool(const std::string &Command) {
    std::string Output;
    EXPECT_EQ(Run(Command + " -i " + Quote(Image), &Output), 0) << Command << "\n" << Output;
    return Output;
  }
  void Start(const std::string &Keys = "attach = usb\n") {
    TestMachine::Start(Machine("[disk]\nimage = " + Image + "\n" + Keys));
    std::vector<EFI_HANDLE> Volumes = HandlesWith(gEfiSimpleFileSystemProtocolGuid);
    ASSERT_EQ(Volumes.size(), 1u);
    Volume = Volumes[0];
  }
  File RootDir() { return OpenRoot(Volume); }
  // fsck.fat -n on the image once the machine has let go of it.
  void ExpectConsistent() {
    TestMachine::Stop();
    std::string Report;
    EXPECT_EQ(CheckFat(Image, 0, &Report), 0) << Report;
  }
  EFI_HANDLE Volume = nullptr;
};

class FatTest : public ::testing::TestWithParam<Flavour>, public FatVolume {
 protected:
  void SetUp() override {
    if (!ToolsPresent()) GTEST_SKIP() << "mkfs.fat, mtools, fsck.fat or python3 is missing";
    Format(GetParam().Bits, GetParam().KiB);
  }
  void TearDown() override { TestMachine::Stop(); }
};

std::vector<std::u16string> Names(const std::vector<Listed> &L) {
  std::vector<std::u16string> Result;
  for (const Listed &E : L) Result.push_back(E.Name);
  return Result;
}

const Listed *Find(const std::vector<Listed> &L, const std::u16string &Name) {
  for (const Listed &E : L)
    if (E.Name == Name) return &E;
  return nullptr;
}

std::string ReadPath(const File &Root, const std::u16string &Path) {
  File F;
  EFI_STATUS Status = Open(Root, Path, Read, F);
  if (Status != EFI_SUCCESS) return "<status " + std::to_string(Status & ~MAX_BIT) + ">";
  return ReadAll(F);
}

EFI_STATUS WritePath(const File &Root, const std::u16string &Path, const std::string &Content) {
  File F;
  EFI_STATUS Status = Open(Root, Path, Create, F);
  return Status != EFI_SUCCESS ? Status : WriteAll(F, Content);
}

EFI_STATUS SetInfoOf(const File &F, std::vector<UINT8> &Record) {
  return F->SetInfo(F.Get(), &gEfiFileInfoGuid, Record.size(), Record.data());
}

// An EFI_FILE_INFO record with another name.
std::vector<UINT8> Renamed(std::vector<UINT8> Record, const std::u16string &Name) {
  Record.resize(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * 2);
  std::memcpy(Record.data() + SIZE_OF_EFI_FILE_INFO, Name.c_str(), (Name.size() + 1) * 2);
  FileInfo(Record)->Size = Record.size();
  return Record;
}

UINT64 FreeSpace(const File &Root) {
  std::vector<UINT8> Record = Info(Root, gEfiFileSystemInfoGuid);
  return reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Record.data())->FreeSpace;
}

TEST_P(FatTest, ReadsWhatTheFatToolsWrote) {
  const std::string Long = Bytes(3000, 1), Deep = Bytes(100000, 2);
  Put("::/hello.txt", "hello", "2021-03-04 05:06:08");
  Put("::/README", "read me");
  Put("::/A Long File Name.text", Long);
  Put("::/Ünïcode näme.txt", "unicode");
  Put("::/é.txt", "short, with an OEM character");
  Put("::/hidden.sys", "hidden");
  Tool("mmd ::/dir1");
  Tool("mmd \"::/dir1/sub dir\"");
  // A hole in the middle, so that deep.bin's clusters are not all in a row.
  Put("::/dir1/gap1", Bytes(5000, 3));
  Put("::/dir1/gap2", Bytes(700, 4));
  Tool("mdel ::/dir1/gap1");
  Put("::/dir1/sub dir/deep.bin", Deep);
  Tool("mattrib +r ::/README");
  Tool("mattrib +h +s ::/hidden.sys");
  Tool("mlabel \"::MY DISK\"");
  std::string Listing = Tool("mdir ::/");
  ASSERT_NO_FATAL_FAILURE(Start());
  File Root = RootDir();

  std::vector<Listed> Top = List(Root);
  EXPECT_EQ(Names(Top), (std::vector<std::u16string>{u"hello.txt", u"README", u"A Long File Name.text",
                                                      u"Ünïcode näme.txt", u"é.txt", u"hidden.sys", u"dir1"}));
  ASSERT_EQ(Top.size(), 7u);
  EXPECT_EQ(Find(Top, u"README")->Attribute, EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE);
  EXPECT_EQ(Find(Top, u"hidden.sys")->Attribute, EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE);
  EXPECT_EQ(Find(Top, u"dir1")->Attribute & EFI_FILE_DIRECTORY, EFI_FILE_DIRECTORY);
  EXPECT_EQ(Find(Top, u"A Long File Name.text")->Size, 3000u);
  const EFI_TIME &T = Find(Top, u"hello.txt")->Modified;
  EXPECT_EQ((std::vector<int>{T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second}),
            (std::vector<int>{2021, 3, 4, 5, 6, 8}));
  EXPECT_EQ(T.TimeZone, EFI_UNSPECIFIED_TIMEZONE);

  EXPECT_EQ(ReadPath(Root, u"hello.txt"), "hello");
  EXPECT_EQ(ReadPath(Root, u"a long file name.TEXT"), Long);   // names compare without case
  EXPECT_EQ(ReadPath(Root, u"ALONGF~1.TEX"), Long);            // the short alias mtools gave it
  EXPECT_EQ(ReadPath(Root, u"ünïcode NÄME.txt"), "unicode");
  EXPECT_EQ(ReadPath(Root, u"É.TXT"), "short, with an OEM character");
  EXPECT_EQ(ReadPath(Root, u"dir1\\sub dir\\deep.bin"), Deep);
  EXPECT_EQ(ReadPath(Root, u"\\dir1\\..\\dir1\\.\\sub dir\\..\\..\\README"), "read me");
  EXPECT_EQ(ReadPath(Root, u"..\\hello.txt"), "hello");  // ".." at the root stays there

  File Sub;
  ASSERT_EQ(Open(Root, u"dir1", Read, Sub), EFI_SUCCESS);
  EXPECT_EQ(Names(List(Sub)), (std::vector<std::u16string>{u".", u"..", u"sub dir", u"gap2"}));
  File DeepFile;
  ASSERT_EQ(Open(Sub, u"sub dir\\deep.bin", Read, DeepFile), EFI_SUCCESS);
  std::vector<UINT8> Record = Info(DeepFile, gEfiFileInfoGuid);
  std::vector<UINT8> Fs = Info(Root, gEfiFileSystemInfoGuid);
  auto *System = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Fs.data());
  UINT64 Cluster = System->BlockSize;
  EXPECT_EQ(FileInfo(Record)->FileSize, 100000u);
  EXPECT_EQ(FileInfo(Record)->PhysicalSize, (100000 + Cluster - 1) / Cluster * Cluster);
  EXPECT_EQ(NameOf(Record), u"deep.bin");

  EXPECT_EQ(std::u16string(System->VolumeLabel), u"MY DISK");
  EXPECT_FALSE(System->ReadOnly);
  EXPECT_LE(System->VolumeSize, GetParam().KiB * 1024ull);
  EXPECT_GT(System->VolumeSize, GetParam().KiB * 1024ull * 9 / 10);
  // mdir's last line: "<n> bytes free", digits grouped by blanks.
  std::string Free = Listing.substr(0, Listing.rfind(" bytes free"));
  Free = Free.substr(Free.rfind('\n') + 1);
  Free.erase(std::remove(Free.begin(), Free.end(), ' '), Free.end());
  EXPECT_EQ(System->FreeSpace, std::stoull(Free));
  std::vector<UINT8> Label = Info(Root, gEfiFileSystemVolumeLabelInfoIdGuid);
  EXPECT_EQ(std::u16string(reinterpret_cast<CHAR16 *>(Label.data())), u"MY DISK");
  std::vector<UINT8> RootInfo = Info(Root, gEfiFileInfoGuid);
  EXPECT_EQ(FileInfo(RootInfo)->Attribute, EFI_FILE_DIRECTORY);
  EXPECT_EQ(NameOf(RootInfo), u"");
}

TEST_P(FatTest, WritesWhatTheFatToolsAccept) {
  const std::string Big = Bytes(200000, 5);
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    File Root = RootDir(), D;
    for (const char16_t *Name : {u"Projects", u"Projects\\src", u"DOCS", u"many"})
      ASSERT_EQ(Open(Root, Name, Create, D, EFI_FILE_DIRECTORY), EFI_SUCCESS) << Utf8(Name);
    ASSERT_EQ(WritePath(Root, u"Projects\\src\\main.c", "int main(void) { return 0; }\n"), EFI_SUCCESS);
    ASSERT_EQ(WritePath(Root, u"Projects\\Read Me.md", "# Read me\n"), EFI_SUCCESS);
    ASSERT_EQ(WritePath(Root, u"DOCS\\NOTES.TXT", "notes"), EFI_SUCCESS);
    ASSERT_EQ(WritePath(Root, u"big.bin", Big), EFI_SUCCESS);
    // Enough names to make "many" grow past its first cluster, then holes.
    for (int I = 0; I < 60; ++I)
      ASSERT_EQ(WritePath(Root, u"many\\file-" + Hosted::FromUtf8(std::to_string(I)) + u".txt",
                          "file " + std::to_string(I)),
                EFI_SUCCESS);
    for (int I = 0; I < 60; I += 2) {
      File F;
      ASSERT_EQ(Open(Root, u"many\\file-" + Hosted::FromUtf8(std::to_string(I)) + u".txt", ReadWrite, F), EFI_SUCCESS);
      EXPECT_EQ(F->Delete(F.Release()), EFI_SUCCESS);
    }
    for (int I = 1; I < 20; I += 2) {
      File F;
      ASSERT_EQ(Open(Root, u"many\\file-" + Hosted::FromUtf8(std::to_string(I)) + u".txt", ReadWrite, F), EFI_SUCCESS);
      std::vector<UINT8> Record = Renamed(Info(F, gEfiFileInfoGuid), u"renamed-" + Hosted::FromUtf8(std::to_string(I)) + u".txt");
      EXPECT_EQ(SetInfoOf(F, Record), EFI_SUCCESS);
    }
    // Moves: a file to another directory, a directory to the root.
    File Notes, Src, Gap;
    ASSERT_EQ(Open(Root, u"DOCS\\NOTES.TXT", ReadWrite, Notes), EFI_SUCCESS);
    std::vector<UINT8> Record = Renamed(Info(Notes, gEfiFileInfoGuid), u"\\Projects\\notes.txt");
    EXPECT_EQ(SetInfoOf(Notes, Record), EFI_SUCCESS);
    ASSERT_EQ(Open(Root, u"Projects\\src", ReadWrite, Src), EFI_SUCCESS);
    Record = Renamed(Info(Src, gEfiFileInfoGuid), u"..\\src");
    EXPECT_EQ(SetInfoOf(Src, Record), EFI_SUCCESS);
    // A write past the end leaves zeros before it.
    ASSERT_EQ(Open(Root, u"gap.bin", Create, Gap), EFI_SUCCESS);
    ASSERT_EQ(Gap->SetPosition(Gap.Get(), 5000), EFI_SUCCESS);
    ASSERT_EQ(WriteAll(Gap, "end"), EFI_SUCCESS);
    // Attributes, times and the label.
    File ReadMe, Main;
    ASSERT_EQ(Open(Root, u"Projects\\Read Me.md", ReadWrite, ReadMe), EFI_SUCCESS);
    Record = Info(ReadMe, gEfiFileInfoGuid);
    FileInfo(Record)->Attribute |= EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN;
    EXPECT_EQ(SetInfoOf(ReadMe, Record), EFI_SUCCESS);
    ASSERT_EQ(Open(Root, u"src\\main.c", ReadWrite, Main), EFI_SUCCESS);
    Record = Info(Main, gEfiFileInfoGuid);
    FileInfo(Record)->ModificationTime = {2020, 1, 2, 3, 4, 6, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
    EXPECT_EQ(SetInfoOf(Main, Record), EFI_SUCCESS);
    std::u16string Label = u"WRITTEN";
    EXPECT_EQ(Root->SetInfo(Root.Get(), &gEfiFileSystemVolumeLabelInfoIdGuid, (Label.size() + 1) * 2, Label.data()),
              EFI_SUCCESS);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());

  std::string Tree = Tool("mdir -/ -b -a ::/");
  std::set<std::string> Paths;
  for (size_t At = 0, End; (End = Tree.find('\n', At)) != std::string::npos; At = End + 1)
    Paths.insert(Tree.substr(At, End - At));
  std::set<std::string> Expected = {"::/Projects/", "::/Projects/Read Me.md", "::/Projects/notes.txt", "::/src/",
                                    "::/src/main.c", "::/DOCS/", "::/many/", "::/big.bin", "::/gap.bin"};
  for (int I = 1; I < 60; I += 2)
    Expected.insert("::/many/" + std::string(I < 20 ? "renamed-" : "file-") + std::to_string(I) + ".txt");
  EXPECT_EQ(Paths, Expected);
  EXPECT_EQ(Get("::/big.bin"), Big);
  EXPECT_EQ(Get("::/src/main.c"), "int main(void) { return 0; }\n");
  EXPECT_EQ(Get("::/Projects/notes.txt"), "notes");
  EXPECT_EQ(Get("::/many/renamed-7.txt"), "file 7");
  EXPECT_EQ(Get("::/many/file-59.txt"), "file 59");
  EXPECT_EQ(Get("::/gap.bin"), std::string(5000, '\0') + "end");
  EXPECT_NE(Tool("mattrib \"::/Projects/Read Me.md\"").find("R"), std::string::npos);
  EXPECT_NE(Tool("mdir ::/src/main.c").find("2020-01-02   3:04"), std::string::npos);
  EXPECT_NE(Tool("mlabel -s ::").find("Volume label is WRITTEN"), std::string::npos);
  // Names that fit 8.3 in one case are short entries with the case bits;
  // others have long names and an alias.
  std::string Top = Tool("mdir ::/");
  EXPECT_NE(Top.find("big      bin"), std::string::npos) << Top;
  EXPECT_NE(Top.find("DOCS         <DIR>"), std::string::npos) << Top;
  EXPECT_NE(Tool("mdir -a ::/Projects").find("README~1 MD "), std::string::npos);
}

TEST_P(FatTest, AFullVolumeSaysSoAndStaysConsistent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    File Root = RootDir(), F;
    ASSERT_EQ(Open(Root, u"filler.bin", Create, F), EFI_SUCCESS);
    UINT64 Free = FreeSpace(Root);
    // More than there is: nothing is written.
    std::string TooMuch(Free + 1, 'x');
    UINTN Size = TooMuch.size();
    EXPECT_EQ(F->Write(F.Get(), &Size, TooMuch.data()), EFI_VOLUME_FULL);
    EXPECT_EQ(Size, 0u);
    EXPECT_EQ(FreeSpace(Root), Free);
    // Exactly what there is, in pieces, then one byte more.
    std::string Piece(Free / 4, 'y');
    for (int I = 0; I < 4; ++I) ASSERT_EQ(WriteAll(F, Piece), EFI_SUCCESS);
    std::string Rest(Free - 4 * Piece.size(), 'z');
    if (!Rest.empty()) ASSERT_EQ(WriteAll(F, Rest), EFI_SUCCESS);
    EXPECT_EQ(FreeSpace(Root), 0u);
    Size = 1;
    char One = '!';
    EXPECT_EQ(F->Write(F.Get(), &Size, &One), EFI_VOLUME_FULL);
    // A directory needs a cluster; an empty file does not.
    File D, E;
    EXPECT_EQ(Open(Root, u"no room", Create, D, EFI_FILE_DIRECTORY), EFI_VOLUME_FULL);
    EXPECT_EQ(Open(Root, u"empty.txt", Create, E), EFI_SUCCESS);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
  std::string Listing = Tool("mdir ::/");
  EXPECT_NE(Listing.find("empty    txt         0"), std::string::npos) << Listing;
  EXPECT_EQ(Listing.find("no room"), std::string::npos) << Listing;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatTest, ::testing::ValuesIn(Flavours),
                         [](const ::testing::TestParamInfo<Flavour> &I) { return std::string(I.param.Name); });

}  // namespace
