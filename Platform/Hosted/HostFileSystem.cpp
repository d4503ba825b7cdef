// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL over directories of
// the host: one file-system handle per [filesystem] section.
//
// Keys of [filesystem]: path (the host directory; relative to the
// description's directory, or to the current directory for sections given on
// the command line), read-only, label (default: the directory's name),
// size-limit (bytes: the volume claims that size and refuses to grow past it)
// and shell-image (a path such as \Shell.efi: the shell was loaded from here).
//
// Choices a caller can observe:
// - Nothing outside the directory can be reached. Names are looked up one
//   element at a time from a descriptor of the root, never following a
//   symbolic link. Symbolic links, and whatever is neither a regular file nor
//   a directory (pipes, sockets, devices), are invisible: not listed, not
//   found, and a name they hold cannot be created (EFI_ACCESS_DENIED).
// - Names compare without regard to case, as on FAT; an exact match wins
//   when the host has names that differ only in case. A name in another
//   case is looked up in a record of the directory's names that is taken
//   again whenever the directory's times or size have moved, and that the
//   shell's own changes keep up to date: a change another program makes in
//   the same clock tick as one of the shell's can go unseen until the
//   directory changes again.
// - A directory lists "." and ".." first (not at the root, as FAT does),
//   then its entries sorted by name without regard to case, then with it.
// - Directories report FileSize and PhysicalSize 0, so that a GetInfo and
//   SetInfo round trip never looks like a resize.
// - The hidden, system and archive bits live in memory for the run, per path;
//   the read-only bit is the owner's write permission on the host.
// - A relative Open on a file handle starts from the file's directory.
// - size-limit counts the bytes of the regular files in the tree; a write
//   that would pass it fails with EFI_VOLUME_FULL and writes nothing.
// - Writes go straight to the host, so Flush has nothing left to do.
// - The revision 2 members answer EFI_UNSUPPORTED; the revision says 1.
//
// Device path of a volume: VenHw(HostVolumeGuid, <section index as a UINT32,
// little-endian>)/End, so each [filesystem] section has a path of its own.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "Firmware.h"
#include "Machine.h"

namespace Hosted {
namespace {

// The vendor GUID of the hardware node in every host volume's device path.
constexpr EFI_GUID HostVolumeGuid = {0x6F1C2B8E, 0x94D3, 0x4A57, {0xB2, 0x0E, 0x3C, 0x71, 0x5D, 0xA8, 0x46, 0x19}};

constexpr size_t MaxPathChars = 4096;  // a longer Open name is refused, not scanned on
constexpr size_t MaxNameChars = 255;   // one element, as on FAT
constexpr UINT32 BlockSize = 4096;
constexpr int MaxTreeDepth = 128;  // bounds the walk that measures a size-limited tree
constexpr UINT64 SideAttributes = EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE;

#pragma pack(push, 1)
struct HostVolumeDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  UINT32 Index;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// --- Host descriptors and errors ---------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int Value) : Value_(Value) {}
  Fd(Fd &&Other) noexcept : Value_(Other.Release()) {}
  Fd &operator=(Fd &&Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return Value_; }
  bool Valid() const { return Value_ >= 0; }
  int Release() {
    int V = Value_;
    Value_ = -1;
    return V;
  }
  void Reset(int Value = -1) {
    if (Value_ >= 0) close(Value_);
    Value_ = Value;
  }

 private:
  int Value_ = -1;
};

struct ErrnoStatus {
  int Errno;
  EFI_STATUS Status;
};
constexpr ErrnoStatus HostErrors[] = {
    {EACCES, EFI_ACCESS_DENIED},     {EPERM, EFI_ACCESS_DENIED},     {EEXIST, EFI_ACCESS_DENIED},
    {ENOTEMPTY, EFI_ACCESS_DENIED},  {EBUSY, EFI_ACCESS_DENIED},     {EXDEV, EFI_ACCESS_DENIED},
    {EISDIR, EFI_ACCESS_DENIED},     {EROFS, EFI_WRITE_PROTECTED},   {ENOSPC, EFI_VOLUME_FULL},
    {EDQUOT, EFI_VOLUME_FULL},       {EFBIG, EFI_VOLUME_FULL},       {ENOENT, EFI_NOT_FOUND},
    {ENOTDIR, EFI_NOT_FOUND},        {ELOOP, EFI_NOT_FOUND},         {ENAMETOOLONG, EFI_INVALID_PARAMETER},
    {EINVAL, EFI_INVALID_PARAMETER}, {ENOMEM, EFI_OUT_OF_RESOURCES}, {EMFILE, EFI_OUT_OF_RESOURCES},
    {ENFILE, EFI_OUT_OF_RESOURCES},
};

EFI_STATUS FromErrno(int Error) {
  for (const ErrnoStatus &E : HostErrors)
    if (E.Errno == Error) return E.Status;
  return EFI_DEVICE_ERROR;  // EIO and whatever else the host can say
}

// What the host says about one entry. The birth time stands in for the
// creation time where the host keeps one, the change time elsewhere.
struct HostStat {
  bool Directory = false;
  UINT64 Size = 0;
  mode_t Mode = 0;
  dev_t Device = 0;
  ino_t Inode = 0;
  timespec Created{}, Accessed{}, Modified{};
};

timespec FromStatx(const statx_timestamp &T) { return {(time_t)T.tv_sec, (long)T.tv_nsec}; }

// Stats Name in DirFd (an empty name: DirFd itself) without following a
// link; false when it is missing or is neither a regular file nor a directory.
bool StatAt(int DirFd, const std::string &Name, HostStat &Out) {
  struct statx X;
  int Flags = AT_SYMLINK_NOFOLLOW | (Name.empty() ? AT_EMPTY_PATH : 0);
  if (statx(DirFd, Name.c_str(), Flags, STATX_BASIC_STATS | STATX_BTIME, &X) != 0) return false;
  if (!S_ISREG(X.stx_mode) && !S_ISDIR(X.stx_mode)) return false;
  Out.Directory = S_ISDIR(X.stx_mode);
  Out.Size = Out.Directory ? 0 : X.stx_size;
  Out.Mode = X.stx_mode;
  Out.Device = makedev(X.stx_dev_major, X.stx_dev_minor);
  Out.Inode = X.stx_ino;
  Out.Accessed = FromStatx(X.stx_atime);
  Out.Modified = FromStatx(X.stx_mtime);
  Out.Created = (X.stx_mask & STATX_BTIME) ? FromStatx(X.stx_btime) : FromStatx(X.stx_ctime);
  return true;
}

bool SameEntry(const HostStat &A, const HostStat &B) { return A.Device == B.Device && A.Inode == B.Inode; }

// --- Names ---------------------------------------------------------------------

// Lower-case letters fold to upper case. A range marked Pairs folds only its
// odd members (the alternating upper/lower pairs of Latin Extended-A).
struct FoldRange {
  char16_t First, Last;
  int Delta;
  bool Pairs;
};
constexpr FoldRange FoldRanges[] = {
    {u'a', u'z', -32, false},      {0x00E0, 0x00F6, -32, false}, {0x00F8, 0x00FE, -32, false},
    {0x00FF, 0x00FF, 0x79, false}, {0x0101, 0x0137, -1, true},   {0x014B, 0x0177, -1, true},
    {0x03B1, 0x03C1, -32, false},  {0x03C3, 0x03C9, -32, false}, {0x0430, 0x044F, -32, false},
    {0x0450, 0x045F, -80, false},
};

char16_t FoldChar(char16_t C) {
  for (const FoldRange &R : FoldRanges)
    if (C >= R.First && C <= R.Last && (!R.Pairs || (C - R.First) % 2 == 0)) return (char16_t)(C + R.Delta);
  return C;
}

std::u16string Fold(const std::u16string &Text) {
  std::u16string Out = Text;
  for (char16_t &C : Out) C = FoldChar(C);
  return Out;
}

// The text of a null-terminated UCS-2 string, or nothing when no terminator
// comes within Max characters.
std::optional<std::u16string> BoundedString(const CHAR16 *Text, size_t Max) {
  for (size_t I = 0; I <= Max; ++I)
    if (Text[I] == 0) return std::u16string(Text, I);
  return std::nullopt;
}

// The same for a string inside a caller's buffer of Bytes bytes, which may
// be unaligned.
std::optional<std::u16string> StringInBuffer(const UINT8 *Bytes, size_t Size) {
  std::u16string Out;
  for (size_t I = 0; I + sizeof(CHAR16) <= Size; I += sizeof(CHAR16)) {
    CHAR16 C;
    std::memcpy(&C, Bytes + I, sizeof C);
    if (C == 0) return Out;
    Out += C;
  }
  return std::nullopt;
}

// FAT's forbidden characters; names the host holds with them stay reachable,
// but none are made.
bool ValidNewName(const std::u16string &Name) {
  static constexpr char16_t Forbidden[] = u"\"*:<>?|";
  if (Name.empty() || Name == u"." || Name == u"..") return false;
  for (char16_t C : Name)
    if (C < 0x20 || std::char_traits<char16_t>::find(Forbidden, 7, C) != nullptr) return false;
  return ToUtf8(Name.data(), Name.size()).size() <= NAME_MAX;
}

struct ParsedPath {
  bool FromRoot = false;
  std::vector<std::u16string> Elements;  // "." and ".." kept, empty ones dropped
};

// Both '\' and '/' separate elements: a host name can never hold a '/'.
EFI_STATUS ParsePath(const std::u16string &Text, ParsedPath &Out) {
  Out = {};
  Out.FromRoot = !Text.empty() && (Text[0] == u'\\' || Text[0] == u'/');
  std::u16string Element;
  for (size_t I = 0; I <= Text.size(); ++I) {
    if (I < Text.size() && Text[I] != u'\\' && Text[I] != u'/') {
      Element += Text[I];
      continue;
    }
    if (Element.size() > MaxNameChars) return EFI_INVALID_PARAMETER;
    if (!Element.empty()) Out.Elements.push_back(Element);
    Element.clear();
  }
  return EFI_SUCCESS;
}

std::string PathKey(const std::vector<std::string> &Path) {
  std::string Key;
  for (const std::string &Name : Path) Key += "/" + Name;
  return Key;
}

bool HasPrefix(const std::vector<std::string> &Path, const std::vector<std::string> &Prefix) {
  return Path.size() >= Prefix.size() && std::equal(Prefix.begin(), Prefix.end(), Path.begin());
}

// --- Directories on the host -----------------------------------------------------

struct Listed {
  std::string Host;
  std::u16string Folded;
};

// Calls Visit with each name of DirFd that a listing shows, in the host's order.
template <typename F>
void ForEachVisible(int DirFd, F &&Visit) {
  int Copy = openat(DirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Copy < 0) return;
  DIR *Stream = fdopendir(Copy);
  if (Stream == nullptr) {
    close(Copy);
    return;
  }
  while (dirent *E = readdir(Stream)) {
    std::string Name = E->d_name;
    if (Name == "." || Name == "..") continue;
    bool Visible = E->d_type == DT_REG || E->d_type == DT_DIR;
    if (E->d_type == DT_UNKNOWN) {
      HostStat S;
      Visible = StatAt(DirFd, Name, S);
    }
    if (Visible) Visit(std::move(Name));
  }
  closedir(Stream);
}

// The visible names of a directory in listing order.
std::vector<std::string> ListNames(int DirFd) {
  std::vector<Listed> Entries;
  ForEachVisible(DirFd, [&](std::string Name) {
    std::u16string Folded = Fold(FromUtf8(Name));
    Entries.push_back({std::move(Name), std::move(Folded)});
  });
  std::sort(Entries.begin(), Entries.end(), [](const Listed &A, const Listed &B) {
    return A.Folded != B.Folded ? A.Folded < B.Folded : A.Host < B.Host;
  });
  std::vector<std::string> Names;
  for (Listed &E : Entries) Names.push_back(std::move(E.Host));
  return Names;
}

// What tells one state of a directory from the next: a change to its entries
// moves its modification and change times, and on most hosts its size.
struct DirectoryStamp {
  dev_t Device = 0;
  ino_t Inode = 0;
  UINT64 Size = 0;
  statx_timestamp Modified{}, Changed{};

  bool SameDirectory(const DirectoryStamp &O) const { return Device == O.Device && Inode == O.Inode; }
  bool operator==(const DirectoryStamp &O) const {
    auto Same = [](const statx_timestamp &A, const statx_timestamp &B) {
      return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
    };
    return SameDirectory(O) && Size == O.Size && Same(Modified, O.Modified) && Same(Changed, O.Changed);
  }
};

std::optional<DirectoryStamp> StampOf(int DirFd) {
  struct statx X;
  if (statx(DirFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &X) != 0 || !S_ISDIR(X.stx_mode)) return std::nullopt;
  DirectoryStamp Out;
  Out.Device = makedev(X.stx_dev_major, X.stx_dev_minor);
  Out.Inode = X.stx_ino;
  Out.Size = X.stx_size;
  Out.Modified = X.stx_mtime;
  Out.Changed = X.stx_ctime;
  return Out;
}

// The names of a directory by their folded form, kept for the few
// directories looked in last: a name that is not there in its exact spelling
// (every name a copy is about to make) is then found or refused without
// listing and folding the whole directory again, which made filling one
// large directory quadratic. A record stands while the directory's stamp is
// the one it was taken at; the shell's own changes edit it in place.
struct FoldedNames {
  DirectoryStamp Stamp;
  std::unordered_map<std::u16string, std::set<std::string>> Names;  // a set: the first in listing order wins
};

constexpr size_t FoldedDirectories = 4;

std::vector<FoldedNames> &FoldedCache() {
  static std::vector<FoldedNames> Cache;  // the most recently used first
  return Cache;
}

// The folded names of DirFd as they are now; null when it cannot be read.
const FoldedNames *CurrentNames(int DirFd) {
  std::optional<DirectoryStamp> Stamp = StampOf(DirFd);
  if (!Stamp) return nullptr;
  std::vector<FoldedNames> &Cache = FoldedCache();
  auto It = std::find_if(Cache.begin(), Cache.end(), [&](const FoldedNames &N) { return N.Stamp == *Stamp; });
  if (It == Cache.end()) {
    // The stamp is taken before the listing: a change made while listing
    // leaves the record stale and it is taken again next time.
    FoldedNames Fresh;
    Fresh.Stamp = *Stamp;
    ForEachVisible(DirFd, [&](std::string Name) { Fresh.Names[Fold(FromUtf8(Name))].insert(std::move(Name)); });
    std::erase_if(Cache, [&](const FoldedNames &N) { return N.Stamp.SameDirectory(*Stamp); });
    if (Cache.size() >= FoldedDirectories) Cache.pop_back();
    Cache.insert(Cache.begin(), std::move(Fresh));
  } else if (It != Cache.begin()) {
    std::rotate(Cache.begin(), It, It + 1);
  }
  return &Cache.front();
}

// Brings the record of DirFd up to date after the shell itself took Removed
// out of it and put Added in (either may be empty). Before is the stamp taken
// just ahead of the change: a record that was stale by then is dropped.
void NamesChanged(int DirFd, const std::optional<DirectoryStamp> &Before, const std::string &Removed,
                  const std::string &Added) {
  if (!Before) return;
  std::vector<FoldedNames> &Cache = FoldedCache();
  auto It = std::find_if(Cache.begin(), Cache.end(), [&](const FoldedNames &N) { return N.Stamp.SameDirectory(*Before); });
  if (It == Cache.end()) return;
  std::optional<DirectoryStamp> Now = StampOf(DirFd);
  if (!(It->Stamp == *Before) || !Now || !Now->SameDirectory(*Before)) {
    Cache.erase(It);
    return;
  }
  if (!Removed.empty()) {
    auto Entry = It->Names.find(Fold(FromUtf8(Removed)));
    if (Entry != It->Names.end()) {
      Entry->second.erase(Removed);
      if (Entry->second.empty()) It->Names.erase(Entry);
    }
  }
  if (!Added.empty()) It->Names[Fold(FromUtf8(Added))].insert(Added);
  It->Stamp = *Now;
}

// A removed directory's record goes with it.
void ForgetNames(const HostStat &Directory) {
  std::erase_if(FoldedCache(), [&](const FoldedNames &N) {
    return N.Stamp.Device == Directory.Device && N.Stamp.Inode == Directory.Inode;
  });
}

// The host name that Wanted means in DirFd: the exact name when it is there,
// else the first name equal to it without regard to case.
std::optional<std::string> FindName(int DirFd, const std::u16string &Wanted) {
  std::string Exact = ToUtf8(Wanted.data(), Wanted.size());
  HostStat S;
  if (Exact.size() <= NAME_MAX && StatAt(DirFd, Exact, S)) return Exact;
  const FoldedNames *Names = CurrentNames(DirFd);
  if (Names == nullptr) return std::nullopt;
  auto It = Names->Names.find(Fold(Wanted));
  if (It == Names->Names.end() || It->second.empty()) return std::nullopt;
  return *It->second.begin();
}

int OpenSubdirectory(int DirFd, const std::string &Name) {
  return openat(DirFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Bytes of the regular files under DirFd.
UINT64 TreeUsage(int DirFd, int Depth) {
  UINT64 Total = 0;
  for (const std::string &Name : ListNames(DirFd)) {
    HostStat S;
    if (!StatAt(DirFd, Name, S)) continue;
    if (!S.Directory) {
      Total += S.Size;
    } else if (Depth < MaxTreeDepth) {
      Fd Sub(OpenSubdirectory(DirFd, Name));
      if (Sub.Valid()) Total += TreeUsage(Sub.Get(), Depth + 1);
    }
  }
  return Total;
}

// --- Times -------------------------------------------------------------------------

EFI_TIME ToEfiTime(const timespec &T) {
  EFI_TIME Out{};
  struct tm Tm {};
  time_t Seconds = T.tv_sec;
  if (gmtime_r(&Seconds, &Tm) == nullptr || Tm.tm_year < 0) {
    Tm = {};
    Tm.tm_year = 0, Tm.tm_mon = 0, Tm.tm_mday = 1;  // before 1900: the earliest EFI_TIME
  } else if (Tm.tm_year > 9999 - 1900) {
    Tm = {};
    Tm.tm_year = 9999 - 1900, Tm.tm_mon = 11, Tm.tm_mday = 31, Tm.tm_hour = 23, Tm.tm_min = 59, Tm.tm_sec = 59;
  } else {
    Out.Nanosecond = (UINT32)T.tv_nsec;
  }
  Out.Year = (UINT16)(Tm.tm_year + 1900);
  Out.Month = (UINT8)(Tm.tm_mon + 1);
  Out.Day = (UINT8)Tm.tm_mday;
  Out.Hour = (UINT8)Tm.tm_hour;
  Out.Minute = (UINT8)Tm.tm_min;
  Out.Second = (UINT8)std::min(Tm.tm_sec, 59);
  Out.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return Out;
}

bool IsZeroTime(const EFI_TIME &T) {
  static const EFI_TIME Zero{};
  return std::memcmp(&T, &Zero, sizeof T) == 0;
}

// An EFI_TIME as host time; false when a field is out of range. As the
// clock and the shell count it, TimeZone is minutes to add to the local time
// to get UTC (local = UTC - TimeZone: UTC+01:00 is -60); unspecified counts
// as UTC.
bool FromEfiTime(const EFI_TIME &T, timespec &Out) {
  static constexpr UINT8 DaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (T.Year < 1900 || T.Year > 9999 || T.Month < 1 || T.Month > 12 || T.Day < 1 || T.Day > DaysIn[T.Month - 1] ||
      T.Hour > 23 || T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999)
    return false;
  if (T.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (T.TimeZone < -1440 || T.TimeZone > 1440)) return false;
  bool Leap = (T.Year % 4 == 0 && T.Year % 100 != 0) || T.Year % 400 == 0;
  if (T.Month == 2 && T.Day == 29 && !Leap) return false;
  struct tm Tm {};
  Tm.tm_year = T.Year - 1900, Tm.tm_mon = T.Month - 1, Tm.tm_mday = T.Day;
  Tm.tm_hour = T.Hour, Tm.tm_min = T.Minute, Tm.tm_sec = T.Second;
  time_t Seconds = timegm(&Tm);
  if (T.TimeZone != EFI_UNSPECIFIED_TIMEZONE) Seconds += (time_t)T.TimeZone * 60;
  Out = {Seconds, (long)T.Nanosecond};
  return true;
}

// --- Volumes and open files ----------------------------------------------------------

struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  HostVolumeDevicePath DevicePath{};
  Fd Root;
  bool ReadOnly = false;
  std::optional<UINT64> SizeLimit;
  std::u16string Label;
  std::map<std::string, UINT64> Attributes;  // hidden/system/archive bits by PathKey
};

struct OpenFile {
  EFI_FILE_PROTOCOL Protocol{};
  Volume *Owner = nullptr;
  std::vector<std::string> Path;  // host names from the root; empty: the root itself
  Fd Host;
  bool Directory = false;
  bool Writable = false;
  UINT64 Position = 0;
  // A directory's listing, taken at the first Read after an open or a
  // restart so that entries come in one order even while others change it.
  std::vector<std::string> Listing;
  size_t Next = 0;
  bool Listed = false;
};

std::vector<std::unique_ptr<Volume>> &Volumes() {
  static std::vector<std::unique_ptr<Volume>> List;
  return List;
}
// Volumes whose protocols could not be taken off their handles at shutdown:
// kept, since the handle database still points at them.
std::vector<std::unique_ptr<Volume>> &Retired() {
  static std::vector<std::unique_ptr<Volume>> List;
  return List;
}
// Every open file, by the interface handed out: a pointer not in here is
// refused rather than followed.
std::map<EFI_FILE_PROTOCOL *, std::unique_ptr<OpenFile>> &Files() {
  static std::map<EFI_FILE_PROTOCOL *, std::unique_ptr<OpenFile>> Table;
  return Table;
}
bool ShellImageSet = false;

OpenFile *FileOf(EFI_FILE_PROTOCOL *This) {
  auto It = Files().find(This);
  return It == Files().end() ? nullptr : It->second.get();
}

Volume *VolumeOf(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This) {
  for (auto &V : Volumes())
    if (&V->Protocol == This) return V.get();
  return nullptr;
}

std::vector<std::string> Parent(const std::vector<std::string> &Path) {
  return Path.empty() ? Path : std::vector<std::string>(Path.begin(), Path.end() - 1);
}

// Opens Relative (host names joined by '/') below Root in one step, never
// through a link and never outside Root; -1 with errno set otherwise, and
// errno ENOSYS where the kernel cannot (the callers then walk the path one
// element at a time, which is equally safe, only slower).
int OpenBeneath(int Root, const std::vector<std::string> &Path, size_t Count, int Flags) {
  static bool Unsupported = false;
  if (Unsupported) {
    errno = ENOSYS;
    return -1;
  }
  std::string Relative;
  for (size_t I = 0; I < Count; ++I) Relative += (I == 0 ? "" : "/") + Path[I];
  if (Relative.empty()) Relative = ".";
  open_how How{};
  How.flags = (UINT64)(Flags | O_CLOEXEC);
  How.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int Result = (int)syscall(SYS_openat2, Root, Relative.c_str(), &How, sizeof(How));
  if (Result < 0 && errno == ENOSYS) Unsupported = true;
  return Result;
}

// Opens the directory at Path, never through a link.
EFI_STATUS OpenDirectory(const Volume &V, const std::vector<std::string> &Path, Fd &Out) {
  Fd Current(OpenBeneath(V.Root.Get(), Path, Path.size(), O_RDONLY | O_DIRECTORY));
  if (!Current.Valid() && errno == ENOSYS) {
    Current.Reset(openat(V.Root.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string &Name : Path) {
      if (!Current.Valid()) break;
      Current.Reset(OpenSubdirectory(Current.Get(), Name));
    }
  }
  if (!Current.Valid()) return FromErrno(errno);
  Out = std::move(Current);
  return EFI_SUCCESS;
}

// Where a name leads: Path is the target's host path; when the last element
// does not exist, Path is its directory and Missing the name to create.
struct Target {
  std::vector<std::string> Path;
  std::optional<std::u16string> Missing;
};

// Most names are given as the volume spells them: Base and Elements then
// name an existing entry exactly, which one open below the root proves. A
// name spelt in another case, or one still to be made, goes the long way.
bool ResolveExactly(const Volume &V, const std::vector<std::string> &Base, const std::vector<std::u16string> &Elements,
                    Target &Out) {
  std::vector<std::string> Path = Base;
  for (const std::u16string &E : Elements) {
    if (E == u"." || E == u"..") return false;
    std::string Name = ToUtf8(E.data(), E.size());
    if (Name.size() > NAME_MAX) return false;
    Path.push_back(std::move(Name));
  }
  Fd Found(OpenBeneath(V.Root.Get(), Path, Path.size(), O_PATH | O_NOFOLLOW));
  HostStat S;
  if (!Found.Valid() || !StatAt(Found.Get(), "", S)) return false;  // links and devices: as a listing sees them
  Out = {std::move(Path), std::nullopt};
  return true;
}

EFI_STATUS Resolve(const Volume &V, std::vector<std::string> Base, const std::vector<std::u16string> &Elements,
                   Target &Out) {
  if (ResolveExactly(V, Base, Elements, Out)) return EFI_SUCCESS;
  Fd Current;
  for (size_t I = 0; I < Elements.size(); ++I) {
    const std::u16string &E = Elements[I];
    bool Last = I + 1 == Elements.size();
    if (E == u".") continue;
    if (E == u"..") {
      if (!Base.empty()) Base.pop_back();  // ".." at the root stays there
      Current.Reset();
      continue;
    }
    if (!Current.Valid()) {
      EFI_STATUS Status = OpenDirectory(V, Base, Current);
      if (EFI_ERROR(Status)) return Status;
    }
    std::optional<std::string> Name = FindName(Current.Get(), E);
    if (!Name) {
      if (!Last) return EFI_NOT_FOUND;
      Out = {Base, E};
      return EFI_SUCCESS;
    }
    Base.push_back(*Name);
    Current.Reset(OpenSubdirectory(Current.Get(), *Name));  // a file: only the last element may be one
    if (!Current.Valid() && !Last) return EFI_NOT_FOUND;
  }
  Out = {Base, std::nullopt};
  return EFI_SUCCESS;
}

UINT64 AttributesOf(const OpenFile &F, const std::vector<std::string> &Path, const HostStat &S) {
  UINT64 Attribute = S.Directory ? EFI_FILE_DIRECTORY : 0;
  if ((S.Mode & S_IWUSR) == 0 || F.Owner->ReadOnly) Attribute |= EFI_FILE_READ_ONLY;
  auto It = F.Owner->Attributes.find(PathKey(Path));
  if (It != F.Owner->Attributes.end()) Attribute |= It->second;
  return Attribute;
}

std::vector<UINT8> FileInfoRecord(const OpenFile &F, const std::vector<std::string> &Path, const HostStat &S,
                                  const std::u16string &Name) {
  size_t NameBytes = (Name.size() + 1) * sizeof(CHAR16);
  std::vector<UINT8> Record(SIZE_OF_EFI_FILE_INFO + NameBytes, 0);
  EFI_FILE_INFO Head{};
  Head.Size = Record.size();
  Head.FileSize = S.Size;
  Head.PhysicalSize = (S.Size + BlockSize - 1) / BlockSize * BlockSize;
  Head.CreateTime = ToEfiTime(S.Created);
  Head.LastAccessTime = ToEfiTime(S.Accessed);
  Head.ModificationTime = ToEfiTime(S.Modified);
  Head.Attribute = AttributesOf(F, Path, S);
  std::memcpy(Record.data(), &Head, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Record.data() + SIZE_OF_EFI_FILE_INFO, Name.c_str(), NameBytes);
  return Record;
}

// The buffer rule of Read on directories and of GetInfo: too small gives the
// size needed and changes nothing else.
EFI_STATUS CopyOut(const std::vector<UINT8> &Record, UINTN *BufferSize, void *Buffer) {
  if (*BufferSize < Record.size()) {
    *BufferSize = Record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Record.data(), Record.size());
  *BufferSize = Record.size();
  return EFI_SUCCESS;
}

std::u16string NameOf(const std::vector<std::string> &Path) {
  return Path.empty() ? std::u16string() : FromUtf8(Path.back());
}

// Refuses growth that a size-limited volume cannot hold.
EFI_STATUS CheckRoom(const Volume &V, UINT64 OldSize, UINT64 NewSize) {
  if (!V.SizeLimit || NewSize <= OldSize) return EFI_SUCCESS;
  UINT64 Used = TreeUsage(V.Root.Get(), 0);
  UINT64 Free = *V.SizeLimit > Used ? *V.SizeLimit - Used : 0;
  return NewSize - OldSize > Free ? EFI_VOLUME_FULL : EFI_SUCCESS;
}

// Open files and remembered attributes follow a rename.
void Moved(Volume &V, const std::vector<std::string> &From, const std::vector<std::string> &To) {
  for (auto &[Interface, F] : Files())
    if (F->Owner == &V && HasPrefix(F->Path, From)) {
      std::vector<std::string> Path = To;
      Path.insert(Path.end(), F->Path.begin() + From.size(), F->Path.end());
      F->Path = std::move(Path);
    }
  std::string Old = PathKey(From), New = PathKey(To);
  std::map<std::string, UINT64> Kept;
  for (auto &[Key, Bits] : V.Attributes) {
    bool Inside = Key == Old || Key.compare(0, Old.size() + 1, Old + "/") == 0;
    Kept[Inside ? New + Key.substr(Old.size()) : Key] = Bits;
  }
  V.Attributes = std::move(Kept);
}

void Forget(Volume &V, const std::vector<std::string> &Path) {
  std::string Key = PathKey(Path);
  for (auto It = V.Attributes.begin(); It != V.Attributes.end();)
    It = It->first == Key || It->first.compare(0, Key.size() + 1, Key + "/") == 0 ? V.Attributes.erase(It)
                                                                                  : std::next(It);
}

EFI_FILE_PROTOCOL *NewFile(Volume &V, std::vector<std::string> Path, Fd Host, bool Directory, bool Writable);

// --- EFI_FILE_PROTOCOL: opening and closing (called by images) -------------------------

constexpr UINT64 OpenModes[] = {EFI_FILE_MODE_READ, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE};

EFI_STATUS Create(Volume &V, const Target &T, UINT64 Attributes, EFI_FILE_PROTOCOL **NewHandle) {
  if (!ValidNewName(*T.Missing)) return EFI_INVALID_PARAMETER;
  Fd Dir;
  EFI_STATUS Status = OpenDirectory(V, T.Path, Dir);
  if (EFI_ERROR(Status)) return Status;
  std::string Name = ToUtf8(T.Missing->data(), T.Missing->size());
  bool Directory = (Attributes & EFI_FILE_DIRECTORY) != 0;
  bool ReadOnly = (Attributes & EFI_FILE_READ_ONLY) != 0;
  std::optional<DirectoryStamp> Before = StampOf(Dir.Get());
  Fd Host;
  if (Directory) {
    if (mkdirat(Dir.Get(), Name.c_str(), ReadOnly ? 0555 : 0777) != 0) return FromErrno(errno);
    NamesChanged(Dir.Get(), Before, {}, Name);
    Host.Reset(OpenSubdirectory(Dir.Get(), Name));
  } else {
    // A new file is writable through this handle even when made read-only.
    Host.Reset(
        openat(Dir.Get(), Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ReadOnly ? 0444 : 0666));
    if (Host.Valid()) NamesChanged(Dir.Get(), Before, {}, Name);
  }
  if (!Host.Valid()) return FromErrno(errno);
  std::vector<std::string> Path = T.Path;
  Path.push_back(Name);
  if (Attributes & SideAttributes) V.Attributes[PathKey(Path)] = Attributes & SideAttributes;
  *NewHandle = NewFile(V, std::move(Path), std::move(Host), Directory, true);
  return EFI_SUCCESS;
}

EFI_STATUS OpenExisting(Volume &V, const std::vector<std::string> &Path, bool Write, EFI_FILE_PROTOCOL **NewHandle) {
  Fd Dir;
  EFI_STATUS Status = OpenDirectory(V, Parent(Path), Dir);
  if (EFI_ERROR(Status)) return Status;
  std::string Name = Path.empty() ? "." : Path.back();
  HostStat Before;
  if (!StatAt(Dir.Get(), Path.empty() ? "" : Name, Before)) return EFI_NOT_FOUND;
  if (Write && (Before.Mode & S_IWUSR) == 0) return EFI_ACCESS_DENIED;
  int Flags = Before.Directory ? O_RDONLY | O_DIRECTORY : (Write ? O_RDWR : O_RDONLY) | O_NONBLOCK;
  Fd Host(openat(Dir.Get(), Name.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC));
  if (!Host.Valid()) return FromErrno(errno);
  // The entry must still be the one looked at: nothing swapped in meanwhile.
  HostStat After;
  if (!StatAt(Host.Get(), "", After) || !SameEntry(Before, After) || After.Directory != Before.Directory)
    return EFI_NOT_FOUND;
  *NewHandle = NewFile(V, Path, std::move(Host), Before.Directory, Write);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes) {
  OpenFile *F = FileOf(This);
  if (F == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  if (std::find(std::begin(OpenModes), std::end(OpenModes), OpenMode) == std::end(OpenModes))
    return EFI_INVALID_PARAMETER;
  bool Creating = (OpenMode & EFI_FILE_MODE_CREATE) != 0;
  if (Creating && (Attributes & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  bool Write = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  Volume &V = *F->Owner;
  if (Write && V.ReadOnly) return EFI_WRITE_PROTECTED;
  std::optional<std::u16string> Text = BoundedString(FileName, MaxPathChars);
  if (!Text) return EFI_INVALID_PARAMETER;
  ParsedPath P;
  EFI_STATUS Status = ParsePath(*Text, P);
  if (EFI_ERROR(Status)) return Status;
  Target T;
  Status =
      Resolve(V, P.FromRoot ? std::vector<std::string>() : (F->Directory ? F->Path : Parent(F->Path)), P.Elements, T);
  if (EFI_ERROR(Status)) return Status;
  if (T.Missing) return Creating ? Create(V, T, Attributes, NewHandle) : EFI_NOT_FOUND;
  return OpenExisting(V, T.Path, Write, NewHandle);
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  if (FileOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  Files().erase(This);
  return EFI_SUCCESS;
}

// True when the entry was taken off the host.
bool Remove(OpenFile &F) {
  if (F.Owner->ReadOnly || !F.Writable || F.Path.empty()) return false;
  Fd Dir;
  if (EFI_ERROR(OpenDirectory(*F.Owner, Parent(F.Path), Dir))) return false;
  HostStat Mine, There;
  if (!StatAt(F.Host.Get(), "", Mine) || !StatAt(Dir.Get(), F.Path.back(), There) || !SameEntry(Mine, There))
    return false;
  std::optional<DirectoryStamp> Before = StampOf(Dir.Get());
  if (unlinkat(Dir.Get(), F.Path.back().c_str(), F.Directory ? AT_REMOVEDIR : 0) != 0) return false;
  NamesChanged(Dir.Get(), Before, F.Path.back(), {});
  if (F.Directory) ForgetNames(Mine);
  Forget(*F.Owner, F.Path);
  return true;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  OpenFile *F = FileOf(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  bool Removed = Remove(*F);
  Files().erase(This);  // closed whether or not the entry went
  return Removed ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

// --- EFI_FILE_PROTOCOL: data (called by images) -----------------------------------------

EFI_STATUS ReadDirectory(OpenFile &F, UINTN *BufferSize, void *Buffer) {
  if (!F.Listed) {
    F.Listing = ListNames(F.Host.Get());
    if (!F.Path.empty()) F.Listing.insert(F.Listing.begin(), {".", ".."});
    F.Next = 0;
    F.Listed = true;
  }
  for (; F.Next < F.Listing.size(); ++F.Next) {
    const std::string &Name = F.Listing[F.Next];
    std::vector<std::string> Path = F.Path;
    HostStat S;
    bool Found;
    if (Name == ".") {
      Found = StatAt(F.Host.Get(), "", S);
    } else if (Name == "..") {
      Path.pop_back();
      Fd Up;
      Found = !EFI_ERROR(OpenDirectory(*F.Owner, Path, Up)) && StatAt(Up.Get(), "", S);
    } else {
      Path.push_back(Name);
      Found = StatAt(F.Host.Get(), Name, S);
    }
    if (!Found) continue;  // gone since the listing was taken
    EFI_STATUS Status = CopyOut(FileInfoRecord(F, Path, S, FromUtf8(Name)), BufferSize, Buffer);
    if (Status == EFI_SUCCESS) ++F.Next;
    return Status;
  }
  *BufferSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  OpenFile *F = FileOf(This);
  if (F == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Directory) return ReadDirectory(*F, BufferSize, Buffer);
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  HostStat S;
  if (!StatAt(F->Host.Get(), "", S)) return EFI_DEVICE_ERROR;
  if (F->Position > S.Size) return EFI_DEVICE_ERROR;  // reading past the end, as UEFI has it
  UINT64 Wanted = std::min<UINT64>(*BufferSize, S.Size - F->Position);
  UINT64 Done = 0;
  while (Done < Wanted) {
    ssize_t N = pread(F->Host.Get(), static_cast<UINT8 *>(Buffer) + Done, std::min<UINT64>(Wanted - Done, 1u << 30),
                      (off_t)(F->Position + Done));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      *BufferSize = Done;
      F->Position += Done;
      return FromErrno(errno);
    }
    if (N == 0) break;  // shortened by someone else meanwhile
    Done += (UINT64)N;
  }
  *BufferSize = Done;
  F->Position += Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  OpenFile *F = FileOf(This);
  if (F == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Directory) return EFI_UNSUPPORTED;
  if (F->Owner->ReadOnly) return EFI_WRITE_PROTECTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 Size = *BufferSize;
  if (Size == 0) return EFI_SUCCESS;
  if (F->Position > (UINT64)INT64_MAX || Size > (UINT64)INT64_MAX - F->Position) {
    *BufferSize = 0;
    return EFI_VOLUME_FULL;
  }
  HostStat S;
  if (!StatAt(F->Host.Get(), "", S)) return EFI_DEVICE_ERROR;
  EFI_STATUS Room = CheckRoom(*F->Owner, S.Size, F->Position + Size);
  if (EFI_ERROR(Room)) {
    *BufferSize = 0;
    return Room;
  }
  UINT64 Done = 0;
  while (Done < Size) {
    ssize_t N = pwrite(F->Host.Get(), static_cast<const UINT8 *>(Buffer) + Done,
                       std::min<UINT64>(Size - Done, 1u << 30), (off_t)(F->Position + Done));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      // What did reach the host is reported, under an error status.
      *BufferSize = Done;
      F->Position += Done;
      return N < 0 ? FromErrno(errno) : EFI_VOLUME_FULL;
    }
    Done += (UINT64)N;
  }
  F->Position += Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  OpenFile *F = FileOf(This);
  if (F == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Directory) return EFI_UNSUPPORTED;
  *Position = F->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  OpenFile *F = FileOf(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Directory) {
    if (Position != 0) return EFI_UNSUPPORTED;
    F->Listed = false;  // restart the listing
    return EFI_SUCCESS;
  }
  if (Position == EFI_FILE_POSITION_END) {
    HostStat S;
    if (!StatAt(F->Host.Get(), "", S)) return EFI_DEVICE_ERROR;
    Position = S.Size;
  }
  F->Position = Position;  // past the end is allowed; a later write fills with zeros
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  OpenFile *F = FileOf(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Owner->ReadOnly) return EFI_WRITE_PROTECTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

// --- EFI_FILE_PROTOCOL: information (called by images) -------------------------------------

EFI_STATUS GetFileInfo(OpenFile &F, UINTN *BufferSize, void *Buffer) {
  HostStat S;
  if (!StatAt(F.Host.Get(), "", S)) return EFI_DEVICE_ERROR;
  return CopyOut(FileInfoRecord(F, F.Path, S, NameOf(F.Path)), BufferSize, Buffer);
}

EFI_STATUS GetSystemInfo(OpenFile &F, UINTN *BufferSize, void *Buffer) {
  const Volume &V = *F.Owner;
  EFI_FILE_SYSTEM_INFO Head{};
  size_t LabelBytes = (V.Label.size() + 1) * sizeof(CHAR16);
  Head.Size = SIZE_OF_EFI_FILE_SYSTEM_INFO + LabelBytes;
  Head.ReadOnly = V.ReadOnly;
  Head.BlockSize = BlockSize;
  if (V.SizeLimit) {
    UINT64 Used = TreeUsage(V.Root.Get(), 0);
    Head.VolumeSize = *V.SizeLimit;
    Head.FreeSpace = *V.SizeLimit > Used ? *V.SizeLimit - Used : 0;
  } else if (struct statvfs Fs; fstatvfs(V.Root.Get(), &Fs) == 0) {
    Head.VolumeSize = (UINT64)Fs.f_blocks * Fs.f_frsize;
    Head.FreeSpace = (UINT64)Fs.f_bavail * Fs.f_frsize;
  }
  std::vector<UINT8> Record(Head.Size);
  std::memcpy(Record.data(), &Head, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  std::memcpy(Record.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, V.Label.c_str(), LabelBytes);
  return CopyOut(Record, BufferSize, Buffer);
}

EFI_STATUS GetVolumeLabel(OpenFile &F, UINTN *BufferSize, void *Buffer) {
  const std::u16string &Label = F.Owner->Label;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Label.c_str());
  return CopyOut(std::vector<UINT8>(Bytes, Bytes + (Label.size() + 1) * sizeof(CHAR16)), BufferSize, Buffer);
}

// Where a new FileName in SetInfo sends the file: the same place, or a free
// name in an existing directory of the volume.
EFI_STATUS RenameTarget(OpenFile &F, const std::u16string &NewName, const HostStat &Mine,
                        std::optional<std::vector<std::string>> &To) {
  To.reset();
  if (NewName == NameOf(F.Path)) return EFI_SUCCESS;
  if (F.Path.empty()) return EFI_ACCESS_DENIED;  // the root has no name to change
  ParsedPath P;
  EFI_STATUS Status = ParsePath(NewName, P);
  if (EFI_ERROR(Status)) return Status;
  if (P.Elements.empty() || P.Elements.back() == u"." || P.Elements.back() == u"..") return EFI_ACCESS_DENIED;
  Target T;
  std::u16string Last = P.Elements.back();
  P.Elements.pop_back();
  Status = Resolve(*F.Owner, P.FromRoot ? std::vector<std::string>() : Parent(F.Path), P.Elements, T);
  if (EFI_ERROR(Status) || T.Missing) return EFI_NOT_FOUND;
  Fd Dir;
  if (EFI_ERROR(OpenDirectory(*F.Owner, T.Path, Dir))) return EFI_NOT_FOUND;
  std::string Wanted = ToUtf8(Last.data(), Last.size());
  if (std::optional<std::string> Existing = FindName(Dir.Get(), Last)) {
    HostStat There;
    if (!StatAt(Dir.Get(), *Existing, There) || !SameEntry(There, Mine)) return EFI_ACCESS_DENIED;
    if (*Existing == Wanted) return EFI_SUCCESS;  // named as it already is
  } else if (!ValidNewName(Last)) {
    return EFI_INVALID_PARAMETER;
  }
  if (F.Directory && HasPrefix(T.Path, F.Path)) return EFI_ACCESS_DENIED;  // into itself
  T.Path.push_back(Wanted);
  To = std::move(T.Path);
  return EFI_SUCCESS;
}

EFI_STATUS Rename(OpenFile &F, const std::vector<std::string> &To) {
  Fd From, Into;
  EFI_STATUS Status = OpenDirectory(*F.Owner, Parent(F.Path), From);
  if (!EFI_ERROR(Status)) Status = OpenDirectory(*F.Owner, Parent(To), Into);
  if (EFI_ERROR(Status)) return Status;
  const char *Old = F.Path.back().c_str(), *New = To.back().c_str();
  std::optional<DirectoryStamp> FromBefore = StampOf(From.Get()), IntoBefore = StampOf(Into.Get());
  int Result = renameat2(From.Get(), Old, Into.Get(), New, RENAME_NOREPLACE);
  if (Result != 0 && errno == EINVAL) {
    // A host file system without no-replace renames: check, then rename.
    HostStat S;
    if (StatAt(Into.Get(), To.back(), S) || faccessat(Into.Get(), New, F_OK, AT_SYMLINK_NOFOLLOW) == 0)
      return EFI_ACCESS_DENIED;
    Result = renameat(From.Get(), Old, Into.Get(), New);
  }
  if (Result != 0) return FromErrno(errno);
  if (FromBefore && IntoBefore && FromBefore->SameDirectory(*IntoBefore)) {
    NamesChanged(From.Get(), FromBefore, F.Path.back(), To.back());
  } else {
    NamesChanged(From.Get(), FromBefore, F.Path.back(), {});
    NamesChanged(Into.Get(), IntoBefore, {}, To.back());
  }
  std::vector<std::string> Was = F.Path;
  Moved(*F.Owner, Was, To);
  return EFI_SUCCESS;
}

bool SameTime(const timespec &A, const timespec &B) { return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec; }

// A new access or modification time, or UTIME_OMIT when the record leaves it
// as it is (a zero EFI_TIME, or the time it already has).
bool NewTime(const EFI_TIME &Requested, const timespec &Current, timespec &Out) {
  Out = {0, UTIME_OMIT};
  if (IsZeroTime(Requested)) return true;
  timespec T;
  if (!FromEfiTime(Requested, T)) return false;
  EFI_TIME Reported = ToEfiTime(Current);
  if (std::memcmp(&Reported, &Requested, sizeof Reported) != 0 && !SameTime(T, Current)) Out = T;
  return true;
}

EFI_STATUS SetFileInfo(OpenFile &F, UINTN BufferSize, const void *Buffer) {
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  EFI_FILE_INFO Info;
  std::memcpy(&Info, Bytes, SIZE_OF_EFI_FILE_INFO);
  if (Info.Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || Info.Size > BufferSize) return EFI_BAD_BUFFER_SIZE;
  std::optional<std::u16string> Name = StringInBuffer(Bytes + SIZE_OF_EFI_FILE_INFO, Info.Size - SIZE_OF_EFI_FILE_INFO);
  if (!Name || (Info.Attribute & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  Volume &V = *F.Owner;
  if (V.ReadOnly) return EFI_WRITE_PROTECTED;
  HostStat S;
  if (!StatAt(F.Host.Get(), "", S)) return EFI_DEVICE_ERROR;
  if (((Info.Attribute & EFI_FILE_DIRECTORY) != 0) != F.Directory) return EFI_ACCESS_DENIED;
  if (F.Directory && Info.FileSize != 0) return EFI_ACCESS_DENIED;
  timespec Times[2];
  if (!NewTime(Info.LastAccessTime, S.Accessed, Times[0]) || !NewTime(Info.ModificationTime, S.Modified, Times[1]))
    return EFI_INVALID_PARAMETER;
  std::optional<std::vector<std::string>> To;
  EFI_STATUS Status = RenameTarget(F, *Name, S, To);
  if (EFI_ERROR(Status)) return Status;
  bool Resize = !F.Directory && Info.FileSize != S.Size;
  bool Retime = Times[0].tv_nsec != UTIME_OMIT || Times[1].tv_nsec != UTIME_OMIT;
  // Through a read-only handle only the attributes may change.
  if ((To || Resize || Retime) && !F.Writable) return EFI_ACCESS_DENIED;
  if (Resize) {
    if (Info.FileSize > (UINT64)INT64_MAX) return EFI_VOLUME_FULL;
    Status = CheckRoom(V, S.Size, Info.FileSize);
    if (EFI_ERROR(Status)) return Status;
  }
  if (To && EFI_ERROR(Status = Rename(F, *To))) return Status;
  if (Resize && ftruncate(F.Host.Get(), (off_t)Info.FileSize) != 0) return FromErrno(errno);
  if (Retime && futimens(F.Host.Get(), Times) != 0) return FromErrno(errno);
  bool ReadOnly = (Info.Attribute & EFI_FILE_READ_ONLY) != 0;
  if (ReadOnly == ((S.Mode & S_IWUSR) != 0) && fchmod(F.Host.Get(), (S.Mode & 07777) ^ S_IWUSR) != 0)
    return FromErrno(errno);
  if (Info.Attribute & SideAttributes)
    V.Attributes[PathKey(F.Path)] = Info.Attribute & SideAttributes;
  else
    V.Attributes.erase(PathKey(F.Path));
  return EFI_SUCCESS;
}

EFI_STATUS SetLabel(Volume &V, const UINT8 *Bytes, size_t Size) {
  std::optional<std::u16string> Label = StringInBuffer(Bytes, Size);
  if (!Label) return EFI_INVALID_PARAMETER;
  if (V.ReadOnly) return EFI_WRITE_PROTECTED;
  V.Label = *Label;
  return EFI_SUCCESS;
}

EFI_STATUS SetSystemInfo(OpenFile &F, UINTN BufferSize, const void *Buffer) {
  if (BufferSize < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  return SetLabel(*F.Owner, Bytes + SIZE_OF_EFI_FILE_SYSTEM_INFO, BufferSize - SIZE_OF_EFI_FILE_SYSTEM_INFO);
}

EFI_STATUS SetVolumeLabel(OpenFile &F, UINTN BufferSize, const void *Buffer) {
  if (BufferSize < sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  return SetLabel(*F.Owner, static_cast<const UINT8 *>(Buffer), BufferSize);
}

struct InfoType {
  const EFI_GUID *Guid;
  EFI_STATUS (*Get)(OpenFile &, UINTN *, void *);
  EFI_STATUS (*Set)(OpenFile &, UINTN, const void *);
};
const InfoType InfoTypes[] = {
    {&gEfiFileInfoGuid, GetFileInfo, SetFileInfo},
    {&gEfiFileSystemInfoGuid, GetSystemInfo, SetSystemInfo},
    {&gEfiFileSystemVolumeLabelInfoIdGuid, GetVolumeLabel, SetVolumeLabel},
};

const InfoType *FindInfoType(const EFI_GUID *Guid) {
  for (const InfoType &T : InfoTypes)
    if (CompareGuid(T.Guid, Guid)) return &T;
  return nullptr;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer) {
  OpenFile *F = FileOf(This);
  if (F == nullptr || InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  const InfoType *T = FindInfoType(InformationType);
  return T == nullptr ? EFI_UNSUPPORTED : T->Get(*F, BufferSize, Buffer);
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize, VOID *Buffer) {
  OpenFile *F = FileOf(This);
  if (F == nullptr || InformationType == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const InfoType *T = FindInfoType(InformationType);
  return T == nullptr ? EFI_UNSUPPORTED : T->Set(*F, BufferSize, Buffer);
}

EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64, EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileTokenUnsupported(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }

EFI_FILE_PROTOCOL *NewFile(Volume &V, std::vector<std::string> Path, Fd Host, bool Directory, bool Writable) {
  auto F = std::make_unique<OpenFile>();
  F->Protocol = {EFI_FILE_PROTOCOL_REVISION,
                 FileOpen,
                 FileClose,
                 FileDelete,
                 FileRead,
                 FileWrite,
                 FileGetPosition,
                 FileSetPosition,
                 FileGetInfo,
                 FileSetInfo,
                 FileFlush,
                 FileOpenEx,
                 FileTokenUnsupported,
                 FileTokenUnsupported,
                 FileTokenUnsupported};
  F->Owner = &V;
  F->Path = std::move(Path);
  F->Host = std::move(Host);
  F->Directory = Directory;
  F->Writable = Writable;
  EFI_FILE_PROTOCOL *Interface = &F->Protocol;
  Files()[Interface] = std::move(F);
  return Interface;
}

// --- EFI_SIMPLE_FILE_SYSTEM_PROTOCOL (called by images) --------------------------------------

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  Volume *V = VolumeOf(This);
  if (V == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  Fd Host(openat(V->Root.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Host.Valid()) return FromErrno(errno);
  *Root = NewFile(*V, {}, std::move(Host), true, !V->ReadOnly);
  return EFI_SUCCESS;
}

// --- The component ---------------------------------------------------------------------------

std::string BaseName(const std::string &Directory) {
  char *Real = realpath(Directory.c_str(), nullptr);
  std::string Full = Real != nullptr ? Real : Directory;
  std::free(Real);
  while (Full.size() > 1 && Full.back() == '/') Full.pop_back();
  size_t Slash = Full.rfind('/');
  return Slash == std::string::npos ? Full : Full.substr(Slash + 1);
}

void Mount(Machine &M, MachineSection &S, UINT32 Index) {
  std::optional<std::string> Path = S.OptionalString("path");
  bool ReadOnly = S.Boolean("read-only", false);
  std::optional<std::string> Label = S.OptionalString("label");
  std::optional<UINT64> Limit;
  if (S.Has("size-limit")) Limit = S.Number("size-limit");
  std::optional<std::string> ShellImage = S.OptionalString("shell-image");
  if (!Path || Path->empty()) {
    M.Error(S, "[filesystem] needs a 'path'");
    return;
  }
  // Sections from the command line (--fs) name directories as the user sees them.
  std::string HostPath = S.Line == 0 ? *Path : M.ResolvePath(*Path);
  auto V = std::make_unique<Volume>();
  V->Root.Reset(open(HostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!V->Root.Valid()) {
    S.Error("path", "'" + HostPath + "' is not a directory that can be opened (" + std::strerror(errno) + ")");
    return;
  }
  V->ReadOnly = ReadOnly;
  V->SizeLimit = Limit;
  V->Label = FromUtf8(Label ? *Label : BaseName(HostPath));
  V->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  V->DevicePath.Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {}};
  SetDevicePathNodeLength(&V->DevicePath.Vendor.Header, sizeof(VENDOR_DEVICE_PATH) + sizeof(UINT32));
  V->DevicePath.Vendor.Guid = HostVolumeGuid;
  V->DevicePath.Index = Index;
  SetDevicePathEndNode(&V->DevicePath.End);
  EFI_STATUS Status =
      BootServices()->InstallMultipleProtocolInterfaces(&V->Handle, &gEfiSimpleFileSystemProtocolGuid, &V->Protocol,
                                                        &gEfiDevicePathProtocolGuid, &V->DevicePath, nullptr);
  if (EFI_ERROR(Status)) {
    M.Error(S, "the file system could not be installed (status " + std::to_string(Status & ~MAX_BIT) + ")");
    return;
  }
  if (ShellImage) {
    if (ShellImageSet)
      S.Error("shell-image", "only one [filesystem] can hold the shell image");
    else if (ShellImage->empty() || (*ShellImage)[0] != '\\')
      S.Error("shell-image", "'shell-image' is a path from the volume's root, such as \\Shell.efi");
    else {
      ShellImageLocation() = {V->Handle, FromUtf8(*ShellImage)};
      ShellImageSet = true;
    }
  }
  Volumes().push_back(std::move(V));
}

EFI_STATUS InstallFileSystems(Machine &M) {
  std::vector<MachineSection *> Sections = M.Sections("filesystem");
  for (size_t I = 0; I < Sections.size(); ++I) Mount(M, *Sections[I], (UINT32)I);
  return EFI_SUCCESS;
}

// Closes what images left open and takes the volumes off their handles.
void ShutdownFileSystems() {
  Files().clear();
  for (auto &V : Volumes()) {
    if (ShellImageLocation().Device == V->Handle) ShellImageLocation() = {};
    EFI_STATUS Status =
        BootServices()->UninstallMultipleProtocolInterfaces(V->Handle, &gEfiSimpleFileSystemProtocolGuid, &V->Protocol,
                                                            &gEfiDevicePathProtocolGuid, &V->DevicePath, nullptr);
    if (EFI_ERROR(Status)) Retired().push_back(std::move(V));
  }
  Volumes().clear();
  FoldedCache().clear();  // a directory made again may come back with the same inode and times
  ShellImageSet = false;
}

}  // namespace

HOSTED_COMPONENT(HostFileSystems, "file systems", 20, InstallFileSystems, ShutdownFileSystems);

}  // namespace Hosted
