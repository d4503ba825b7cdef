// The host-directory file system: opening and creating, data, lookups
// without regard to case, listings, buffer sizes, confinement to the
// directory, read-only volumes and files, full volumes, file information,
// device paths and where the shell image came from.
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Machine.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Support/TestMachine.h"

namespace {

namespace fs = std::filesystem;

// These three masks are the combinations the volume accepts. OpenModesAndCreation shows that
// others, such as WRITE without READ or CREATE without WRITE, are refused with
// EFI_INVALID_PARAMETER.
constexpr UINT64 R = EFI_FILE_MODE_READ;
constexpr UINT64 RW = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 RWC = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

// The length is passed along, so a name with an embedded null is converted whole for failure
// messages.
std::string Narrow(const std::u16string &Text) { return Hosted::ToUtf8(Text.data(), Text.size()); }

// A file information record split into its fixed head and its name, so a test can replace the name
// without working out sizes. InfoRecord puts the two together again.
struct Info {
  EFI_FILE_INFO Head{};
  std::u16string Name;
};

// Turns the bytes from GetInfo or a directory read into an Info. A record shorter than the fixed
// part gives a zeroed head and an empty name, so a failed call shows up as a wrong value and not
// as a read past the buffer.
Info ParseInfo(const std::vector<UINT8> &Record) {
  Info Out;
  if (Record.size() < SIZE_OF_EFI_FILE_INFO) return Out;
  std::memcpy(&Out.Head, Record.data(), SIZE_OF_EFI_FILE_INFO);
  // The name starts right behind the fixed part. Testing I + 1 keeps an odd last byte from being
  // read as half a character, and the loop also ends at the buffer's end if no null comes.
  for (size_t I = SIZE_OF_EFI_FILE_INFO; I + 1 < Record.size(); I += 2) {
    CHAR16 C;
    std::memcpy(&C, Record.data() + I, 2);
    if (C == 0) break;
    Out.Name += C;
  }
  return Out;
}

// The reverse of ParseInfo. The name "new" takes (3 + 1) * 2 = 8 bytes behind the fixed part, with
// its terminator.
std::vector<UINT8> InfoRecord(const Info &I) {
  std::vector<UINT8> Record(SIZE_OF_EFI_FILE_INFO + (I.Name.size() + 1) * 2, 0);
  EFI_FILE_INFO Head = I.Head;
  // The Size read earlier belongs to the old name. It is worked out again here, so callers may
  // change Name and send the record back without touching Head.Size.
  Head.Size = Record.size();
  std::memcpy(Record.data(), &Head, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Record.data() + SIZE_OF_EFI_FILE_INFO, I.Name.c_str(), (I.Name.size() + 1) * 2);
  return Record;
}

// Counts this process's open descriptors through /proc. Iterating opens one descriptor of its own,
// which is counted too. That adds the same amount to each result, so compare two results and don't
// read one as an exact number.
size_t OpenDescriptors() {
  size_t Count = 0;
  for ([[maybe_unused]] auto &E : fs::directory_iterator("/proc/self/fd")) ++Count;
  return Count;
}

// Gives each test a fresh temporary tree and helpers that look at it from two sides: through the
// file protocol of a running machine, and directly on the host. A test usually fills the tree with
// Put, calls Mount, works through handles from Root and Open, then checks the host with Slurp or
// HostNames. Mount comes after the root directory exists, since a path that is no directory is an
// error in the description.
class HostFileSystemTest : public ::testing::Test {
 protected:
  // Starts no machine, so that a test can lay out its files first. The mounted directory sits one
  // level below Base, which leaves room beside it for files that must stay out of reach.
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it has to be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/hostfs-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Base = Template;
    RootDir = Base + "/root";
    fs::create_directory(RootDir);
    fs::create_directory(Base + "/outside");
    // The bait for the confinement tests: they check that its content can't be read through the
    // volume and that nothing joins it in its directory.
    std::ofstream(Base + "/outside/secret") << "secret";
  }
  void TearDown() override {
    // Stopping comes first because many tests leave handles open. It closes them before their
    // files are removed from under them.
    TestMachine::Stop();
    // Read-only directories made by a test must not stop the clean-up.
    for (auto &E : fs::recursive_directory_iterator(Base))
      if (E.is_directory() && !E.is_symlink()) fs::permissions(E.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(Base);
  }

  // Starts a machine whose one file system is the test's root directory.
  void Mount(const std::string &Keys = "") {
    // Keys lands at the end of the [filesystem] section, so each key needs its own line end, as in
    // "read-only = true\n".
    TestMachine::Start(std::string(TestMachine::Minimal) + "[filesystem]\npath = " + RootDir + "\n" + Keys);
  }
  // Returns the handles in the order the boot services list them, or nothing if the lookup fails.
  // They are copied into a vector because the buffer comes from the pool and is given back here.
  static std::vector<EFI_HANDLE> FileSystems() {
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    std::vector<EFI_HANDLE> Result;
    if (Hosted::BootServices()->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count,
                                                   &Handles) == EFI_SUCCESS)
      Result.assign(Handles, Handles + Count);
    Hosted::PoolFree(Handles);
    return Result;
  }
  // Opens the volume anew at each call, so two calls give two root handles. The result is null if
  // Index is out of range, the protocol is missing or the volume can't be opened. The caller owns
  // the handle, though most tests leave it for Stop to close.
  static EFI_FILE_PROTOCOL *Root(size_t Index = 0) {
    std::vector<EFI_HANDLE> Handles = FileSystems();
    if (Index >= Handles.size()) return nullptr;
    auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
        Hosted::FindProtocol(Handles[Index], gEfiSimpleFileSystemProtocolGuid));
    EFI_FILE_PROTOCOL *Root = nullptr;
    if (Fs == nullptr || Fs->OpenVolume(Fs, &Root) != EFI_SUCCESS) return nullptr;
    return Root;
  }

  // Name is taken by value because the protocol wants a pointer to writable characters. The output
  // is cleared before the call, so a null afterwards shows that a refused open handed nothing out.
  static EFI_STATUS Open(EFI_FILE_PROTOCOL *From, std::u16string Name, UINT64 Mode, EFI_FILE_PROTOCOL **Out,
                         UINT64 Attributes = 0) {
    *Out = nullptr;
    return From->Open(From, Out, Name.data(), Mode, Attributes);
  }
  // For opens that are part of a test's setting. It returns a value, so it can't use gtest's
  // ASSERT macros: a failure is recorded and the test goes on with the pointer it got. Tests that
  // depend on it assert that it isn't null.
  static EFI_FILE_PROTOCOL *MustOpen(EFI_FILE_PROTOCOL *From, const std::u16string &Name, UINT64 Mode = R,
                                     UINT64 Attributes = 0) {
    EFI_FILE_PROTOCOL *F = nullptr;
    EXPECT_EQ(Open(From, Name, Mode, &F, Attributes), EFI_SUCCESS) << Narrow(Name);
    return F;
  }
  // Does one read from the handle's current position and moves that position along, so a second
  // call gives what is left. Up to 65536 bytes are returned, and a longer file would be cut there
  // without an error.
  static std::string ReadAll(EFI_FILE_PROTOCOL *F) {
    std::string Data(1 << 16, '\0');
    UINTN Size = Data.size();
    EXPECT_EQ(F->Read(F, &Size, Data.data()), EFI_SUCCESS);
    Data.resize(Size);
    return Data;
  }
  static EFI_STATUS Write(EFI_FILE_PROTOCOL *F, std::string Data, UINTN *Written = nullptr) {
    UINTN Size = Data.size();
    EFI_STATUS Status = F->Write(F, &Size, Data.data());
    // Stored on failure as well, because SizeLimitMakesTheVolumeFull checks that a refused write
    // reports 0 bytes.
    if (Written) *Written = Size;
    return Status;
  }
  // Follows the usual two calls: size 0 with no buffer must fail and report the size needed, then
  // a buffer of just that size must be filled. Every use therefore also checks that the reported
  // size is right.
  static std::vector<UINT8> GetInfo(EFI_FILE_PROTOCOL *F, EFI_GUID &Type) {
    UINTN Size = 0;
    EXPECT_EQ(F->GetInfo(F, &Type, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> Buffer(Size);
    EXPECT_EQ(F->GetInfo(F, &Type, &Size, Buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(Size, Buffer.size());
    return Buffer;
  }
  static Info FileInfo(EFI_FILE_PROTOCOL *F) { return ParseInfo(GetInfo(F, gEfiFileInfoGuid)); }
  // Tests take FileInfo, change one field and send the record back. Fields equal to the current
  // values ask for no change, so the status belongs to the one field that differs.
  static EFI_STATUS SetInfo(EFI_FILE_PROTOCOL *F, const Info &I) {
    std::vector<UINT8> Record = InfoRecord(I);
    return F->SetInfo(F, &gEfiFileInfoGuid, Record.size(), Record.data());
  }
  // Reads one entry per call from the handle's current position until a read returns size 0. A
  // listing that has been read to its end gives nothing more until SetPosition(0) rewinds it.
  static std::vector<Info> List(EFI_FILE_PROTOCOL *Dir) {
    std::vector<Info> Entries;
    // Bounds the loop, so a directory that never reports its end fails the test and doesn't hang
    // it.
    for (int Guard = 0; Guard < 1000; ++Guard) {
      // Large enough for the longest name: 255 characters and a null take 512 bytes behind the
      // fixed part.
      std::vector<UINT8> Buffer(2048);
      UINTN Size = Buffer.size();
      EXPECT_EQ(Dir->Read(Dir, &Size, Buffer.data()), EFI_SUCCESS);
      if (Size == 0) break;
      Buffer.resize(Size);
      Entries.push_back(ParseInfo(Buffer));
    }
    return Entries;
  }
  static std::vector<std::string> Names(EFI_FILE_PROTOCOL *Dir) {
    std::vector<std::string> Result;
    for (const Info &I : List(Dir)) Result.push_back(Narrow(I.Name));
    return Result;
  }

  // Host paths use forward slashes, unlike most of the names that the tests give to the volume.
  std::string Host(const std::string &Relative) const { return RootDir + "/" + Relative; }
  // Creates missing parent directories, and the root directory too if a test removed it. Existing
  // content is replaced. The temporary stream closes at the end of its statement, so the data is
  // in the file before the next line runs.
  void Put(const std::string &Relative, const std::string &Data) const {
    fs::create_directories(fs::path(Host(Relative)).parent_path());
    std::ofstream(Host(Relative), std::ios::binary) << Data;
  }
  // Takes a full host path. A missing file gives no value, which keeps it apart from an empty
  // file: a refused first write leaves "" while a deleted file gives nullopt.
  std::optional<std::string> Slurp(const std::string &Path) const {
    std::ifstream In(Path, std::ios::binary);
    if (!In) return std::nullopt;
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
  }
  // Names in a host directory, as the host has them.
  std::vector<std::string> HostNames(const std::string &Directory) const {
    std::vector<std::string> Result;
    for (auto &E : fs::directory_iterator(Directory)) Result.push_back(E.path().filename());
    // Directory iteration has no set order. Sorting goes by byte, so "Dup" and "Sub Dir" come
    // before "dup", and UTF-8 names come after the ASCII ones. Expected lists must be written in
    // that order.
    std::sort(Result.begin(), Result.end());
    return Result;
  }

  // Base is the temporary directory that TearDown removes. RootDir is Base + "/root", the part
  // that is mounted.
  std::string Base, RootDir;
};

// --- Opening ---------------------------------------------------------------------

TEST_F(HostFileSystemTest, OpenModesAndCreation) {
  Put("a.txt", "alpha");
  Put("sub/b.txt", "beta");
  Mount();
  struct Case {
    const char16_t *Name;
    UINT64 Mode, Attributes;
    EFI_STATUS Status;
    bool Directory;
  };
  // CREATE makes the last component and no parents: nodir\new.txt fails because nodir is missing,
  // and a.txt\new.txt because a.txt is a file. An empty name and a lone backslash both open the
  // root here. Mode bits outside the known three are refused, as are the reserved attribute and
  // names with '*' or ':'.
  const Case Cases[] = {
      {u"a.txt", R, 0, EFI_SUCCESS, false},
      {u"a.txt", RW, 0, EFI_SUCCESS, false},
      {u"a.txt", RWC, 0, EFI_SUCCESS, false},
      {u"sub", R, 0, EFI_SUCCESS, true},
      {u"sub", RW, 0, EFI_SUCCESS, true},
      {u"", R, 0, EFI_SUCCESS, true},
      {u"\\", R, 0, EFI_SUCCESS, true},
      {u"a.txt", EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER, false},
      {u"a.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER, false},
      {u"a.txt", EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER, false},
      {u"a.txt", 0, 0, EFI_INVALID_PARAMETER, false},
      {u"a.txt", RW | 0x10, 0, EFI_INVALID_PARAMETER, false},
      {u"missing.txt", R, 0, EFI_NOT_FOUND, false},
      {u"missing.txt", RW, 0, EFI_NOT_FOUND, false},
      {u"nodir\\new.txt", RWC, 0, EFI_NOT_FOUND, false},
      {u"a.txt\\new.txt", RWC, 0, EFI_NOT_FOUND, false},
      {u"new.txt", RWC, 0, EFI_SUCCESS, false},
      {u"sub\\newdir", RWC, EFI_FILE_DIRECTORY, EFI_SUCCESS, true},
      {u"bad.txt", RWC, EFI_FILE_RESERVED, EFI_INVALID_PARAMETER, false},
      {u"bad*.txt", RWC, 0, EFI_INVALID_PARAMETER, false},
      {u"bad:.txt", RWC, 0, EFI_INVALID_PARAMETER, false},
  };
  // The new variable hides the fixture's function from its own initialiser on, so the call needs
  // "this->". The same line appears in many tests below.
  EFI_FILE_PROTOCOL *Root = this->Root();
  ASSERT_NE(Root, nullptr);
  for (const Case &C : Cases) {
    EFI_FILE_PROTOCOL *F = nullptr;
    EXPECT_EQ(Open(Root, C.Name, C.Mode, &F, C.Attributes), C.Status) << Narrow(C.Name);
    if (C.Status != EFI_SUCCESS) {
      EXPECT_EQ(F, nullptr);
      continue;
    }
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(F->Revision, EFI_FILE_PROTOCOL_REVISION);
    // Asks the opened handle what it is, so a file opened where a directory was expected is caught
    // even though the open succeeded.
    EXPECT_EQ((FileInfo(F).Head.Attribute & EFI_FILE_DIRECTORY) != 0, C.Directory) << Narrow(C.Name);
    EXPECT_EQ(F->Close(F), EFI_SUCCESS);
  }
  // Looks at the host itself: the creating rows must have made real entries of the right kind, and
  // the row with the reserved attribute must have left none.
  EXPECT_TRUE(fs::is_regular_file(Host("new.txt")));
  EXPECT_TRUE(fs::is_directory(Host("sub/newdir")));
  EXPECT_FALSE(fs::exists(Host("bad.txt")));
  EXPECT_EQ(Slurp(Host("a.txt")), "alpha");  // opening with CREATE kept the file
}

TEST_F(HostFileSystemTest, RelativeOpensStartFromTheHandle) {
  Put("top.txt", "top");
  Put("sub/inner.txt", "inner");
  Put("sub/deeper/leaf.txt", "leaf");
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  // Three starting points at different depths: the root, a directory, and a file inside that
  // directory.
  EFI_FILE_PROTOCOL *Sub = MustOpen(Root, u"sub");
  EFI_FILE_PROTOCOL *Inner = MustOpen(Sub, u"inner.txt");
  struct Case {
    EFI_FILE_PROTOCOL *From;
    const char16_t *Name;
    const char *Content;
  };
  // A leading backslash starts at the root whatever the handle, so \top.txt works from Sub.
  // Otherwise the path starts at the handle's directory: from Sub, ..\top.txt goes up to the root
  // and finds the file there. A "." and a doubled backslash change nothing.
  const Case Cases[] = {
      {Sub, u"inner.txt", "inner"},
      {Sub, u"..\\top.txt", "top"},
      {Sub, u"\\top.txt", "top"},
      {Sub, u"deeper\\..\\inner.txt", "inner"},
      {Inner, u"deeper\\leaf.txt", "leaf"},  // a file handle opens from its directory
      {Root, u"sub\\.\\deeper\\leaf.txt", "leaf"},
      {Root, u"sub\\\\inner.txt", "inner"},
  };
  for (const Case &C : Cases) {
    EFI_FILE_PROTOCOL *F = nullptr;
    ASSERT_EQ(Open(C.From, C.Name, R, &F), EFI_SUCCESS) << Narrow(C.Name);
    EXPECT_EQ(ReadAll(F), C.Content) << Narrow(C.Name);
    F->Close(F);
  }
}

TEST_F(HostFileSystemTest, CallsOnForeignHandlesAreRefused) {
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  EFI_FILE_PROTOCOL Copy = *Root;  // same functions, not a handle the volume gave out
  UINTN Size = 0;
  EXPECT_EQ(Copy.Read(&Copy, &Size, nullptr), EFI_INVALID_PARAMETER);
  // Close has to refuse the copy as well. Closing releases a handle's memory, and Copy lives on
  // the stack.
  EXPECT_EQ(Copy.Close(&Copy), EFI_INVALID_PARAMETER);
  EFI_FILE_PROTOCOL *F = nullptr;
  // The two required pointers, output and name, are left out one at a time, so each gets its own
  // check.
  EXPECT_EQ(Root->Open(Root, nullptr, (CHAR16 *)u"x", R, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Root->Open(Root, &F, nullptr, R, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Root->OpenEx(Root, &F, (CHAR16 *)u"x", R, 0, nullptr), EFI_UNSUPPORTED);
  auto Close = Root->Close;  // the handle's memory is gone after the first call
  EXPECT_EQ(Close(Root), EFI_SUCCESS);
  // The pointer is stale by now. The volume has to decide from the address whether it is one of
  // its open handles, without reading what it points to.
  EXPECT_EQ(Close(Root), EFI_INVALID_PARAMETER);  // already closed
}

// --- Data ---------------------------------------------------------------------------

TEST_F(HostFileSystemTest, ReadWriteAndSeek) {
  Mount();
  EFI_FILE_PROTOCOL *F = MustOpen(Root(), u"data.bin", RWC);
  ASSERT_NE(F, nullptr);
  enum Op { Write, Read, Seek, Tell };
  struct Step {
    Op What;
    std::string Data;  // written, or expected from a read
    UINT64 Number;     // seek target, read size or expected position
    EFI_STATUS Status;
  };
  // The length is given because the text holds nulls: 5 letters, 3 zero bytes and the X make 9.
  // Built from the literal alone, the string would stop after "hello".
  const std::string Hole("hello\0\0\0X", 9);
  // The position after writing "hello" is 5. From 0, a read of 3 gives "hel", and asking for 100
  // more gives the 2 bytes left. At 5 a read succeeds with nothing. Seeking to 8 is allowed,
  // though a read there fails; writing X there zeroes bytes 5 to 7 and leaves the position at 9.
  const Step Steps[] = {
      {Write, "hello", 0, EFI_SUCCESS},
      {Tell, "", 5, EFI_SUCCESS},
      {Seek, "", 0, EFI_SUCCESS},
      {Read, "hel", 3, EFI_SUCCESS},
      {Read, "lo", 100, EFI_SUCCESS},
      {Read, "", 100, EFI_SUCCESS},  // exactly at the end
      {Seek, "", EFI_FILE_POSITION_END, EFI_SUCCESS},
      {Tell, "", 5, EFI_SUCCESS},
      {Seek, "", 8, EFI_SUCCESS},
      {Read, "", 1, EFI_DEVICE_ERROR},  // past the end
      {Write, "X", 0, EFI_SUCCESS},     // fills the gap with zeros
      {Tell, "", 9, EFI_SUCCESS},
      {Seek, "", 0, EFI_SUCCESS},
      {Read, Hole, 100, EFI_SUCCESS},
      {Seek, "", 1, EFI_SUCCESS},
      {Write, "EL", 0, EFI_SUCCESS},  // overwrites in place
      {Seek, "", 0, EFI_SUCCESS},
      {Read, "hELlo", 5, EFI_SUCCESS},
  };
  for (size_t I = 0; I < std::size(Steps); ++I) {
    const Step &S = Steps[I];
    SCOPED_TRACE("step " + std::to_string(I));
    if (S.What == Write) {
      // The enumerator Write hides the fixture's helper of that name, hence "this->".
      EXPECT_EQ(this->Write(F, S.Data), S.Status);
    } else if (S.What == Seek) {
      EXPECT_EQ(F->SetPosition(F, S.Number), S.Status);
    } else if (S.What == Tell) {
      UINT64 Position = 0;
      EXPECT_EQ(F->GetPosition(F, &Position), S.Status);
      EXPECT_EQ(Position, S.Number);
    } else {
      std::string Buffer(S.Number, '?');
      // Size goes in as the room offered and comes back as the bytes read, so the comparison takes
      // just that many from the buffer.
      UINTN Size = Buffer.size();
      EXPECT_EQ(F->Read(F, &Size, Buffer.data()), S.Status);
      if (S.Status == EFI_SUCCESS) EXPECT_EQ(Buffer.substr(0, Size), S.Data);
    }
  }
  EXPECT_EQ(F->Flush(F), EFI_SUCCESS);
  // Compares with the host's copy after the flush. The gap must be real zero bytes in the file,
  // not just something the handle shows.
  EXPECT_EQ(Slurp(Host("data.bin")), std::string("hELlo\0\0\0X", 9));
  EXPECT_EQ(FileInfo(F).Head.FileSize, 9u);
}

TEST_F(HostFileSystemTest, OperationsThatDoNotApply) {
  Put("file.txt", "text");
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  // Opened for writing, so that the refusals below come from its being a directory and not from
  // the open mode.
  EFI_FILE_PROTOCOL *Dir = MustOpen(Root, u"\\", RW);
  EFI_FILE_PROTOCOL *ReadOnly = MustOpen(Root, u"file.txt", R);
  UINTN Size = 1;
  char Byte = 'x';
  UINT64 Position = 0;
  EXPECT_EQ(Dir->Write(Dir, &Size, &Byte), EFI_UNSUPPORTED);
  EXPECT_EQ(Dir->GetPosition(Dir, &Position), EFI_UNSUPPORTED);
  EXPECT_EQ(Dir->SetPosition(Dir, 1), EFI_UNSUPPORTED);
  // Position 0 is the one seek a directory takes, since it restarts the listing.
  EXPECT_EQ(Dir->SetPosition(Dir, 0), EFI_SUCCESS);
  // Writing and flushing both need a handle opened for writing. The volume itself is writable
  // here, so the status is EFI_ACCESS_DENIED and not the EFI_WRITE_PROTECTED of a read-only
  // volume.
  EXPECT_EQ(ReadOnly->Write(ReadOnly, &Size, &Byte), EFI_ACCESS_DENIED);
  EXPECT_EQ(ReadOnly->Flush(ReadOnly), EFI_ACCESS_DENIED);
  EXPECT_EQ(Slurp(Host("file.txt")), "text");
  // Names no kind of information the volume offers. It must be refused in both directions, even
  // with a size of 0, where a known type would answer EFI_BUFFER_TOO_SMALL.
  EFI_GUID Unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  Size = 0;
  EXPECT_EQ(ReadOnly->GetInfo(ReadOnly, &Unknown, &Size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(ReadOnly->SetInfo(ReadOnly, &Unknown, 1, &Byte), EFI_UNSUPPORTED);
  EXPECT_EQ(ReadOnly->ReadEx(ReadOnly, nullptr), EFI_UNSUPPORTED);
}

// --- Names ---------------------------------------------------------------------------

TEST_F(HostFileSystemTest, NamesCompareWithoutRegardToCase) {
  Put("foo.txt", "foo");
  Put("Sub Dir/Bar.TXT", "bar");
  Put("\xC3\xA4pfel.txt", "apple");  // "äpfel.txt"
  // The test needs a host directory that tells "Dup" from "dup". On one that doesn't, the second
  // Put would overwrite the first and the "upper" rows would fail.
  Put("Dup", "upper");
  Put("dup", "lower");
  Mount();
  struct Case {
    const char16_t *Name;
    const char *Content;
  };
  // DUP matches neither spelling exactly, so the listing order decides, and it puts "Dup" before
  // "dup". A slash separates components just as a backslash does, and every component of a path is
  // matched without regard to case, not just the last.
  const Case Cases[] = {
      {u"FOO.TXT", "foo"},
      {u"Foo.Txt", "foo"},
      {u"sub dir\\bar.txt", "bar"},
      {u"SUB DIR/BAR.TXT", "bar"},
      {u"\\SUB DIR\\..\\foo.TXT", "foo"},
      {u"\u00C4PFEL.TXT", "apple"},  // Ä finds ä
      {u"Dup", "upper"},
      {u"dup", "lower"},  // an exact match wins
      {u"DUP", "upper"},  // else the first in listing order
  };
  EFI_FILE_PROTOCOL *Root = this->Root();
  for (const Case &C : Cases) {
    EFI_FILE_PROTOCOL *F = nullptr;
    ASSERT_EQ(Open(Root, C.Name, R, &F), EFI_SUCCESS) << Narrow(C.Name);
    EXPECT_EQ(ReadAll(F), C.Content) << Narrow(C.Name);
    F->Close(F);
  }
  // Creating a name that exists in another case opens the existing file.
  EFI_FILE_PROTOCOL *F = MustOpen(Root, u"FOO.txt", RWC);
  // The content is still there, so CREATE on an existing file doesn't empty it.
  EXPECT_EQ(ReadAll(F), "foo");
  // The handle reports the host's spelling, not the one used to open it.
  EXPECT_EQ(FileInfo(F).Name, u"foo.txt");
  EXPECT_EQ(HostNames(RootDir), (std::vector<std::string>{"Dup", "Sub Dir", "dup", "foo.txt", "\xC3\xA4pfel.txt"}));
}

// Lookups in another case go through a record of the directory's names:
// every change, the shell's own or another program's, must show in it.
TEST_F(HostFileSystemTest, LookupsInAnotherCaseFollowEveryChange) {
  Put("d/Alpha.txt", "alpha");
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  // Opens for reading and closes at once, so a lookup leaves no handle behind and changes nothing
  // in the directory.
  auto Found = [&](const char16_t *Name) {
    EFI_FILE_PROTOCOL *F = nullptr;
    EFI_STATUS Status = Open(Root, Name, R, &F);
    if (Status == EFI_SUCCESS) F->Close(F);
    return Status == EFI_SUCCESS;
  };
  EXPECT_TRUE(Found(u"D\\ALPHA.TXT"));
  // This miss comes before the file exists. If the miss were remembered, the lookup after the
  // creation below would still fail.
  EXPECT_FALSE(Found(u"D\\BETA.TXT"));

  // This handle stays open through the rename and the move below, until Delete closes it.
  EFI_FILE_PROTOCOL *Beta = MustOpen(Root, u"d\\Beta.txt", RWC);
  EXPECT_TRUE(Found(u"D\\BETA.TXT"));
  // Made again in another case, the name opens the file just made.
  EFI_FILE_PROTOCOL *Again = MustOpen(Root, u"D\\BETA.txt", RWC);
  EXPECT_EQ(FileInfo(Again).Name, u"Beta.txt");
  Again->Close(Again);

  Info I = FileInfo(Beta);
  // A bare name renames within the same directory. The spelling used so far must stop matching and
  // the new one must start.
  I.Name = u"Gamma.txt";
  ASSERT_EQ(SetInfo(Beta, I), EFI_SUCCESS);
  EXPECT_FALSE(Found(u"D\\BETA.TXT"));
  EXPECT_TRUE(Found(u"D\\GAMMA.TXT"));
  Again = MustOpen(Root, u"D\\BETA.TXT", RWC);  // the old name is free again
  ASSERT_NE(Again, nullptr);
  // No entry matches any more, so a new file is made, and it takes the spelling it was asked for.
  EXPECT_EQ(FileInfo(Again).Name, u"BETA.TXT");
  EXPECT_EQ(Again->Delete(Again), EFI_SUCCESS);
  I.Name = u"\\Moved.txt";  // into the root: gone from d
  ASSERT_EQ(SetInfo(Beta, I), EFI_SUCCESS);
  // A move changes two directories: the name must be gone from d and be found in the root.
  EXPECT_FALSE(Found(u"D\\GAMMA.TXT"));
  EXPECT_TRUE(Found(u"MOVED.TXT"));
  EXPECT_EQ(Beta->Delete(Beta), EFI_SUCCESS);
  EXPECT_FALSE(Found(u"MOVED.TXT"));

  // Directories take the same route as files, so making and deleting one must show up too.
  EFI_FILE_PROTOCOL *Sub = MustOpen(Root, u"d\\Sub", RWC, EFI_FILE_DIRECTORY);
  EXPECT_TRUE(Found(u"D\\SUB"));
  EXPECT_EQ(Sub->Delete(Sub), EFI_SUCCESS);
  EXPECT_FALSE(Found(u"D\\SUB"));

  // Another program's changes, once the host's clock has moved on from the
  // shell's last change (hosts with coarse file times need the wait).
  usleep(50 * 1000);
  Put("d/Delta.txt", "delta");
  EXPECT_TRUE(Found(u"D\\DELTA.TXT"));
  // Waits again so that the removal gets a later directory time than the file added just before
  // it.
  usleep(50 * 1000);
  fs::remove(Host("d/Alpha.txt"));
  EXPECT_FALSE(Found(u"D\\ALPHA.TXT"));
}

// --- Listings --------------------------------------------------------------------------

TEST_F(HostFileSystemTest, ListingsAreSortedWithDotEntriesBelowTheRoot) {
  Put("b.txt", "");
  Put("a.txt", "");
  Put("A.txt", "");
  Put("C", "");
  Put("dir/x", "x");
  // The link and the pipe are there to be left out: the listings below must show neither.
  ASSERT_EQ(symlink("/etc", Host("link").c_str()), 0);
  ASSERT_EQ(mkfifo(Host("pipe").c_str(), 0600), 0);
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  // Letter case decides only between names that are otherwise equal: "A.txt" comes before "a.txt",
  // yet "C" follows "b.txt", where plain byte order would put it second. The root has no dot
  // entries.
  EXPECT_EQ(Names(Root), (std::vector<std::string>{"A.txt", "a.txt", "b.txt", "C", "dir"}));
  EXPECT_EQ(Names(Root), std::vector<std::string>{});  // the end stays the end
  // The handle is at its end, so it has to be rewound before it lists again.
  ASSERT_EQ(Root->SetPosition(Root, 0), EFI_SUCCESS);
  std::vector<Info> Again = List(Root);
  ASSERT_EQ(Again.size(), 5u);
  // Index 4 is "dir" and index 0 is "A.txt" in the order checked above.
  EXPECT_EQ(Again[4].Head.Attribute & EFI_FILE_DIRECTORY, EFI_FILE_DIRECTORY);
  EXPECT_EQ(Again[0].Head.Attribute & EFI_FILE_DIRECTORY, 0u);

  EFI_FILE_PROTOCOL *Dir = MustOpen(Root, u"DIR");
  std::vector<Info> Entries = List(Dir);
  // The two dot entries come first, before the sorted names, and both are marked as directories.
  ASSERT_EQ(Entries.size(), 3u);
  EXPECT_EQ(Entries[0].Name, u".");
  EXPECT_EQ(Entries[1].Name, u"..");
  EXPECT_EQ(Entries[2].Name, u"x");
  EXPECT_NE(Entries[0].Head.Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_NE(Entries[1].Head.Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(Entries[2].Head.FileSize, 1u);
}

TEST_F(HostFileSystemTest, SmallBuffersGetTheSizeNeeded) {
  Put("dir/abc", "");
  Mount("label = Vol\n");
  EFI_FILE_PROTOCOL *Dir = MustOpen(Root(), u"dir");
  // The name "." takes one character and its terminator, 2 CHAR16 behind the fixed part.
  const UINTN DotSize = SIZE_OF_EFI_FILE_INFO + 2 * sizeof(CHAR16);
  std::vector<UINT8> Buffer(512);
  UINTN Size = 0;
  // With size 0 a null buffer is allowed, since nothing would be copied. The call is a question
  // about the size.
  EXPECT_EQ(Dir->Read(Dir, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, DotSize);
  // One byte short is still too small. No partial record counts as a success.
  Size = DotSize - 1;
  EXPECT_EQ(Dir->Read(Dir, &Size, Buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, DotSize);
  Size = DotSize;  // the position did not move: "." again, now in an exact fit
  ASSERT_EQ(Dir->Read(Dir, &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, DotSize);
  EXPECT_EQ(ParseInfo(std::vector<UINT8>(Buffer.begin(), Buffer.begin() + Size)).Name, u".");
  // Reads past ".." with ample room, so that the next entry is "abc".
  Size = Buffer.size();
  ASSERT_EQ(Dir->Read(Dir, &Size, Buffer.data()), EFI_SUCCESS);
  Size = 1;
  EXPECT_EQ(Dir->Read(Dir, &Size, Buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_INFO + 4 * sizeof(CHAR16));  // "abc"
  Size = Buffer.size();
  ASSERT_EQ(Dir->Read(Dir, &Size, Buffer.data()), EFI_SUCCESS);
  Size = Buffer.size();
  // The end of a listing is a success with size 0, not an error.
  EXPECT_EQ(Dir->Read(Dir, &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);

  struct Case {
    EFI_GUID *Type;
    UINTN Needed;
  };
  // Each text has three letters, so 4 CHAR16 with the terminator. The label record has no fixed
  // part and is just those 8 bytes. "Vol" comes from the label key given to Mount.
  const Case Cases[] = {
      {&gEfiFileInfoGuid, SIZE_OF_EFI_FILE_INFO + 4 * sizeof(CHAR16)},               // "dir"
      {&gEfiFileSystemInfoGuid, SIZE_OF_EFI_FILE_SYSTEM_INFO + 4 * sizeof(CHAR16)},  // "Vol"
      {&gEfiFileSystemVolumeLabelInfoIdGuid, 4 * sizeof(CHAR16)},
  };
  for (const Case &C : Cases) {
    Size = C.Needed - 1;
    EXPECT_EQ(Dir->GetInfo(Dir, C.Type, &Size, Buffer.data()), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, C.Needed);
    Size = C.Needed;
    // The size is enough now, so a missing buffer is the caller's mistake. The order of the checks
    // matters: the size comes first, and only then the pointer.
    EXPECT_EQ(Dir->GetInfo(Dir, C.Type, &Size, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Dir->GetInfo(Dir, C.Type, &Size, Buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(Size, C.Needed);
  }
}

// --- Confinement -------------------------------------------------------------------------

TEST_F(HostFileSystemTest, NothingOutsideTheDirectoryCanBeReached) {
  Put("inside.txt", "inside");
  Put("sub/inside2.txt", "inside2");
  ASSERT_EQ(symlink("/etc", Host("etc-link").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", Host("passwd-link").c_str()), 0);
  ASSERT_EQ(symlink((Base + "/outside").c_str(), Host("sub/escape").c_str()), 0);
  // This link leads to a file inside the directory and must be refused all the same. The refusal
  // rests on its being a link, not on where it goes.
  ASSERT_EQ(symlink("../inside.txt", Host("sub/inner-link").c_str()), 0);
  Mount();
  struct Case {
    // A string and not a pointer, because one row has a null in the middle: 10 characters, the
    // null and 10 more make the 21 given there.
    std::u16string Name;
    UINT64 Mode;
    UINT64 Attributes;
    EFI_STATUS Status;
    const char *Content;  // of what was opened
  };
  // One component may have up to 255 characters. That length is valid and merely not found, while
  // 256 is refused as a bad name.
  const std::u16string Long(256, u'a'), Longest(255, u'a');
  std::u16string Deep;
  // 2100 rounds of two characters make 4200, so the whole path is too long although each component
  // is short.
  for (int I = 0; I < 2100; ++I) Deep += u"a\\";  // past 4096 characters
  // From the root, ..\..\outside\secret becomes \outside\secret inside the volume, where no such
  // entry exists. /etc/passwd likewise means an etc directory below the root. Opening a link or
  // going through one gives EFI_NOT_FOUND, but creating at a link's own name gives
  // EFI_ACCESS_DENIED, because the name is taken.
  const Case Cases[] = {
      {u"..\\..\\outside\\secret", R, 0, EFI_NOT_FOUND, nullptr},
      {u"\\..\\..\\..\\inside.txt", R, 0, EFI_SUCCESS, "inside"},  // ".." at the root stays there
      {u"sub\\..\\..\\..\\inside.txt", R, 0, EFI_SUCCESS, "inside"},
      {u"/etc/passwd", R, 0, EFI_NOT_FOUND, nullptr},
      {u"\\etc\\passwd", R, 0, EFI_NOT_FOUND, nullptr},
      {u"etc-link\\passwd", R, 0, EFI_NOT_FOUND, nullptr},
      {u"etc-link", R, 0, EFI_NOT_FOUND, nullptr},
      {u"passwd-link", R, 0, EFI_NOT_FOUND, nullptr},
      {u"passwd-link", RW, 0, EFI_NOT_FOUND, nullptr},
      {u"sub\\escape\\secret", R, 0, EFI_NOT_FOUND, nullptr},
      {u"sub\\escape\\new.txt", RWC, 0, EFI_NOT_FOUND, nullptr},
      {u"sub\\inner-link", R, 0, EFI_NOT_FOUND, nullptr},  // links are never followed
      {u"passwd-link", RWC, 0, EFI_ACCESS_DENIED, nullptr},
      {u"sub\\escape", RWC, EFI_FILE_DIRECTORY, EFI_ACCESS_DENIED, nullptr},
      {std::u16string(u"inside.txt\0..\\outside", 21), R, 0, EFI_SUCCESS, "inside"},  // cut at the null
      {u"sub/inside2.txt", R, 0, EFI_SUCCESS, "inside2"},
      {Long, R, 0, EFI_INVALID_PARAMETER, nullptr},
      {Long, RWC, 0, EFI_INVALID_PARAMETER, nullptr},
      {Longest, R, 0, EFI_NOT_FOUND, nullptr},
      {Deep + u"x", R, 0, EFI_INVALID_PARAMETER, nullptr},
  };
  EFI_FILE_PROTOCOL *Root = this->Root();
  for (const Case &C : Cases) {
    EFI_FILE_PROTOCOL *F = nullptr;
    // Cuts the name so that the path of over 4000 characters doesn't flood a failure message.
    EXPECT_EQ(Open(Root, C.Name, C.Mode, &F, C.Attributes), C.Status) << Narrow(C.Name.substr(0, 40));
    if (F != nullptr && C.Content != nullptr) EXPECT_EQ(ReadAll(F), C.Content);
    if (F != nullptr) F->Close(F);
  }
  // Checks the host after every row has run. The attempts to create through the link must have
  // left nothing outside, and the link must still be a link.
  EXPECT_EQ(HostNames(Base + "/outside"), std::vector<std::string>{"secret"});
  EXPECT_EQ(Slurp(Base + "/outside/secret"), "secret");
  EXPECT_TRUE(fs::is_symlink(Host("passwd-link")));
}

TEST_F(HostFileSystemTest, RenamesStayInsideTheDirectory) {
  Put("sub/file.txt", "data");
  ASSERT_EQ(symlink((Base + "/outside").c_str(), Host("escape").c_str()), 0);
  Mount();
  EFI_FILE_PROTOCOL *F = MustOpen(Root(), u"sub\\file.txt", RW);
  Info I = FileInfo(F);
  I.Name = u"\\escape\\moved.txt";
  // The target directory is a link, so for the volume it doesn't exist. The file hasn't moved, and
  // the same handle and record can be used for the next attempt.
  EXPECT_EQ(SetInfo(F, I), EFI_NOT_FOUND);
  I.Name = u"..\\..\\..\\moved.txt";  // climbs to the root and no further
  EXPECT_EQ(SetInfo(F, I), EFI_SUCCESS);
  EXPECT_EQ(Slurp(Host("moved.txt")), "data");
  // From sub the first ".." reaches the root and the other two stay there. A rename that really
  // climbed would show up here as a third entry in Base.
  EXPECT_EQ(HostNames(Base), (std::vector<std::string>{"outside", "root"}));
  EXPECT_EQ(HostNames(Base + "/outside"), std::vector<std::string>{"secret"});
}

// --- Changing files -----------------------------------------------------------------------

TEST_F(HostFileSystemTest, SetInfoRenamesMovesAndResizes) {
  // A row changes just what it names. Gone is checked when given, Present in every row, so a
  // refused call must also leave the old content in place.
  struct Case {
    const char16_t *Open;
    UINT64 Mode;
    const char16_t *NewName;  // null: keep
    int64_t NewSize;          // -1: keep
    UINT64 FlipAttributes;
    EFI_STATUS Status;
    const char *Gone, *Present;  // host paths after the call
    std::string PresentContent;
  };
  const Case Cases[] = {
      {u"a.txt", RW, u"renamed.txt", -1, 0, EFI_SUCCESS, "a.txt", "renamed.txt", "alpha"},
      {u"a.txt", RW, u"A.TXT", -1, 0, EFI_SUCCESS, "a.txt", "A.TXT", "alpha"},  // only the case
      {u"a.txt", RW, u"c.txt", -1, 0, EFI_ACCESS_DENIED, nullptr, "a.txt", "alpha"},
      {u"a.txt", RW, u"C.TXT", -1, 0, EFI_ACCESS_DENIED, nullptr, "c.txt", "gamma"},
      {u"a.txt", RW, u"sub\\moved.txt", -1, 0, EFI_SUCCESS, "a.txt", "sub/moved.txt", "alpha"},
      {u"sub\\b.txt", RW, u"\\top.txt", -1, 0, EFI_SUCCESS, "sub/b.txt", "top.txt", "beta"},
      {u"sub\\b.txt", RW, u"..\\up.txt", -1, 0, EFI_SUCCESS, "sub/b.txt", "up.txt", "beta"},
      {u"a.txt", RW, u"nodir\\x.txt", -1, 0, EFI_NOT_FOUND, nullptr, "a.txt", "alpha"},
      {u"a.txt", RW, u"bad?.txt", -1, 0, EFI_INVALID_PARAMETER, nullptr, "a.txt", "alpha"},
      {u"sub", RW, u"sub\\inner", -1, 0, EFI_ACCESS_DENIED, nullptr, "sub/b.txt", "beta"},  // into itself
      {u"sub", RW, u"folder", -1, 0, EFI_SUCCESS, "sub", "folder/b.txt", "beta"},
      {u"a.txt", RW, nullptr, 2, 0, EFI_SUCCESS, nullptr, "a.txt", "al"},
      {u"a.txt", RW, nullptr, 7, 0, EFI_SUCCESS, nullptr, "a.txt", std::string("alpha\0\0", 7)},
      {u"sub", RW, nullptr, 10, 0, EFI_ACCESS_DENIED, nullptr, "sub/b.txt", "beta"},  // a directory's size
      {u"a.txt", RW, nullptr, -1, EFI_FILE_DIRECTORY, EFI_ACCESS_DENIED, nullptr, "a.txt", "alpha"},
      {u"sub", RW, nullptr, -1, EFI_FILE_DIRECTORY, EFI_ACCESS_DENIED, nullptr, "sub/b.txt", "beta"},
      {u"a.txt", R, u"renamed.txt", -1, 0, EFI_ACCESS_DENIED, nullptr, "a.txt", "alpha"},
      {u"a.txt", R, nullptr, 1, 0, EFI_ACCESS_DENIED, nullptr, "a.txt", "alpha"},
      {u"a.txt", R, nullptr, -1, EFI_FILE_HIDDEN, EFI_SUCCESS, nullptr, "a.txt", "alpha"},  // attributes may
      {u"a.txt", RW, nullptr, -1, EFI_FILE_RESERVED, EFI_INVALID_PARAMETER, nullptr, "a.txt", "alpha"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Narrow(C.Open) + " -> " + (C.NewName ? Narrow(C.NewName) : "") + " size " + std::to_string(C.NewSize));
    // The machine is stopped before its directory is removed. Put then makes the directory again,
    // and Mount finds a complete tree.
    TestMachine::Stop();
    fs::remove_all(RootDir);
    Put("a.txt", "alpha");
    Put("c.txt", "gamma");
    Put("sub/b.txt", "beta");
    Mount();
    EFI_FILE_PROTOCOL *F = MustOpen(Root(), C.Open, C.Mode);
    ASSERT_NE(F, nullptr);
    Info I = FileInfo(F);
    if (C.NewName) I.Name = C.NewName;
    if (C.NewSize >= 0) I.Head.FileSize = (UINT64)C.NewSize;
    // The exclusive or turns the bit around: EFI_FILE_DIRECTORY is added to a.txt but taken from
    // sub. Both would change what kind of entry it is, and both are refused.
    I.Head.Attribute ^= C.FlipAttributes;
    EXPECT_EQ(SetInfo(F, I), C.Status);
    if (C.Gone) EXPECT_FALSE(fs::exists(Host(C.Gone)));
    EXPECT_EQ(Slurp(Host(C.Present)), C.PresentContent);
    if (C.Status == EFI_SUCCESS && C.NewName) {
      std::u16string Name = C.NewName;
      // The handle must report the last component, so sub\moved.txt gives "moved.txt". Without a
      // backslash rfind returns npos, and adding 1 wraps to 0, which keeps the whole name.
      EXPECT_EQ(FileInfo(F).Name, Name.substr(Name.rfind(u'\\') + 1));
    }
  }
}

TEST_F(HostFileSystemTest, OpenHandlesFollowARenamedDirectory) {
  Put("old/inner/leaf.txt", "leaf");
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  EFI_FILE_PROTOCOL *Dir = MustOpen(Root, u"old", RW);
  // Inner and Leaf are opened under the old name and aren't opened again. They show whether
  // handles below a renamed directory still work.
  EFI_FILE_PROTOCOL *Inner = MustOpen(Root, u"old\\inner");
  EFI_FILE_PROTOCOL *Leaf = MustOpen(Root, u"old\\inner\\leaf.txt", RW);
  Info I = FileInfo(Leaf);
  // The hidden flag has no counterpart in the host's permission bits, so a rename on the host
  // alone wouldn't prove that it is carried along.
  I.Head.Attribute |= EFI_FILE_HIDDEN;
  ASSERT_EQ(SetInfo(Leaf, I), EFI_SUCCESS);
  I = FileInfo(Dir);
  I.Name = u"new";
  ASSERT_EQ(SetInfo(Dir, I), EFI_SUCCESS);
  // Opening relative to Inner would fail if that handle still looked under "old".
  EFI_FILE_PROTOCOL *F = MustOpen(Inner, u"leaf.txt");
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(ReadAll(F), "leaf");
  EXPECT_EQ(FileInfo(F).Head.Attribute & EFI_FILE_HIDDEN, EFI_FILE_HIDDEN);  // the attribute moved along
  EXPECT_EQ(FileInfo(Leaf).Name, u"leaf.txt");
  EXPECT_EQ(Names(Inner), (std::vector<std::string>{".", "..", "leaf.txt"}));
  EXPECT_EQ(FileInfo(Dir).Name, u"new");
}

// EFI_WARN_DELETE_FAILURE means that the entry stays while the handle is closed all the same.
// After Delete the pointer can't be used, whatever the status.
TEST_F(HostFileSystemTest, DeleteClosesTheHandleEitherWay) {
  Put("file.txt", "x");
  Put("full/child", "y");
  fs::create_directory(Host("empty"));
  Mount();
  struct Case {
    const char16_t *Name;
    UINT64 Mode;
    EFI_STATUS Status;
    const char *HostPath;
    bool Remains;
  };
  // The order counts: "full" can't be deleted while it has a child, and the child survives because
  // its handle is for reading. Both are therefore still there for the row about the root, which
  // checks that "full" exists.
  const Case Cases[] = {
      {u"FILE.TXT", RW, EFI_SUCCESS, "file.txt", false},
      {u"empty", RW, EFI_SUCCESS, "empty", false},
      {u"full", RW, EFI_WARN_DELETE_FAILURE, "full/child", true},
      {u"full\\child", R, EFI_WARN_DELETE_FAILURE, "full/child", true},  // opened for reading only
      {u"\\", RW, EFI_WARN_DELETE_FAILURE, "full", true},                // the root
  };
  EFI_FILE_PROTOCOL *Root = this->Root();
  for (const Case &C : Cases) {
    EFI_FILE_PROTOCOL *F = MustOpen(Root, C.Name, C.Mode);
    ASSERT_NE(F, nullptr);
    auto Close = F->Close;  // the handle's memory is gone after Delete
    EXPECT_EQ(F->Delete(F), C.Status) << Narrow(C.Name);
    EXPECT_EQ(Close(F), EFI_INVALID_PARAMETER) << Narrow(C.Name);  // no longer a handle
    EXPECT_EQ(fs::exists(Host(C.HostPath)), C.Remains) << Narrow(C.Name);
  }
  EFI_FILE_PROTOCOL *F = nullptr;
  EXPECT_EQ(Open(Root, u"file.txt", R, &F), EFI_NOT_FOUND);
}

// --- Read-only volumes and files ------------------------------------------------------------

TEST_F(HostFileSystemTest, ReadOnlyVolumeRefusesChanges) {
  Put("file.txt", "keep");
  Mount("read-only = true\n");
  EFI_FILE_PROTOCOL *Root = this->Root();
  EFI_FILE_PROTOCOL *F = nullptr;
  EXPECT_EQ(Open(Root, u"file.txt", RW, &F), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(Root, u"new.txt", RWC, &F), EFI_WRITE_PROTECTED);
  F = MustOpen(Root, u"file.txt");
  EXPECT_EQ(ReadAll(F), "keep");
  Info I = FileInfo(F);
  // Nothing marked the file itself read-only. The attribute comes from the volume's setting.
  EXPECT_NE(I.Head.Attribute & EFI_FILE_READ_ONLY, 0u);
  I.Head.Attribute |= EFI_FILE_HIDDEN;
  // On a writable volume this change is allowed through a reading handle, so the refusal is the
  // volume's.
  EXPECT_EQ(SetInfo(F, I), EFI_WRITE_PROTECTED);
  UINTN Size = 1;
  // The handle is for reading only, which elsewhere gives EFI_ACCESS_DENIED. Here the volume's own
  // state decides first.
  EXPECT_EQ(F->Write(F, &Size, (void *)"x"), EFI_WRITE_PROTECTED);
  // A writable array, because SetInfo takes a plain pointer. Its sizeof includes the terminator,
  // which the label record must have.
  CHAR16 Label[] = u"New";
  EXPECT_EQ(Root->SetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof Label, Label), EFI_WRITE_PROTECTED);
  std::vector<UINT8> System = GetInfo(Root, gEfiFileSystemInfoGuid);
  EFI_FILE_SYSTEM_INFO Head;
  std::memcpy(&Head, System.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_EQ(Head.ReadOnly, TRUE);
  // The deletion is refused, yet F is closed by it and must not be used afterwards.
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(Slurp(Host("file.txt")), "keep");
  EXPECT_EQ(HostNames(RootDir), std::vector<std::string>{"file.txt"});
}

TEST_F(HostFileSystemTest, ReadOnlyFileFollowsTheOwnerWriteBit) {
  Put("locked.txt", "locked");
  ASSERT_EQ(chmod(Host("locked.txt").c_str(), 0444), 0);
  Put("free.txt", "free");
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  EFI_FILE_PROTOCOL *F = nullptr;
  EXPECT_EQ(Open(Root, u"locked.txt", RW, &F), EFI_ACCESS_DENIED);
  F = MustOpen(Root, u"locked.txt");
  Info I = FileInfo(F);
  // An exact comparison: the missing write bit must give this attribute and no other.
  EXPECT_EQ(I.Head.Attribute, EFI_FILE_READ_ONLY);
  I.Head.Attribute &= ~EFI_FILE_READ_ONLY;  // allowed through a read-only handle
  ASSERT_EQ(SetInfo(F, I), EFI_SUCCESS);
  struct stat S;
  ASSERT_EQ(stat(Host("locked.txt").c_str(), &S), 0);
  EXPECT_NE(S.st_mode & S_IWUSR, 0u);
  // The attribute was cleared through F, which stays a reading handle. Writing takes a new open,
  // and it succeeds now that the host's bit is back.
  EFI_FILE_PROTOCOL *W = MustOpen(Root, u"locked.txt", RW);
  ASSERT_NE(W, nullptr);
  EXPECT_EQ(Write(W, "LOCK"), EFI_SUCCESS);

  EFI_FILE_PROTOCOL *Free = MustOpen(Root, u"free.txt", RW);
  I = FileInfo(Free);
  I.Head.Attribute |= EFI_FILE_READ_ONLY;
  ASSERT_EQ(SetInfo(Free, I), EFI_SUCCESS);
  ASSERT_EQ(stat(Host("free.txt").c_str(), &S), 0);
  EXPECT_EQ(S.st_mode & S_IWUSR, 0u);
  // Free is still open for writing. The attribute stops new opens for writing, while opening for
  // reading goes on working below.
  EXPECT_EQ(Open(Root, u"free.txt", RW, &F), EFI_ACCESS_DENIED);
  EXPECT_NE(FileInfo(MustOpen(Root, u"free.txt")).Head.Attribute & EFI_FILE_READ_ONLY, 0u);

  // A file made read-only can still be written through the handle that made it.
  EFI_FILE_PROTOCOL *Made = MustOpen(Root, u"made.txt", RWC, EFI_FILE_READ_ONLY);
  ASSERT_NE(Made, nullptr);
  EXPECT_EQ(Write(Made, "first"), EFI_SUCCESS);
  EXPECT_EQ(Open(Root, u"made.txt", RW, &F), EFI_ACCESS_DENIED);
  EXPECT_EQ(Slurp(Host("made.txt")), "first");
}

// --- Full volumes ------------------------------------------------------------------------------

TEST_F(HostFileSystemTest, SizeLimitMakesTheVolumeFull) {
  Put("existing.bin", std::string(600, 'e'));
  Put("sub/more.bin", std::string(100, 'm'));
  Mount("size-limit = 1000\n");
  EFI_FILE_PROTOCOL *Root = this->Root();
  // Reads the free space anew at each call and checks on the way that the reported volume size
  // stays at the limit.
  auto Space = [&] {
    std::vector<UINT8> Record = GetInfo(Root, gEfiFileSystemInfoGuid);
    EFI_FILE_SYSTEM_INFO Head;
    std::memcpy(&Head, Record.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
    EXPECT_EQ(Head.VolumeSize, 1000u);
    return Head.FreeSpace;
  };
  EXPECT_EQ(Space(), 300u);
  EFI_FILE_PROTOCOL *F = MustOpen(Root, u"new.bin", RWC);
  ASSERT_NE(F, nullptr);
  // Starts at 99, so the 0 expected below must have been stored by the call. Position starts at 1
  // for the same reason.
  UINTN Written = 99;
  // 301 bytes for 300 free. The write is refused as a whole: no bytes, no change to the file and
  // no move of the position.
  EXPECT_EQ(Write(F, std::string(301, 'n'), &Written), EFI_VOLUME_FULL);
  EXPECT_EQ(Written, 0u);
  EXPECT_EQ(Slurp(Host("new.bin")), "");  // nothing half-written
  UINT64 Position = 1;
  EXPECT_EQ(F->GetPosition(F, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 0u);
  // Exactly the free amount fits, and then even one byte is too many.
  EXPECT_EQ(Write(F, std::string(300, 'n')), EFI_SUCCESS);
  EXPECT_EQ(Space(), 0u);
  EXPECT_EQ(Write(F, "x"), EFI_VOLUME_FULL);

  EFI_FILE_PROTOCOL *E = MustOpen(Root, u"existing.bin", RW);
  EXPECT_EQ(Write(E, std::string(600, 'o')), EFI_SUCCESS);  // overwriting takes no room
  // One byte at 700 would make the file 701 long, 101 more than now, with nothing free.
  ASSERT_EQ(E->SetPosition(E, 700), EFI_SUCCESS);
  EXPECT_EQ(Write(E, "x"), EFI_VOLUME_FULL);  // the gap would count
  Info I = FileInfo(E);
  // Growing through the file information falls under the same limit: 601 is one byte more than the
  // volume has left.
  I.Head.FileSize = 601;
  EXPECT_EQ(SetInfo(E, I), EFI_VOLUME_FULL);
  I.Head.FileSize = 100;  // shrinking frees room
  ASSERT_EQ(SetInfo(E, I), EFI_SUCCESS);
  // Shrinking from 600 to 100 gives back 500 bytes at once. The write below takes them all again:
  // 100 + 500 = 600.
  EXPECT_EQ(Space(), 500u);
  ASSERT_EQ(E->SetPosition(E, 100), EFI_SUCCESS);
  EXPECT_EQ(Write(E, std::string(500, 'p')), EFI_SUCCESS);
  EXPECT_EQ(fs::file_size(Host("existing.bin")), 600u);
}

// --- Information ----------------------------------------------------------------------------------

TEST_F(HostFileSystemTest, FileInfoReportsHostTimesInUtc) {
  Put("dated.txt", std::string(5000, 'd'));
  // 2021-03-04 05:06:07.123456789 UTC and 2001-02-03 04:05:06 UTC.
  const timespec Times[2] = {{1614834367, 123456789}, {981173106, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host("dated.txt").c_str(), Times, 0), 0);
  Mount();
  EFI_FILE_PROTOCOL *F = MustOpen(Root(), u"dated.txt", RW);
  Info I = FileInfo(F);
  // "dated.txt" has 9 characters, 10 with the terminator.
  EXPECT_EQ(I.Head.Size, SIZE_OF_EFI_FILE_INFO + 10 * sizeof(CHAR16));
  EXPECT_EQ(I.Head.FileSize, 5000u);
  // 5000 bytes rounded up to whole blocks of 4096: two blocks, 8192.
  EXPECT_EQ(I.Head.PhysicalSize, 8192u);
  EXPECT_EQ(I.Name, u"dated.txt");
  struct Expected {
    const EFI_TIME &Time;
    UINT16 Year;
    UINT8 Month, Day, Hour, Minute, Second;
    UINT32 Nanosecond;
  };
  const Expected Cases[] = {
      {I.Head.LastAccessTime, 2021, 3, 4, 5, 6, 7, 123456789},
      {I.Head.ModificationTime, 2001, 2, 3, 4, 5, 6, 0},
  };
  for (const Expected &E : Cases) {
    EXPECT_EQ(E.Time.Year, E.Year);
    EXPECT_EQ(E.Time.Month, E.Month);
    EXPECT_EQ(E.Time.Day, E.Day);
    EXPECT_EQ(E.Time.Hour, E.Hour);
    EXPECT_EQ(E.Time.Minute, E.Minute);
    EXPECT_EQ(E.Time.Second, E.Second);
    EXPECT_EQ(E.Time.Nanosecond, E.Nanosecond);
    // The times are in UTC but carry the "unspecified" zone. On the way in, that zone is read as
    // UTC again, so a record can be sent back as it was read.
    EXPECT_EQ(E.Time.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
    EXPECT_EQ(E.Time.Daylight, 0);
  }
  // The creation time can't be set with utimensat, so only a plausible range is checked.
  EXPECT_GE(I.Head.CreateTime.Year, 2020);  // made by this test
  EXPECT_GE(I.Head.CreateTime.Month, 1);

  // Setting times: one in UTC, one an hour east of it (UTC+01:00, which
  // EFI_TIME writes as -60); a zero time keeps its value.
  Info Change = I;
  Change.Head.ModificationTime = {2020, 1, 2, 3, 4, 5, 0, 500, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  Change.Head.LastAccessTime = {};
  ASSERT_EQ(SetInfo(F, Change), EFI_SUCCESS);
  struct stat S;
  ASSERT_EQ(stat(Host("dated.txt").c_str(), &S), 0);
  // 2020-01-02 03:04:05 UTC in seconds. The access time was sent as zeros and must still have its
  // 2021 value.
  EXPECT_EQ(S.st_mtim.tv_sec, 1577934245);
  EXPECT_EQ(S.st_mtim.tv_nsec, 500);
  EXPECT_EQ(S.st_atim.tv_sec, 1614834367);
  // 04:04:05 with zone -60 is 03:04:05 UTC, because UTC is the local time plus the zone's minutes.
  // The host must show the same second as before.
  Change.Head.ModificationTime = {2020, 1, 2, 4, 4, 5, 0, 0, -60, 0, 0};
  ASSERT_EQ(SetInfo(F, Change), EFI_SUCCESS);
  ASSERT_EQ(stat(Host("dated.txt").c_str(), &S), 0);
  EXPECT_EQ(S.st_mtim.tv_sec, 1577934245);

  // Each entry breaks one rule: month 13, 29 February in a year that isn't a leap year, hour 24, a
  // full second of nanoseconds, a zone beyond 1440 minutes, and a year before 1900.
  const EFI_TIME Bad[] = {
      {2020, 13, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0},
      {2021, 2, 29, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0},
      {2020, 1, 1, 24, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0},
      {2020, 1, 1, 0, 0, 0, 0, 1000000000, EFI_UNSPECIFIED_TIMEZONE, 0, 0},
      {2020, 1, 1, 0, 0, 0, 0, 0, 1441, 0, 0},
      {1899, 12, 31, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0},
  };
  for (const EFI_TIME &T : Bad) {
    Change.Head.ModificationTime = T;
    EXPECT_EQ(SetInfo(F, Change), EFI_INVALID_PARAMETER) << T.Year << "-" << (int)T.Month << "-" << (int)T.Day;
  }
  // A refused record must leave the file's time as it was.
  ASSERT_EQ(stat(Host("dated.txt").c_str(), &S), 0);
  EXPECT_EQ(S.st_mtim.tv_sec, 1577934245);

  // A record read back unchanged is accepted even through a read-only handle.
  EFI_FILE_PROTOCOL *ReadOnly = MustOpen(Root(), u"dated.txt");
  EXPECT_EQ(SetInfo(ReadOnly, FileInfo(ReadOnly)), EFI_SUCCESS);
}

TEST_F(HostFileSystemTest, SideAttributesAreKeptForTheRun) {
  Put("file.txt", "");
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  EFI_FILE_PROTOCOL *F = MustOpen(Root, u"file.txt", RW);
  Info I = FileInfo(F);
  EXPECT_EQ(I.Head.Attribute, 0u);
  I.Head.Attribute = EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE;
  ASSERT_EQ(SetInfo(F, I), EFI_SUCCESS);
  // Closed and opened again in another case, so the attributes must come from the volume and not
  // from the handle that set them.
  F->Close(F);
  F = MustOpen(Root, u"FILE.TXT");
  EXPECT_EQ(FileInfo(F).Head.Attribute, EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE);
  // The listing has to report the same attributes as the file's own handle.
  EXPECT_EQ(List(Root).at(0).Head.Attribute, EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE);
  EFI_FILE_PROTOCOL *Made = MustOpen(Root, u"dir", RWC, EFI_FILE_DIRECTORY | EFI_FILE_HIDDEN);
  EXPECT_EQ(FileInfo(Made).Head.Attribute, EFI_FILE_DIRECTORY | EFI_FILE_HIDDEN);
  // Deleting must also drop the attributes kept for the name, or the directory made next would
  // start out hidden.
  EXPECT_EQ(Made->Delete(Made), EFI_SUCCESS);
  Made = MustOpen(Root, u"dir", RWC, EFI_FILE_DIRECTORY);  // a new entry of the same name starts clean
  EXPECT_EQ(FileInfo(Made).Head.Attribute, EFI_FILE_DIRECTORY);
}

TEST_F(HostFileSystemTest, VolumeInformationAndLabel) {
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  std::vector<UINT8> Record = GetInfo(Root, gEfiFileSystemInfoGuid);
  EFI_FILE_SYSTEM_INFO Head;
  std::memcpy(&Head, Record.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_EQ(Head.Size, Record.size());
  EXPECT_EQ(Head.ReadOnly, FALSE);
  EXPECT_EQ(Head.BlockSize, 4096u);
  // Without a size limit the figures come from the host and differ between machines, so only their
  // relation is checked.
  EXPECT_GT(Head.VolumeSize, 0u);
  EXPECT_LE(Head.FreeSpace, Head.VolumeSize);
  auto Label = [&] {
    std::vector<UINT8> L = GetInfo(Root, gEfiFileSystemVolumeLabelInfoIdGuid);
    // The label record is nothing but text with a terminator, so it can be read as a string
    // directly.
    return std::u16string(reinterpret_cast<const char16_t *>(L.data()));
  };
  EXPECT_EQ(Label(), u"root");  // the directory's name
  EXPECT_EQ(FileInfo(Root).Name, u"");

  CHAR16 NewLabel[] = u"Renamed";
  ASSERT_EQ(Root->SetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof NewLabel, NewLabel), EFI_SUCCESS);
  EXPECT_EQ(Label(), u"Renamed");
  // The fixed part stays zero, its Size field included, and the record is still accepted. The text
  // "Sys" takes 8 bytes with its terminator.
  std::vector<UINT8> Set(SIZE_OF_EFI_FILE_SYSTEM_INFO + 8, 0);
  std::memcpy(Set.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, u"Sys", 8);
  ASSERT_EQ(Root->SetInfo(Root, &gEfiFileSystemInfoGuid, Set.size(), Set.data()), EFI_SUCCESS);
  EXPECT_EQ(Label(), u"Sys");
  Record = GetInfo(Root, gEfiFileSystemInfoGuid);
  // The label set through one kind of record must show in the other kind as well.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Record.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO)), u"Sys");

  // Records that end before their text does are refused.
  CHAR16 Unterminated[] = {u'A', u'B'};
  EXPECT_EQ(Root->SetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof Unterminated, Unterminated),
            EFI_INVALID_PARAMETER);
  // The given size ends with the fixed part, which leaves no room for even an empty label's
  // terminator.
  EXPECT_EQ(Root->SetInfo(Root, &gEfiFileSystemInfoGuid, SIZE_OF_EFI_FILE_SYSTEM_INFO, Set.data()),
            EFI_BAD_BUFFER_SIZE);
  std::vector<UINT8> Record2 = InfoRecord(FileInfo(Root));
  // The root's name is empty, so its record is the fixed part and one null character. One byte
  // less cuts that character in half.
  EXPECT_EQ(Root->SetInfo(Root, &gEfiFileInfoGuid, Record2.size() - 1, Record2.data()), EFI_BAD_BUFFER_SIZE);
  Record2.back() = 'x';
  Record2[Record2.size() - 2] = 'x';  // the name's terminator overwritten
  EXPECT_EQ(Root->SetInfo(Root, &gEfiFileInfoGuid, Record2.size(), Record2.data()), EFI_INVALID_PARAMETER);
  // After four refused records the label must still be the last one accepted.
  EXPECT_EQ(Label(), u"Sys");
}

// --- Handles, device paths and the shell image ------------------------------------------------------

TEST_F(HostFileSystemTest, EachSectionHasItsOwnDevicePath) {
  fs::create_directory(Base + "/second");
  TestMachine::Start(std::string(TestMachine::Minimal) + "[filesystem]\npath = " + RootDir +
                     "\n[filesystem]\npath = " + Base + "/second\nshell-image = \\EFI\\Shell.efi\n");
  std::vector<EFI_HANDLE> Handles = FileSystems();
  ASSERT_EQ(Handles.size(), 2u);
  std::vector<UINT32> Indexes;
  for (EFI_HANDLE H : Handles) {
    auto *Path = static_cast<const UINT8 *>(Hosted::FindProtocol(H, gEfiDevicePathProtocolGuid));
    ASSERT_NE(Path, nullptr);
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
    EXPECT_EQ(Node->Type, HARDWARE_DEVICE_PATH);
    EXPECT_EQ(Node->SubType, HW_VENDOR_DP);
    // The node is a vendor node with a 4-byte index behind it, and the end node must follow
    // directly.
    ASSERT_EQ(DevicePathNodeLength(Node), sizeof(VENDOR_DEVICE_PATH) + sizeof(UINT32));
    UINT32 Index;
    // Copied out byte by byte because the index has no guaranteed alignment inside the path.
    std::memcpy(&Index, Path + sizeof(VENDOR_DEVICE_PATH), sizeof Index);
    Indexes.push_back(Index);
    EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(Node)));
    // The path leads back to its handle.
    auto *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Path));
    EFI_HANDLE Found = nullptr;
    EXPECT_EQ(Hosted::BootServices()->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Found),
              EFI_SUCCESS);
    EXPECT_EQ(Found, H);
  }
  // The index counts the sections from 0 in the order of the description, which tells the two
  // paths apart.
  EXPECT_EQ(Indexes, (std::vector<UINT32>{0, 1}));
  auto *First = static_cast<const UINT8 *>(Hosted::FindProtocol(Handles[0], gEfiDevicePathProtocolGuid));
  auto *Second = static_cast<const UINT8 *>(Hosted::FindProtocol(Handles[1], gEfiDevicePathProtocolGuid));
  // Skips the node's 4-byte header of type, subtype and length to compare the GUIDs alone.
  EXPECT_EQ(std::memcmp(First + 4, Second + 4, sizeof(EFI_GUID)), 0);  // one vendor GUID for all

  EXPECT_EQ(Hosted::ShellImageLocation().Device, Handles[1]);
  EXPECT_EQ(Hosted::ShellImageLocation().Path, u"\\EFI\\Shell.efi");
  // Stopping must take back the handles and also the record of where the shell image is, or a
  // later machine could find a device that no longer exists.
  TestMachine::Stop();
  EXPECT_FALSE(Hosted::IsValidHandle(Handles[0]));
  EXPECT_FALSE(Hosted::IsValidHandle(Handles[1]));
  EXPECT_EQ(Hosted::ShellImageLocation().Device, nullptr);
}

// Builds its own Machine for each row, because the test needs to look at the list of errors.
TEST_F(HostFileSystemTest, BadSectionsAreReportedWithTheirLines) {
  TestMachine::Stop();
  struct Case {
    std::string Section;
    int Line;
    const char *Message;
  };
  const Case Cases[] = {
      {"[filesystem]\nlabel = x\n", 1, "needs a 'path'"},
      {"[filesystem]\npath = " + Base + "/missing\n", 2, "not a directory"},
      {"[filesystem]\npath = " + Base + "/outside/secret\n", 2, "not a directory"},
      {"[filesystem]\npath = " + RootDir + "\nshell-image = Shell.efi\n", 3, "shell-image"},
      {"[filesystem]\npath = " + RootDir + "\nread-only = maybe\n", 3, "read-only"},
      {"[filesystem]\npath = " + RootDir + "\nsize-limit = lots\n", 3, "size-limit"},
      {"[filesystem]\npath = " + RootDir + "\nshell-image = \\A.efi\n[filesystem]\npath = " + RootDir +
           "\nshell-image = \\B.efi\n",
       6, "only one"},
  };
  // The section follows Minimal's text, so reported lines are moved down by the number of line
  // ends in it.
  const int Offset =
      (int)std::count(TestMachine::Minimal, TestMachine::Minimal + std::strlen(TestMachine::Minimal), '\n');
  for (const Case &C : Cases) {
    Hosted::Machine M;
    ASSERT_TRUE(M.Parse(TestMachine::Minimal + C.Section, "fs.machine"));
    // A bad section doesn't make this call fail. The problem is found in M.Errors.
    EXPECT_EQ(Hosted::InstallComponents(M), EFI_SUCCESS);
    // Runs before the count, so exactly one error also means that the other keys of a bad section
    // aren't reported as unused.
    M.CheckUnused();
    ASSERT_EQ(M.Errors.size(), 1u) << C.Section;
    EXPECT_EQ(M.Errors[0].Line, Offset + C.Line) << C.Section;
    EXPECT_NE(M.Errors[0].Message.find(C.Message), std::string::npos) << M.Errors[0].Text();
    // Takes down what this round installed before the next row installs again.
    Hosted::ShutdownComponents();
  }
}

TEST_F(HostFileSystemTest, RelativePathsResolveAgainstTheDescription) {
  TestMachine::Stop();
  Put("marker.txt", "here");
  // The path has no leading directory. It must be looked up beside the description in Base, not in
  // the directory the test runs from.
  std::ofstream(Base + "/fs.machine") << TestMachine::Minimal << "[filesystem]\npath = root\n";
  Hosted::Machine M;
  // Load is used and not Parse, since the path is resolved against the place of the description
  // file.
  ASSERT_TRUE(M.Load(Base + "/fs.machine"));
  ASSERT_EQ(Hosted::InstallComponents(M), EFI_SUCCESS);
  M.CheckUnused();
  EXPECT_TRUE(M.Errors.empty());
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root(), u"marker.txt", R, &F), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(F), "here");
  // This machine was installed without TestMachine, so the test shuts it down itself.
  Hosted::ShutdownComponents();
}

TEST_F(HostFileSystemTest, ManyOpensLeaveNothingBehind) {
  Put("file.txt", "x");
  Put("dir/y", "y");
  Mount();
  EFI_FILE_PROTOCOL *Root = this->Root();
  // Taken with the volume and its root open, so both are part of the starting count.
  size_t Before = OpenDescriptors();
  for (int I = 0; I < 3000; ++I) {
    EFI_FILE_PROTOCOL *F = nullptr;
    ASSERT_EQ(Open(Root, I % 2 ? u"file.txt" : u"DIR", RW, &F), EFI_SUCCESS) << I;
    // A multiple of 4 is even, so F is the directory here. Half of the directory opens are also
    // listed before closing, to catch anything that a listing leaves open.
    if (I % 4 == 0) List(F);
    ASSERT_EQ(F->Close(F), EFI_SUCCESS);
  }
  EXPECT_EQ(OpenDescriptors(), Before);
  // Left open on purpose: each open file must account for exactly one descriptor.
  for (int I = 0; I < 20; ++I) MustOpen(Root, u"file.txt");
  EXPECT_EQ(OpenDescriptors(), Before + 20);
  TestMachine::Stop();  // closes what was left open, the root and the volume
  // Less and not equal, because the root and the volume, open when Before was taken, are closed as
  // well.
  EXPECT_LT(OpenDescriptors(), Before);
}

}  // namespace
