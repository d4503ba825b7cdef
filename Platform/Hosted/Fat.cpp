// The FAT driver: binds to controllers with disk I/O whose medium holds a
// FAT12, FAT16 or FAT32 volume and installs EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
// there. This file holds the volume itself: its boot sector, the allocation
// table (kept in memory, written through to every copy), the free count of
// the FS information sector, the in-use ("dirty") marks and the label.
//
// Order of writes, so that the volume is consistent whenever a call returns
// and as nearly so as a single write allows in between: clusters are taken
// in every table copy before a directory entry points at them, the entry is
// written last, and on the way down entries are cleared before their
// clusters are freed. The volume is marked in use before its first change
// and clean again when flushed or let go.
#include "Fat.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace Hosted::Fat {
namespace {

// Put together byte by byte because on-disk fields may lie at odd offsets, like the sector size at
// 11.
UINT16 Le16(const UINT8 *B) { return (UINT16)(B[0] | B[1] << 8); }
UINT32 Le32(const UINT8 *B) { return Le16(B) | (UINT32)Le16(B + 2) << 16; }
void Put32(UINT8 *B, UINT32 V) {
  for (int I = 0; I < 4; ++I) B[I] = (UINT8)(V >> (8 * I));
}

constexpr UINT32 FsInfoLead = 0x41615252, FsInfoStruct = 0x61417272, FsInfoTrail = 0xAA550000;
constexpr UINT32 MaxClusterSize = 64 * 1024;
constexpr UINT64 MaxTableBytes = 256ull << 20;  // a larger allocation table is not loaded

// Zero is excluded by hand, as the bit test alone would accept it.
bool PowerOfTwo(UINT64 V) { return V != 0 && (V & (V - 1)) == 0; }

// Where the in-use bit of the boot sector lives, and the clean-shutdown bit
// of the table's second entry (FAT12 has neither).
size_t DirtyByteOffset(FatType T) { return T == FatType::Fat32 ? 65 : 37; }
// Set means clean here, the opposite of the boot sector's bit, where set means in use.
UINT32 CleanBit(FatType T) { return T == FatType::Fat32 ? 0x08000000u : 0x8000u; }

}  // namespace

// EFI_UNSUPPORTED means "not FAT, or a layout this driver does not take"; EFI_VOLUME_CORRUPTED
// means a FAT boot sector whose numbers contradict each other or the device. G is complete only on
// success.
EFI_STATUS ReadGeometry(const std::vector<UINT8> &Boot, UINT64 DeviceBytes, Geometry &G) {
  if (Boot.size() < 512) return EFI_UNSUPPORTED;
  const UINT8 *B = Boot.data();
  UINT32 Bps = Le16(B + 11), Spc = B[13], Reserved = Le16(B + 14), Fats = B[16], RootEntries = Le16(B + 17);
  // The 16-bit field is used unless it is zero, and then the 32-bit one. The table size below
  // works the same way.
  UINT64 Total = Le16(B + 19) ? Le16(B + 19) : Le32(B + 32);
  UINT32 FatSize16 = Le16(B + 22);
  UINT64 FatSize = FatSize16 ? FatSize16 : Le32(B + 36);
  // What makes a boot sector one of FAT's at all.
  if ((B[0] != 0xEB && B[0] != 0xE9) || (Bps != 512 && Bps != 1024 && Bps != 2048 && Bps != 4096) || !PowerOfTwo(Spc) ||
      Reserved == 0 || Fats == 0 || Fats > 8 || Total == 0 || FatSize == 0)
    return EFI_UNSUPPORTED;
  if ((UINT64)Bps * Spc > MaxClusterSize) return EFI_UNSUPPORTED;
  // Rounded up to whole sectors: 224 entries of 32 bytes are 7168 bytes, or 14 sectors of 512.
  UINT64 RootSectors = ((UINT64)RootEntries * EntrySize + Bps - 1) / Bps;
  UINT64 FirstData = Reserved + FatSize * Fats + RootSectors;
  if (FirstData >= Total) return EFI_VOLUME_CORRUPTED;
  // Sectors left over at the end that do not fill a cluster are not counted. A floppy with 2880
  // sectors, 1 reserved, two tables of 9 and 14 root sectors has its data at sector 33 and 2847
  // clusters, which makes it FAT12.
  UINT64 Clusters = (Total - FirstData) / Spc;
  // The layout says FAT32 (as the other tools decide); else the count does.
  G.Type = FatSize16 == 0 ? FatType::Fat32 : Clusters < 4085 ? FatType::Fat12 : FatType::Fat16;
  // Cluster numbers run up to Clusters + 1, so the limit keeps them below the reserved values:
  // 0xFFF5 clusters on FAT16 end at 0xFFF6, just under the bad-cluster mark 0xFFF7.
  UINT64 MaxClusters = G.Type == FatType::Fat12 ? 0xFF5 : G.Type == FatType::Fat16 ? 0xFFF5 : 0x0FFFFFF5;
  if (Clusters == 0 || Clusters > MaxClusters) return EFI_VOLUME_CORRUPTED;
  UINT64 EntryBits = G.Type == FatType::Fat12 ? 12 : G.Type == FatType::Fat16 ? 16 : 32;
  // The table must have room for every cluster and for its first two entries, which stand for no
  // cluster. Entry and SetEntry index without a check and rely on this.
  if (((Clusters + 2) * EntryBits + 7) / 8 > FatSize * Bps) return EFI_VOLUME_CORRUPTED;
  // FAT32 keeps its root directory in a cluster chain and so has no fixed root entries; the other
  // types must have some.
  if ((G.Type == FatType::Fat32) != (RootEntries == 0)) return EFI_VOLUME_CORRUPTED;
  if (Total * Bps > DeviceBytes) return EFI_VOLUME_CORRUPTED;
  G.BytesPerSector = Bps;
  G.ClusterSize = Bps * Spc;
  G.NumFats = Fats;
  G.FatOffset = (UINT64)Reserved * Bps;
  G.FatBytes = FatSize * Bps;
  G.RootOffset = (Reserved + FatSize * Fats) * Bps;
  G.RootEntries = RootEntries;
  G.DataOffset = FirstData * Bps;
  G.ClusterCount = (UINT32)Clusters;
  G.TotalBytes = Total * Bps;
  G.RootCluster = 0;
  G.FsInfoOffset = 0;
  if (G.Type == FatType::Fat32) {
    // Only 28 bits of a FAT32 cluster number count.
    G.RootCluster = Le32(B + 44) & 0x0FFFFFFF;
    if (G.RootCluster < 2 || G.RootCluster >= Clusters + 2) return EFI_VOLUME_CORRUPTED;
    UINT32 FsInfo = Le16(B + 48);
    // An offset of 0 stands for "no FS information sector". That is unambiguous because the boot
    // sector lies there.
    if (FsInfo != 0 && FsInfo < Reserved) G.FsInfoOffset = (UINT64)FsInfo * Bps;
  }
  return EFI_SUCCESS;
}

// --- Mounting -------------------------------------------------------------------------

std::shared_ptr<Volume> Volume::Mount(EFI_DISK_IO_PROTOCOL *DiskIo, EFI_BLOCK_IO_PROTOCOL *BlockIo,
                                      EFI_STATUS &Status) {
  std::shared_ptr<Volume> V(new Volume());
  V->Self_ = V;
  V->DiskIo_ = DiskIo;
  V->BlockIo_ = BlockIo;
  V->MediaId_ = BlockIo->Media->MediaId;
  V->ReadOnly_ = BlockIo->Media->ReadOnly;
  // LastBlock is the number of the last block, not a count, hence the + 1.
  UINT64 DeviceBytes = (BlockIo->Media->LastBlock + 1) * (UINT64)BlockIo->Media->BlockSize;
  Status = BlockIo->Media->MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
  if (!EFI_ERROR(Status) && DeviceBytes < 512) Status = EFI_UNSUPPORTED;
  // The sector size is not known yet, so 512 bytes are read first; Boot_ is read again below at
  // the full sector size.
  std::vector<UINT8> Boot(512);
  if (!EFI_ERROR(Status)) Status = V->Read(0, Boot.data(), Boot.size());
  if (!EFI_ERROR(Status)) Status = ReadGeometry(Boot, DeviceBytes, V->G_);
  if (EFI_ERROR(Status)) return nullptr;
  Geometry &G = V->G_;
  V->Boot_.resize(G.BytesPerSector);
  Status = V->Read(0, V->Boot_.data(), V->Boot_.size());
  // The table as far as the clusters reach, in whole sectors.
  UINT64 EntryBits = G.Type == FatType::Fat12 ? 12 : G.Type == FatType::Fat16 ? 16 : 32;
  UINT64 Needed = ((G.ClusterCount + 2ull) * EntryBits + 7) / 8;
  // Loads only what the clusters use, in whole sectors and at most one table copy: 2847 clusters
  // on FAT12 need 4274 bytes, which become 9 sectors or 4608 bytes.
  Needed = std::min<UINT64>((Needed + G.BytesPerSector - 1) / G.BytesPerSector * G.BytesPerSector, G.FatBytes);
  if (!EFI_ERROR(Status) && Needed > MaxTableBytes) Status = EFI_UNSUPPORTED;
  if (!EFI_ERROR(Status)) {
    V->Table_.resize(Needed);
    Status = V->Read(G.FatOffset, V->Table_.data(), Needed);
  }
  if (EFI_ERROR(Status)) return nullptr;
  // Free clusters are counted from the table itself; the count in the FS information sector is not
  // used.
  for (UINT32 C = 2; C < G.ClusterCount + 2; ++C) V->FreeCount_ += V->Entry(C) == 0;
  // Remembers that the volume was already marked in use when mounted. MarkDirty and Flush then
  // leave the marks alone, so that a clean flush here does not hide an earlier unclean end.
  if (G.Type != FatType::Fat12)
    V->WasDirty_ = (V->Boot_[DirtyByteOffset(G.Type)] & 1) != 0 || (V->Entry(1) & CleanBit(G.Type)) == 0;
  if (G.FsInfoOffset != 0) {
    std::vector<UINT8> Info(512);
    // All three signatures must be right, because CommitTable later writes into this sector. Only
    // the next-free hint is taken from it, and only if it is a valid cluster.
    if (V->Read(G.FsInfoOffset, Info.data(), Info.size()) != EFI_SUCCESS || Le32(&Info[0]) != FsInfoLead ||
        Le32(&Info[484]) != FsInfoStruct || Le32(&Info[508]) != FsInfoTrail)
      G.FsInfoOffset = 0;  // not one: left alone
    else if (UINT32 Hint = Le32(&Info[492]); V->ValidCluster(Hint))
      V->NextFree_ = Hint;
  }
  V->Root_ = std::make_shared<Node>();
  // A plain pointer back, so that the volume and its root node do not keep each other alive.
  V->Root_->Owner = V.get();
  return V;
}

Volume::~Volume() = default;

// The first reason for the loss is kept for good, even if the medium returns. Gone_ must be tested
// before BlockIo_ is touched, since Detach sets that to null.
EFI_STATUS Volume::Usable() {
  if (EFI_ERROR(Gone_)) return Gone_;
  EFI_BLOCK_IO_MEDIA *Media = BlockIo_->Media;
  if (!Media->MediaPresent)
    Gone_ = EFI_NO_MEDIA;
  else if (Media->MediaId != MediaId_)
    Gone_ = EFI_MEDIA_CHANGED;
  return Gone_;
}

void Volume::Detach() {
  if (EFI_ERROR(Gone_)) return;
  // Must come before the pointers are cleared and Gone_ is set, as nothing can be written
  // afterwards.
  Flush();
  // Why the device went: a read with the media id the volume knows tells.
  std::vector<UINT8> Block(BlockIo_->Media->BlockSize);
  EFI_STATUS Probe = BlockIo_->ReadBlocks(BlockIo_, MediaId_, 0, Block.size(), Block.data());
  // Any result other than EFI_NO_MEDIA, even a successful read, becomes EFI_MEDIA_CHANGED, so
  // Gone_ always ends up as an error and Usable refuses all later access.
  Gone_ = Probe == EFI_NO_MEDIA ? EFI_NO_MEDIA : EFI_MEDIA_CHANGED;
  DiskIo_ = nullptr;
  BlockIo_ = nullptr;
}

// The table goes out first and the clean marks after it, so the volume is not called clean while
// table changes are still pending. On failure Dirty_ stays set and the next flush tries again.
EFI_STATUS Volume::Flush() {
  EFI_STATUS Status = Usable();
  if (EFI_ERROR(Status) || ReadOnly_) return Status;
  Status = CommitTable();
  if (!EFI_ERROR(Status) && Dirty_ && !WasDirty_) Status = WriteCleanFlags(true);
  if (!EFI_ERROR(Status)) Dirty_ = false;
  // The device is flushed even after an error above, but the earlier error is the one returned.
  EFI_STATUS Flushed = BlockIo_->FlushBlocks(BlockIo_);
  return EFI_ERROR(Status) ? Status : Flushed;
}

// --- Bytes of the volume ----------------------------------------------------------------

EFI_STATUS Volume::Read(UINT64 Offset, void *Buffer, size_t Size) {
  EFI_STATUS Status = Usable();
  if (EFI_ERROR(Status)) return Status;
  // TotalBytes is zero until the geometry has been read, and there is no range to check against
  // before that.
  if (Offset > G_.TotalBytes && G_.TotalBytes != 0) return EFI_VOLUME_CORRUPTED;
  Status = DiskIo_->ReadDisk(DiskIo_, MediaId_, Offset, Size, Buffer);
  // A loss reported by the device is remembered, so later calls fail at once with the same reason.
  if (Status == EFI_MEDIA_CHANGED || Status == EFI_NO_MEDIA) Gone_ = Status;
  return Status;
}

EFI_STATUS Volume::Write(UINT64 Offset, const void *Buffer, size_t Size) {
  EFI_STATUS Status = Usable();
  if (EFI_ERROR(Status)) return Status;
  if (ReadOnly_) return EFI_WRITE_PROTECTED;
  Status = DiskIo_->WriteDisk(DiskIo_, MediaId_, Offset, Size, const_cast<void *>(Buffer));
  if (Status == EFI_MEDIA_CHANGED || Status == EFI_NO_MEDIA) Gone_ = Status;
  return Status;
}

EFI_STATUS Volume::Zero(UINT64 Offset, UINT64 Size) {
  static const std::vector<UINT8> Zeros(64 * 1024, 0);
  // Works in pieces of at most 64 KiB: 150 KiB are written as 64, 64 and 22. An error leaves the
  // earlier pieces zeroed.
  while (Size > 0) {
    size_t Piece = (size_t)std::min<UINT64>(Size, Zeros.size());
    EFI_STATUS Status = Write(Offset, Zeros.data(), Piece);
    if (EFI_ERROR(Status)) return Status;
    Offset += Piece;
    Size -= Piece;
  }
  return EFI_SUCCESS;
}

// --- The allocation table -----------------------------------------------------------------

UINT32 Volume::Entry(UINT32 Cluster) const {
  switch (G_.Type) {
    case FatType::Fat12: {
      // Two FAT12 entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12 bits;
      // cluster 3 starts at byte 4 and takes the high 12 bits, so both use byte 4.
      size_t At = Cluster + Cluster / 2;
      UINT16 V = Le16(&Table_[At]);
      return Cluster & 1 ? V >> 4 : V & 0xFFF;
    }
    case FatType::Fat16:
      return Le16(&Table_[2 * (size_t)Cluster]);
    case FatType::Fat32:
      // The top four bits are reserved and masked off, so comparisons with 0 and the end marks
      // work.
      return Le32(&Table_[4 * (size_t)Cluster]) & 0x0FFFFFFF;
  }
  return 0;
}

// Changes only the table in memory and widens the changed range; CommitTable brings it to the
// disk.
void Volume::SetEntry(UINT32 Cluster, UINT32 Value) {
  size_t At = 0, Size = 0;
  switch (G_.Type) {
    case FatType::Fat12: {
      At = Cluster + Cluster / 2, Size = 2;
      UINT16 Old = Le16(&Table_[At]);
      // The four bits that belong to the neighbouring entry are kept: for an even cluster, 0xA123
      // with the value 0xFFF becomes 0xAFFF.
      UINT16 New =
          Cluster & 1 ? (UINT16)((Old & 0x000F) | (Value & 0xFFF) << 4) : (UINT16)((Old & 0xF000) | (Value & 0xFFF));
      Table_[At] = (UINT8)New, Table_[At + 1] = (UINT8)(New >> 8);
      break;
    }
    case FatType::Fat16:
      At = 2 * (size_t)Cluster, Size = 2;
      Table_[At] = (UINT8)Value, Table_[At + 1] = (UINT8)(Value >> 8);
      break;
    case FatType::Fat32:
      // The top four bits are reserved and keep what they held.
      At = 4 * (size_t)Cluster, Size = 4;
      Put32(&Table_[At], (Le32(&Table_[At]) & 0xF0000000) | (Value & 0x0FFFFFFF));
      break;
  }
  // One range covers all changes, its end exclusive. Two changes far apart therefore cause
  // everything between them to be written too.
  DirtyLow_ = std::min(DirtyLow_, At);
  DirtyHigh_ = std::max(DirtyHigh_, At + Size);
}

UINT32 Volume::EndMark() const {
  return G_.Type == FatType::Fat12 ? 0xFFF : G_.Type == FatType::Fat16 ? 0xFFFF : 0x0FFFFFFF;
}

// Loops are found as they are entered (Brent's method: a remembered cluster
// that comes round again), and the chain is cut before its first repeat, so
// a loop never reads as data.
void Volume::ReadChain(UINT32 First, std::vector<UINT32> &Chain, bool &Broken) const {
  // First 0 is an empty file and gives an empty chain that is not broken. When Broken is set,
  // Chain still holds the good clusters before the fault.
  Chain.clear();
  Broken = false;
  if (First == 0) return;
  // Every value from here up ends a chain, though SetEntry is only ever given the highest one as a
  // mark.
  UINT32 EndMin = G_.Type == FatType::Fat12 ? 0xFF8 : G_.Type == FatType::Fat16 ? 0xFFF8 : 0x0FFFFFF8;
  UINT32 Remembered = First;
  size_t Power = 1, Steps = 0;
  for (UINT32 C = First;;) {
    // A link to a free entry, a reserved value or a number past the last cluster breaks the chain.
    // The length limit holds because no sound chain has more clusters than the volume.
    if (!ValidCluster(C) || Chain.size() >= G_.ClusterCount) {
      Broken = true;
      return;
    }
    Chain.push_back(C);
    UINT32 Next = Entry(C);
    if (Next >= EndMin) return;
    // For links 2, 3, 4, 5 and back to 4, the remembered cluster is 2, then 3, then 5. The loop
    // shows only when 5 comes up a second time, with 2, 3, 4, 5, 4 collected; trimming at the
    // first repeat leaves 2, 3, 4, 5.
    if (Next == Remembered) {
      std::unordered_set<UINT32> Seen;
      size_t Keep = 0;
      while (Keep < Chain.size() && Seen.insert(Chain[Keep]).second) ++Keep;
      Chain.resize(Keep);
      Broken = true;
      return;
    }
    // The remembered cluster is replaced after 1, 2, 4, 8 and so on steps, so the interval sooner
    // or later exceeds the length of any loop.
    if (++Steps == Power) {
      Remembered = Next;
      Power *= 2;
      Steps = 0;
    }
    C = Next;
  }
}

// Takes the clusters in memory only and returns them already linked in order, the last one with an
// end mark. The caller has to commit the table before a directory entry points at them.
EFI_STATUS Volume::Allocate(UINT32 Count, std::vector<UINT32> &Clusters) {
  Clusters.clear();
  if (Count == 0) return EFI_SUCCESS;
  if (ReadOnly_) return EFI_WRITE_PROTECTED;
  if (Count > FreeCount_) return EFI_VOLUME_FULL;
  UINT32 C = ValidCluster(NextFree_) ? NextFree_ : 2;
  // Starts at the hint and looks at each cluster at most once, going round from the last one to
  // cluster 2. With 10 clusters the numbers are 2 to 11, and 11 is followed by 2.
  for (UINT32 Seen = 0; Clusters.size() < Count && Seen < G_.ClusterCount; ++Seen) {
    if (Entry(C) == 0) Clusters.push_back(C);
    C = C + 1 < G_.ClusterCount + 2 ? C + 1 : 2;
  }
  // No entry has been changed up to this point, so giving up needs no undoing.
  if (Clusters.size() < Count) {  // the count was wrong: believe the table
    FreeCount_ = (UINT32)Clusters.size();
    FreeCountChanged_ = true;
    Clusters.clear();
    return EFI_VOLUME_FULL;
  }
  for (size_t I = 0; I + 1 < Clusters.size(); ++I) SetEntry(Clusters[I], Clusters[I + 1]);
  SetEntry(Clusters.back(), EndMark());
  FreeCount_ -= Count;
  // C already stands on the cluster after the last one taken, so the next search carries on there.
  NextFree_ = C;
  FreeCountChanged_ = true;
  return EFI_SUCCESS;
}

void Volume::Link(UINT32 From, UINT32 To) { SetEntry(From, To); }
// Only cuts the chain. The clusters behind the cut stay taken until they are given to Release.
void Volume::EndChainAt(UINT32 Cluster) { SetEntry(Cluster, EndMark()); }

void Volume::Release(const std::vector<UINT32> &Clusters) {
  // Entries that are already free are passed over, so a cluster listed twice is counted only once.
  for (UINT32 C : Clusters)
    if (ValidCluster(C) && Entry(C) != 0) {
      SetEntry(C, 0);
      ++FreeCount_;
    }
  // Moves the hint back towards the freed space, so it is found again soon.
  if (!Clusters.empty()) NextFree_ = std::min(NextFree_, Clusters.front());
  FreeCountChanged_ = true;
}

// Every copy of the table gets the changed sectors in one write each; then
// the free count.
EFI_STATUS Volume::CommitTable() {
  if (DirtyLow_ < DirtyHigh_) {
    size_t Sector = G_.BytesPerSector;
    // Rounds the range out to whole sectors: a change of bytes 700 to 704 with 512-byte sectors
    // writes 512 to 1024.
    size_t Low = DirtyLow_ / Sector * Sector;
    size_t High = std::min((DirtyHigh_ + Sector - 1) / Sector * Sector, Table_.size());
    for (UINT32 Copy = 0; Copy < G_.NumFats; ++Copy) {
      EFI_STATUS Status = Write(G_.FatOffset + Copy * G_.FatBytes + Low, &Table_[Low], High - Low);
      if (EFI_ERROR(Status)) return Status;
    }
    // This pair is the empty range that min and max in SetEntry start from. It is reset only when
    // every copy is written, so after a failure the next commit writes all copies again.
    DirtyLow_ = SIZE_MAX;
    DirtyHigh_ = 0;
  }
  if (FreeCountChanged_ && G_.FsInfoOffset != 0) {
    UINT8 Counts[8];
    Put32(Counts, FreeCount_);
    Put32(Counts + 4, NextFree_);
    EFI_STATUS Status = Write(G_.FsInfoOffset + 488, Counts, sizeof Counts);
    if (EFI_ERROR(Status)) return Status;
  }
  FreeCountChanged_ = false;
  return EFI_SUCCESS;
}

// Has to be called before the first change to the volume. The marks are written once and later
// calls return early; Dirty_ is set only after that write has succeeded.
EFI_STATUS Volume::MarkDirty() {
  EFI_STATUS Status = Usable();
  if (EFI_ERROR(Status)) return Status;
  if (ReadOnly_) return EFI_WRITE_PROTECTED;
  if (Dirty_) return EFI_SUCCESS;
  if (!WasDirty_ && G_.Type != FatType::Fat12) {
    Status = WriteCleanFlags(false);
    if (EFI_ERROR(Status)) return Status;
  }
  Dirty_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS Volume::WriteCleanFlags(bool Clean) {
  if (G_.Type == FatType::Fat12) return EFI_SUCCESS;
  UINT8 &Flags = Boot_[DirtyByteOffset(G_.Type)];
  Flags = Clean ? (UINT8)(Flags & ~1) : (UINT8)(Flags | 1);
  // Only the one flag byte is written, and the rest of the boot sector is left alone.
  EFI_STATUS Status = Write(DirtyByteOffset(G_.Type), &Flags, 1);
  UINT32 Second = Entry(1);
  SetEntry(1, Clean ? Second | CleanBit(G_.Type) : Second & ~CleanBit(G_.Type));
  // The mark in the table goes to all copies, together with any other table changes still pending.
  EFI_STATUS Committed = CommitTable();
  return EFI_ERROR(Status) ? Status : Committed;
}

// --- The label -------------------------------------------------------------------------------

namespace {
// The extended boot signature 0x29 lies five bytes before the label, which is why callers subtract
// 5.
size_t LabelOffset(FatType T) { return T == FatType::Fat32 ? 71 : 43; }
const UINT8 NoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
}  // namespace

std::u16string Volume::Label() {
  UINT32 Index = 0;
  const UINT8 *Raw = nullptr;
  // The label entry in the root directory takes precedence over the field in the boot sector, and
  // the placeholder text there counts as no label.
  if (FindLabelEntry(*Root_, Index))
    Raw = &Root_->Entries[(size_t)Index * EntrySize];
  else if (Boot_[LabelOffset(G_.Type) - 5] == 0x29 && std::memcmp(&Boot_[LabelOffset(G_.Type)], NoName, 11) != 0)
    Raw = &Boot_[LabelOffset(G_.Type)];  // only with the extended boot signature
  if (Raw == nullptr) return u"";
  // Eleven characters, blanks inside allowed, no dot.
  std::u16string Text;
  // A first byte of 0x05 stands for 0xE5, because 0xE5 itself would mark the entry as deleted.
  for (size_t I = 0; I < 11; ++I) Text += I == 0 && Raw[0] == 0x05 ? (CHAR16)0xE5 : FromOem(Raw[I]);
  while (!Text.empty() && Text.back() == u' ') Text.pop_back();
  return Text;
}

// The whole label is checked before MarkDirty, so a bad one leaves the volume untouched. Small
// letters are stored as capitals and the rest is padded with blanks.
EFI_STATUS Volume::SetLabel(const std::u16string &Label) {
  UINT8 Raw[11];
  std::memset(Raw, ' ', sizeof Raw);
  if (Label.size() > 11) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < Label.size(); ++I) {
    CHAR16 C = Label[I];
    if (C >= u'a' && C <= u'z') C = (CHAR16)(C - 0x20);
    bool Valid = (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') || C == u' ' ||
                 std::u16string_view(u"!#$%&'()-@^_`{}~").find(C) != std::u16string_view::npos;
    if (!Valid) return EFI_INVALID_PARAMETER;
    Raw[I] = (UINT8)C;
  }
  EFI_STATUS Status = MarkDirty();
  if (EFI_ERROR(Status)) return Status;
  // A label that is empty or all blanks removes the existing one.
  bool Empty = Label.find_first_not_of(u' ') == std::u16string::npos;
  // The root's entry first, the boot sector (and its FAT32 backup) after it.
  UINT32 Index = 0;
  if (FindLabelEntry(*Root_, Index)) {
    UINT8 Entry[EntrySize];
    // Starts from the old entry, so that only the name, or just its first byte when deleting,
    // changes.
    std::memcpy(Entry, &Root_->Entries[(size_t)Index * EntrySize], EntrySize);
    if (Empty)
      Entry[0] = DeletedMark;
    else
      std::memcpy(Entry, Raw, 11);
    Status = WriteRawEntry(*Root_, Index, Entry);
  } else if (!Empty) {
    UINT8 Entry[EntrySize] = {};
    std::memcpy(Entry, Raw, 11);
    Entry[11] = AttrVolumeId;
    UINT8 Tenths;
    UINT16 Date, Time;
    FromEfiTime(CurrentTime(), Date, Time, Tenths);
    Entry[22] = (UINT8)Time, Entry[23] = (UINT8)(Time >> 8), Entry[24] = (UINT8)Date, Entry[25] = (UINT8)(Date >> 8);
    Status = AddRawEntry(*Root_, Entry);
  }
  if (EFI_ERROR(Status)) return Status;
  if (Boot_[LabelOffset(G_.Type) - 5] != 0x29) return EFI_SUCCESS;  // no field for it
  std::memcpy(&Boot_[LabelOffset(G_.Type)], Empty ? NoName : Raw, 11);
  Status = Write(LabelOffset(G_.Type), &Boot_[LabelOffset(G_.Type)], 11);
  UINT32 Backup = G_.Type == FatType::Fat32 ? Le16(&Boot_[50]) : 0;
  // The backup must lie in front of the first table; a larger number would make the write hit the
  // table or the data. Zero means there is no backup.
  if (!EFI_ERROR(Status) && Backup != 0 && (UINT64)Backup * G_.BytesPerSector < G_.FatOffset)
    Status = Write((UINT64)Backup * G_.BytesPerSector + LabelOffset(G_.Type), &Boot_[LabelOffset(G_.Type)], 11);
  return Status;
}

// --- Nodes --------------------------------------------------------------------------------------

UINT32 Node::FirstCluster() const {
  // The root has no directory entry of its own. On FAT12 and FAT16 RootCluster is 0, since the
  // root lies in a fixed area there.
  if (IsRoot()) return Owner->Layout().RootCluster;
  return Entry.FirstCluster(Owner->Layout().Type);
}

namespace {
// An entry is identified by its place, the parent's first cluster and the index in it, and not by
// its name. The root always counts as 0.
std::pair<UINT32, UINT32> KeyOf(const std::shared_ptr<Node> &Parent, const DirEntry &Entry) {
  return {Parent->IsRoot() ? 0 : Parent->FirstCluster(), Entry.Index};
}
}  // namespace

// Gives everyone who opens the same entry the same node, so they share one state. Nodes_ holds
// weak pointers: once the last user has gone the lookup comes back empty and a new node takes the
// key.
std::shared_ptr<Node> Volume::NodeFor(const std::shared_ptr<Node> &Parent, const DirEntry &Entry) {
  auto Key = KeyOf(Parent, Entry);
  std::shared_ptr<Node> N;
  if (auto It = Nodes_.find(Key); It != Nodes_.end()) N = It->second.lock();
  if (N == nullptr) {
    N = std::make_shared<Node>();
    N->Owner = this;
    N->Parent = Parent;
    N->Entry = Entry;
    Nodes_[Key] = N;
  }
  if (N->IsDirectory()) KeepLoaded(N);
  return N;
}

// Holding a directory here is what an open handle below it does anyway:
// the node stays the only one for its entry and every change goes through
// it, so its loaded entries stay true.
void Volume::KeepLoaded(const std::shared_ptr<Node> &Dir) {
  // A list with the latest directory first: an earlier mention of it and deleted ones are dropped,
  // and beyond the limit the oldest falls out. That gives up only this reference; a directory
  // still in use elsewhere lives on.
  auto &Recent = RecentDirectories_;
  Recent.erase(std::remove_if(Recent.begin(), Recent.end(),
                              [&](const std::shared_ptr<Node> &N) { return N == Dir || N->Deleted; }),
               Recent.end());
  Recent.insert(Recent.begin(), Dir);
  if (Recent.size() > MaxRecentDirectories) Recent.pop_back();
}

// For an entry that moves to another place. The old key has to go first: Forget matches by node,
// so called afterwards it would remove the new key as well.
void Volume::Rekey(Node &N, const std::shared_ptr<Node> &NewParent, const DirEntry &NewEntry) {
  Forget(N);
  N.Parent = NewParent;
  N.Entry = NewEntry;
  Nodes_[KeyOf(NewParent, NewEntry)] = N.weak_from_this();
}

// Searches by node rather than by key, so it works whatever the node's parent and entry now say.
// Expired keys are cleared out along the way.
void Volume::Forget(Node &N) {
  for (auto It = Nodes_.begin(); It != Nodes_.end();) {
    auto Held = It->second.lock();
    if (Held == nullptr || Held.get() == &N)
      It = Nodes_.erase(It);
    else
      ++It;
  }
}

// --- The driver ------------------------------------------------------------------------------------

namespace {

struct FileSystem {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol{};
  EFI_HANDLE Controller = nullptr;
  std::shared_ptr<Volume> Mounted;
  std::u16string Name;
};

// Held by unique_ptr so that the records stay put when the list grows; the address of Protocol is
// what other images hold.
std::vector<std::unique_ptr<FileSystem>> &FileSystems() {
  static std::vector<std::unique_ptr<FileSystem>> List;
  return List;
}

FirmwareDriver Driver;

// --- Called by other images through the simple file system table -------------

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  FileSystem *Fs = nullptr;
  // The interface address identifies the volume, and one that is not in the list is refused.
  for (auto &F : FileSystems())
    if (&F->Protocol == This) Fs = F.get();
  if (Fs == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = Fs->Mounted->Usable();
  if (EFI_ERROR(Status)) return Status;
  return OpenRoot(Fs->Mounted, Root);
}

// --- Called through the driver-binding table ------------------------------------

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  // Only tests and leaves nothing open: Block I/O must be present and Disk I/O must be free to
  // claim, so a controller already taken gives an error. Whether the medium holds a FAT volume is
  // found out in Start.
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_STATUS Status = BS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, nullptr, This->DriverBindingHandle,
                                       Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  void *DiskIo = nullptr;
  Status = BS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &DiskIo, This->DriverBindingHandle, Controller,
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  BS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

const char16_t *TypeName(FatType T) {
  return T == FatType::Fat12 ? u"FAT12" : T == FatType::Fat16 ? u"FAT16" : u"FAT32";
}

// Disk I/O is opened BY_DRIVER, which claims the controller and is what DriverManages later looks
// for. Block I/O is only fetched. Any failure afterwards falls through to the closing calls at the
// end.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_HANDLE Agent = This->DriverBindingHandle;
  void *DiskIo = nullptr, *BlockIo = nullptr;
  EFI_STATUS Status =
      BS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &DiskIo, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Status = BS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &BlockIo, Agent, Controller,
                            EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  std::shared_ptr<Volume> V;
  if (!EFI_ERROR(Status))
    V = Volume::Mount(static_cast<EFI_DISK_IO_PROTOCOL *>(DiskIo), static_cast<EFI_BLOCK_IO_PROTOCOL *>(BlockIo),
                      Status);
  if (!EFI_ERROR(Status)) {
    auto Fs = std::make_unique<FileSystem>();
    Fs->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
    Fs->Controller = Controller;
    Fs->Mounted = V;
    Fs->Name = std::u16string(TypeName(V->Layout().Type)) + u" file system";
    // Listed before the protocol is installed, because installing can lead straight to an
    // OpenVolume call, and that searches the list.
    FileSystems().push_back(std::move(Fs));
    Status = BS->InstallProtocolInterface(&Controller, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &FileSystems().back()->Protocol);
    if (EFI_ERROR(Status)) FileSystems().pop_back();
  }
  if (EFI_ERROR(Status)) {
    BS->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, Agent, Controller);
    BS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, Agent, Controller);
  }
  return Status;
}

// The volume outlives the driver's hold on it while handles are open on
// it; they answer with the reason it went from then on.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  auto &List = FileSystems();
  for (auto It = List.begin(); It != List.end(); ++It) {
    if ((*It)->Controller != Controller) continue;
    // If the protocol cannot be removed, nothing else is touched and the volume goes on working.
    if (EFI_ERROR(BootServices()->UninstallProtocolInterface(Controller, &gEfiSimpleFileSystemProtocolGuid,
                                                             &(*It)->Protocol)))
      return EFI_DEVICE_ERROR;
    (*It)->Mounted->Detach();
    // Closed only after Detach, which still writes its last changes through these protocols.
    BootServices()->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
    BootServices()->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    List.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

// There are no child controllers, so a question about one gets null, which becomes
// EFI_UNSUPPORTED. The text belongs to the list entry and is valid until the volume is stopped.
const CHAR16 *ControllerName(EFI_HANDLE Controller, EFI_HANDLE Child) {
  if (Child != nullptr) return nullptr;
  for (auto &F : FileSystems())
    if (F->Controller == Controller) return F->Name.c_str();
  return nullptr;
}

constexpr DriverDefinition Definition = {
    u"FAT File System Driver",
    0x11,
    {0xEE204A1D, 0x8AB1, 0x4F72, {0x83, 0xFD, 0xA3, 0x34, 0x2B, 0x0B, 0x14, 0x07}},
    Supported,
    Start,
    Stop,
    ControllerName,
};

EFI_STATUS InstallDriver(Machine &) { return StartFirmwareDriver(Driver, Definition); }
void ShutdownDriver() {
  // Stopping first lets each volume flush while its device is still there. The open files are
  // closed next, and the list is cleared last for volumes whose Stop did not succeed.
  StopFirmwareDriver(Driver);
  CloseAllFiles();
  FileSystems().clear();
}

}  // namespace
}  // namespace Hosted::Fat

namespace Hosted {
HOSTED_COMPONENT(FatDriver, "FAT driver", StorageDriverOrder, Fat::InstallDriver, Fat::ShutdownDriver);
}
