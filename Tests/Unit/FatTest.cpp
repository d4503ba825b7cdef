// The FAT driver against the FAT tools: volumes that mkfs.fat and mtools
// made are read as they wrote them (names long and short, attributes, times,
// labels, free space, subdirectories), and what the driver writes passes
// fsck.fat and reads back through mtools byte for byte, on FAT12, FAT16 and
// FAT32 alike. Also the file protocol's rules, a full volume, and the marks
// that say a volume is in use.
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Storage.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "StorageSupport.h"
#include "Support/TestMachine.h"

using namespace Storage;

namespace {

// Builds FAT images with command-line tools, mounts them through the driver on a test machine, and
// lets the tools judge what the driver left. FatVolume owns the image and sets the order: Format,
// Put or Tool, Start, work through file handles, then ExpectConsistent, which stops the machine
// before Get and Tool look again. Handles are closed before that stop, by a scope's end or
// explicitly. FatTest repeats its tests on three FAT types, while FatRulesTest checks statuses and
// faults on one FAT16 volume. The open modes here build on each other because the protocol accepts
// writing only with reading, and creating only with both.
constexpr UINT64 Read = EFI_FILE_MODE_READ, ReadWrite = Read | EFI_FILE_MODE_WRITE,
                 Create = ReadWrite | EFI_FILE_MODE_CREATE;

// One volume type to test. Name becomes part of the test's name, so it may hold only letters and
// digits.
struct Flavour {
  const char *Name;
  int Bits;
  unsigned KiB;
};
// A FAT volume's type follows from its number of clusters, so the size has to change along with
// the bits.
const Flavour Flavours[] = {{"Fat12", 12, 1440}, {"Fat16", 16, 16384}, {"Fat32", 32, 40960}};

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run. Different seeds keep files distinct, so that data read from the wrong clusters is noticed.
std::string Bytes(size_t Size, unsigned Seed) {
  std::mt19937 Random(Seed);
  std::string Out(Size, '\0');
  for (char &C : Out) C = (char)(Random() & 0xFF);
  return Out;
}

// The image and the tools around it, kept apart from the fixtures so that both can inherit it.
// Put, Get and Tool work on the image file from the host side, without the driver.
class FatVolume {
 public:
  TempDir Dir;
  // Initialised from Dir, which therefore has to be declared first.
  std::string Image = Dir / "fat.img";

  void Format(int Bits, unsigned KiB, const std::string &Options = "") { MakeFat(Image, KiB, Bits, Options); }
  // Puts a host file with Content at Path (a "::/..." path) with mcopy,
  // giving it a modification time first when one is given.
  void Put(const std::string &Path, const std::string &Content, const std::string &Time = "") {
    std::string Host = Dir / "put.tmp";
    TempDir::Write(Host, Content);
    if (!Time.empty()) MustRun("touch -d " + Quote(Time) + " " + Quote(Host));
    // -m carries the host file's time over, which is why touch runs before the copy. -o replaces
    // an existing file without asking.
    MustRun("mcopy -m -o -i " + Quote(Image) + " " + Quote(Host) + " " + Quote(Path));
  }
  // On failure the tool's output comes back in angle brackets, so a comparison with the expected
  // content fails and shows the reason.
  std::string Get(const std::string &Path) {
    std::string Host = Dir / "get.tmp";
    // Every Get uses the same host file; removing it keeps an earlier result from passing for this
    // one.
    std::remove(Host.c_str());
    std::string Output;
    if (Run("mcopy -n -i " + Quote(Image) + " " + Quote(Path) + " " + Quote(Host), &Output) != 0)
      return "<" + Output + ">";
    return TempDir::Read(Host);
  }
  // The image option is appended after the command's own arguments. A failure is recorded but does
  // not end the test, and the output is returned either way.
  std::string Tool(const std::string &Command) {
    std::string Output;
    EXPECT_EQ(Run(Command + " -i " + Quote(Image), &Output), 0) << Command << "\n" << Output;
    return Output;
  }
  // Attaches the image as the one disk, with Keys adding settings for it, and expects exactly one
  // volume. A failed assertion only leaves this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to end the test too.
  void Start(const std::string &Keys = "attach = usb\n") {
    TestMachine::Start(Machine("[disk]\nimage = " + Image + "\n" + Keys));
    std::vector<EFI_HANDLE> Volumes = HandlesWith(gEfiSimpleFileSystemProtocolGuid);
    ASSERT_EQ(Volumes.size(), 1u);
    Volume = Volumes[0];
  }
  File RootDir() { return OpenRoot(Volume); }
  // fsck.fat -n on the image once the machine has let go of it.
  void ExpectConsistent() {
    // Callers close their file handles first, because the handles belong to the machine that stops
    // here.
    TestMachine::Stop();
    std::string Report;
    EXPECT_EQ(CheckFat(Image, 0, &Report), 0) << Report;
  }
  // Set by Start and meaningful only until the machine stops; each Start finds it anew.
  EFI_HANDLE Volume = nullptr;
};

class FatTest : public ::testing::TestWithParam<Flavour>, public FatVolume {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but not TearDown.
    if (!ToolsPresent()) GTEST_SKIP() << "mkfs.fat, mtools, fsck.fat or python3 is missing";
    Format(GetParam().Bits, GetParam().KiB);
  }
  // Runs after a skip and after ExpectConsistent as well, so Stop is also called with no machine
  // running.
  void TearDown() override { TestMachine::Stop(); }
};

// Keeps the order of the listing, which the tests compare as part of the result.
std::vector<std::u16string> Names(const std::vector<Listed> &L) {
  std::vector<std::u16string> Result;
  for (const Listed &E : L) Result.push_back(E.Name);
  return Result;
}

// Compares exactly, case included, and returns null when the name is absent. The result points
// into L and is valid only as long as L is.
const Listed *Find(const std::vector<Listed> &L, const std::u16string &Name) {
  for (const Listed &E : L)
    if (E.Name == Name) return &E;
  return nullptr;
}

// An open that fails yields its status as text, without the error bit: EFI_NOT_FOUND becomes
// "<status 14>". One string comparison thus covers both outcomes.
std::string ReadPath(const File &Root, const std::u16string &Path) {
  File F;
  EFI_STATUS Status = Open(Root, Path, Read, F);
  if (Status != EFI_SUCCESS) return "<status " + std::to_string(Status & ~MAX_BIT) + ">";
  return ReadAll(F);
}

// Create mode also opens a file that already exists. The first failing step's status is returned,
// and the handle closes on return.
EFI_STATUS WritePath(const File &Root, const std::u16string &Path, const std::string &Content) {
  File F;
  EFI_STATUS Status = Open(Root, Path, Create, F);
  return Status != EFI_SUCCESS ? Status : WriteAll(F, Content);
}

// Passes the vector's length as the buffer size, separate from the Size field inside the record;
// the two have to agree.
EFI_STATUS SetInfoOf(const File &F, std::vector<UINT8> &Record) {
  return F->SetInfo(F.Get(), &gEfiFileInfoGuid, Record.size(), Record.data());
}

// An EFI_FILE_INFO record with another name.
std::vector<UINT8> Renamed(std::vector<UINT8> Record, const std::u16string &Name) {
  // The name follows the fixed part with its terminator, so "root" needs 5 * 2 = 10 bytes there.
  // Resizing may move the record, so pointers into it are taken afterwards.
  Record.resize(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * 2);
  std::memcpy(Record.data() + SIZE_OF_EFI_FILE_INFO, Name.c_str(), (Name.size() + 1) * 2);
  FileInfo(Record)->Size = Record.size();
  return Record;
}

// Asks the driver each time, so two calls show what the steps between them used or gave back.
UINT64 FreeSpace(const File &Root) {
  std::vector<UINT8> Record = Info(Root, gEfiFileSystemInfoGuid);
  return reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Record.data())->FreeSpace;
}

TEST_P(FatTest, ReadsWhatTheFatToolsWrote) {
  const std::string Long = Bytes(3000, 1), Deep = Bytes(100000, 2);
  // FAT keeps modification times in steps of two seconds, so an even second can come back
  // unchanged.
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
  // Stays behind the space that gap1 frees, which splits the free clusters deep.bin is written to.
  Put("::/dir1/gap2", Bytes(700, 4));
  Tool("mdel ::/dir1/gap1");
  Put("::/dir1/sub dir/deep.bin", Deep);
  Tool("mattrib +r ::/README");
  Tool("mattrib +h +s ::/hidden.sys");
  Tool("mlabel \"::MY DISK\"");
  // Taken before the driver mounts the volume; its free space is compared with the driver's figure
  // further down.
  std::string Listing = Tool("mdir ::/");
  ASSERT_NO_FATAL_FAILURE(Start());
  File Root = RootDir();

  std::vector<Listed> Top = List(Root);
  // Names come in directory order. The volume label set above is also an entry of the root
  // directory, but must not be listed.
  EXPECT_EQ(Names(Top), (std::vector<std::u16string>{u"hello.txt", u"README", u"A Long File Name.text",
                                                     u"Ünïcode näme.txt", u"é.txt", u"hidden.sys", u"dir1"}));
  ASSERT_EQ(Top.size(), 7u);
  // Nothing here sets the archive bit explicitly: it comes from mcopy having written the file.
  EXPECT_EQ(Find(Top, u"README")->Attribute, EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE);
  EXPECT_EQ(Find(Top, u"hidden.sys")->Attribute, EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE);
  EXPECT_EQ(Find(Top, u"dir1")->Attribute & EFI_FILE_DIRECTORY, EFI_FILE_DIRECTORY);
  EXPECT_EQ(Find(Top, u"A Long File Name.text")->Size, 3000u);
  const EFI_TIME &T = Find(Top, u"hello.txt")->Modified;
  EXPECT_EQ((std::vector<int>{T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second}),
            (std::vector<int>{2021, 3, 4, 5, 6, 8}));
  // FAT stores no time zone, so the driver has to report it as unspecified.
  EXPECT_EQ(T.TimeZone, EFI_UNSPECIFIED_TIMEZONE);

  EXPECT_EQ(ReadPath(Root, u"hello.txt"), "hello");
  EXPECT_EQ(ReadPath(Root, u"a long file name.TEXT"), Long);  // names compare without case
  EXPECT_EQ(ReadPath(Root, u"ALONGF~1.TEX"), Long);           // the short alias mtools gave it
  EXPECT_EQ(ReadPath(Root, u"ünïcode NÄME.txt"), "unicode");
  EXPECT_EQ(ReadPath(Root, u"É.TXT"), "short, with an OEM character");
  EXPECT_EQ(ReadPath(Root, u"dir1\\sub dir\\deep.bin"), Deep);
  // Goes into dir1, back to the root, into dir1 again, stays, enters sub dir, and climbs twice to
  // the root, where README is.
  EXPECT_EQ(ReadPath(Root, u"\\dir1\\..\\dir1\\.\\sub dir\\..\\..\\README"), "read me");
  EXPECT_EQ(ReadPath(Root, u"..\\hello.txt"), "hello");  // ".." at the root stays there

  File Sub;
  ASSERT_EQ(Open(Root, u"dir1", Read, Sub), EFI_SUCCESS);
  // A subdirectory lists "." and "..", which the root does not have. The deleted gap1 must not
  // appear.
  EXPECT_EQ(Names(List(Sub)), (std::vector<std::u16string>{u".", u"..", u"sub dir", u"gap2"}));
  File DeepFile;
  ASSERT_EQ(Open(Sub, u"sub dir\\deep.bin", Read, DeepFile), EFI_SUCCESS);
  std::vector<UINT8> Record = Info(DeepFile, gEfiFileInfoGuid);
  std::vector<UINT8> Fs = Info(Root, gEfiFileSystemInfoGuid);
  auto *System = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Fs.data());
  UINT64 Cluster = System->BlockSize;
  EXPECT_EQ(FileInfo(Record)->FileSize, 100000u);
  // Rounds up to whole clusters. With clusters of 4096 bytes, 100000 bytes need 25 of them, which
  // is 102400.
  EXPECT_EQ(FileInfo(Record)->PhysicalSize, (100000 + Cluster - 1) / Cluster * Cluster);
  EXPECT_EQ(NameOf(Record), u"deep.bin");

  EXPECT_EQ(std::u16string(System->VolumeLabel), u"MY DISK");
  EXPECT_FALSE(System->ReadOnly);
  // The boot sector, tables and root take some of the image, so the volume is smaller than it, but
  // by less than a tenth.
  EXPECT_LE(System->VolumeSize, GetParam().KiB * 1024ull);
  EXPECT_GT(System->VolumeSize, GetParam().KiB * 1024ull * 9 / 10);
  // mdir's last line: "<n> bytes free", digits grouped by blanks.
  std::string Free = Listing.substr(0, Listing.rfind(" bytes free"));
  // Cuts the text back to the last line's number, after which the grouping blanks are removed: "1
  // 234 560" becomes 1234560.
  Free = Free.substr(Free.rfind('\n') + 1);
  Free.erase(std::remove(Free.begin(), Free.end(), ' '), Free.end());
  EXPECT_EQ(System->FreeSpace, std::stoull(Free));
  std::vector<UINT8> Label = Info(Root, gEfiFileSystemVolumeLabelInfoIdGuid);
  EXPECT_EQ(std::u16string(reinterpret_cast<CHAR16 *>(Label.data())), u"MY DISK");
  std::vector<UINT8> RootInfo = Info(Root, gEfiFileInfoGuid);
  // The root has no directory entry to take a name or further attributes from, so it reports an
  // empty name and the directory bit alone.
  EXPECT_EQ(FileInfo(RootInfo)->Attribute, EFI_FILE_DIRECTORY);
  EXPECT_EQ(NameOf(RootInfo), u"");
}

TEST_P(FatTest, WritesWhatTheFatToolsAccept) {
  const std::string Big = Bytes(200000, 5);
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    File Root = RootDir(), D;
    // A parent comes before its child, since creating does not make missing directories on the
    // way.
    for (const char16_t *Name : {u"Projects", u"Projects\\src", u"DOCS", u"many"})
      ASSERT_EQ(Open(Root, Name, Create, D, EFI_FILE_DIRECTORY), EFI_SUCCESS) << Utf8(Name);
    ASSERT_EQ(WritePath(Root, u"Projects\\src\\main.c", "int main(void) { return 0; }\n"), EFI_SUCCESS);
    ASSERT_EQ(WritePath(Root, u"Projects\\Read Me.md", "# Read me\n"), EFI_SUCCESS);
    ASSERT_EQ(WritePath(Root, u"DOCS\\NOTES.TXT", "notes"), EFI_SUCCESS);
    ASSERT_EQ(WritePath(Root, u"big.bin", Big), EFI_SUCCESS);
    // Enough names to make "many" grow past its first cluster, then holes.
    for (int I = 0; I < 60; ++I)
      ASSERT_EQ(
          WritePath(Root, u"many\\file-" + Hosted::FromUtf8(std::to_string(I)) + u".txt", "file " + std::to_string(I)),
          EFI_SUCCESS);
    // Removes every other file, so free entries lie scattered between the 30 that remain.
    for (int I = 0; I < 60; I += 2) {
      File F;
      ASSERT_EQ(Open(Root, u"many\\file-" + Hosted::FromUtf8(std::to_string(I)) + u".txt", ReadWrite, F), EFI_SUCCESS);
      // Delete closes the handle whatever its result, so F gives it up and will not close it a
      // second time. The function is looked up through F before Release runs.
      EXPECT_EQ(F->Delete(F.Release()), EFI_SUCCESS);
    }
    for (int I = 1; I < 20; I += 2) {
      File F;
      ASSERT_EQ(Open(Root, u"many\\file-" + Hosted::FromUtf8(std::to_string(I)) + u".txt", ReadWrite, F), EFI_SUCCESS);
      // Renaming is a SetInfo with a changed name. The odd numbers from 1 to 19 make ten renames
      // in a directory full of holes.
      std::vector<UINT8> Record =
          Renamed(Info(F, gEfiFileInfoGuid), u"renamed-" + Hosted::FromUtf8(std::to_string(I)) + u".txt");
      EXPECT_EQ(SetInfoOf(F, Record), EFI_SUCCESS);
    }
    // Moves: a file to another directory, a directory to the root.
    File Notes, Src, Gap;
    ASSERT_EQ(Open(Root, u"DOCS\\NOTES.TXT", ReadWrite, Notes), EFI_SUCCESS);
    // A leading backslash makes the name a path from the root, so this moves the file as well as
    // renaming it.
    std::vector<UINT8> Record = Renamed(Info(Notes, gEfiFileInfoGuid), u"\\Projects\\notes.txt");
    EXPECT_EQ(SetInfoOf(Notes, Record), EFI_SUCCESS);
    ASSERT_EQ(Open(Root, u"Projects\\src", ReadWrite, Src), EFI_SUCCESS);
    // Without a leading backslash the path counts from the directory that holds the entry: from
    // Projects, "..\src" is \src.
    Record = Renamed(Info(Src, gEfiFileInfoGuid), u"..\\src");
    EXPECT_EQ(SetInfoOf(Src, Record), EFI_SUCCESS);
    // A write past the end leaves zeros before it.
    ASSERT_EQ(Open(Root, u"gap.bin", Create, Gap), EFI_SUCCESS);
    // Setting a position beyond the end is allowed; the write that follows makes the file 5003
    // bytes long.
    ASSERT_EQ(Gap->SetPosition(Gap.Get(), 5000), EFI_SUCCESS);
    ASSERT_EQ(WriteAll(Gap, "end"), EFI_SUCCESS);
    // Attributes, times and the label.
    File ReadMe, Main;
    ASSERT_EQ(Open(Root, u"Projects\\Read Me.md", ReadWrite, ReadMe), EFI_SUCCESS);
    Record = Info(ReadMe, gEfiFileInfoGuid);
    FileInfo(Record)->Attribute |= EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN;
    EXPECT_EQ(SetInfoOf(ReadMe, Record), EFI_SUCCESS);
    // Opened through its new path, so this also checks that the moved directory still leads to its
    // file.
    ASSERT_EQ(Open(Root, u"src\\main.c", ReadWrite, Main), EFI_SUCCESS);
    Record = Info(Main, gEfiFileInfoGuid);
    FileInfo(Record)->ModificationTime = {2020, 1, 2, 3, 4, 6, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
    EXPECT_EQ(SetInfoOf(Main, Record), EFI_SUCCESS);
    std::u16string Label = u"WRITTEN";
    // The size is in bytes and includes the terminator: 8 * 2 = 16 for this label.
    EXPECT_EQ(Root->SetInfo(Root.Get(), &gEfiFileSystemVolumeLabelInfoIdGuid, (Label.size() + 1) * 2, Label.data()),
              EFI_SUCCESS);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());

  // Lists every level, one path per line. -a is needed because Read Me.md has been hidden.
  std::string Tree = Tool("mdir -/ -b -a ::/");
  std::set<std::string> Paths;
  for (size_t At = 0, End; (End = Tree.find('\n', At)) != std::string::npos; At = End + 1)
    Paths.insert(Tree.substr(At, End - At));
  std::set<std::string> Expected = {"::/Projects/",
                                    "::/Projects/Read Me.md",
                                    "::/Projects/notes.txt",
                                    "::/src/",
                                    "::/src/main.c",
                                    "::/DOCS/",
                                    "::/many/",
                                    "::/big.bin",
                                    "::/gap.bin"};
  // Even numbers were deleted; odd ones below 20 were renamed and the rest kept their names.
  for (int I = 1; I < 60; I += 2)
    Expected.insert("::/many/" + std::string(I < 20 ? "renamed-" : "file-") + std::to_string(I) + ".txt");
  EXPECT_EQ(Paths, Expected);
  EXPECT_EQ(Get("::/big.bin"), Big);
  EXPECT_EQ(Get("::/src/main.c"), "int main(void) { return 0; }\n");
  EXPECT_EQ(Get("::/Projects/notes.txt"), "notes");
  // A renamed file keeps its content, which still carries the number it was created with.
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
  // The alias drops the blank from "Read Me" and gets a number. -a shows the entry although it is
  // hidden.
  EXPECT_NE(Tool("mdir -a ::/Projects").find("README~1 MD "), std::string::npos);
}

TEST_P(FatTest, AFullVolumeSaysSoAndStaysConsistent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    File Root = RootDir(), F;
    ASSERT_EQ(Open(Root, u"filler.bin", Create, F), EFI_SUCCESS);
    // Measured after the file was created, so from here on only its data takes space.
    UINT64 Free = FreeSpace(Root);
    // More than there is: nothing is written.
    std::string TooMuch(Free + 1, 'x');
    // Size goes in as the length wanted and comes back as the length written, so a refused write
    // must set it to 0.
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
    // Free space is counted in whole clusters, so the file now ends exactly at a cluster's end and
    // even one byte needs another.
    Size = 1;
    char One = '!';
    EXPECT_EQ(F->Write(F.Get(), &Size, &One), EFI_VOLUME_FULL);
    // A directory needs a cluster; an empty file does not.
    File D, E;
    // The failed creation must not leave an entry behind; the listing at the end checks that.
    EXPECT_EQ(Open(Root, u"no room", Create, D, EFI_FILE_DIRECTORY), EFI_VOLUME_FULL);
    EXPECT_EQ(Open(Root, u"empty.txt", Create, E), EFI_SUCCESS);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
  std::string Listing = Tool("mdir ::/");
  EXPECT_NE(Listing.find("empty    txt         0"), std::string::npos) << Listing;
  EXPECT_EQ(Listing.find("no room"), std::string::npos) << Listing;
}

TEST_P(FatTest, SetInfoResizesRenamesMovesAndRetimes) {
  Put("::/file.txt", "0123456789");
  Tool("mmd ::/tree ::/tree/leaf ::/other");
  Put("::/tree/leaf/x", "x");
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    File Root = RootDir(), F, Tree;
    ASSERT_EQ(Open(Root, u"file.txt", ReadWrite, F), EFI_SUCCESS);
    // The baseline for the resizing: growing must lower it, and shrinking back must restore it
    // exactly.
    UINT64 Free = FreeSpace(Root);
    std::vector<UINT8> Record = Info(F, gEfiFileInfoGuid);
    FileInfo(Record)->FileSize = 10000;
    ASSERT_EQ(SetInfoOf(F, Record), EFI_SUCCESS);
    EXPECT_LT(FreeSpace(Root), Free);
    // Read through a second handle while F is open. The bytes added by growing must be zeros, not
    // old cluster contents.
    EXPECT_EQ(ReadPath(Root, u"file.txt"), "0123456789" + std::string(9990, '\0'));
    // The record from before is used again, so its length is the one thing this request changes.
    // Three bytes fit in the first cluster, and the others are freed.
    FileInfo(Record)->FileSize = 3;
    ASSERT_EQ(SetInfoOf(F, Record), EFI_SUCCESS);
    EXPECT_EQ(ReadPath(Root, u"file.txt"), "012");
    EXPECT_EQ(FreeSpace(Root), Free);
    // Only the case changes; then times, the creation time to 10 ms.
    Record = Renamed(Info(F, gEfiFileInfoGuid), u"File.TXT");
    // Modification times have two-second steps, but the creation time has a finer part. So the odd
    // second 9 survives, and 500000000 ns are 50 units of 10 ms.
    FileInfo(Record)->CreateTime = {2019, 5, 6, 7, 8, 9, 0, 500000000, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
    // FAT keeps only a date for the last access, so the time of day is left at zero and not
    // compared.
    FileInfo(Record)->LastAccessTime = {2019, 6, 7, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
    FileInfo(Record)->ModificationTime = {2019, 7, 8, 9, 10, 12, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
    ASSERT_EQ(SetInfoOf(F, Record), EFI_SUCCESS);
    std::vector<UINT8> Back = Info(F, gEfiFileInfoGuid);
    EXPECT_EQ(NameOf(Back), u"File.TXT");
    const EFI_FILE_INFO *I = FileInfo(Back);
    EXPECT_EQ((std::vector<int>{I->CreateTime.Second, (int)(I->CreateTime.Nanosecond / 10000000)}),
              (std::vector<int>{9, 50}));
    EXPECT_EQ((std::vector<int>{I->LastAccessTime.Year, I->LastAccessTime.Month, I->LastAccessTime.Day}),
              (std::vector<int>{2019, 6, 7}));
    EXPECT_EQ((std::vector<int>{I->ModificationTime.Month, I->ModificationTime.Minute, I->ModificationTime.Second}),
              (std::vector<int>{7, 10, 12}));
    std::vector<std::u16string> Top = Names(List(Root));
    // Both spellings are looked for, since a case change must replace the entry and not add
    // another.
    EXPECT_NE(std::find(Top.begin(), Top.end(), u"File.TXT"), Top.end());
    EXPECT_EQ(std::find(Top.begin(), Top.end(), u"file.txt"), Top.end());
    // A directory moves with what is in it; not into itself.
    ASSERT_EQ(Open(Root, u"tree", ReadWrite, Tree), EFI_SUCCESS);
    // The target lies inside the directory being moved. Allowing it would cut the tree off from
    // the root.
    Record = Renamed(Info(Tree, gEfiFileInfoGuid), u"tree\\leaf\\tree");
    EXPECT_EQ(SetInfoOf(Tree, Record), EFI_ACCESS_DENIED);
    Record = Renamed(Info(Tree, gEfiFileInfoGuid), u"\\other\\moved");
    ASSERT_EQ(SetInfoOf(Tree, Record), EFI_SUCCESS);
    EXPECT_EQ(ReadPath(Root, u"other\\moved\\leaf\\x"), "x");
    EXPECT_EQ(ReadPath(Root, u"tree\\leaf\\x"), "<status 14>");
    File Leaf;
    // The path climbs from leaf to moved, to other, to the root. That works only if the
    // directory's ".." entry was changed by the move.
    ASSERT_EQ(Open(Tree, u"leaf\\..\\..\\..\\File.TXT", Read, Leaf), EFI_SUCCESS);  // from its new place
    // The open handle follows the move and reports the new name.
    std::vector<UINT8> Moved = Info(Tree, gEfiFileInfoGuid);
    EXPECT_EQ(NameOf(Moved), u"moved");
  }
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
  EXPECT_EQ(Get("::/File.TXT"), "012");
  EXPECT_EQ(Get("::/other/moved/leaf/x"), "x");
  EXPECT_NE(Tool("mdir ::/").find("File.TXT"), std::string::npos);
}

// Short names: 8.3 names in one case per part are kept short (with the case
// bits); the rest get long names and an alias no other entry has.
TEST_P(FatTest, LongNamesGetUniqueShortAliases) {
  // Aliases are written as mdir shows them, name and extension in columns. Characters a short name
  // cannot hold become underscores, so "+plus;" gives _PLUS_~1, and dots before the last are
  // dropped, so "a.b.c" gives AB~1 with extension C. "name.html" needs an alias because its
  // extension is cut to three letters. The two "Long Name" files share their first letters and
  // must be created in this order to get ~1 and ~2.
  const std::pair<std::u16string, std::string> Cases[] = {
      {u"hello.txt", "hello    txt"},         {u"HELLO2.TXT", "HELLO2   TXT"},        {u"Mixed.Txt", "MIXED~1  TXT"},
      {u"Long Name One.txt", "LONGNA~1 TXT"}, {u"Long Name Two.txt", "LONGNA~2 TXT"}, {u"a.b.c", "AB~1     C  "},
      {u"+plus;.txt", "_PLUS_~1 TXT"},        {u"Ünïcode.txt", "_N_COD~1 TXT"},       {u".hidden", "HIDDEN~1    "},
      {u"name.html", "NAME~1   HTM"},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    File Root = RootDir();
    // Each file contains its own name, so reading it by name or alias shows which file was really
    // reached.
    for (const auto &[Name, Alias] : Cases) ASSERT_EQ(WritePath(Root, Name, Utf8(Name)), EFI_SUCCESS) << Utf8(Name);
    EXPECT_EQ(ReadPath(Root, u"LONGNA~2.TXT"), "Long Name Two.txt");
    EXPECT_EQ(ReadPath(Root, u"long name one.TXT"), "Long Name One.txt");
    // Deleted entries are used again: the root does not grow.
    std::vector<UINT8> Before = Info(Root, gEfiFileInfoGuid);
    for (int Round = 0; Round < 3; ++Round)
      for (int I = 0; I < 8; ++I) {
        // One 30-character name takes three long-name entries of 13 characters each and a short
        // one. Without reuse, the 24 creations would take 96 entries.
        File F;
        std::u16string Name = u"A rather long temporary name " + Hosted::FromUtf8(std::to_string(I));
        ASSERT_EQ(Open(Root, Name, Create, F), EFI_SUCCESS);
        ASSERT_EQ(F->Delete(F.Release()), EFI_SUCCESS);
      }
    std::vector<UINT8> After = Info(Root, gEfiFileInfoGuid);
    EXPECT_EQ(FileInfo(After)->FileSize, FileInfo(Before)->FileSize);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
  std::string Listing = Tool("mdir ::/");
  for (const auto &[Name, Alias] : Cases) {
    size_t Line = Listing.find(Alias);
    ASSERT_NE(Line, std::string::npos) << Alias << " in\n" << Listing;
    // From the alias to the end of its line, so a long name found here belongs to this alias and
    // not to another entry.
    std::string Rest = Listing.substr(Line, Listing.find('\n', Line) - Line);
    // A long name is shown at the end of its alias's line.
    if (Alias.find('~') != std::string::npos) EXPECT_NE(Rest.find(Utf8(Name)), std::string::npos) << Rest;
    EXPECT_EQ(Get("::/" + Utf8(Name)), Utf8(Name));
  }
  EXPECT_EQ(Listing.find("temporary"), std::string::npos);
}

// The volume is marked in use from its first change until it is flushed,
// and one that was so marked before stays so.
TEST_P(FatTest, TheInUseMarkLastsFromTheFirstChangeToTheFlush) {
  // The byte that holds the mark. It lies further on in FAT32, whose boot sector has more fields
  // before it.
  const size_t Mark = GetParam().Bits == 32 ? 65 : 37;
  // Reads the image file itself, so it sees what has reached the disk even while the volume is
  // mounted.
  auto Marked = [&] { return (ReadBytes(Image, Mark, 1)[0] & 1) != 0; };
  if (GetParam().Bits == 12) {
    // FAT12 has no such mark: the byte is left as it is.
    std::string Before = ReadBytes(Image, Mark, 1);
    ASSERT_NO_FATAL_FAILURE(Start());
    File Root = RootDir();
    ASSERT_EQ(WritePath(Root, u"one.txt", "1"), EFI_SUCCESS);
    EXPECT_EQ(ReadBytes(Image, Mark, 1), Before);
    Root.Close();
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
    EXPECT_EQ(ReadBytes(Image, Mark, 1), Before);
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  File Root = RootDir();
  EXPECT_FALSE(Marked());
  ASSERT_EQ(WritePath(Root, u"one.txt", "1"), EFI_SUCCESS);
  EXPECT_TRUE(Marked());
  std::string Report;
  EXPECT_NE(CheckFat(Image, 0, &Report), 0) << "fsck.fat should see the volume in use";
  // Flushing the root handle is enough to finish the whole volume, including the file written
  // through another handle.
  ASSERT_EQ(Root->Flush(Root.Get()), EFI_SUCCESS);
  EXPECT_FALSE(Marked());
  EXPECT_EQ(CheckFat(Image, 0, &Report), 0) << Report;  // clean while still mounted
  // The mark has to be set again by the first change after each flush, not just once per mount.
  ASSERT_EQ(WritePath(Root, u"two.txt", "2"), EFI_SUCCESS);
  EXPECT_TRUE(Marked());
  Root.Close();
  // There is no Flush this time: closing the handles and stopping the machine has to clear the
  // mark.
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
  EXPECT_FALSE(Marked());

  // Marked before it was mounted: it is left marked for a checker to see.
  WriteBytes(Image, Mark, std::string(1, (char)(ReadBytes(Image, Mark, 1)[0] | 1)));
  ASSERT_NO_FATAL_FAILURE(Start());
  Root = RootDir();
  ASSERT_EQ(WritePath(Root, u"three.txt", "3"), EFI_SUCCESS);
  // The same steps cleared the mark earlier. Here it was not the driver that set it, so it has to
  // remain.
  ASSERT_EQ(Root->Flush(Root.Get()), EFI_SUCCESS);
  Root.Close();
  // Stops the machine directly instead of through ExpectConsistent, because fsck.fat reports a
  // marked volume as not in order.
  TestMachine::Stop();
  EXPECT_TRUE(Marked());
}

// Runs every FatTest case once per flavour, with the flavour's name at the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Kinds, FatTest, ::testing::ValuesIn(Flavours),
                         [](const ::testing::TestParamInfo<Flavour> &I) { return std::string(I.param.Name); });

// Uses one small FAT16 volume with a fixed set of entries: a ten-byte file, a read-only file, an
// empty directory and one that is not empty. The tests rely on these names, sizes and their order.
class FatRulesTest : public ::testing::Test, public FatVolume {
 protected:
  void SetUp() override {
    if (!ToolsPresent()) GTEST_SKIP() << "mkfs.fat, mtools, fsck.fat or python3 is missing";
    Format(16, 8192);
    Put("::/file.txt", "0123456789");
    Put("::/ro.txt", "read only");
    Tool("mattrib +r ::/ro.txt");
    Tool("mmd ::/full ::/empty ::/full/sub");
  }
  void TearDown() override { TestMachine::Stop(); }
};

// The status of every refused request, and the state it leaves.
TEST_F(FatRulesTest, RequestsAreRefusedWithTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(Start());
  File Root = RootDir(), Text, Ro, Full, Empty, Twice, Other;
  ASSERT_EQ(Open(Root, u"file.txt", ReadWrite, Text), EFI_SUCCESS);
  ASSERT_EQ(Open(Root, u"ro.txt", Read, Ro), EFI_SUCCESS);
  ASSERT_EQ(Open(Root, u"full", ReadWrite, Full), EFI_SUCCESS);
  char Buffer[64];
  // Runs a block at once and yields its status, so that requests of several steps can stand in the
  // table.
  auto Status = [&](auto Call) { return Call(); };
  // The handle closes on return, so these opens do not disturb the later deletes, which depend on
  // who has the file open.
  auto OpenStatus = [&](const std::u16string &Path, UINT64 Mode, UINT64 Attributes = 0) {
    File F;
    return Open(Root, Path, Mode, F, Attributes);
  };
  // Size is a copy that Read may overwrite. The call moves Text's position, so later cases set
  // their own.
  auto ReadAt = [&](UINT64 Position, UINTN Size) {
    Text->SetPosition(Text.Get(), Position);
    return Text->Read(Text.Get(), &Size, Buffer);
  };
  // Taken once and copied by the cases that change it, so one refused change does not leak into
  // the next.
  std::vector<UINT8> Record = Info(Full, gEfiFileInfoGuid);
  // The table's entries are evaluated in order while it is built, so every request has been made
  // before the first status is compared.
  struct Case {
    const char *What;
    EFI_STATUS Got, Expected;
  } Cases[] = {
      {"write without read", OpenStatus(u"file.txt", EFI_FILE_MODE_WRITE), EFI_INVALID_PARAMETER},
      {"create without write", OpenStatus(u"new", Read | EFI_FILE_MODE_CREATE), EFI_INVALID_PARAMETER},
      {"create with the label bit", OpenStatus(u"new", Create, EFI_FILE_RESERVED), EFI_INVALID_PARAMETER},
      {"a name FAT cannot hold", OpenStatus(u"bad*name", Create), EFI_INVALID_PARAMETER},
      {"missing", OpenStatus(u"missing.txt", Read), EFI_NOT_FOUND},
      {"through a file", OpenStatus(u"file.txt\\x", Read), EFI_NOT_FOUND},
      {"in a missing directory", OpenStatus(u"missing\\new.txt", Create), EFI_NOT_FOUND},
      {"writing a read-only file", OpenStatus(u"ro.txt", ReadWrite), EFI_ACCESS_DENIED},
      {"reading it", OpenStatus(u"RO.TXT", Read), EFI_SUCCESS},
      {"create what exists", OpenStatus(u"file.txt", Create), EFI_SUCCESS},
      {"write through a read handle", Status([&] {
         UINTN Size = 1;
         return Ro->Write(Ro.Get(), &Size, Buffer);
       }),
       EFI_ACCESS_DENIED},
      {"write to a directory", Status([&] {
         UINTN Size = 1;
         return Full->Write(Full.Get(), &Size, Buffer);
       }),
       EFI_UNSUPPORTED},
      {"read at the end", ReadAt(10, 8), EFI_SUCCESS},
      {"read past the end", ReadAt(11, 8), EFI_DEVICE_ERROR},
      {"position of a directory", Status([&] {
         UINT64 P;
         return Full->GetPosition(Full.Get(), &P);
       }),
       EFI_UNSUPPORTED},
      {"directory to a position", Full->SetPosition(Full.Get(), 1), EFI_UNSUPPORTED},
      {"flush a read handle", Ro->Flush(Ro.Get()), EFI_ACCESS_DENIED},
      {"a write reaching 4 GiB", Status([&] {
         // This position is the largest size that a FAT entry's 32-bit field can hold. One more
         // byte would make it 0x100000000, so the write is refused as if the volume were full.
         Text->SetPosition(Text.Get(), 0xFFFFFFFF);
         UINTN Size = 1;
         EFI_STATUS S = Text->Write(Text.Get(), &Size, Buffer);
         Text->SetPosition(Text.Get(), 0);
         return S;
       }),
       EFI_VOLUME_FULL},
      {"a size of 4 GiB", Status([&] {
         // The same limit reached by resizing instead of writing.
         std::vector<UINT8> R = Info(Text, gEfiFileInfoGuid);
         FileInfo(R)->FileSize = 0x100000000ull;
         return SetInfoOf(Text, R);
       }),
       EFI_VOLUME_FULL},
      {"unknown information", Status([&] {
         EFI_GUID Unknown = {1, 2, 3, {4}};
         UINTN Size = sizeof Buffer;
         return Text->GetInfo(Text.Get(), &Unknown, &Size, Buffer);
       }),
       EFI_UNSUPPORTED},
      {"a directory made a file", Status([&] {
         std::vector<UINT8> R = Record;
         FileInfo(R)->Attribute &= ~EFI_FILE_DIRECTORY;
         return SetInfoOf(Full, R);
       }),
       EFI_ACCESS_DENIED},
      {"a directory resized", Status([&] {
         std::vector<UINT8> R = Record;
         // The size is changed alone, with the directory bit left in place, so the refusal is for
         // the size.
         FileInfo(R)->FileSize += 512;
         return SetInfoOf(Full, R);
       }),
       EFI_ACCESS_DENIED},
      {"renamed onto another file", Status([&] {
         // Names compare without case, so this is the existing ro.txt and must not be replaced.
         std::vector<UINT8> R = Renamed(Info(Text, gEfiFileInfoGuid), u"RO.txt");
         return SetInfoOf(Text, R);
       }),
       EFI_ACCESS_DENIED},
      {"renamed through a read handle", Status([&] {
         std::vector<UINT8> R = Renamed(Info(Ro, gEfiFileInfoGuid), u"other.txt");
         return SetInfoOf(Ro, R);
       }),
       EFI_ACCESS_DENIED},
      {"record larger than the buffer", Status([&] {
         // The record's own Size stays as it was while the buffer is said to be two bytes shorter,
         // so the two disagree.
         std::vector<UINT8> R = Info(Text, gEfiFileInfoGuid);
         return Text->SetInfo(Text.Get(), &gEfiFileInfoGuid, R.size() - 2, R.data());
       }),
       EFI_BAD_BUFFER_SIZE},
      {"month 13", Status([&] {
         std::vector<UINT8> R = Info(Text, gEfiFileInfoGuid);
         FileInfo(R)->ModificationTime.Month = 13;
         return SetInfoOf(Text, R);
       }),
       EFI_INVALID_PARAMETER},
      {"the root's information", Status([&] {
         std::vector<UINT8> R = Renamed(Info(Root, gEfiFileInfoGuid), u"root");
         return SetInfoOf(Root, R);
       }),
       EFI_ACCESS_DENIED},
      {"a label with a dot", Status([&] {
         // Three letters and the terminator make the 8 bytes passed below.
         std::u16string Label = u"A.B";
         return Root->SetInfo(Root.Get(), &gEfiFileSystemVolumeLabelInfoIdGuid, 8, Label.data());
       }),
       EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) EXPECT_EQ(C.Got, C.Expected) << C.What;

  // A read handle may still change the attributes.
  std::vector<UINT8> R = Info(Ro, gEfiFileInfoGuid);
  // Assigns the whole attribute set, which drops the read-only bit. The open for writing that was
  // refused in the table therefore succeeds now.
  FileInfo(R)->Attribute = EFI_FILE_ARCHIVE;
  EXPECT_EQ(SetInfoOf(Ro, R), EFI_SUCCESS);
  EXPECT_EQ(OpenStatus(u"ro.txt", ReadWrite), EFI_SUCCESS);

  // Directory entries come one per Read, with the size needed when the
  // buffer is short; the entry is not skipped.
  ASSERT_EQ(Open(Root, u"full", Read, Other), EFI_SUCCESS);
  // Ten bytes are too few for any record. Afterwards Size holds what the first entry needs: the
  // fixed part, one dot and a terminator.
  UINTN Size = 10;
  ASSERT_EQ(Other->Read(Other.Get(), &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_INFO + 2 * sizeof(CHAR16));  // "."
  EXPECT_EQ(Names(List(Other)), (std::vector<std::u16string>{u".", u"..", u"sub"}));

  // Two handles on one file see each other's writes.
  ASSERT_EQ(Open(Root, u"FILE.TXT", ReadWrite, Twice), EFI_SUCCESS);
  ASSERT_EQ(Twice->SetPosition(Twice.Get(), EFI_FILE_POSITION_END), EFI_SUCCESS);
  ASSERT_EQ(WriteAll(Twice, "ab"), EFI_SUCCESS);
  std::vector<UINT8> Seen = Info(Text, gEfiFileInfoGuid);
  // 10 bytes and the 2 appended through the other handle. Text was opened before the write, so its
  // size must not be a copy of its own.
  EXPECT_EQ(FileInfo(Seen)->FileSize, 12u);

  // Delete closes the handle; when it cannot delete it says so.
  File Victim;
  // This order matters: each delete fails for its own reason while Text is still open, so the file
  // is there to be checked at the end.
  ASSERT_EQ(Open(Root, u"file.txt", Read, Victim), EFI_SUCCESS);
  EXPECT_EQ(Victim->Delete(Victim.Release()), EFI_WARN_DELETE_FAILURE);  // opened for reading
  EXPECT_EQ(Twice->Delete(Twice.Release()), EFI_WARN_DELETE_FAILURE);    // Text is open on it too
  EXPECT_EQ(Full->Delete(Full.Release()), EFI_WARN_DELETE_FAILURE);      // not empty
  // A second handle on the root, because even a failed delete closes the one it is given and Root
  // is still needed.
  File Again = RootDir();
  EXPECT_EQ(Again->Delete(Again.Release()), EFI_WARN_DELETE_FAILURE);  // the root
  ASSERT_EQ(Open(Root, u"empty", ReadWrite, Empty), EFI_SUCCESS);
  EXPECT_EQ(Empty->Delete(Empty.Release()), EFI_SUCCESS);
  EXPECT_EQ(Names(List(Root)), (std::vector<std::u16string>{u"file.txt", u"ro.txt", u"full"}));
  // Closes what is still open. The handles passed to Delete were released there and need no
  // closing.
  Text.Close(), Ro.Close(), Other.Close(), Root.Close();
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
  EXPECT_EQ(Get("::/file.txt"), "0123456789ab");
}

TEST_F(FatRulesTest, AWriteProtectedDiskRefusesEveryChange) {
  // The disk refuses writes although the image itself is an ordinary file, so every change has to
  // be turned down with its own status.
  ASSERT_NO_FATAL_FAILURE(Start("attach = usb\nread-only = true\n"));
  File Root = RootDir(), F, Dir;
  // Opening for writing already fails, before anything is written. Reading the same file still
  // works.
  EXPECT_EQ(Open(Root, u"file.txt", ReadWrite, F), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(Root, u"new.txt", Create, F), EFI_WRITE_PROTECTED);
  ASSERT_EQ(Open(Root, u"file.txt", Read, F), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(F), "0123456789");
  std::vector<UINT8> Record = Info(F, gEfiFileInfoGuid);
  FileInfo(Record)->Attribute |= EFI_FILE_HIDDEN;
  EXPECT_EQ(SetInfoOf(F, Record), EFI_WRITE_PROTECTED);
  std::u16string Label = u"NEW";
  EXPECT_EQ(Root->SetInfo(Root.Get(), &gEfiFileSystemVolumeLabelInfoIdGuid, 8, Label.data()), EFI_WRITE_PROTECTED);
  // Delete reports failure by a warning, not by EFI_WRITE_PROTECTED, and closes the handle all the
  // same.
  EXPECT_EQ(F->Delete(F.Release()), EFI_WARN_DELETE_FAILURE);
  std::vector<UINT8> System = Info(Root, gEfiFileSystemInfoGuid);
  EXPECT_TRUE(reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(System.data())->ReadOnly);
  // Compared again after the stop, which shows that closing and shutting down write nothing
  // either.
  std::string Before = ReadImage(Image);
  Root.Close();
  TestMachine::Stop();
  EXPECT_EQ(ReadImage(Image), Before);
}

// Blocks larger than the volume's sectors: every change of a sector is a
// read, change and write of its block.
TEST_F(FatRulesTest, SectorsSmallerThanTheDisksBlocks) {
  ASSERT_NO_FATAL_FAILURE(Start("attach = usb\nblock-size = 4096\n"));
  {
    File Root = RootDir(), D;
    ASSERT_EQ(Open(Root, u"Some Directory", Create, D, EFI_FILE_DIRECTORY), EFI_SUCCESS);
    // The sizes run from 0 to 13300 bytes in steps of 700, so most files end inside a block, and
    // the first has no data.
    for (int I = 0; I < 20; ++I)
      ASSERT_EQ(WritePath(D, u"entry number " + Hosted::FromUtf8(std::to_string(I)), std::string(700 * I, 'e')),
                EFI_SUCCESS);
    // This file was there before, so it shows that rewriting whole blocks has not damaged their
    // neighbours.
    EXPECT_EQ(ReadPath(Root, u"file.txt"), "0123456789");
  }
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
  EXPECT_EQ(Get("::/Some Directory/entry number 19"), std::string(700 * 19, 'e'));
}

// A write that fails at the device leaves the volume as it was.
TEST_F(FatRulesTest, AFailedWriteLeavesTheVolumeConsistent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  File Root = RootDir(), F;
  ASSERT_EQ(Open(Root, u"file.txt", ReadWrite, F), EFI_SUCCESS);
  ASSERT_EQ(F->SetPosition(F.Get(), EFI_FILE_POSITION_END), EFI_SUCCESS);
  // The failed write must give back every cluster it had claimed, so this figure has to return.
  UINT64 Free = FreeSpace(Root);
  // The table copies are written, then the data fails.
  for (EFI_HANDLE Disk : Hosted::DiskHandles()) ASSERT_EQ(Hosted::SetDiskFaults(Disk, UINT64_MAX, 4), EFI_SUCCESS);
  std::string More(100000, 'm');
  UINTN Size = More.size();
  // The whole write counts as failed: no partial length is reported although some sectors were
  // written.
  EXPECT_EQ(F->Write(F.Get(), &Size, More.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Size, 0u);
  // The fault is lifted before the handles close, so that closing and stopping can still write.
  for (EFI_HANDLE Disk : Hosted::DiskHandles())
    ASSERT_EQ(Hosted::SetDiskFaults(Disk, UINT64_MAX, UINT64_MAX), EFI_SUCCESS);
  EXPECT_EQ(FreeSpace(Root), Free);
  F.Close(), Root.Close();
  ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
  // The file ends where it did before, without any of the bytes from the failed write.
  EXPECT_EQ(Get("::/file.txt"), "0123456789");
}

}  // namespace
