// Helpers for the storage tests (see StorageSupport.h).
#include "StorageSupport.h"

#include <Platform/Hosted/Firmware.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Support/TestMachine.h"

namespace Storage {

// Wraps host command line tools and EFI protocol calls in short helpers for the storage tests.
// MakeFat, MakeDisk and CheckFat go through Run to the shell, with paths passed through Quote. The
// image helpers move raw bytes to and from host files. HandlesWith finds devices in the running
// machine, PathOf turns their device paths into text, and OpenRoot, Open and List work on the
// files behind them. Many helpers record a gtest failure and carry on, so a caller may get an
// empty result back.
EFI_BOOT_SERVICES *Boot() { return Hosted::BootServices(); }

// --- Host tools ------------------------------------------------------------------

std::string Quote(const std::string &Text) {
  // Within single quotes the shell treats everything literally except the quote itself, which is
  // closed, escaped and reopened: it's becomes 'it'\''s'.
  std::string Out = "'";
  for (char C : Text) Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Out + "'";
}

// Returns the command's exit code, or -1 when it could not be started or did not exit normally,
// for instance after a signal. Output receives what was printed, also when the command failed.
int Run(const std::string &Command, std::string *Output) {
  // UTF-8 names on the command line, whatever the caller's locale.
  std::string Full = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + Command + " 2>&1";
  FILE *P = popen(Full.c_str(), "r");
  if (P == nullptr) return -1;
  std::string Text;
  char Buffer[4096];
  // The pipe is drained to its end before pclose waits; otherwise a command with much output could
  // block on a full pipe.
  for (size_t N; (N = fread(Buffer, 1, sizeof Buffer, P)) > 0;) Text.append(Buffer, N);
  int Status = pclose(P);
  if (Output != nullptr) *Output = Text;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// ASSERT_EQ returns only from this function. The failure is recorded, but the caller goes on with
// its next step.
void MustRun(const std::string &Command) {
  std::string Output;
  int Code = Run(Command, &Output);
  ASSERT_EQ(Code, 0) << Command << "\n" << Output;
}

bool ToolsPresent() {
  // A static local is set up once, on the first call, so later calls do not start the shell again.
  static const int Found = [] {
    for (const char *Tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mmd", "mattrib", "mlabel", "python3"})
      if (Run(std::string("command -v ") + Tool + " >/dev/null") != 0) return 0;
    return 1;
  }();
  return Found == 1;
}

// KiB is the volume size in units of 1024 bytes. A cluster size given in Options with -s takes the
// place of the default.
void MakeFat(const std::string &Path, unsigned KiB, int Bits, const std::string &Options) {
  // Small FAT16 and FAT32 volumes need one sector per cluster to have the
  // clusters their kind needs.
  std::string All = Options.find("-s ") == std::string::npos && Bits != 12 ? "-s 1 " + Options : Options;
  // mkfs.fat -C creates the image file and refuses one that already exists, so an old file is
  // removed first.
  MustRun("rm -f " + Quote(Path) + " && mkfs.fat -C -F " + std::to_string(Bits) + " " + All + " " + Quote(Path) + " " +
          std::to_string(KiB));
}

// Returns the numbers that the script prints for --offsets. Options is left unquoted so that it
// can carry several flags, such as --mbr --logical 2.
std::vector<UINT64> MakeDisk(const std::string &Out, const std::vector<std::string> &Parts,
                             const std::string &Options) {
  std::string Command = "python3 " + Quote(std::string(TEST_SOURCE_DIR) + "/../Tools/MakeDisk.py") + " " + Quote(Out);
  for (const std::string &P : Parts) Command += " " + Quote(P);
  std::string Output;
  int Code = Run(Command + " --offsets " + Options, &Output);
  EXPECT_EQ(Code, 0) << Output;
  std::vector<UINT64> Offsets;
  std::istringstream In(Output);
  // Reading stops at the first text that is not a number, so an error message gives a short or
  // empty list.
  for (UINT64 V; In >> V;) Offsets.push_back(V);
  return Offsets;
}

// Offset is in bytes and should be a multiple of 512. The result is fsck.fat's exit code, or -1
// when the partition could not be copied out. With -n the check changes nothing.
int CheckFat(const std::string &Image, UINT64 Offset, std::string *Report) {
  if (Offset == 0) return Run("fsck.fat -n " + Quote(Image), Report);
  // fsck.fat reads whole images only: the partition is copied out first.
  std::string Part = Image + ".part";
  // dd counts in blocks, so an offset of 1048576 becomes skip=2048. No count is given, so the copy
  // runs to the end of the image.
  std::string Copy =
      "dd if=" + Quote(Image) + " of=" + Quote(Part) + " bs=512 skip=" + std::to_string(Offset / 512) + " status=none";
  if (Run(Copy) != 0) return -1;
  int Code = Run("fsck.fat -n " + Quote(Part), Report);
  std::remove(Part.c_str());
  return Code;
}

// The file is opened at its end, so tellg gives the size at once. A file that cannot be opened
// gives an empty string, which callers can test for.
std::string ReadImage(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  std::string Bytes(In ? (size_t)In.tellg() : 0, '\0');
  In.seekg(0);
  In.read(Bytes.data(), Bytes.size());
  return Bytes;
}

// The stream is a temporary that closes at the end of the statement, so the data is written out
// before the caller opens the file again.
void WriteImage(const std::string &Path, const std::string &Bytes) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc).write(Bytes.data(), Bytes.size());
}

// The result is always Size bytes long; whatever lies past the end of the file stays zero.
std::string ReadBytes(const std::string &Path, UINT64 Offset, size_t Size) {
  std::ifstream In(Path, std::ios::binary);
  std::string Bytes(Size, '\0');
  In.seekg(Offset);
  In.read(Bytes.data(), Size);
  return Bytes;
}

void WriteBytes(const std::string &Path, UINT64 Offset, const std::string &Bytes) {
  // Opening for both input and output keeps the existing content, where output alone would
  // truncate it. The file must already exist.
  std::fstream Out(Path, std::ios::binary | std::ios::in | std::ios::out);
  Out.seekp(Offset);
  Out.write(Bytes.data(), Bytes.size());
}

std::string Machine(const std::string &Sections) { return std::string(TestMachine::Minimal) + Sections; }

// --- Device paths ----------------------------------------------------------------------

namespace {

std::string Hex(UINT64 V) {
  char B[32];
  std::snprintf(B, sizeof B, "0x%llX", (unsigned long long)V);
  return B;
}

// The bytes are copied into a GUID first, because a device path node gives no alignment. The first
// three fields print as numbers and the last eight bytes in memory order. The text needs 36
// characters and a terminator.
std::string GuidText(const void *Bytes) {
  EFI_GUID G;
  std::memcpy(&G, Bytes, sizeof G);
  char B[40];
  std::snprintf(B, sizeof B, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3, G.Data4[0],
                G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return B;
}

// Copies a node into a properly aligned structure. It takes no more than the node's own length, so
// the fields missing from a short node read as zero.
template <class T>
T NodeAs(const EFI_DEVICE_PATH_PROTOCOL *N) {
  T Value{};
  std::memcpy(&Value, N, std::min<size_t>(sizeof Value, DevicePathNodeLength(N)));
  return Value;
}

std::string NodeText(const EFI_DEVICE_PATH_PROTOCOL *N) {
  // Type and subtype are joined into one switch key: a hard drive node, type 4 and subtype 1,
  // gives 0x0401.
  UINT16 Kind = (UINT16)(N->Type << 8 | N->SubType);
  switch (Kind) {
    case ACPI_DEVICE_PATH << 8 | ACPI_DP: {
      auto A = NodeAs<ACPI_HID_DEVICE_PATH>(N);
      if (A.HID == EISA_PNP_ID(0x0A03)) return "PciRoot(" + Hex(A.UID) + ")";
      if (A.HID == EISA_PNP_ID(0x0604)) return "Floppy(" + Hex(A.UID) + ")";
      return "Acpi(" + Hex(A.HID) + "," + Hex(A.UID) + ")";
    }
    case HARDWARE_DEVICE_PATH << 8 | HW_PCI_DP: {
      auto P = NodeAs<PCI_DEVICE_PATH>(N);
      return "Pci(" + Hex(P.Device) + "," + Hex(P.Function) + ")";
    }
    case MESSAGING_DEVICE_PATH << 8 | MSG_SATA_DP: {
      auto S = NodeAs<SATA_DEVICE_PATH>(N);
      return "Sata(" + Hex(S.HBAPortNumber) + "," + Hex(S.PortMultiplierPortNumber) + "," + Hex(S.Lun) + ")";
    }
    case MESSAGING_DEVICE_PATH << 8 | MSG_USB_DP: {
      auto U = NodeAs<USB_DEVICE_PATH>(N);
      return "USB(" + Hex(U.ParentPortNumber) + "," + Hex(U.InterfaceNumber) + ")";
    }
    case MESSAGING_DEVICE_PATH << 8 | MSG_ATAPI_DP: {
      auto A = NodeAs<ATAPI_DEVICE_PATH>(N);
      return std::string("Ata(") + (A.PrimarySecondary ? "Secondary" : "Primary") + "," +
             (A.SlaveMaster ? "Slave" : "Master") + "," + Hex(A.Lun) + ")";
    }
    case MESSAGING_DEVICE_PATH << 8 | MSG_SCSI_DP: {
      auto S = NodeAs<SCSI_DEVICE_PATH>(N);
      return "Scsi(" + Hex(S.Pun) + "," + Hex(S.Lun) + ")";
    }
    case MESSAGING_DEVICE_PATH << 8 | MSG_NVME_NAMESPACE_DP: {
      auto V = NodeAs<NVME_NAMESPACE_DEVICE_PATH>(N);
      std::string Eui;
      // Goes from the highest byte down, so 0x0011223344556677 prints as 00-11-22-33-44-55-66-77.
      for (int I = 7; I >= 0; --I) {
        char B[4];
        std::snprintf(B, sizeof B, "%02X", (unsigned)((V.NamespaceUuid >> (8 * I)) & 0xFF));
        Eui += (I == 7 ? "" : "-") + std::string(B);
      }
      return "NVMe(" + Hex(V.NamespaceId) + "," + Eui + ")";
    }
    case MEDIA_DEVICE_PATH << 8 | MEDIA_HARDDRIVE_DP: {
      auto H = NodeAs<HARDDRIVE_DEVICE_PATH>(N);
      std::string Signature;
      if (H.SignatureType == SIGNATURE_TYPE_GUID)
        Signature = "GPT," + GuidText(H.Signature);
      else {
        UINT32 S;
        // An MBR signature uses only the first 4 of the field's 16 bytes.
        std::memcpy(&S, H.Signature, 4);
        char B[16];
        std::snprintf(B, sizeof B, "0x%08X", S);
        Signature = std::string("MBR,") + B;
      }
      return "HD(" + std::to_string(H.PartitionNumber) + "," + Signature + "," + Hex(H.PartitionStart) + "," +
             Hex(H.PartitionSize) + ")";
    }
    case MEDIA_DEVICE_PATH << 8 | MEDIA_CDROM_DP: {
      auto C = NodeAs<CDROM_DEVICE_PATH>(N);
      return "CDROM(" + Hex(C.BootEntry) + "," + Hex(C.PartitionStart) + "," + Hex(C.PartitionSize) + ")";
    }
    case MEDIA_DEVICE_PATH << 8 | MEDIA_PIWG_FW_FILE_DP:
      // The GUID follows the 4-byte node header.
      return "FvFile(" + GuidText((const UINT8 *)N + 4) + ")";
    case HARDWARE_DEVICE_PATH << 8 | HW_VENDOR_DP:
      return "VenHw(" + GuidText((const UINT8 *)N + 4) + ")";
  }
  // Kinds without a case above still give distinct text, by their two numbers.
  return "Node(" + std::to_string(N->Type) + "," + std::to_string(N->SubType) + ")";
}

}  // namespace

std::string PathText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return "<none>";
  std::string Text;
  // At most 64 nodes are read, so a path without an end node does not run on for ever.
  for (int Count = 0; !IsDevicePathEnd(Path) && Count < 64; ++Count) {
    // A node is at least as long as its 4-byte header. A length of 0 would leave
    // NextDevicePathNode at the same place.
    if (DevicePathNodeLength(Path) < 4) return Text + "/<malformed>";
    Text += (Text.empty() ? "" : "/") + NodeText(Path);
    Path = NextDevicePathNode(Path);
  }
  return Text;
}

std::string PathOf(EFI_HANDLE Handle) {
  return PathText(ProtocolOn<EFI_DEVICE_PATH_PROTOCOL>(Handle, gEfiDevicePathProtocolGuid));
}

// Any failure of the lookup, including that no handle has the protocol, gives an empty list.
std::vector<EFI_HANDLE> HandlesWith(EFI_GUID &Protocol) {
  std::vector<EFI_HANDLE> Result;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (Boot()->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Handles) != EFI_SUCCESS) return Result;
  Result.assign(Handles, Handles + Count);
  // LocateHandleBuffer allocates the array and leaves it to the caller to free, so the handles are
  // copied out first.
  Boot()->FreePool(Handles);
  return Result;
}

std::vector<std::string> PathsWith(EFI_GUID &Protocol) {
  std::vector<std::string> Paths;
  for (EFI_HANDLE H : HandlesWith(Protocol)) Paths.push_back(PathOf(H));
  // Sorted so that tests can compare the list without depending on the order in which handles were
  // made.
  std::sort(Paths.begin(), Paths.end());
  return Paths;
}

// Compares the complete text as PathOf writes it, and returns the first match or null.
EFI_HANDLE HandleAt(const std::string &Text) {
  for (EFI_HANDLE H : HandlesWith(gEfiDevicePathProtocolGuid))
    if (PathOf(H) == Text) return H;
  return nullptr;
}

// --- Files ------------------------------------------------------------------------------

File &File::operator=(File &&O) noexcept {
  // Assigning a File to itself would otherwise close the handle it is meant to keep.
  if (this != &O) {
    Close();
    F_ = O.F_;
    // The source is emptied so that only one File closes the handle.
    O.F_ = nullptr;
  }
  return *this;
}

// Clearing the pointer makes a second call do nothing.
void File::Close() {
  if (F_ != nullptr) F_->Close(F_);
  F_ = nullptr;
}

// A missing protocol or a failed open is recorded as a test failure and the File comes back
// without a root, so callers should test it before use.
File OpenRoot(EFI_HANDLE Handle) {
  auto *Fs = ProtocolOn<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle, gEfiSimpleFileSystemProtocolGuid);
  File Root;
  EXPECT_NE(Fs, nullptr) << "no file system on " << PathOf(Handle);
  if (Fs != nullptr) EXPECT_EQ(Fs->OpenVolume(Fs, Root.Out()), EFI_SUCCESS);
  return Root;
}

EFI_STATUS Open(const File &From, const std::u16string &Path, UINT64 Mode, File &Out, UINT64 Attributes) {
  // The protocol takes the name as a pointer to non-const characters, so it gets a copy that it
  // may write to.
  std::u16string Copy = Path;
  return From->Open(From.Get(), Out.Out(), Copy.data(), Mode, Attributes);
}

// Reads until a call succeeds with 0 bytes, which marks the end of the file. On an error the
// failure is recorded and the part read so far is returned.
std::string ReadAll(const File &F) {
  std::string Result;
  std::vector<char> Buffer(1 << 16);
  for (;;) {
    UINTN Size = Buffer.size();
    EFI_STATUS Status = F->Read(F.Get(), &Size, Buffer.data());
    EXPECT_EQ(Status, EFI_SUCCESS);
    if (Status != EFI_SUCCESS || Size == 0) return Result;
    Result.append(Buffer.data(), Size);
  }
}

EFI_STATUS WriteAll(const File &F, const std::string &Bytes) {
  UINTN Size = Bytes.size();
  std::string Copy = Bytes;
  EFI_STATUS Status = F->Write(F.Get(), &Size, Copy.data());
  // A write that reports success but took fewer bytes is turned into an error, so callers need to
  // check only the status.
  if (Status == EFI_SUCCESS && Size != Bytes.size()) return EFI_DEVICE_ERROR;
  return Status;
}

std::vector<UINT8> Info(const File &F, EFI_GUID &Type) {
  UINTN Size = 0;
  std::vector<UINT8> Record;
  // The first call passes no buffer and is expected to fail, leaving the needed size in Size for
  // the second one.
  EFI_STATUS Status = F->GetInfo(F.Get(), &Type, &Size, nullptr);
  EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
  Record.resize(Size);
  EXPECT_EQ(F->GetInfo(F.Get(), &Type, &Size, Record.data()), EFI_SUCCESS);
  return Record;
}

// The result points into Record, so it is valid only while that vector lives and is not resized.
EFI_FILE_INFO *FileInfo(std::vector<UINT8> &Record) { return reinterpret_cast<EFI_FILE_INFO *>(Record.data()); }

std::u16string NameOf(const std::vector<UINT8> &Record) {
  std::u16string Name;
  // The name starts after the fixed part of the record and ends at a zero character or at the
  // record's end, whichever comes first.
  for (size_t At = SIZE_OF_EFI_FILE_INFO; At + 1 < Record.size(); At += 2) {
    CHAR16 C = (CHAR16)(Record[At] | Record[At + 1] << 8);
    if (C == 0) break;
    Name += C;
  }
  return Name;
}

std::vector<Listed> List(const File &Dir) {
  std::vector<Listed> Result;
  // Rewinds first, so the same directory handle can be listed more than once.
  EXPECT_EQ(Dir->SetPosition(Dir.Get(), 0), EFI_SUCCESS);
  std::vector<UINT8> Buffer;
  // Limits the reads, counting those repeated with a larger buffer, so a directory that never ends
  // still gives a finite list.
  for (int Guard = 0; Guard < 100000; ++Guard) {
    UINTN Size = Buffer.size();
    EFI_STATUS Status = Dir->Read(Dir.Get(), &Size, Buffer.data());
    // The buffer starts empty, so the first entry comes this way: Read reports the size it needs,
    // the buffer grows and the same entry is read again.
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Buffer.resize(Size);
      continue;
    }
    EXPECT_EQ(Status, EFI_SUCCESS);
    if (Status != EFI_SUCCESS || Size == 0) break;
    // Cut to the bytes delivered, so that NameOf does not run into leftovers of a longer entry
    // before it.
    std::vector<UINT8> Record(Buffer.begin(), Buffer.begin() + Size);
    EFI_FILE_INFO *I = FileInfo(Record);
    Result.push_back({NameOf(Record), I->Attribute, I->FileSize, I->ModificationTime});
  }
  return Result;
}

std::string Utf8(const std::u16string &Text) { return Hosted::ToUtf8(Text.c_str(), Text.size()); }

}  // namespace Storage
