// The image services on real PE32+ images: LoadImage from a buffer, a file
// system and a load-file device; StartImage, Exit and UnloadImage as the
// test application and its driver form see them; and malformed images made
// by mutating the test application's bytes.
#include <IndustryStandard/PeImage.h>
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Image.h>
#include <Protocol/LoadFile.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>

#include "Support/ImageBytes.h"
#include "Support/TestMachine.h"

namespace {

using namespace ImageBytes;

// --- The test application's file ------------------------------------------------


// Where the headers of the pristine file are, worked out independently of
// the loader so that mutations can aim at one field.
struct PeOffsets {
  // File offsets, not image addresses. Nt is where the four-byte NT signature starts, File and
  // Optional are the two headers after it, and Sections is the first entry of the section table.
  size_t Nt = 0, File = 0, Optional = 0, Sections = 0;
  UINT16 SectionCount = 0;

  // Reads four fields and checks none of them, so it needs a well-formed file. The tests build it
  // from the pristine bytes and reuse the offsets after a mutation.
  explicit PeOffsets(const Bytes &B) {
    Nt = Get<UINT32>(B, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
    // The signature takes four bytes: with e_lfanew at 0x80 the file header starts at 0x84.
    File = Nt + 4;
    Optional = File + sizeof(EFI_IMAGE_FILE_HEADER);
    // The section table starts where the optional header ends by its declared size, so that size
    // comes from the file header and not from sizeof.
    Sections = Optional + Get<UINT16>(B, File + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
    SectionCount = Get<UINT16>(B, File + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections));
  }
  size_t Opt(size_t Field) const { return Optional + Field; }
  // Gives the file offset of a field in the section table's entry number Index. Index is not
  // compared with SectionCount.
  size_t Section(unsigned Index, size_t Field) const {
    return Sections + Index * sizeof(EFI_IMAGE_SECTION_HEADER) + Field;
  }
  // Offset of the directory entry itself: the table's address is in its first four bytes and the
  // table's size in the next four, which is why callers add 4 for the size.
  size_t RelocationDirectory() const {
    return Opt(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
               EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC * sizeof(EFI_IMAGE_DATA_DIRECTORY));
  }
  // The file offset of an address in the image, through the section table.
  size_t FileOffsetOf(const Bytes &B, UINT32 Rva) const {
    // Only raw data counts here, since an address in a section's zero-filled tail has no byte in
    // the file. With a section at 0x2000, raw size 0x200 and raw pointer 0x600, address 0x2010
    // gives offset 0x610.
    for (unsigned I = 0; I < SectionCount; ++I) {
      UINT32 Va = Get<UINT32>(B, Section(I, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress)));
      UINT32 Raw = Get<UINT32>(B, Section(I, offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData)));
      // Testing Rva >= Va first keeps the unsigned subtraction from wrapping, and comparing the
      // difference with Raw avoids a sum Va + Raw that could overflow.
      if (Rva >= Va && Rva - Va < Raw)
        return Get<UINT32>(B, Section(I, offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData))) + (Rva - Va);
    }
    // Records a failure without leaving the test, because gtest's fatal assertions cannot be used
    // in a function that returns a value. The caller goes on with offset 0.
    ADD_FAILURE() << "address outside every section: " << Rva;
    return 0;
  }
  // The directory holds an image address, so it goes through the section table to become a file
  // offset. The eight-byte block header is there: page address first, then block size.
  size_t FirstRelocationBlock(const Bytes &B) const { return FileOffsetOf(B, Get<UINT32>(B, RelocationDirectory())); }
  // Index of the first section with (or without) code.
  unsigned FindSection(const Bytes &B, bool Code) const {
    for (unsigned I = 0; I < SectionCount; ++I) {
      UINT32 Flags = Get<UINT32>(B, Section(I, offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics)));
      // The inner comparison turns the flag into a bool, so one loop serves both searches: Code
      // false picks the first section whose code flag is clear.
      if (((Flags & EFI_IMAGE_SCN_CNT_CODE) != 0) == Code) return I;
    }
    ADD_FAILURE() << "no such section";
    return 0;
  }
};

// Short names for field offsets in the PE32+ optional header, a section entry and the file header,
// to be combined with the PeOffsets methods that add the header's own position.
#define OPT(Field) offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Field)
#define SEC(Field) offsetof(EFI_IMAGE_SECTION_HEADER, Field)
#define FILEHDR(Field) offsetof(EFI_IMAGE_FILE_HEADER, Field)

// The protection of the host mapping that holds Address ("r-xp"), or empty
// when nothing is mapped there.
std::string HostProtection(const void *Address) {
  // Linux lists the process's mappings here, one per line, starting with "start-end perms". The
  // file is opened anew on each call, so a call after an unload sees the current state.
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  uintptr_t A = (uintptr_t)Address;
  while (std::getline(Maps, Line)) {
    uintptr_t Start = 0, End = 0;
    char Perms[8] = {};
    // The end address is exclusive. The width 7 leaves room for the terminator in the eight-byte
    // buffer, and a line that does not yield all three fields is passed over.
    if (std::sscanf(Line.c_str(), "%lx-%lx %7s", &Start, &End, Perms) == 3 && A >= Start && A < End) return Perms;
  }
  return "";
}

// The DIR64 fixup targets of a file, walked here independently of the loader.
std::vector<UINT32> FixupTargets(const Bytes &B, const PeOffsets &Pe) {
  // Collects image addresses, not file offsets, in the order of the table. The walk advances by
  // each block's own size, so it must be given a file whose blocks are well formed; a size of 0
  // would never advance.
  std::vector<UINT32> Targets;
  size_t At = Pe.FirstRelocationBlock(B);
  // The size half of the directory entry bounds the walk. The blocks lie one after the other in
  // the file from At to End.
  size_t End = At + Get<UINT32>(B, Pe.RelocationDirectory() + 4);
  while (At < End) {
    UINT32 Page = Get<UINT32>(B, At);
    UINT32 Size = Get<UINT32>(B, At + 4);
    // Entries of two bytes follow the block's eight-byte header, so a block of size 12 holds two
    // of them.
    for (size_t E = At + 8; E < At + Size; E += 2) {
      UINT16 Entry = Get<UINT16>(B, E);
      // The top four bits are the kind and the low twelve the offset in the page: entry 0xA018 in
      // the block for page 0x3000 is a DIR64 fixup at 0x3018. Entries of another kind, such as
      // padding, are left out.
      if (Entry >> 12 == EFI_IMAGE_REL_BASED_DIR64) Targets.push_back(Page + (Entry & 0xFFF));
    }
    At += Size;
  }
  return Targets;
}

// Turns a path into bytes that can be compared with the ones built by Join. The expected values
// include the end node.
std::vector<UINT8> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) { return Hosted::CopyDevicePath(Path); }

// --- Device paths the tests build ---------------------------------------------------

Bytes VendorNode(UINT8 Tag) {
  Bytes Node(sizeof(VENDOR_DEVICE_PATH), 0);
  auto *V = reinterpret_cast<VENDOR_DEVICE_PATH *>(Node.data());
  V->Header.Type = HARDWARE_DEVICE_PATH;
  V->Header.SubType = HW_VENDOR_DP;
  // A device path is walked by the length in each node's header, so it has to cover the header and
  // the GUID, 20 bytes in all.
  SetDevicePathNodeLength(&V->Header, sizeof(VENDOR_DEVICE_PATH));
  V->Guid = {0x1E57F11E, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, Tag}};
  return Node;
}

Bytes FileNode(const std::u16string &Name, bool Terminated = true) {
  // The terminator is optional so that tests can build names that end only with the node. For
  // "\EFI" the node is 4 + 5 * 2 = 14 bytes with a terminator and 12 without.
  size_t Chars = Name.size() + (Terminated ? 1 : 0);
  Bytes Node(4 + Chars * 2, 0);
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node.data()), Node.size());
  // Copies the characters alone; the terminator, when there is one, is the zero the buffer was
  // filled with. An empty terminated name gives a six-byte node.
  std::memcpy(Node.data() + 4, Name.data(), Name.size() * 2);
  return Node;
}

Bytes EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

// Places the parts directly behind each other, without padding, since the next node is found by
// adding the length of the one before. An empty part adds nothing, and no end node is added: the
// caller passes it.
Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const Bytes &P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

// A view into B, not a copy. It is valid while B lives and is not resized.
EFI_DEVICE_PATH_PROTOCOL *AsPath(Bytes &B) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(B.data()); }

// --- A file that captures what is written to it --------------------------------------

struct CaptureFile {
  EFI_FILE_PROTOCOL Protocol{};  // first: the image is handed &Protocol
  std::u16string Text;
};

EFI_STATUS EFIAPI CaptureWrite(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  // The cast back from the protocol pointer works because Protocol is at offset 0.
  auto *File = reinterpret_cast<CaptureFile *>(This);
  // Size counts bytes, so it is halved to get characters, and no terminator is expected. Leaving
  // *Size as it is tells the caller that the whole buffer was written.
  File->Text.append(static_cast<const CHAR16 *>(Buffer), *Size / sizeof(CHAR16));
  return EFI_SUCCESS;
}

// The only shell service the test application uses.
EFI_STATUS EFIAPI ShellWriteFile(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
  // Hands the write to the file's own Write. For the standard output set up by Run, that is
  // CaptureWrite, so the text ends up in CaptureFile::Text.
  return File->Write(File, Size, Buffer);
}

// --- A file system of a few files in memory -------------------------------------------

// Enough of a file system for LoadImage to walk file-path nodes: names are
// resolved against the directory they are opened from, directories exist
// where some file lies below them.
struct MemoryFileSystem {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol{};  // first
  std::map<std::u16string, Bytes> Files;       // "\EFI\Tools\TestApp.efi"
  UINT64 ReportedSize = 0;                     // when set, GetInfo claims this size
  // Raised by NewMemoryFile and lowered by MemoryClose, so 0 after a LoadImage means that each
  // handle the loader opened, the root and the directories included, was closed.
  int OpenFiles = 0;
  // Counts calls of MemoryRead, including those that fail, so a test can show that a file was
  // rejected before it was read.
  int Reads = 0;

  bool IsDirectory(const std::u16string &Path) const {
    // The root is a directory even when the file system holds no files.
    if (Path.empty()) return true;
    // The character after the prefix must be a backslash, so only whole names match: with
    // "\EFI\Tools\TestApp.efi" present, "\EFI\Tools" is a directory and "\EFI\Too" is not.
    for (const auto &[Name, Data] : Files)
      if (Name.size() > Path.size() && Name.compare(0, Path.size(), Path) == 0 && Name[Path.size()] == u'\\')
        return true;
    return false;
  }
};

// One open handle. NewMemoryFile allocates it and MemoryClose deletes it; opening the same path
// twice gives two handles with positions of their own.
struct MemoryFile {
  EFI_FILE_PROTOCOL Protocol{};  // first
  MemoryFileSystem *FileSystem = nullptr;
  std::u16string Path;  // "" for the root
  UINT64 Position = 0;
};

// Declared ahead because MemoryOpen creates files through it, while its definition needs the
// address of MemoryOpen.
MemoryFile *NewMemoryFile(MemoryFileSystem *FileSystem, const std::u16string &Path);

std::u16string Resolve(const std::u16string &Base, const CHAR16 *Name) {
  // A leading backslash starts again from the root; otherwise the name continues from Base. From
  // "\EFI", the name "Tools\TestApp.efi" gives "\EFI\Tools\TestApp.efi". An empty name gives Base
  // itself.
  std::u16string Result = Name[0] == u'\\' ? u"" : Base;
  std::u16string Part;
  for (const CHAR16 *C = Name;; ++C) {
    // The terminator is treated as a separator too, so the last element is added before the loop
    // ends.
    if (*C == u'\\' || *C == 0) {
      // Empty elements are dropped, so "\EFI\" becomes "\EFI" and the result matches the form of
      // the keys in Files. "." and ".." get no special treatment.
      if (!Part.empty()) Result += u"\\" + Part;
      Part.clear();
      if (*C == 0) break;
    } else {
      Part.push_back(*C);
    }
  }
  return Result;
}

// The open mode and the attributes are ignored. A directory opens as well as a file does, so the
// loader has to find out for itself that a path ends at a directory.
EFI_STATUS EFIAPI MemoryOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *Name, UINT64, UINT64) {
  auto *File = reinterpret_cast<MemoryFile *>(This);
  std::u16string Path = Resolve(File->Path, Name);
  MemoryFileSystem *FileSystem = File->FileSystem;
  // The check comes before a handle is made, so a failed open leaves both *New and OpenFiles as
  // they were.
  if (FileSystem->Files.count(Path) == 0 && !FileSystem->IsDirectory(Path)) return EFI_NOT_FOUND;
  *New = &NewMemoryFile(FileSystem, Path)->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryClose(EFI_FILE_PROTOCOL *This) {
  auto *File = reinterpret_cast<MemoryFile *>(This);
  // The count is reached through the file, so it must be lowered before the delete.
  --File->FileSystem->OpenFiles;
  delete File;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  auto *File = reinterpret_cast<MemoryFile *>(This);
  ++File->FileSystem->Reads;
  auto It = File->FileSystem->Files.find(File->Path);
  // A directory has no entry of its own in Files, so reading one fails here.
  if (It == File->FileSystem->Files.end()) return EFI_UNSUPPORTED;
  // The min keeps the unsigned subtraction from wrapping should Position lie past the end. For a
  // 10-byte file at position 8, a request for 4 bytes returns 2.
  UINT64 Left = It->second.size() - std::min<UINT64>(File->Position, It->second.size());
  *Size = std::min<UINT64>(*Size, Left);
  std::memcpy(Buffer, It->second.data() + File->Position, *Size);
  // Successive reads continue where the last one stopped. At the end of the file a read succeeds
  // with *Size set to 0.
  File->Position += *Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
  auto *File = reinterpret_cast<MemoryFile *>(This);
  if (!CompareGuid(Type, &gEfiFileInfoGuid)) return EFI_UNSUPPORTED;
  // The fixed part of the structure plus the name with its terminator. The name stored is the full
  // path, so the size needed varies from file to file.
  UINTN Needed = SIZE_OF_EFI_FILE_INFO + (File->Path.size() + 1) * sizeof(CHAR16);
  // The usual two calls: one that is too small learns the size needed, the next brings a buffer of
  // that size. Nothing is written to Buffer on the first.
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  std::memset(Info, 0, Needed);
  Info->Size = Needed;
  auto It = File->FileSystem->Files.find(File->Path);
  // MemoryOpen admits only files and directories, so an open path that is not in Files must be a
  // directory.
  Info->Attribute = It == File->FileSystem->Files.end() ? EFI_FILE_DIRECTORY : 0;
  Info->FileSize = It == File->FileSystem->Files.end() ? 0 : It->second.size();
  // Overrides the size only in what is reported. MemoryRead still serves the real bytes, which is
  // how a test makes a file seem larger than it is.
  if (File->FileSystem->ReportedSize != 0) Info->FileSize = File->FileSystem->ReportedSize;
  std::memcpy(Info->FileName, File->Path.c_str(), (File->Path.size() + 1) * sizeof(CHAR16));
  *Size = Needed;
  return EFI_SUCCESS;
}

MemoryFile *NewMemoryFile(MemoryFileSystem *FileSystem, const std::u16string &Path) {
  auto *File = new MemoryFile;
  // Only these four services are filled in. The other function pointers stay null, so code that
  // called another file service on such a handle would crash.
  File->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  File->Protocol.Open = MemoryOpen;
  File->Protocol.Close = MemoryClose;
  File->Protocol.Read = MemoryRead;
  File->Protocol.GetInfo = MemoryGetInfo;
  File->FileSystem = FileSystem;
  File->Path = Path;
  // Pairs with the decrement in MemoryClose. Counting here covers the root from MemoryOpenVolume
  // as well as files from MemoryOpen.
  ++FileSystem->OpenFiles;
  return File;
}

EFI_STATUS EFIAPI MemoryOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  *Root = &NewMemoryFile(reinterpret_cast<MemoryFileSystem *>(This), u"")->Protocol;
  return EFI_SUCCESS;
}

// --- A load-file device ----------------------------------------------------------------

struct MemoryLoadFile {
  EFI_LOAD_FILE_PROTOCOL Protocol{};  // first
  Bytes File;
  UINTN ReportedSize = 0;  // when set, the size claimed on the first call
  // When it is not success, each call returns it, after the call has been recorded.
  EFI_STATUS Failure = EFI_SUCCESS;
  std::vector<BOOLEAN> Policies;  // BootPolicy of every call
  Bytes LastPath;                 // the device path it was asked for
};

EFI_STATUS EFIAPI MemoryLoad(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN BootPolicy,
                             UINTN *Size, VOID *Buffer) {
  auto *Device = reinterpret_cast<MemoryLoadFile *>(This);
  // Recorded before the failure check, so Policies.size() is the number of calls, whether they
  // succeeded or not.
  Device->Policies.push_back(BootPolicy);
  // Kept as a copy, because the path belongs to the caller and may be gone when the test looks at
  // it.
  Device->LastPath = DevicePathBytes(Path);
  if (Device->Failure != EFI_SUCCESS) return Device->Failure;
  // A caller first asks without a buffer, or with one too small, and gets a size to allocate.
  // ReportedSize changes only that answer; the copy below uses the real size.
  if (Buffer == nullptr || *Size < Device->File.size()) {
    *Size = Device->ReportedSize != 0 ? Device->ReportedSize : Device->File.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Device->File.data(), Device->File.size());
  *Size = Device->File.size();
  return EFI_SUCCESS;
}

// --- The fixture -------------------------------------------------------------------------

// The images need no console, clock or storage of the machine's own.
const char *const Machine = R"(
[firmware]
vendor = Image Test Firmware
)";

// What one run of an image left behind: the status from StartImage, the lines it wrote to standard
// output without their line ends, and its exit data.
struct RunResult {
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<std::string> Report;
  std::string ExitData;  // the exit data's text, when there was any
  bool ExitDataIsPool = false;

  // Compares whole lines, so "end=return" does not match a longer line that contains it.
  bool Has(const std::string &Line) const { return std::find(Report.begin(), Report.end(), Line) != Report.end(); }
};

// Each test gets a fresh machine with a shell protocol on a handle of its own. Members are public
// because ParentEntry, a plain function, uses App and Run.
class ImageTest : public ::testing::Test {
 public:
  // Read once per test suite, not per test. The tests copy App before they change it, so one test
  // cannot damage the bytes for the next.
  static void SetUpTestSuite() { App = ReadHostFile(TEST_EFI_DIR "/TestApp.efi"); }
  static Bytes App;

  void SetUp() override {
    // Without the built application there is nothing to load, so the test is skipped, not failed.
    if (App.empty()) GTEST_SKIP() << "TestApp.efi was not built (" TEST_EFI_DIR ")";
    TestMachine::Start(Description());
    // Taken after the machine has started, since the boot services are the machine's.
    BS = Hosted::BootServices();
    // The remaining shell services stay null. The version set below is what the application
    // reports as "shell=2.2".
    Shell.WriteFile = ShellWriteFile;
    Shell.MajorVersion = 2;
    Shell.MinorVersion = 2;
    // ShellHandle is null at this point, which makes the installation create a handle.
    // BadParametersAreRefused later uses it as a valid handle that is not an image.
    Install(&ShellHandle, gEfiShellProtocolGuid, &Shell);
  }
  // Virtual so that a derived fixture can add to the machine. SetUp calls it, so whatever the
  // override reads must be set before ImageTest::SetUp runs.
  virtual std::string Description() { return Machine; }
  // What a test installed leaves with it, since the interfaces live in the
  // fixture.
  void TearDown() override {
    // Undone in reverse order of installation and before the machine stops, while the boot
    // services can still be called.
    for (auto It = Installed.rbegin(); It != Installed.rend(); ++It)
      EXPECT_EQ(BS->UninstallProtocolInterface(It->Handle, It->Guid, It->Interface), EFI_SUCCESS);
    TestMachine::Stop();
  }
  void Install(EFI_HANDLE *Handle, EFI_GUID &Guid, void *Interface) {
    ASSERT_EQ(BS->InstallProtocolInterface(Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    // Recorded only after the installation succeeded, and with *Handle read afterwards, because a
    // null handle is replaced by the new one during the call.
    Installed.push_back({*Handle, &Guid, Interface});
  }
  struct InstalledInterface {
    EFI_HANDLE Handle;
    // Kept as a pointer, so Install must be given GUIDs that outlive the test, such as the global
    // protocol GUIDs.
    EFI_GUID *Guid;
    void *Interface;
  };
  std::vector<InstalledInterface> Installed;

  EFI_STATUS Load(Bytes &Image, EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL *Path = nullptr) {
    // With a source buffer the image comes from the buffer, and Path only describes it. The parent
    // is the test machine's own image, since LoadImage insists on a parent that is an image.
    return BS->LoadImage(FALSE, TestMachine::ImageHandle(), Path, Image.data(), Image.size(), Handle);
  }
  EFI_STATUS LoadPath(Bytes &Path, EFI_HANDLE *Handle, BOOLEAN BootPolicy = FALSE) {
    // Without a buffer, LoadImage has to find a device on the path and fetch the file from it.
    return BS->LoadImage(BootPolicy, TestMachine::ImageHandle(), AsPath(Path), nullptr, 0, Handle);
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded(EFI_HANDLE Handle) {
    // Null when the handle carries no loaded-image protocol, which the tests use as the sign that
    // an image has been unloaded.
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Hosted::FindProtocol(Handle, gEfiLoadedImageProtocolGuid));
  }
  Bytes WithSubsystem(UINT16 Subsystem) {
    // Works on a copy, so App keeps its own subsystem. Only the two bytes of the field change,
    // which turns the same code into an application or a driver.
    Bytes Image = App;
    Put<UINT16>(Image, PeOffsets(Image).Opt(OPT(Subsystem)), Subsystem);
    return Image;
  }

  // Starts an image with the arguments on its shell parameters, as the shell
  // would, and collects its report.
  RunResult Run(EFI_HANDLE Image, std::vector<std::u16string> Args) {
    // The pointers refer to the strings in Args. That is a copy owned by this call, so they stay
    // valid while the image runs.
    std::vector<CHAR16 *> Argv;
    for (auto &A : Args) Argv.push_back(A.data());
    // Only Out can be written to. In and Err are there so that the application finds them present.
    CaptureFile Out, In, Err;
    Out.Protocol.Write = CaptureWrite;
    EFI_SHELL_PARAMETERS_PROTOCOL Parameters{Argv.data(), Argv.size(), &In.Protocol, &Out.Protocol, &Err.Protocol};
    // The protocol sits on the image's own handle, where an application looks for its shell
    // parameters. Parameters is a local, so it has to be uninstalled before this function returns.
    EXPECT_EQ(BS->InstallProtocolInterface(&Image, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, &Parameters),
              EFI_SUCCESS);
    RunResult Result;
    UINTN ExitDataSize = 0;
    CHAR16 *ExitData = nullptr;
    // Returns only once the image has ended, by returning from its entry or by calling Exit.
    Result.Status = BS->StartImage(Image, &ExitDataSize, &ExitData);
    // Expected to succeed even when the image was unloaded at its end: the handle must outlast the
    // image while this interface is still on it.
    EXPECT_EQ(BS->UninstallProtocolInterface(Image, &gEfiShellParametersProtocolGuid, &Parameters), EFI_SUCCESS);
    if (ExitData != nullptr) {
      // The size is in bytes and may count a terminator, which would show up as a trailing zero
      // character and is removed next.
      Result.ExitData = Hosted::ToUtf8(ExitData, ExitDataSize / sizeof(CHAR16));
      if (!Result.ExitData.empty() && Result.ExitData.back() == '\0') Result.ExitData.pop_back();
      // Asked before the buffer is freed, since the answer would mean nothing afterwards.
      Result.ExitDataIsPool = Hosted::IsPoolPointer(ExitData);
      BS->FreePool(ExitData);
    }
    std::istringstream Lines(Hosted::ToUtf8(Out.Text.data(), Out.Text.size()));
    for (std::string Line; std::getline(Lines, Line);) {
      // getline splits at the line feed, so a line ended by CR LF still carries its carriage
      // return.
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Result.Report.push_back(Line);
    }
    return Result;
  }

  EFI_BOOT_SERVICES *BS = nullptr;
  // Installed by address, so it has to stay in place until TearDown has removed it.
  EFI_SHELL_PROTOCOL Shell{};
  EFI_HANDLE ShellHandle = nullptr;
};
Bytes ImageTest::App;

// --- Loading from a buffer ---------------------------------------------------------------

TEST_F(ImageTest, BufferLoadMapsRelocatesAndDescribesTheImage) {
  Bytes File = App;
  PeOffsets Pe(File);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Load(File, &Handle), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *L = Loaded(Handle);
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(L->Revision, (UINT32)EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(L->SystemTable, Hosted::SystemTable());
  EXPECT_EQ(L->ParentHandle, TestMachine::ImageHandle());
  EXPECT_EQ(L->DeviceHandle, nullptr);
  EXPECT_EQ(L->FilePath, nullptr);
  // A load without a path still succeeds, but then neither FilePath nor the device-path protocol
  // has anything to show.
  EXPECT_EQ(Hosted::FindProtocol(Handle, gEfiLoadedImageDevicePathProtocolGuid), nullptr);
  EXPECT_EQ(L->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(L->ImageDataType, EfiLoaderData);
  EXPECT_EQ(L->ImageSize, Get<UINT32>(File, Pe.Opt(OPT(SizeOfImage))));
  auto *Base = static_cast<const UINT8 *>(L->ImageBase);
  EXPECT_EQ((uintptr_t)Base % EFI_PAGE_SIZE, 0u);
  UINT32 Headers = Get<UINT32>(File, Pe.Opt(OPT(SizeOfHeaders)));
  // The mapped headers equal the file byte for byte, so the ImageBase field in memory still holds
  // the preferred base, not the real one.
  EXPECT_EQ(std::memcmp(Base, File.data(), Headers), 0);

  // The whole image, built here from the file: sections at their addresses,
  // zero beyond their raw data, every fixup moved by the distance between
  // the preferred base and the real one.
  UINT64 Delta = (UINT64)(uintptr_t)Base - Get<UINT64>(File, Pe.Opt(OPT(ImageBase)));
  // The difference is taken modulo 2^64, so it also works when the real base is lower: with real
  // base 0x1000 and preferred base 0x3000, adding Delta to 0x3010 wraps to 0x1010.
  ASSERT_NE(Delta, 0u) << "the host put the image at its preferred base; the fixups were not exercised";
  Bytes Expected(L->ImageSize, 0);
  std::memcpy(Expected.data(), File.data(), Headers);
  for (unsigned I = 0; I < Pe.SectionCount; ++I) {
    UINT32 Va = Get<UINT32>(File, Pe.Section(I, SEC(VirtualAddress)));
    // Raw data is padded to the file alignment, so it can be longer than the section. With a raw
    // size of 0x200 and a virtual size of 0x123, only 0x123 bytes are copied.
    UINT32 Copied = std::min(Get<UINT32>(File, Pe.Section(I, SEC(SizeOfRawData))),
                             Get<UINT32>(File, Pe.Section(I, SEC(VirtualSize))));
    std::memcpy(Expected.data() + Va, File.data() + Get<UINT32>(File, Pe.Section(I, SEC(PointerToRawData))), Copied);
  }
  std::vector<UINT32> Targets = FixupTargets(File, Pe);
  ASSERT_FALSE(Targets.empty());
  // Must follow the copying of the sections, because each fixup adds to the value that the file
  // stores at its target.
  for (UINT32 Target : Targets) Put<UINT64>(Expected, Target, Get<UINT64>(Expected, Target) + Delta);
  // Byte by byte with ASSERT, so the test stops at the first difference and names its offset.
  for (size_t At = 0; At < Expected.size(); ++At) ASSERT_EQ(Base[At], Expected[At]) << "image offset " << At;

  // Code runs but is not written; data is written but does not run; headers are only read.
  unsigned Code = Pe.FindSection(File, true);
  unsigned Data = Pe.FindSection(File, false);
  // The final "p" marks a private mapping. One address per section is enough here, since the
  // protection holds for the mapping that contains it.
  EXPECT_EQ(HostProtection(Base + Get<UINT32>(File, Pe.Section(Code, SEC(VirtualAddress)))), "r-xp");
  EXPECT_EQ(HostProtection(Base + Get<UINT32>(File, Pe.Section(Data, SEC(VirtualAddress)))), "rw-p");
  EXPECT_EQ(HostProtection(Base), "r--p");
  EXPECT_EQ(BS->UnloadImage(Handle), EFI_SUCCESS);
}

TEST_F(ImageTest, BufferWithDevicePathKeepsThePathForTheImage) {
  Bytes File = App;
  Bytes Path = Join({VendorNode(1), FileNode(u"\\EFI\\TestApp.efi"), EndNode()});
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Load(File, &Handle, AsPath(Path)), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *L = Loaded(Handle);
  ASSERT_NE(L, nullptr);
  // No handle in this fixture carries vendor node 1, so no device is found. FilePath then keeps
  // the whole path; the device tests below expect only the part after the device.
  EXPECT_EQ(L->DeviceHandle, nullptr);
  EXPECT_EQ(DevicePathBytes(L->FilePath), Path);
  auto *ImagePath =
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Hosted::FindProtocol(Handle, gEfiLoadedImageDevicePathProtocolGuid));
  EXPECT_EQ(DevicePathBytes(ImagePath), Path);
  // The image keeps copies: the caller's buffers may go.
  EXPECT_NE((void *)L->FilePath, (void *)Path.data());
}

TEST_F(ImageTest, SubsystemChoosesTheMemoryTypes) {
  struct Case {
    UINT16 Subsystem;
    EFI_MEMORY_TYPE Code, Data;
  } Cases[] = {
      {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EfiLoaderCode, EfiLoaderData},
      {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, EfiBootServicesCode, EfiBootServicesData},
      {EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, EfiRuntimeServicesCode, EfiRuntimeServicesData},
  };
  // One set of bytes is loaded three times with only the subsystem changed, so a difference in
  // memory types can come from nothing else.
  for (const Case &C : Cases) {
    Bytes File = WithSubsystem(C.Subsystem);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Load(File, &Handle), EFI_SUCCESS) << C.Subsystem;
    EXPECT_EQ(Loaded(Handle)->ImageCodeType, C.Code) << C.Subsystem;
    EXPECT_EQ(Loaded(Handle)->ImageDataType, C.Data) << C.Subsystem;
    EXPECT_EQ(BS->UnloadImage(Handle), EFI_SUCCESS);
  }
}

TEST_F(ImageTest, BadParametersAreRefused) {
  Bytes File = App;
  // Well formed, but no installed device path has tag 9, so the search finds no device.
  Bytes Nowhere = Join({VendorNode(9), FileNode(u"\\TestApp.efi"), EndNode()});
  Bytes Malformed = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0};  // shorter than its own header
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE Parent = TestMachine::ImageHandle();
  // The last row passes a real pointer with size 0: that counts as a damaged image and gives a
  // load error, while no buffer and no path at all is a bad parameter.
  struct Case {
    const char *Name;
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no image handle", [&] { return BS->LoadImage(FALSE, Parent, nullptr, File.data(), File.size(), nullptr); },
       EFI_INVALID_PARAMETER},
      {"no parent", [&] { return BS->LoadImage(FALSE, nullptr, nullptr, File.data(), File.size(), &Handle); },
       EFI_INVALID_PARAMETER},
      {"parent is not an image",
       [&] { return BS->LoadImage(FALSE, ShellHandle, nullptr, File.data(), File.size(), &Handle); },
       EFI_INVALID_PARAMETER},
      {"neither buffer nor path", [&] { return BS->LoadImage(FALSE, Parent, nullptr, nullptr, 0, &Handle); },
       EFI_INVALID_PARAMETER},
      {"malformed path", [&] { return LoadPath(Malformed, &Handle); }, EFI_INVALID_PARAMETER},
      {"path to no device", [&] { return LoadPath(Nowhere, &Handle); }, EFI_NOT_FOUND},
      {"empty buffer", [&] { return BS->LoadImage(FALSE, Parent, nullptr, File.data(), 0, &Handle); }, EFI_LOAD_ERROR},
  };
  // Compared at the end: a refused load must not leave a handle behind.
  size_t HandlesBefore = Hosted::AllHandles().size();
  for (const Case &C : Cases) {
    // The lambdas refer to this same variable. Clearing it first means that a non-null value
    // afterwards was written by the call just made.
    Handle = nullptr;
    EXPECT_EQ(C.Call(), C.Expected) << C.Name;
    EXPECT_EQ(Handle, nullptr) << C.Name;
  }
  EXPECT_EQ(Hosted::AllHandles().size(), HandlesBefore);
}

// --- Malformed images ----------------------------------------------------------------------

TEST_F(ImageTest, MalformedImagesAreRefused) {
  // The mutations aim with offsets from the pristine file. Each row starts from a fresh copy of
  // App, so the offsets fit and damage does not add up.
  PeOffsets Pe(App);
  const UINT32 SizeOfImage = Get<UINT32>(App, Pe.Opt(OPT(SizeOfImage)));
  const unsigned Last = Pe.SectionCount - 1;
  const unsigned Code = Pe.FindSection(App, true);
  const unsigned Data = Pe.FindSection(App, false);
  // In this block the page address is at Block, the size at Block + 4 and the first entry at Block
  // + 8, the three places the relocation rows change.
  const size_t Block = Pe.FirstRelocationBlock(App);
  const UINT32 DirectorySize = Get<UINT32>(App, Pe.RelocationDirectory() + 4);
  // More than the eight bytes of a block header, so the rows that rewrite the entry at Block + 8
  // do change an entry.
  ASSERT_GT(DirectorySize, 8u) << "the test application must carry relocations";
  // A damaged structure is a load error, a sound image for another machine or subsystem is
  // unsupported, and one too large to map is out of resources.
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Mutate;
    EFI_STATUS Expected;
  } Cases[] = {
      {"DOS signature", [](Bytes &B) { B[1] = 'X'; }, EFI_LOAD_ERROR},
      {"e_lfanew past the end",
       [](Bytes &B) { Put<UINT32>(B, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), B.size() - 2); }, EFI_LOAD_ERROR},
      {"e_lfanew far past the end",
       [](Bytes &B) { Put<UINT32>(B, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), 0xFFFFFFFF); }, EFI_LOAD_ERROR},
      {"NT signature", [&](Bytes &B) { B[Pe.Nt + 1] = 'X'; }, EFI_LOAD_ERROR},
      {"i386 machine", [&](Bytes &B) { Put<UINT16>(B, Pe.File + FILEHDR(Machine), 0x014C); }, EFI_UNSUPPORTED},
      {"AArch64 machine", [&](Bytes &B) { Put<UINT16>(B, Pe.File + FILEHDR(Machine), 0xAA64); }, EFI_UNSUPPORTED},
      {"PE32 magic", [&](Bytes &B) { Put<UINT16>(B, Pe.Opt(OPT(Magic)), 0x10B); }, EFI_LOAD_ERROR},
      {"optional header too small", [&](Bytes &B) { Put<UINT16>(B, Pe.File + FILEHDR(SizeOfOptionalHeader), 64); },
       EFI_LOAD_ERROR},
      {"optional header past the end",
       [&](Bytes &B) { Put<UINT16>(B, Pe.File + FILEHDR(SizeOfOptionalHeader), 0xFFFF); }, EFI_LOAD_ERROR},
      {"directories beyond the optional header",
       [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(NumberOfRvaAndSizes)), 0x1000); }, EFI_LOAD_ERROR},
      {"no sections", [&](Bytes &B) { Put<UINT16>(B, Pe.File + FILEHDR(NumberOfSections), 0); }, EFI_LOAD_ERROR},
      {"too many sections", [&](Bytes &B) { Put<UINT16>(B, Pe.File + FILEHDR(NumberOfSections), 97); }, EFI_LOAD_ERROR},
      {"section table past the end", [&](Bytes &B) { Put<UINT16>(B, Pe.File + FILEHDR(NumberOfSections), 0xFFFF); },
       EFI_LOAD_ERROR},
      {"section table beyond the headers",
       [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(SizeOfHeaders)), Pe.Section(1, 0)); }, EFI_LOAD_ERROR},
      {"headers larger than the image", [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(SizeOfHeaders)), 0xFFFFFFFF); },
       EFI_LOAD_ERROR},
      {"image size zero", [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(SizeOfImage)), 0); }, EFI_LOAD_ERROR},
      {"image smaller than its sections",
       [&](Bytes &B) {
         // The image now ends exactly where its last section begins, so that section lies outside
         // it.
         Put<UINT32>(B, Pe.Opt(OPT(SizeOfImage)), Get<UINT32>(B, Pe.Section(Last, SEC(VirtualAddress))));
       },
       EFI_LOAD_ERROR},
      {"section alignment not a power of two", [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(SectionAlignment)), 0x1001); },
       EFI_LOAD_ERROR},
      {"file alignment zero", [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(FileAlignment)), 0); }, EFI_LOAD_ERROR},
      {"file alignment above section alignment", [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(FileAlignment)), 0x2000); },
       EFI_LOAD_ERROR},
      {"section data past the end",
       [&](Bytes &B) { Put<UINT32>(B, Pe.Section(Code, SEC(PointerToRawData)), B.size()); }, EFI_LOAD_ERROR},
      {"section data size past the end",
       [&](Bytes &B) { Put<UINT32>(B, Pe.Section(Code, SEC(SizeOfRawData)), 0xFFFFFE00); }, EFI_LOAD_ERROR},
      {"section beyond the image",
       [&](Bytes &B) { Put<UINT32>(B, Pe.Section(Last, SEC(VirtualAddress)), SizeOfImage); }, EFI_LOAD_ERROR},
      {"section size wraps around", [&](Bytes &B) { Put<UINT32>(B, Pe.Section(Last, SEC(VirtualSize)), 0xFFFFFFFF); },
       EFI_LOAD_ERROR},
      {"sections overlap",
       [&](Bytes &B) {
         // Sections 0 and 1 now start at the same address, which breaks the rule that sections may
         // not share memory.
         Put<UINT32>(B, Pe.Section(1, SEC(VirtualAddress)), Get<UINT32>(B, Pe.Section(0, SEC(VirtualAddress))));
       },
       EFI_LOAD_ERROR},
      {"section over the headers", [&](Bytes &B) { Put<UINT32>(B, Pe.Section(0, SEC(VirtualAddress)), 0); },
       EFI_LOAD_ERROR},
      {"section misaligned",
       [&](Bytes &B) {
         // Sixteen bytes more leave the address off the section alignment: 0x5000 would become
         // 0x5010.
         Put<UINT32>(B, Pe.Section(Last, SEC(VirtualAddress)),
                     Get<UINT32>(B, Pe.Section(Last, SEC(VirtualAddress))) + 0x10);
       },
       EFI_LOAD_ERROR},
      {"entry point outside the image",
       [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(AddressOfEntryPoint)), SizeOfImage + 0x1000); }, EFI_LOAD_ERROR},
      {"entry point in the headers", [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(AddressOfEntryPoint)), 0x10); },
       EFI_LOAD_ERROR},
      {"entry point in data",
       [&](Bytes &B) {
         // An address inside a section and inside the image, but in one without the code flag, so
         // a range check alone would accept it.
         Put<UINT32>(B, Pe.Opt(OPT(AddressOfEntryPoint)), Get<UINT32>(B, Pe.Section(Data, SEC(VirtualAddress))));
       },
       EFI_LOAD_ERROR},
      {"relocation directory beyond the image",
       [&](Bytes &B) { Put<UINT32>(B, Pe.RelocationDirectory(), SizeOfImage - 4); }, EFI_LOAD_ERROR},
      {"relocation block size 0", [&](Bytes &B) { Put<UINT32>(B, Block + 4, 0); }, EFI_LOAD_ERROR},
      {"relocation block shorter than its header", [&](Bytes &B) { Put<UINT32>(B, Block + 4, 6); }, EFI_LOAD_ERROR},
      {"relocation block past the directory", [&](Bytes &B) { Put<UINT32>(B, Block + 4, DirectorySize + 8); },
       EFI_LOAD_ERROR},
      {"relocation block of odd size", [&](Bytes &B) { Put<UINT32>(B, Block + 4, 9); }, EFI_LOAD_ERROR},
      {"fixup page outside the image", [&](Bytes &B) { Put<UINT32>(B, Block, SizeOfImage); }, EFI_LOAD_ERROR},
      {"fixup straddling the image's end",
       [&](Bytes &B) {
         // The fixup lands at SizeOfImage - 0x1000 + 0xFFC, four bytes before the end. A DIR64
         // fixup is eight bytes wide, so its last four would fall outside although its first byte
         // is inside.
         Put<UINT32>(B, Block, SizeOfImage - 0x1000);
         // Kind in the top four bits, offset in the low twelve: 10 << 12 | 0xFFC is 0xAFFC.
         Put<UINT16>(B, Block + 8, EFI_IMAGE_REL_BASED_DIR64 << 12 | 0xFFC);
       },
       EFI_LOAD_ERROR},
      {"unknown fixup kind", [&](Bytes &B) { Put<UINT16>(B, Block + 8, EFI_IMAGE_REL_BASED_HIGHLOW << 12 | 0x10); },
       EFI_LOAD_ERROR},
      {"Windows subsystem", [&](Bytes &B) { Put<UINT16>(B, Pe.Opt(OPT(Subsystem)), 2); }, EFI_UNSUPPORTED},
      {"no subsystem", [&](Bytes &B) { Put<UINT16>(B, Pe.Opt(OPT(Subsystem)), 0); }, EFI_UNSUPPORTED},
      {"EFI ROM subsystem", [&](Bytes &B) { Put<UINT16>(B, Pe.Opt(OPT(Subsystem)), 13); }, EFI_UNSUPPORTED},
      {"image larger than the host allows", [&](Bytes &B) { Put<UINT32>(B, Pe.Opt(OPT(SizeOfImage)), 0xFFFFF000); },
       EFI_OUT_OF_RESOURCES},
  };
  size_t HandlesBefore = Hosted::AllHandles().size();
  for (const Case &C : Cases) {
    Bytes File = App;
    C.Mutate(File);
    EFI_HANDLE Handle = nullptr;
    // The row's exact status is checked, so a loader that fails for another class of reason is
    // noticed too.
    EXPECT_EQ(Load(File, &Handle), C.Expected) << C.Name;
    EXPECT_EQ(Handle, nullptr) << C.Name;
  }
  EXPECT_EQ(Hosted::AllHandles().size(), HandlesBefore);
}

// Every prefix of the file is refused: the last section's data reaches the
// file's end, and each buffer is exactly as long as the prefix so that the
// sanitizers see any read past it.
TEST_F(ImageTest, EveryTruncationIsALoadError) {
  for (size_t Length = 0; Length < App.size(); ++Length) {
    // A new vector for each length. Handing over App with a smaller size would hide a read past
    // Length, since the bytes behind it would still be valid memory.
    Bytes File(App.begin(), App.begin() + Length);
    EFI_HANDLE Handle = nullptr;
    // An empty vector may return a null pointer, which together with the null path would be a bad
    // parameter. Length 0 therefore borrows App's pointer to reach the image check.
    ASSERT_EQ(
        BS->LoadImage(FALSE, TestMachine::ImageHandle(), nullptr, Length ? File.data() : App.data(), Length, &Handle),
        EFI_LOAD_ERROR)
        << "length " << Length;
  }
}

// Random damage to the headers and the relocations never crashes the loader
// and never gives a status other than the four a damaged file can earn.
TEST_F(ImageTest, RandomDamageIsRefusedOrLoaded) {
  PeOffsets Pe(App);
  size_t Headers = Get<UINT32>(App, Pe.Opt(OPT(SizeOfHeaders)));
  size_t Block = Pe.FirstRelocationBlock(App);
  size_t Relocations = Get<UINT32>(App, Pe.RelocationDirectory() + 4);
  // A fixed seed makes the rounds the same on each run, so the round number in a failure message
  // is enough to reproduce it.
  std::mt19937 Random(20261220);
  for (int Round = 0; Round < 3000; ++Round) {
    Bytes File = App;
    int Flips = 1 + Random() % 4;
    for (int F = 0; F < Flips; ++F) {
      bool InRelocations = Random() % 3 == 0;
      // Both choices stay inside the file: the modulus keeps the offset within the relocation
      // table or within the headers. About a third of the changes go to the relocations.
      size_t At = InRelocations ? Block + Random() % Relocations : Random() % Headers;
      // The right side is worked out before the exclusive-or: one random bit, half the time
      // widened by the high nibble. Bit 2 gives the mask 0x04 or 0xF4. The mask is never 0, so
      // each step changes its byte.
      File[At] ^= (UINT8)(1u << (Random() % 8)) | (Random() % 2 ? 0xF0 : 0);
    }
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status = Load(File, &Handle);
    ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_LOAD_ERROR || Status == EFI_UNSUPPORTED ||
                Status == EFI_OUT_OF_RESOURCES)
        << "round " << Round << " status " << std::hex << Status;
    // Some damage hits bytes the loader does not mind. Those images are unloaded at once, so that
    // they do not pile up over 3000 rounds.
    if (Status == EFI_SUCCESS) EXPECT_EQ(BS->UnloadImage(Handle), EFI_SUCCESS);
  }
}

// --- Running the test application ---------------------------------------------------------

TEST_F(ImageTest, ApplicationReportsWhatItWasGiven) {
  Bytes File = App;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Load(File, &Handle), EFI_SUCCESS);
  // The argument with a space in it shows that arguments arrive as separate strings and are not
  // split again.
  RunResult R = Run(Handle, {u"TestApp.efi", u"first", u"sec ond"});
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  // The whole report in its order, so an extra or missing line fails too. "codetype=1" is the
  // number of EfiLoaderCode, the type given to applications.
  std::vector<std::string> Expected = {"argc=3",        "argv[0]=TestApp.efi", "argv[1]=first", "argv[2]=sec ond",
                                       "stdin=present", "stderr=present",      "shell=2.2",     "self=inside",
                                       "codetype=1",    "end=return"};
  EXPECT_EQ(R.Report, Expected);
  EXPECT_TRUE(R.ExitData.empty());
}

TEST_F(ImageTest, ApplicationEndsWithTheStatusItChooses) {
  // The same endings are tried by returning from the entry and by calling Exit. 14 and 7 lack the
  // high bit that marks an EFI error, yet have to come back unchanged.
  struct Case {
    std::u16string Word;
    EFI_STATUS Status;
    const char *End;
  } Cases[] = {
      {u"exit=0", EFI_SUCCESS, "end=return"},
      {u"exit=14", 14, "end=return"},
      {u"exit=0x800000000000000E", EFI_NOT_FOUND, "end=return"},
      {u"exitcall=0", EFI_SUCCESS, "end=exitcall"},
      {u"exitcall=0x8000000000000015", EFI_ABORTED, "end=exitcall"},
      {u"exitcall=7", 7, "end=exitcall"},
  };
  for (const Case &C : Cases) {
    Bytes File = App;
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Load(File, &Handle), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL *L = Loaded(Handle);
    // Taken before the run, because the loaded-image protocol is gone afterwards and the address
    // is needed to check that the memory was unmapped.
    void *Base = L->ImageBase;
    RunResult R = Run(Handle, {u"TestApp.efi", C.Word});
    std::string Word = Hosted::ToUtf8(C.Word.c_str());
    EXPECT_EQ(R.Status, C.Status) << Word;
    EXPECT_TRUE(R.Has(C.End)) << Word;
    // This line would appear only if Exit came back to the image that called it.
    EXPECT_FALSE(R.Has("exitcall=returned")) << Word;
    // An application leaves memory when it ends, however it ends.
    EXPECT_EQ(Loaded(Handle), nullptr) << Word;
    EXPECT_EQ(BS->UnloadImage(Handle), EFI_INVALID_PARAMETER) << Word;
    EXPECT_EQ(BS->StartImage(Handle, nullptr, nullptr), EFI_INVALID_PARAMETER) << Word;
    EXPECT_EQ(HostProtection(Base), "") << Word;
  }
}

// Exit data in the image's pool memory is handed over; data elsewhere (here
// the caller's own argument) is copied, since it may vanish with the image.
// Either way the caller gets pool memory it frees.
TEST_F(ImageTest, ExitDataReachesTheCaller) {
  for (const char16_t *Word : {u"exitdata=disk on fire", u"exitdataraw=disk on fire"}) {
    Bytes File = App;
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Load(File, &Handle), EFI_SUCCESS);
    // Exit data can only be passed through Exit, so the run has to end with exitcall. The status
    // given is EFI_DEVICE_ERROR.
    RunResult R = Run(Handle, {u"TestApp.efi", Word, u"exitcall=0x8000000000000007"});
    EXPECT_EQ(R.Status, EFI_DEVICE_ERROR) << Hosted::ToUtf8(Word);
    EXPECT_EQ(R.ExitData, "disk on fire") << Hosted::ToUtf8(Word);
    EXPECT_TRUE(R.ExitDataIsPool) << Hosted::ToUtf8(Word);
  }
}

// A running image that starts the test application as its child, as the
// shell does, so that the child can try to end its parent.
ImageTest *CurrentTest;
// An image entry receives only its handle and the system table, so the test passes its own data to
// ParentEntry through these variables. They must be set before the parent is started.
std::vector<std::u16string> ChildArgs;
RunResult ChildResult;

EFI_STATUS EFIAPI ParentEntry(EFI_HANDLE Self, EFI_SYSTEM_TABLE *) {
  Bytes File = ImageTest::App;
  EFI_HANDLE Child = nullptr;
  // Self is given as the parent image, so the child has a parent that is running when it tries to
  // end it.
  EFI_STATUS Status = Hosted::BootServices()->LoadImage(FALSE, Self, nullptr, File.data(), File.size(), &Child);
  if (EFI_ERROR(Status)) return Status;
  // Starts the child from inside the parent's own run, so two images are active at once and the
  // child is the current one.
  ChildResult = CurrentTest->Run(Child, ChildArgs);
  // Success even when the child failed; what became of the child is in ChildResult.
  return EFI_SUCCESS;
}

TEST_F(ImageTest, ExitAndUnloadFollowTheRunningImage) {
  EFI_HANDLE Parent = nullptr;
  // Makes an image out of a function of this program, so the parent needs no file of its own.
  ASSERT_EQ(
      Hosted::CreateNativeImage(ParentEntry, TestMachine::ImageHandle(), nullptr, nullptr, EfiLoaderCode, &Parent),
      EFI_SUCCESS);
  CurrentTest = this;
  ChildArgs = {u"TestApp.efi", u"exitparent", u"unloadself", u"exit=9"};
  ASSERT_EQ(BS->StartImage(Parent, nullptr, nullptr), EFI_SUCCESS);
  // Exit for an image that is running but is not the current one, and
  // unloading the image that is running, are refused; the child goes on to
  // its own end and the parent to its own.
  EXPECT_TRUE(ChildResult.Has("exitparent=0x8000000000000002"));
  EXPECT_TRUE(ChildResult.Has("unloadself=0x800000000000000F"));
  EXPECT_TRUE(ChildResult.Has("end=return"));
  // The child's status is its own 9, so the two refused calls before it did not disturb how it
  // ends.
  EXPECT_EQ(ChildResult.Status, 9u);
}

TEST_F(ImageTest, LoadedImagesThatNeverRanCanBeUnloadedOrExited) {
  struct Case {
    const char *Name;
    std::function<EFI_STATUS(EFI_HANDLE)> End;
  } Cases[] = {
      {"UnloadImage", [&](EFI_HANDLE H) { return BS->UnloadImage(H); }},
      {"Exit", [&](EFI_HANDLE H) { return BS->Exit(H, EFI_ABORTED, 0, nullptr); }},
  };
  for (const Case &C : Cases) {
    Bytes File = App;
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Load(File, &Handle), EFI_SUCCESS);
    void *Base = Loaded(Handle)->ImageBase;
    // Shows that the image was mapped beforehand; otherwise the empty protection checked later
    // would prove nothing.
    ASSERT_NE(HostProtection(Base), "");
    EXPECT_EQ(C.End(Handle), EFI_SUCCESS) << C.Name;
    // Nothing else is installed on this handle, so it disappears together with the image.
    EXPECT_FALSE(Hosted::IsValidHandle(Handle)) << C.Name;
    EXPECT_EQ(HostProtection(Base), "") << C.Name;
    EXPECT_EQ(BS->UnloadImage(Handle), EFI_INVALID_PARAMETER) << C.Name;
    EXPECT_EQ(BS->StartImage(Handle, nullptr, nullptr), EFI_INVALID_PARAMETER) << C.Name;
  }
}

// --- The same image as a boot-service driver ----------------------------------------------

TEST_F(ImageTest, DriverThatStartsWellStaysUntilItsUnloadAgrees) {
  // Unlike an application, a driver that ends with success stays loaded. Without an Unload handler
  // it cannot be unloaded; with one, the handler's status decides and is what UnloadImage returns.
  struct Case {
    std::u16string Ending;  // how the entry ends
    std::u16string Unload;  // the Unload handler it installs, if any
    EFI_STATUS UnloadStatus;
  } Cases[] = {
      {u"exit=0", u"", EFI_UNSUPPORTED},
      {u"exit=0", u"unload=0", EFI_SUCCESS},
      {u"exitcall=0", u"unload=0", EFI_SUCCESS},
      {u"exit=0", u"unload=0x8000000000000015", EFI_ABORTED},
  };
  for (const Case &C : Cases) {
    Bytes File = WithSubsystem(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Load(File, &Handle), EFI_SUCCESS);
    std::vector<std::u16string> Args = {u"TestDriver.efi", C.Ending};
    // The empty word means that the driver is to install no handler, so it is left out of the
    // arguments.
    if (!C.Unload.empty()) Args.push_back(C.Unload);
    std::string Name = Hosted::ToUtf8(C.Ending.c_str()) + " " + Hosted::ToUtf8(C.Unload.c_str());
    RunResult R = Run(Handle, Args);
    EXPECT_EQ(R.Status, EFI_SUCCESS) << Name;
    // The number of EfiBootServicesCode, which shows that the run was a driver's.
    EXPECT_TRUE(R.Has("codetype=3")) << Name;
    ASSERT_NE(Loaded(Handle), nullptr) << Name;
    void *Base = Loaded(Handle)->ImageBase;
    // These two calls come before the unload, while the driver is still loaded: having run once,
    // it can be neither started again nor exited.
    EXPECT_EQ(BS->StartImage(Handle, nullptr, nullptr), EFI_INVALID_PARAMETER) << Name;
    EXPECT_EQ(BS->Exit(Handle, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER) << Name;
    EXPECT_EQ(BS->UnloadImage(Handle), C.UnloadStatus) << Name;
    // Only an unload that succeeded removes the image. After a refusal, both the protocol and the
    // mapping must still be there.
    bool Gone = C.UnloadStatus == EFI_SUCCESS;
    EXPECT_EQ(Loaded(Handle) == nullptr, Gone) << Name;
    EXPECT_EQ(HostProtection(Base).empty(), Gone) << Name;
  }
}

TEST_F(ImageTest, DriverThatFailsIsUnloaded) {
  // An error status unloads the driver at once, whether it was returned or passed to Exit. The
  // number is EFI_UNSUPPORTED, the driver's own choice, and reaches the caller of StartImage.
  for (const char16_t *Ending : {u"exit=0x8000000000000003", u"exitcall=0x8000000000000003"}) {
    Bytes File = WithSubsystem(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Load(File, &Handle), EFI_SUCCESS);
    RunResult R = Run(Handle, {u"TestDriver.efi", Ending, u"unload=0"});
    EXPECT_EQ(R.Status, EFI_UNSUPPORTED) << Hosted::ToUtf8(Ending);
    EXPECT_EQ(Loaded(Handle), nullptr) << Hosted::ToUtf8(Ending);
    EXPECT_EQ(BS->UnloadImage(Handle), EFI_INVALID_PARAMETER) << Hosted::ToUtf8(Ending);
  }
}

// --- Loading through a device path ---------------------------------------------------------

class ImageDeviceTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    // A skip in the base class only leaves the base SetUp. Without this check, the lines below
    // would use boot services that were never set.
    if (IsSkipped()) return;
    FileSystem.Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    FileSystem.Protocol.OpenVolume = MemoryOpenVolume;
    FileSystem.Files[u"\\EFI\\Tools\\TestApp.efi"] = App;
    FileSystem.Files[u"\\EFI\\Tools\\Empty.efi"] = {};
    // Each path is kept in a member because the installed protocol points straight at its bytes.
    // It must not be resized while it is installed.
    FileSystemPath = Join({VendorNode(1), EndNode()});
    InstallDevice(&FileSystemHandle, gEfiSimpleFileSystemProtocolGuid, &FileSystem.Protocol, FileSystemPath);
    // Both devices share one implementation and differ only in the GUID they are installed under
    // and in their vendor node.
    for (auto *Device : {&LoadFile, &LoadFile2}) {
      Device->Protocol.LoadFile = MemoryLoad;
      Device->File = App;
    }
    LoadFilePath = Join({VendorNode(2), EndNode()});
    LoadFile2Path = Join({VendorNode(3), EndNode()});
    InstallDevice(&LoadFileHandle, gEfiLoadFileProtocolGuid, &LoadFile.Protocol, LoadFilePath);
    InstallDevice(&LoadFile2Handle, gEfiLoadFile2ProtocolGuid, &LoadFile2.Protocol, LoadFile2Path);
  }
  void InstallDevice(EFI_HANDLE *Handle, EFI_GUID &Guid, void *Interface, Bytes &Path) {
    // The first call creates the handle and stores it in *Handle, so the second adds the device
    // path to that same handle.
    Install(Handle, Guid, Interface);
    Install(Handle, gEfiDevicePathProtocolGuid, Path.data());
  }

  MemoryFileSystem FileSystem;
  Bytes FileSystemPath;
  EFI_HANDLE FileSystemHandle = nullptr;
  MemoryLoadFile LoadFile, LoadFile2;
  Bytes LoadFilePath, LoadFile2Path;
  EFI_HANDLE LoadFileHandle = nullptr, LoadFile2Handle = nullptr;
};

TEST_F(ImageDeviceTest, FileSystemPathsInOneOrManyNodes) {
  // The forms all name one file, "\EFI\Tools\TestApp.efi". They differ in how the name is cut into
  // nodes and whether the pieces carry separators or terminators.
  struct Case {
    const char *Name;
    Bytes Nodes;
  } Cases[] = {
      {"one node", FileNode(u"\\EFI\\Tools\\TestApp.efi")},
      {"a node per directory", Join({FileNode(u"\\EFI"), FileNode(u"Tools"), FileNode(u"TestApp.efi")})},
      {"nodes of several elements", Join({FileNode(u"\\EFI\\"), FileNode(u"Tools\\TestApp.efi")})},
      {"names without terminators", Join({FileNode(u"\\EFI", false), FileNode(u"Tools\\TestApp.efi", false)})},
      {"an empty node between", Join({FileNode(u"\\EFI\\Tools"), FileNode(u""), FileNode(u"TestApp.efi")})},
  };
  for (Case &C : Cases) {
    // Built apart from the device's node, because FilePath in the loaded image is expected to hold
    // just this remainder, with its end node.
    Bytes FilePath = Join({C.Nodes, EndNode()});
    Bytes Path = Join({VendorNode(1), FilePath});
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(LoadPath(Path, &Handle), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(FileSystem.OpenFiles, 0) << C.Name;
    EFI_LOADED_IMAGE_PROTOCOL *L = Loaded(Handle);
    EXPECT_EQ(L->DeviceHandle, FileSystemHandle) << C.Name;
    EXPECT_EQ(DevicePathBytes(L->FilePath), FilePath) << C.Name;
    EXPECT_EQ(DevicePathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
                  Hosted::FindProtocol(Handle, gEfiLoadedImageDevicePathProtocolGuid))),
              Path)
        << C.Name;
    // Running the image shows that the right bytes were read. As an application it unloads itself
    // when it ends, so there is no UnloadImage here.
    RunResult R = Run(Handle, {u"TestApp.efi", u"exit=5"});
    EXPECT_EQ(R.Status, 5u) << C.Name;
    EXPECT_TRUE(R.Has("self=inside")) << C.Name;
  }
}

TEST_F(ImageDeviceTest, FileSystemFailuresAreReported) {
  // ReportedSize goes to the file system before the load. The row with 1 << 20 is expected to
  // succeed, so the loader must go by the bytes it read, not by the size claimed.
  struct Case {
    const char *Name;
    Bytes Nodes;
    UINT64 ReportedSize;
    EFI_STATUS Expected;
  } Cases[] = {
      {"missing file", FileNode(u"\\EFI\\Missing.efi"), 0, EFI_NOT_FOUND},
      {"missing directory", Join({FileNode(u"\\Nope"), FileNode(u"TestApp.efi")}), 0, EFI_NOT_FOUND},
      {"a directory", FileNode(u"\\EFI\\Tools"), 0, EFI_NOT_FOUND},
      {"the device alone", {}, 0, EFI_NOT_FOUND},
      {"a node that is not a file path", VendorNode(7), 0, EFI_NOT_FOUND},
      {"an empty file", FileNode(u"\\EFI\\Tools\\Empty.efi"), 0, EFI_LOAD_ERROR},
      {"a file larger than any image", FileNode(u"\\EFI\\Tools\\TestApp.efi"), 1ull << 40, EFI_OUT_OF_RESOURCES},
      {"a file shorter than it claims", FileNode(u"\\EFI\\Tools\\TestApp.efi"), 1 << 20, EFI_SUCCESS},
  };
  for (Case &C : Cases) {
    // Set anew for each row, so that neither a claimed size nor a read count carries over from the
    // row before.
    FileSystem.ReportedSize = C.ReportedSize;
    FileSystem.Reads = 0;
    Bytes Path = Join({VendorNode(1), C.Nodes, EndNode()});
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(LoadPath(Path, &Handle), C.Expected) << C.Name;
    // Checked for failures as well as successes, since each way out of the loader has to close
    // what it opened.
    EXPECT_EQ(FileSystem.OpenFiles, 0) << C.Name;
    // A size beyond what an image can have must be refused from the file's information alone.
    if (C.Expected == EFI_OUT_OF_RESOURCES) EXPECT_EQ(FileSystem.Reads, 0) << C.Name;
    if (C.Expected == EFI_SUCCESS) EXPECT_EQ(BS->UnloadImage(Handle), EFI_SUCCESS) << C.Name;
  }
}

TEST_F(ImageDeviceTest, FilePathNodeOfOddLengthIsInvalid) {
  Bytes Node = FileNode(u"\\EFI\\Tools\\TestApp.efi");
  // The name with its terminator makes a node of 4 + 23 * 2 = 50 bytes. The extra byte makes 51,
  // and half a character cannot belong to a name.
  Node.push_back(0);
  // The pointer is taken after push_back, which may have moved the bytes, and the length is set
  // again so that the header covers the added byte.
  SetDevicePathNodeLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node.data()), Node.size());
  Bytes Path = Join({VendorNode(1), Node, EndNode()});
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(LoadPath(Path, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileSystem.OpenFiles, 0);
}

TEST_F(ImageDeviceTest, LoadFileDevicesSupplyTheFile) {
  struct Case {
    const char *Name;
    bool Second;  // the second load-file form
    BOOLEAN BootPolicy;
    EFI_STATUS Expected;
  } Cases[] = {
      {"load file, boot option", false, TRUE, EFI_SUCCESS},
      {"load file, not a boot option", false, FALSE, EFI_SUCCESS},
      {"second form, not a boot option", true, FALSE, EFI_SUCCESS},
      {"second form never serves boot options", true, TRUE, EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    // A reference, so the calls recorded during the load can be seen here afterwards.
    MemoryLoadFile &Device = C.Second ? LoadFile2 : LoadFile;
    Device.Policies.clear();
    Bytes Rest = Join({FileNode(u"boot\\TestApp.efi"), EndNode()});
    Bytes Path = Join({VendorNode(C.Second ? 3 : 2), Rest});
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(LoadPath(Path, &Handle, C.BootPolicy), C.Expected) << C.Name;
    if (C.Expected != EFI_SUCCESS) {
      // Refused without a single call to the device: the loader must not even ask the second form
      // for a boot option.
      EXPECT_TRUE(Device.Policies.empty()) << C.Name;
      continue;
    }
    // Two calls, one for the size and one for the contents, both carrying the caller's boot
    // policy.
    EXPECT_EQ(Device.Policies, std::vector<BOOLEAN>(2, C.BootPolicy)) << C.Name;
    // The device is asked only for the part of the path behind its own node.
    EXPECT_EQ(Device.LastPath, Rest) << C.Name;
    EFI_LOADED_IMAGE_PROTOCOL *L = Loaded(Handle);
    EXPECT_EQ(L->DeviceHandle, C.Second ? LoadFile2Handle : LoadFileHandle) << C.Name;
    EXPECT_EQ(DevicePathBytes(L->FilePath), Rest) << C.Name;
    EXPECT_EQ(Run(Handle, {u"TestApp.efi", u"exit=3"}).Status, 3u) << C.Name;
  }
}

TEST_F(ImageDeviceTest, LoadFileFailuresAreReported) {
  struct Case {
    const char *Name;
    UINTN ReportedSize;
    EFI_STATUS Failure;
    EFI_STATUS Expected;
  } Cases[] = {
      {"device error", 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"no such file", 0, EFI_NOT_FOUND, EFI_NOT_FOUND},
      {"a file larger than any image", (UINTN)1 << 40, EFI_SUCCESS, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &C : Cases) {
    // The fixture's device keeps its settings between rows, so the size, the failure and the
    // recorded calls are all set again.
    LoadFile.ReportedSize = C.ReportedSize;
    LoadFile.Failure = C.Failure;
    LoadFile.Policies.clear();
    Bytes Path = Join({VendorNode(2), FileNode(u"TestApp.efi"), EndNode()});
    EFI_HANDLE Handle = nullptr;
    // A device's own error must come back unchanged, so the caller can tell a broken device from a
    // missing file.
    EXPECT_EQ(LoadPath(Path, &Handle, TRUE), C.Expected) << C.Name;
    EXPECT_EQ(LoadFile.Policies.size(), 1u) << C.Name;  // asked for the size only
  }
}

// --- Loading from the host-directory file system ---------------------------------------

// The file on a [filesystem] volume of the machine, reached through the
// volume's own device path.
class ImageHostFileSystemTest : public ImageTest {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/imagetest-XXXXXX";
    // Should this fail, Root stays empty, and TearDown uses that to know there is no directory to
    // remove.
    ASSERT_NE(mkdtemp(Template), nullptr);
    Root = Template;
    // The directory and the file are made before ImageTest::SetUp, because that starts the machine
    // with a description that names Root.
    std::filesystem::create_directories(Root + "/EFI/Tools");
    // The stream is a temporary, so it is closed and its data written out by the end of this
    // statement, before the machine starts.
    std::ofstream(Root + "/EFI/Tools/TestApp.efi", std::ios::binary)
        .write(reinterpret_cast<const char *>(App.data()), App.size());
    ImageTest::SetUp();
  }
  void TearDown() override {
    // The machine is stopped first, so the directory is not removed from under a volume that is
    // still in use.
    ImageTest::TearDown();
    if (!Root.empty()) std::filesystem::remove_all(Root);
  }
  std::string Description() override { return std::string(Machine) + "[filesystem]\npath = " + Root + "\n"; }

  std::string Root;
};

size_t OpenDescriptors() {
  // Listing the directory may itself take a descriptor. That is the same for each call, so only
  // the difference between two counts is meaningful.
  size_t Count = 0;
  for ([[maybe_unused]] auto &E : std::filesystem::directory_iterator("/proc/self/fd")) ++Count;
  return Count;
}

TEST_F(ImageHostFileSystemTest, LoadsThroughTheVolumeDevicePath) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(BS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  // The handle is copied out before the array, which LocateHandleBuffer allocated for the caller,
  // is freed.
  EFI_HANDLE Volume = Handles[0];
  BS->FreePool(Handles);
  Bytes VolumePath = DevicePathBytes(
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Hosted::FindProtocol(Volume, gEfiDevicePathProtocolGuid)));
  // Longer than an end node alone, so something is left to identify the volume when the end node
  // is cut off.
  ASSERT_GT(VolumePath.size(), 4u);
  // An end node in the middle would end the path there, and the file nodes joined behind it would
  // not be seen.
  VolumePath.resize(VolumePath.size() - 4);  // without its end node

  // The third row expects success for names in another case, so a volume must match names without
  // regard to case even though the host directory may distinguish them.
  struct Case {
    const char *Name;
    Bytes Nodes;
    EFI_STATUS Expected;
  } Cases[] = {
      {"one node", FileNode(u"\\EFI\\Tools\\TestApp.efi"), EFI_SUCCESS},
      {"a node per element", Join({FileNode(u"\\EFI"), FileNode(u"Tools"), FileNode(u"TestApp.efi")}), EFI_SUCCESS},
      {"names in another case", FileNode(u"\\efi\\TOOLS\\testapp.EFI"), EFI_SUCCESS},
      {"a missing file", FileNode(u"\\EFI\\Tools\\Missing.efi"), EFI_NOT_FOUND},
      {"a directory", FileNode(u"\\EFI\\Tools"), EFI_NOT_FOUND},
  };
  for (Case &C : Cases) {
    Bytes FilePath = Join({C.Nodes, EndNode()});
    Bytes Path = Join({VolumePath, FilePath});
    size_t Descriptors = OpenDescriptors();
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(LoadPath(Path, &Handle), C.Expected) << C.Name;
    // Compared before the failing rows are skipped, so a descriptor left open on a failed load is
    // noticed as well.
    EXPECT_EQ(OpenDescriptors(), Descriptors) << C.Name << ": the loader left files open";
    if (C.Expected != EFI_SUCCESS) continue;
    EFI_LOADED_IMAGE_PROTOCOL *L = Loaded(Handle);
    EXPECT_EQ(L->DeviceHandle, Volume) << C.Name;
    EXPECT_EQ(DevicePathBytes(L->FilePath), FilePath) << C.Name;
    RunResult R = Run(Handle, {u"TestApp.efi", u"exit=6"});
    // The status chosen by the argument shows that the file from the host directory was loaded
    // whole and ran.
    EXPECT_EQ(R.Status, 6u) << C.Name;
    EXPECT_TRUE(R.Has("shell=2.2")) << C.Name;
  }
}

}  // namespace
