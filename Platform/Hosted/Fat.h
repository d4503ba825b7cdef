// The FAT file-system driver's parts, shared by its files: the volume and
// its allocation table (Fat.cpp), directories and names (FatDirectory.cpp)
// and the file protocol (FatFile.cpp).
//
// Everything read from the volume is untrusted: the boot sector is checked
// before anything is computed from it, every cluster number is checked
// against the table, a chain is at most as long as the volume has clusters
// (anything longer is a loop) and a directory holds at most MaxDirEntries.
#pragma once

#include <array>
#include <map>
#include <memory>

#include "Storage.h"

namespace Hosted::Fat {

enum class FatType { Fat12, Fat16, Fat32 };

constexpr UINT8 AttrReadOnly = 0x01, AttrHidden = 0x02, AttrSystem = 0x04, AttrVolumeId = 0x08, AttrDirectory = 0x10,
                AttrArchive = 0x20, AttrLongName = 0x0F;
constexpr UINT8 LowerBase = 0x08, LowerExtension = 0x10;  // the case bits of a short entry
constexpr UINT8 DeletedMark = 0xE5;
constexpr UINT32 EntrySize = 32;
constexpr UINT32 MaxDirEntries = 65536;  // the most a directory may hold
constexpr size_t MaxNameLength = 255;

// --- Directory entries (FatDirectory.cpp) -----------------------------------------

// One entry of a directory as found there: the short entry and the long
// name that went with it, if its entries were whole and their checksums
// matched.
struct DirEntry {
  UINT8 Raw[EntrySize] = {};
  UINT32 Index = 0;       // the short entry's place in the directory
  UINT32 FirstIndex = 0;  // where its long-name entries begin (Index when there are none)
  std::u16string Name;    // the long name, else the short name as shown
  bool HasLongName = false;

  UINT8 Attributes() const { return Raw[11]; }
  bool IsDirectory() const { return (Raw[11] & AttrDirectory) != 0; }
  UINT32 FirstCluster(FatType Type) const;
  void SetFirstCluster(FatType Type, UINT32 Cluster);
  UINT32 FileSize() const;
  void SetFileSize(UINT32 Size);
  bool IsDot() const;  // "." or ".."
};

// The OEM character set of short names (code page 850, as the FAT tools
// use by default).
CHAR16 FromOem(UINT8 C);
CHAR16 UpperCase(CHAR16 C);
CHAR16 LowerCase(CHAR16 C);

// Short names: 11 bytes, blank-padded, as stored.
using ShortName = std::array<UINT8, 11>;
UINT8 ShortNameChecksum(const UINT8 *Name);
// The short name of an entry as shown: "NAME.EXT" with the case bits applied.
std::u16string ShowShortName(const UINT8 *Raw);
// A name given to Open or SetInfo, without the trailing dots and blanks FAT
// drops; empty when it cannot be a FAT name.
std::u16string CleanName(const std::u16string &Name);
bool SameName(const std::u16string &A, const std::u16string &B);

// FAT dates and times (local time) and EFI_TIME (unspecified time zone).
EFI_TIME ToEfiTime(UINT16 Date, UINT16 Time, UINT8 Tenths);
void FromEfiTime(const EFI_TIME &T, UINT16 &Date, UINT16 &Time, UINT8 &Tenths);
bool ValidTime(const EFI_TIME &T);
EFI_TIME CurrentTime();

// --- The volume (Fat.cpp) -------------------------------------------------------------

class Volume;

// A file or directory of the volume, shared by every handle open on it, so
// that a write through one handle is seen through the others.
struct Node : std::enable_shared_from_this<Node> {
  Volume *Owner = nullptr;
  std::shared_ptr<Node> Parent;  // null for the root directory
  DirEntry Entry;                // meaningless for the root
  bool Deleted = false;
  // The cluster chain (built when first needed) and, for directories, their
  // entries as on the disk.
  std::vector<UINT32> Chain;
  bool ChainKnown = false;
  bool ChainBroken = false;  // the chain ends before it should: only its sound part is used
  std::vector<UINT8> Entries;
  bool EntriesKnown = false;
  std::vector<DirEntry> Parsed;  // Entries read as entries
  bool ParsedKnown = false;

  bool IsRoot() const { return Parent == nullptr; }
  bool IsDirectory() const { return IsRoot() || Entry.IsDirectory(); }
  UINT32 FirstCluster() const;
};

struct Geometry {
  FatType Type = FatType::Fat16;
  UINT32 BytesPerSector = 0;
  UINT32 ClusterSize = 0;
  UINT32 NumFats = 0;
  UINT64 FatOffset = 0;   // the first table, in bytes from the volume's start
  UINT64 FatBytes = 0;    // one table's size as the boot sector gives it
  UINT64 RootOffset = 0;  // the fixed root directory of FAT12 and FAT16
  UINT32 RootEntries = 0;
  UINT32 RootCluster = 0;   // the root directory's first cluster on FAT32
  UINT64 DataOffset = 0;    // cluster 2
  UINT32 ClusterCount = 0;  // clusters 2 .. ClusterCount + 1 exist
  UINT64 FsInfoOffset = 0;  // 0: none
  UINT64 TotalBytes = 0;
};

// Reads a boot sector; EFI_UNSUPPORTED when it is no FAT boot sector,
// EFI_VOLUME_CORRUPTED when it is one that does not add up, or one whose
// volume does not fit on the device.
EFI_STATUS ReadGeometry(const std::vector<UINT8> &Boot, UINT64 DeviceBytes, Geometry &G);

class Volume {
 public:
  // Mounts the volume on a device; null with the status when there is none.
  static std::shared_ptr<Volume> Mount(EFI_DISK_IO_PROTOCOL *DiskIo, EFI_BLOCK_IO_PROTOCOL *BlockIo,
                                       EFI_STATUS &Status);
  ~Volume();

  const Geometry &Layout() const { return G_; }
  bool ReadOnly() const { return ReadOnly_; }
  // EFI_SUCCESS while the volume can be used; EFI_MEDIA_CHANGED or
  // EFI_NO_MEDIA once its medium went away.
  EFI_STATUS Usable();
  // The driver let go of the device: the volume is flushed and only answers
  // with the reason from then on.
  void Detach();
  EFI_STATUS Flush();

  // Bytes of the volume.
  EFI_STATUS Read(UINT64 Offset, void *Buffer, size_t Size);
  EFI_STATUS Write(UINT64 Offset, const void *Buffer, size_t Size);
  EFI_STATUS Zero(UINT64 Offset, UINT64 Size);
  UINT64 ClusterOffset(UINT32 Cluster) const { return G_.DataOffset + (UINT64)(Cluster - 2) * G_.ClusterSize; }

  // The allocation table. Changes stay in memory until CommitTable writes
  // them to every copy (and the free count to the FS information sector).
  bool ValidCluster(UINT32 Cluster) const { return Cluster >= 2 && Cluster < G_.ClusterCount + 2; }
  // The chain from First as far as it is sound; Broken says it did not end
  // properly (a free, bad or out-of-range link, or a loop).
  void ReadChain(UINT32 First, std::vector<UINT32> &Chain, bool &Broken) const;
  // Takes Count free clusters, chained together and ended; EFI_VOLUME_FULL
  // (and nothing taken) when there are not that many.
  EFI_STATUS Allocate(UINT32 Count, std::vector<UINT32> &Clusters);
  void Link(UINT32 From, UINT32 To);
  void EndChainAt(UINT32 Cluster);
  void Release(const std::vector<UINT32> &Clusters);
  EFI_STATUS CommitTable();
  UINT32 FreeClusters() const { return FreeCount_; }
  // Before the first change the volume is marked as in use (dirty).
  EFI_STATUS MarkDirty();

  // The label: from the root's volume entry, else the boot sector.
  std::u16string Label();
  EFI_STATUS SetLabel(const std::u16string &Label);

  // Nodes: one per file or directory that is open.
  std::shared_ptr<Node> Root() { return Root_; }
  std::shared_ptr<Node> NodeFor(const std::shared_ptr<Node> &Parent, const DirEntry &Entry);
  void Rekey(Node &N, const std::shared_ptr<Node> &NewParent, const DirEntry &NewEntry);
  void Forget(Node &N);
  // The volume's share of the handles open on it.
  std::shared_ptr<Volume> Self() { return Self_.lock(); }

  UINT32 MediaId() const { return MediaId_; }

 private:
  Volume() = default;
  UINT32 Entry(UINT32 Cluster) const;
  void SetEntry(UINT32 Cluster, UINT32 Value);
  UINT32 EndMark() const;
  EFI_STATUS WriteCleanFlags(bool Clean);

  EFI_DISK_IO_PROTOCOL *DiskIo_ = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo_ = nullptr;
  UINT32 MediaId_ = 0;
  bool ReadOnly_ = false;
  EFI_STATUS Gone_ = EFI_SUCCESS;
  Geometry G_;
  std::vector<UINT8> Boot_;
  std::vector<UINT8> Table_;  // the first copy of the allocation table, as far as clusters reach
  size_t DirtyLow_ = SIZE_MAX, DirtyHigh_ = 0;
  UINT32 FreeCount_ = 0;
  UINT32 NextFree_ = 2;
  bool FreeCountChanged_ = false;
  bool Dirty_ = false;     // this driver marked the volume in use
  bool WasDirty_ = false;  // it was so when mounted: it stays so
  std::shared_ptr<Node> Root_;
  std::map<std::pair<UINT32, UINT32>, std::weak_ptr<Node>> Nodes_;
  // The directories walked last stay loaded with no handle open on them, so
  // that opening one name after another in a large directory reads and
  // parses its entries once, not once a name.
  static constexpr size_t MaxRecentDirectories = 8;
  std::vector<std::shared_ptr<Node>> RecentDirectories_;
  void KeepLoaded(const std::shared_ptr<Node> &Dir);
  std::weak_ptr<Volume> Self_;
};

// --- Directories (FatDirectory.cpp) ---------------------------------------------------

// Makes sure a directory's entries (and chain) are loaded.
EFI_STATUS LoadDirectory(Node &Dir);
// Every entry of a directory in order, volume labels, deleted entries and
// "." and ".." left out.
EFI_STATUS ListEntries(Node &Dir, std::vector<DirEntry> &Entries);
// The entry at or after Index (for Read on directories); Next is where the
// following search starts. EFI_NOT_FOUND at the end.
EFI_STATUS EntryAt(Node &Dir, UINT32 Index, DirEntry &Entry, UINT32 &Next);
EFI_STATUS Lookup(Node &Dir, const std::u16string &Name, DirEntry &Entry);
// Adds an entry named Name whose short entry is Template (name fields are
// filled in here); Entry receives it as written.
EFI_STATUS AddEntry(Node &Dir, const std::u16string &Name, const UINT8 *Template, DirEntry &Entry);
// Writes a changed short entry back in place.
EFI_STATUS UpdateEntry(Node &Dir, const DirEntry &Entry);
// Marks an entry and its long-name entries deleted.
EFI_STATUS RemoveEntry(Node &Dir, const DirEntry &Entry);
bool IsEmptyDirectory(Node &Dir, EFI_STATUS &Status);
// The raw volume-label entry of the root, if any.
bool FindLabelEntry(Node &Root, UINT32 &Index);
EFI_STATUS WriteRawEntry(Node &Dir, UINT32 Index, const UINT8 *Raw);
EFI_STATUS AddRawEntry(Node &Dir, const UINT8 *Raw);

// --- Files (FatFile.cpp) ------------------------------------------------------------------

EFI_STATUS OpenRoot(const std::shared_ptr<Volume> &V, EFI_FILE_PROTOCOL **Root);
// Closes every handle still open (the machine is going away).
void CloseAllFiles();

}  // namespace Hosted::Fat
