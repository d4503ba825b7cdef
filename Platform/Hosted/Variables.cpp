// Variable services: GetVariable, SetVariable, GetNextVariableName and
// QueryVariableInfo. Volatile variables live in memory for the run;
// non-volatile ones also live in a store file when the machine names one.
//
// The store file ("[variables] store = FILE", or --var-store FILE) is
// rewritten as a whole on every change: a temporary file in the same
// directory is written, synced and renamed over the old one, so that a crash
// or a full disk leaves either the old or the new store, never a mixture.
// A store named through a symbolic link is written where the link points.
// Its layout, all numbers little-endian:
//
//   header, 32 bytes
//     0  8  magic "HOSTVARS"
//     8  4  format version, 1
//    12  4  number of records
//    16  8  payload size: the bytes after the header
//    24  4  CRC32 of the whole file computed with this field zero
//    28  4  reserved, zero
//   records, back to back, in enumeration order
//     0  4  attributes (NON_VOLATILE and BOOTSERVICE_ACCESS always set)
//     4  4  name size in bytes, terminator included
//     8  4  data size in bytes, at least 1
//    12 16  vendor GUID (Data1, Data2, Data3 little-endian, then Data4)
//    28     the name (UCS-2), then the data
//
// A file failing any check is renamed to FILE.corrupt (or FILE.corrupt.N)
// and the machine starts with no non-volatile variables.
//
// Storage accounting: a variable occupies 28 bytes (its record header) plus
// its name and data, in the volatile or the non-volatile class; "capacity"
// bounds each class, "max-size" bounds one variable's name plus data.
//
// Description keys of [variables]:
//   store = FILE               non-volatile store (default: memory only)
//   max-size = N               bytes of name + data per variable (64 KiB)
//   capacity = N               bytes per storage class (1 MiB)
//   platform-lang = TAG        PlatformLang (en-US; empty: no such variable)
//   platform-lang-codes = TAGS PlatformLangCodes (default: platform-lang)
//   set = Name,Vendor,Attributes,Value   preload a variable (repeatable);
//       Vendor: global, shell, alias or a GUID written 8-4-4-4-12;
//       Attributes: a number or names joined by '+' (nv, bs, rt, hr);
//       Value: text, stored as UCS-2 without a terminator, or hex:BYTES
//       (set = OsIndicationsSupported,global,bs+rt,hex:0100000000000000
//       offers the boot-to-firmware-UI request of reset -fwui)
//   fail-writes = BOOL         every change of non-volatile data fails with
//                              EFI_DEVICE_ERROR (robustness tests)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Firmware.h"
#include "Machine.h"
#include <Guid/HardwareErrorVariable.h>

namespace Hosted {
namespace {

constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 AW = EFI_VARIABLE_APPEND_WRITE;
constexpr UINT32 EnhancedAuthenticatedAccess = 0x80;
constexpr UINT32 Authenticated = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EnhancedAuthenticatedAccess;
constexpr UINT32 KnownAttributes = NV | BS | RT | HR | AW | Authenticated;

constexpr UINT64 DefaultMaxSize = 64 * 1024;
constexpr UINT64 DefaultCapacity = 1024 * 1024;
// Keeps the store file, which is read whole at start, of a sane size.
constexpr UINT64 LargestCapacity = 256ull * 1024 * 1024;

constexpr char Magic[8] = {'H', 'O', 'S', 'T', 'V', 'A', 'R', 'S'};
constexpr UINT32 FormatVersion = 1;
constexpr size_t HeaderBytes = 32;
constexpr size_t CrcOffset = 24;
constexpr size_t RecordHeaderBytes = 28;

struct Variable {
  std::u16string Name;  // without its terminator
  EFI_GUID Guid{};
  UINT32 Attributes = 0;
  std::vector<UINT8> Data;

  size_t NameBytes() const { return (Name.size() + 1) * sizeof(CHAR16); }
  UINT64 Footprint() const { return RecordHeaderBytes + NameBytes() + Data.size(); }
};

struct Settings {
  UINT64 MaxSize = DefaultMaxSize;
  UINT64 Capacity = DefaultCapacity;
  std::string Path;  // empty: non-volatile variables stay in memory
  bool FailWrites = false;
};

Settings Config;
// Enumeration order is creation order: an update keeps a variable's place,
// a deleted and recreated one moves to the end.
std::vector<Variable> Store;

bool IsNonVolatile(UINT32 Attributes) { return (Attributes & NV) != 0; }

UINT64 Used(bool NonVolatile) {
  UINT64 Total = 0;
  for (const Variable &V : Store)
    if (IsNonVolatile(V.Attributes) == NonVolatile) Total += V.Footprint();
  return Total;
}

// Reads a caller's null-terminated name, looking at no more than Limit
// characters; nullopt when no terminator is found within them.
std::optional<std::u16string> ReadName(const CHAR16 *Name, size_t Limit) {
  for (size_t I = 0; I < Limit; ++I)
    if (Name[I] == 0) return std::u16string(Name, I);
  return std::nullopt;
}

// No stored variable has a name longer than this (its name alone fits max-size).
size_t NameLimit() { return (size_t)(Config.MaxSize / sizeof(CHAR16)); }

size_t Find(const std::u16string &Name, const EFI_GUID &Guid) {
  for (size_t I = 0; I < Store.size(); ++I)
    if (Store[I].Name == Name && CompareGuid(&Store[I].Guid, &Guid)) return I;
  return Store.size();
}

// The rules every attribute combination of a write must pass.
EFI_STATUS CheckAttributes(UINT32 Attributes, const EFI_GUID &Guid) {
  if (Attributes & ~KnownAttributes) return EFI_INVALID_PARAMETER;
  if (Attributes & Authenticated) return EFI_UNSUPPORTED;
  if ((Attributes & RT) && !(Attributes & BS)) return EFI_INVALID_PARAMETER;
  if (Attributes & HR) {
    // Hardware error records are persistent, visible at runtime, and only
    // under their own GUID.
    if (!CompareGuid(&Guid, &gEfiHardwareErrorVariableGuid) || (Attributes & (NV | BS | RT)) != (NV | BS | RT))
      return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// --- The store file ----------------------------------------------------------

bool Reject(std::string &Why, std::string Reason) {
  Why = std::move(Reason);
  return false;
}

void Put(std::vector<UINT8> &Out, UINT64 Value, size_t Bytes) {
  for (size_t I = 0; I < Bytes; ++I) Out.push_back((UINT8)(Value >> (8 * I)));
}

void PutGuid(std::vector<UINT8> &Out, const EFI_GUID &Guid) {
  Put(Out, Guid.Data1, 4);
  Put(Out, Guid.Data2, 2);
  Put(Out, Guid.Data3, 2);
  Out.insert(Out.end(), Guid.Data4, Guid.Data4 + 8);
}

std::vector<UINT8> EncodeStore(const std::vector<Variable> &Variables) {
  std::vector<UINT8> Out(Magic, Magic + sizeof(Magic));
  UINT32 Count = 0;
  for (const Variable &V : Variables) Count += IsNonVolatile(V.Attributes);
  Put(Out, FormatVersion, 4);
  Put(Out, Count, 4);
  Put(Out, 0, 8);  // payload size, filled in below
  Put(Out, 0, 4);  // CRC32, filled in below
  Put(Out, 0, 4);
  for (const Variable &V : Variables) {
    if (!IsNonVolatile(V.Attributes)) continue;
    Put(Out, V.Attributes, 4);
    Put(Out, V.NameBytes(), 4);
    Put(Out, V.Data.size(), 4);
    PutGuid(Out, V.Guid);
    for (CHAR16 C : V.Name) Put(Out, C, 2);
    Put(Out, 0, 2);
    Out.insert(Out.end(), V.Data.begin(), V.Data.end());
  }
  UINT64 Payload = Out.size() - HeaderBytes;
  for (size_t I = 0; I < 8; ++I) Out[16 + I] = (UINT8)(Payload >> (8 * I));
  UINT32 Crc = Crc32(Out.data(), Out.size());
  for (size_t I = 0; I < 4; ++I) Out[CrcOffset + I] = (UINT8)(Crc >> (8 * I));
  return Out;
}

// Bounded little-endian reads from a byte span.
struct Reader {
  const UINT8 *Data;
  size_t Size;
  size_t At = 0;

  size_t Left() const { return Size - At; }
  bool Number(UINT64 &Value, size_t Bytes) {
    if (Bytes > Left()) return false;
    Value = 0;
    for (size_t I = 0; I < Bytes; ++I) Value |= (UINT64)Data[At + I] << (8 * I);
    At += Bytes;
    return true;
  }
  bool Bytes(void *Out, size_t Count) {
    if (Count > Left()) return false;
    std::memcpy(Out, Data + At, Count);
    At += Count;
    return true;
  }
};

bool DecodeRecord(Reader &In, Variable &V, std::string &Why) {
  UINT64 Attributes = 0, NameBytes = 0, DataBytes = 0, D1 = 0, D2 = 0, D3 = 0;
  if (!In.Number(Attributes, 4) || !In.Number(NameBytes, 4) || !In.Number(DataBytes, 4) || !In.Number(D1, 4) ||
      !In.Number(D2, 2) || !In.Number(D3, 2) || !In.Bytes(V.Guid.Data4, 8))
    return Reject(Why, "a record header is cut short");
  V.Guid.Data1 = (UINT32)D1, V.Guid.Data2 = (UINT16)D2, V.Guid.Data3 = (UINT16)D3;
  V.Attributes = (UINT32)Attributes;
  if (!(V.Attributes & NV) || !(V.Attributes & BS) || (V.Attributes & AW) ||
      CheckAttributes(V.Attributes, V.Guid) != EFI_SUCCESS)
    return Reject(Why, "a record has invalid attributes");
  if (NameBytes < 2 * sizeof(CHAR16) || NameBytes % sizeof(CHAR16) != 0 || DataBytes == 0)
    return Reject(Why, "a record has an impossible name or data size");
  if (NameBytes > In.Left() || DataBytes > In.Left() - NameBytes) return Reject(Why, "a record runs past the end");
  V.Name.clear();
  for (UINT64 I = 0; I + 1 < NameBytes / sizeof(CHAR16); ++I) {
    UINT64 C = 0;
    In.Number(C, 2);
    if (C == 0) return Reject(Why, "a record's name has an embedded null");
    V.Name += (CHAR16)C;
  }
  UINT64 Terminator = 0;
  In.Number(Terminator, 2);
  if (Terminator != 0) return Reject(Why, "a record's name is not terminated");
  V.Data.resize(DataBytes);
  In.Bytes(V.Data.data(), DataBytes);
  return true;
}

bool DecodeStore(const std::vector<UINT8> &Image, std::vector<Variable> &Out, std::string &Why) {
  if (Image.size() < HeaderBytes) return Reject(Why, "too short for a store header");
  if (std::memcmp(Image.data(), Magic, sizeof(Magic)) != 0) return Reject(Why, "not a variable store (bad magic)");
  Reader Header{Image.data(), HeaderBytes, sizeof(Magic)};
  UINT64 Version = 0, Count = 0, Payload = 0, Crc = 0;
  Header.Number(Version, 4), Header.Number(Count, 4), Header.Number(Payload, 8), Header.Number(Crc, 4);
  if (Version != FormatVersion) return Reject(Why, "format version " + std::to_string(Version) + " is unknown");
  if (Payload != Image.size() - HeaderBytes) return Reject(Why, "its size does not match its header (truncated?)");
  std::vector<UINT8> Zeroed(Image);
  std::memset(Zeroed.data() + CrcOffset, 0, 4);
  if (Crc32(Zeroed.data(), Zeroed.size()) != Crc) return Reject(Why, "checksum mismatch");
  Reader In{Image.data(), Image.size(), HeaderBytes};
  Out.clear();
  for (UINT64 I = 0; I < Count; ++I) {
    Variable V;
    if (!DecodeRecord(In, V, Why)) return Reject(Why, "record " + std::to_string(I + 1) + ": " + Why);
    for (const Variable &Earlier : Out)
      if (Earlier.Name == V.Name && CompareGuid(&Earlier.Guid, &V.Guid))
        return Reject(Why, "record " + std::to_string(I + 1) + " repeats a variable");
    Out.push_back(std::move(V));
  }
  if (In.Left() != 0) return Reject(Why, "bytes after the last record");
  return true;
}

std::string DirectoryOf(const std::string &Path) {
  size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

std::string Failed(const char *Step) { return std::string(Step) + ": " + std::strerror(errno); }

bool WriteAll(int Fd, const UINT8 *Data, size_t Size) {
  while (Size > 0) {
    ssize_t Done = write(Fd, Data, Size);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) {
      if (Done == 0) errno = ENOSPC;
      return false;
    }
    Data += Done;
    Size -= (size_t)Done;
  }
  return true;
}

// Replaces Path by a file holding Bytes, atomically; on failure the old file
// is untouched and no temporary file is left behind.
bool ReplaceFile(const std::string &Path, const std::vector<UINT8> &Bytes, std::string &Why) {
  std::string Directory = DirectoryOf(Path);
  std::string Temporary = Path + ".XXXXXX";
  int Fd = mkstemp(Temporary.data());
  if (Fd < 0) return Reject(Why, Failed("creating a temporary file"));
  bool Good = true;
  if (!WriteAll(Fd, Bytes.data(), Bytes.size()))
    Good = false, Why = Failed("writing");
  else if (fsync(Fd) != 0)
    Good = false, Why = Failed("syncing");
  if (close(Fd) != 0 && Good) Good = false, Why = Failed("closing");
  if (Good && rename(Temporary.c_str(), Path.c_str()) != 0) Good = false, Why = Failed("renaming");
  if (!Good) {
    unlink(Temporary.c_str());
    return false;
  }
  // The rename itself must reach the disk too.
  int DirectoryFd = open(Directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (DirectoryFd >= 0) {
    fsync(DirectoryFd);
    close(DirectoryFd);
  }
  return true;
}

bool Exists(const std::string &Path) {
  struct stat St;
  return lstat(Path.c_str(), &St) == 0;
}

// Moves a damaged store out of the way under a name nothing else uses.
std::string KeepAside(const std::string &Path) {
  std::string Target = Path + ".corrupt";
  for (int N = 1; Exists(Target) && N < 10000; ++N) Target = Path + ".corrupt." + std::to_string(N);
  if (Exists(Target) || rename(Path.c_str(), Target.c_str()) != 0) return "";
  return Target;
}

bool StoreError(MachineSection &Section, const std::string &Message) {
  Section.Error("store", Message);
  return false;
}

// Reads the store at start. Problems with the path itself are errors of the
// description; a file with bad content is kept aside and reported.
bool LoadStore(MachineSection &Section, std::string &Path) {
  struct stat St;
  if (stat(Path.c_str(), &St) != 0) {
    if (errno != ENOENT)
      return StoreError(Section, "cannot use the variable store " + Path + ": " + std::strerror(errno));
    // A link to a file not made yet: the store is made where it points
    // (writing renames a new file over the path, which would replace the
    // link itself).
    if (lstat(Path.c_str(), &St) == 0 && S_ISLNK(St.st_mode)) {
      std::string Target(4096, '\0');
      ssize_t Length = readlink(Path.c_str(), Target.data(), Target.size());
      if (Length <= 0 || (size_t)Length >= Target.size())
        return StoreError(Section, "cannot use the variable store " + Path + ": its link cannot be read");
      Target.resize((size_t)Length);
      Path = Target[0] == '/' ? Target : DirectoryOf(Path) + "/" + Target;
      if (lstat(Path.c_str(), &St) == 0)
        return StoreError(Section, "the variable store " + Path + " is a chain of links to a missing file");
    }
    struct stat Parent;
    std::string Directory = DirectoryOf(Path);
    if (stat(Directory.c_str(), &Parent) != 0 || !S_ISDIR(Parent.st_mode))
      return StoreError(Section, "the directory of the variable store " + Path + " does not exist");
    return true;  // created by the first non-volatile write
  }
  if (S_ISDIR(St.st_mode)) return StoreError(Section, "the variable store " + Path + " is a directory");
  if (!S_ISREG(St.st_mode)) return StoreError(Section, "the variable store " + Path + " is not a regular file");
  // A store reached through a symbolic link is written where the link
  // points: the new file is renamed over the file itself, not over the link.
  struct stat Link;
  if (lstat(Path.c_str(), &Link) == 0 && S_ISLNK(Link.st_mode)) {
    if (char *Resolved = realpath(Path.c_str(), nullptr)) {
      Path = Resolved;
      std::free(Resolved);
    }
  }
  if ((UINT64)St.st_size > HeaderBytes + Config.Capacity)
    return StoreError(Section, "the variable store " + Path + " is larger than [variables] capacity allows");
  int Fd = open(Path.c_str(), O_RDONLY);
  if (Fd < 0) return StoreError(Section, "cannot read the variable store " + Path + ": " + std::strerror(errno));
  std::vector<UINT8> Image((size_t)St.st_size);
  size_t Got = 0;
  while (Got < Image.size()) {
    ssize_t N = read(Fd, Image.data() + Got, Image.size() - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += (size_t)N;
  }
  close(Fd);
  if (Got != Image.size())
    return StoreError(Section, "cannot read the variable store " + Path + ": it changed while being read");

  std::vector<Variable> Loaded;
  std::string Why;
  if (!DecodeStore(Image, Loaded, Why)) {
    std::string Aside = KeepAside(Path);
    if (Aside.empty())
      return StoreError(Section, "the variable store " + Path + " is damaged (" + Why +
                                     ") and could not be moved aside: " + std::strerror(errno));
    Diagnostic("variable store %s is damaged (%s); kept as %s, starting with an empty store", Path.c_str(), Why.c_str(),
               Aside.c_str());
    return true;
  }
  for (const Variable &V : Loaded)
    if (V.NameBytes() + V.Data.size() > Config.MaxSize)
      return Section.Error("store",
                           "the variable store " + Path + " holds a variable larger than [variables] max-size"),
             false;
  Store = std::move(Loaded);
  return true;
}

// Makes a change (replace Store[Index], append when Index is the end, erase
// when Value is null). A change of non-volatile data reaches the store file
// first; when that fails nothing changes.
EFI_STATUS Apply(size_t Index, const Variable *Value, bool NonVolatile) {
  auto Change = [&](std::vector<Variable> &List) {
    if (Value == nullptr)
      List.erase(List.begin() + (ptrdiff_t)Index);
    else if (Index == List.size())
      List.push_back(*Value);
    else
      List[Index] = *Value;
  };
  if (!NonVolatile) {
    Change(Store);
    return EFI_SUCCESS;
  }
  if (Config.FailWrites) return EFI_DEVICE_ERROR;
  std::vector<Variable> Next = Store;
  Change(Next);
  std::string Why;
  if (!Config.Path.empty() && !ReplaceFile(Config.Path, EncodeStore(Next), Why)) {
    Diagnostic("variable store %s could not be written (%s); the variable was left as it was", Config.Path.c_str(),
               Why.c_str());
    return EFI_DEVICE_ERROR;
  }
  Store.swap(Next);
  return EFI_SUCCESS;
}

// --- Runtime services (called by images through the table) ------------------

EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::optional<std::u16string> Name = ReadName(VariableName, NameLimit());
  if (!Name || Name->empty()) return EFI_NOT_FOUND;
  size_t Index = Find(*Name, *VendorGuid);
  if (Index == Store.size()) return EFI_NOT_FOUND;
  const Variable &V = Store[Index];
  if (*DataSize < V.Data.size()) {
    *DataSize = V.Data.size();
    if (Attributes != nullptr) *Attributes = V.Attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Data, V.Data.data(), V.Data.size());
  *DataSize = V.Data.size();
  if (Attributes != nullptr) *Attributes = V.Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's name must end within the buffer size the caller gave.
  std::optional<std::u16string> Name = ReadName(VariableName, *VariableNameSize / sizeof(CHAR16));
  if (!Name) return EFI_INVALID_PARAMETER;
  size_t Next = 0;
  if (!Name->empty()) {
    size_t Index = Find(*Name, *VendorGuid);
    if (Index == Store.size()) return EFI_INVALID_PARAMETER;
    Next = Index + 1;
  }
  if (Next == Store.size()) return EFI_NOT_FOUND;
  const Variable &V = Store[Next];
  if (*VariableNameSize < V.NameBytes()) {
    *VariableNameSize = V.NameBytes();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(VariableName, V.Name.c_str(), V.NameBytes());
  *VendorGuid = V.Guid;
  *VariableNameSize = V.NameBytes();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || VariableName[0] == 0) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Valid = CheckAttributes(Attributes, *VendorGuid);
  if (EFI_ERROR(Valid)) return Valid;
  // A write without boot-service access cannot be read back: it deletes,
  // as zero attributes or (without append) zero data do.
  bool Delete = !(Attributes & BS) || (DataSize == 0 && !(Attributes & AW));
  std::optional<std::u16string> Name = ReadName(VariableName, NameLimit());
  if (!Name) return Delete ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  size_t Index = Find(*Name, *VendorGuid);
  bool Exists = Index != Store.size();
  if (Exists && Attributes != 0 && (Attributes & ~AW) != Store[Index].Attributes) return EFI_INVALID_PARAMETER;
  if (Delete) {
    if (!Exists) return EFI_NOT_FOUND;
    return Apply(Index, nullptr, IsNonVolatile(Store[Index].Attributes));
  }
  if (DataSize == 0) return EFI_SUCCESS;  // appending nothing

  Variable V;
  V.Name = *Name;
  V.Guid = *VendorGuid;
  V.Attributes = Attributes & ~AW;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  if ((Attributes & AW) && Exists) V.Data = Store[Index].Data;
  // Larger than any one variable may be: a bad request, not a full store.
  if (DataSize > Config.MaxSize || V.NameBytes() + V.Data.size() + DataSize > Config.MaxSize)
    return EFI_INVALID_PARAMETER;
  V.Data.insert(V.Data.end(), Bytes, Bytes + DataSize);
  bool NonVolatile = IsNonVolatile(V.Attributes);
  UINT64 Freed = Exists ? Store[Index].Footprint() : 0;
  if (Used(NonVolatile) - Freed + V.Footprint() > Config.Capacity) return EFI_OUT_OF_RESOURCES;
  if (Exists && Store[Index].Data == V.Data) return EFI_SUCCESS;
  return Apply(Index, &V, NonVolatile);
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Attributes & ~KnownAttributes) return EFI_INVALID_PARAMETER;
  if (Attributes & Authenticated) return EFI_UNSUPPORTED;
  // Append is a way of writing, not a storage class.
  UINT32 Class = Attributes & ~AW;
  if (!(Class & BS)) return EFI_INVALID_PARAMETER;
  if ((Class & HR) && (Class & (NV | BS | RT)) != (NV | BS | RT)) return EFI_INVALID_PARAMETER;
  UINT64 InUse = Used(IsNonVolatile(Class));
  *MaximumVariableStorageSize = Config.Capacity;
  *RemainingVariableStorageSize = InUse < Config.Capacity ? Config.Capacity - InUse : 0;
  *MaximumVariableSize = Config.MaxSize;
  return EFI_SUCCESS;
}

// --- Reading the description ---------------------------------------------------

const char *StatusText(EFI_STATUS Status) {
  static const struct {
    EFI_STATUS Status;
    const char *Text;
  } Table[] = {
      {EFI_INVALID_PARAMETER, "these attributes are not valid for this variable, or it is larger than [variables] max-size"},
      {EFI_UNSUPPORTED, "authenticated variables are not supported"},
      {EFI_OUT_OF_RESOURCES, "it does not fit [variables] capacity"},
      {EFI_DEVICE_ERROR, "the variable store could not be written"},
  };
  for (const auto &Row : Table)
    if (Row.Status == Status) return Row.Text;
  return "SetVariable failed";
}

bool HexDigit(char C, UINT8 &Value) {
  if (C >= '0' && C <= '9')
    Value = (UINT8)(C - '0');
  else if (C >= 'a' && C <= 'f')
    Value = (UINT8)(C - 'a' + 10);
  else if (C >= 'A' && C <= 'F')
    Value = (UINT8)(C - 'A' + 10);
  else
    return false;
  return true;
}

bool ParseHex(const std::string &Text, std::vector<UINT8> &Out) {
  if (Text.size() % 2 != 0) return false;
  for (size_t I = 0; I < Text.size(); I += 2) {
    UINT8 High = 0, Low = 0;
    if (!HexDigit(Text[I], High) || !HexDigit(Text[I + 1], Low)) return false;
    Out.push_back((UINT8)(High << 4 | Low));
  }
  return true;
}

bool ParseGuid(const std::string &Text, EFI_GUID &Guid) {
  static const struct {
    const char *Name;
    const EFI_GUID *Guid;
  } Names[] = {{"global", &gEfiGlobalVariableGuid}, {"shell", &gShellVariableGuid}, {"alias", &gShellAliasGuid}};
  for (const auto &N : Names)
    if (Text == N.Name) {
      Guid = *N.Guid;
      return true;
    }
  // 8-4-4-4-12 hexadecimal digits.
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') return false;
  std::string Digits;
  for (char C : Text)
    if (C != '-') Digits += C;
  std::vector<UINT8> B;
  if (!ParseHex(Digits, B) || B.size() != 16) return false;
  Guid.Data1 = (UINT32)B[0] << 24 | (UINT32)B[1] << 16 | (UINT32)B[2] << 8 | B[3];
  Guid.Data2 = (UINT16)(B[4] << 8 | B[5]);
  Guid.Data3 = (UINT16)(B[6] << 8 | B[7]);
  std::copy(B.begin() + 8, B.end(), Guid.Data4);
  return true;
}

bool ParseAttributes(const std::string &Text, UINT32 &Attributes) {
  static const struct {
    const char *Name;
    UINT32 Bit;
  } Names[] = {{"nv", NV}, {"bs", BS}, {"rt", RT}, {"hr", HR}};
  if (!Text.empty() && Text[0] >= '0' && Text[0] <= '9') {
    char *End = nullptr;
    errno = 0;
    unsigned long Value = std::strtoul(Text.c_str(), &End, 0);
    if (errno != 0 || *End != 0 || Value > 0xFFFFFFFFul) return false;
    Attributes = (UINT32)Value;
    return true;
  }
  Attributes = 0;
  size_t Start = 0;
  while (Start <= Text.size()) {
    size_t Plus = std::min(Text.find('+', Start), Text.size());
    std::string Word = Text.substr(Start, Plus - Start);
    bool Known = false;
    for (const auto &N : Names)
      if (Word == N.Name) Attributes |= N.Bit, Known = true;
    if (!Known) return false;
    Start = Plus + 1;
  }
  return true;
}

// Sets a variable for the description; Replace drops an existing one first
// (the description is explicit), otherwise an existing one is kept.
EFI_STATUS Preload(const std::u16string &Name, EFI_GUID Guid, UINT32 Attributes, std::vector<UINT8> Data,
                   bool Replace) {
  std::u16string Mutable = Name;
  size_t Index = Find(Name, Guid);
  if (Index != Store.size()) {
    if (!Replace) return EFI_SUCCESS;
    EFI_STATUS Status = SetVariable(Mutable.data(), &Guid, 0, 0, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Data.empty()) return EFI_SUCCESS;
  return SetVariable(Mutable.data(), &Guid, Attributes, Data.size(), Data.data());
}

void PreloadSet(MachineSection &Section, MachineSection::Entry &E) {
  E.Used = true;
  auto Fail = [&](const std::string &Message) {
    if (Section.Errors) Section.Errors->push_back({Section.File, E.Line, "'set = " + E.Value + "': " + Message});
  };
  size_t C1 = E.Value.find(','), C2 = C1 == std::string::npos ? C1 : E.Value.find(',', C1 + 1);
  size_t C3 = C2 == std::string::npos ? C2 : E.Value.find(',', C2 + 1);
  if (C3 == std::string::npos) return Fail("written Name,Vendor,Attributes,Value");
  std::u16string Name = FromUtf8(E.Value.substr(0, C1));
  EFI_GUID Guid{};
  UINT32 Attributes = 0;
  if (Name.empty()) return Fail("the name is empty");
  if (!ParseGuid(E.Value.substr(C1 + 1, C2 - C1 - 1), Guid))
    return Fail("the vendor is global, shell, alias or a GUID 8-4-4-4-12");
  if (!ParseAttributes(E.Value.substr(C2 + 1, C3 - C2 - 1), Attributes))
    return Fail("the attributes are a number or nv, bs, rt, hr joined by '+'");
  std::string Value = E.Value.substr(C3 + 1);
  std::vector<UINT8> Data;
  if (Value.compare(0, 4, "hex:") == 0) {
    if (!ParseHex(Value.substr(4), Data)) return Fail("hex: needs pairs of hexadecimal digits");
  } else {
    for (CHAR16 Ch : FromUtf8(Value)) Data.push_back((UINT8)Ch), Data.push_back((UINT8)(Ch >> 8));
  }
  if (Data.empty()) return Fail("the value is empty");
  EFI_STATUS Status = Preload(Name, Guid, Attributes, Data, true);
  if (EFI_ERROR(Status)) Fail(StatusText(Status));
}

// PlatformLang and PlatformLangCodes are ASCII strings with a terminator.
// They are volatile so that the description, not an old store, decides them.
void PreloadLanguage(MachineSection *Section) {
  static const struct {
    const CHAR16 *Name;
    const char *Key;
  } Keys[] = {{u"PlatformLang", "platform-lang"}, {u"PlatformLangCodes", "platform-lang-codes"}};
  std::string Lang = "en-US";
  std::optional<std::string> Values[2];
  if (Section) Values[0] = Section->OptionalString(Keys[0].Key), Values[1] = Section->OptionalString(Keys[1].Key);
  std::string Text[2] = {Values[0].value_or(Lang), Values[1].value_or(Values[0].value_or(Lang))};
  for (int I = 0; I < 2; ++I) {
    std::vector<UINT8> Data;
    if (!Text[I].empty()) Data.assign(Text[I].c_str(), Text[I].c_str() + Text[I].size() + 1);
    EFI_STATUS Status = Preload(Keys[I].Name, gEfiGlobalVariableGuid, BS | RT, Data, Values[I].has_value());
    if (EFI_ERROR(Status) && Section) Section->Error(Keys[I].Key, std::string(Keys[I].Key) + ": " + StatusText(Status));
  }
}

UINT64 ReadLimit(MachineSection &Section, const char *Key, UINT64 Default, UINT64 Smallest) {
  UINT64 Value = Section.Number(Key, Default);
  if (Value < Smallest || Value > LargestCapacity) {
    Section.Error(Key, std::string("[variables] ") + Key + " is between " + std::to_string(Smallest) + " and " +
                           std::to_string(LargestCapacity));
    return Default;
  }
  return Value;
}

EFI_STATUS InstallVariables(Machine &M) {
  Config = {};
  Store.clear();
  MachineSection *Section = M.First("variables");
  bool FailWrites = false;
  if (Section != nullptr) {
    // The smallest variable: a one-character name and one byte of data.
    Config.MaxSize = ReadLimit(*Section, "max-size", DefaultMaxSize, 5);
    Config.Capacity = ReadLimit(*Section, "capacity", DefaultCapacity, RecordHeaderBytes + 5);
    FailWrites = Section->Boolean("fail-writes", false);
    std::string Path = Section->String("store");
    if (!Path.empty()) {
      Path = M.ResolvePath(Path);
      // A store that cannot be used stays untouched: the run keeps its
      // variables in memory (and does not start anyway, with the error).
      if (LoadStore(*Section, Path)) Config.Path = Path;
    }
  }
  PreloadLanguage(Section);
  if (Section != nullptr)
    for (MachineSection::Entry &E : Section->Entries)
      if (E.Key == "set") PreloadSet(*Section, E);
  Config.FailWrites = FailWrites;

  EFI_RUNTIME_SERVICES *RS = RuntimeServices();
  RS->GetVariable = GetVariable;
  RS->GetNextVariableName = GetNextVariableName;
  RS->SetVariable = SetVariable;
  RS->QueryVariableInfo = QueryVariableInfo;
  return EFI_SUCCESS;
}

// Every change reached the store file when it was made (or failed and was
// not made), so the file already holds the final state; what is left is to
// let the memory go.
void ShutdownVariables() {
  Store.clear();
  Store.shrink_to_fit();
  Config = {};
}

}  // namespace

HOSTED_COMPONENT(Variables, "variables", 0, InstallVariables, ShutdownVariables);

}  // namespace Hosted
