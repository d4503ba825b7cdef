// EFI_FILE_PROTOCOL on FAT volumes: opening and creating by path, reading
// and writing through the cluster chain, directory listings one
// EFI_FILE_INFO at a time, information records, rename, resize and delete.
//
// Choices a caller can observe:
// - Names compare without regard to case; a name's trailing dots and blanks
//   are dropped. ".." at the root stays at the root. A relative Open on a
//   file handle starts from the file's directory.
// - Directories list "." and ".." (not at the root) and report their
//   allocated size as FileSize and PhysicalSize.
// - A write that needs more clusters than are free writes nothing and gives
//   EFI_VOLUME_FULL; so does one that would make a file reach 4 GiB.
// - Writing past the end fills the gap with zeros; so does growing a file
//   with SetInfo.
// - Delete refuses (EFI_WARN_DELETE_FAILURE) a handle opened read-only, the
//   root, a directory that is not empty and a file another handle has open.
// - Once the medium changes or goes, every handle answers EFI_MEDIA_CHANGED
//   (EFI_NO_MEDIA when it went) until the volume is opened again.
// - The revision 2 members run synchronously and then signal the token.
#include <algorithm>
#include <cstring>

#include "Fat.h"

namespace Hosted::Fat {
namespace {

constexpr size_t MaxPathLength = 32768;  // a longer Open name is refused, not scanned on
// The size field of a directory entry has 32 bits, so this is the largest size it can hold. Sizes
// are checked against it before the casts to UINT32 further down, which therefore lose nothing.
constexpr UINT64 MaxFileSize = 0xFFFFFFFFull;

// One open handle. Callers hold the address of Protocol, which is also the key in Files(). The
// shared pointers keep the volume and the node alive for as long as the handle is open. Position
// is a byte offset for a file and a directory entry index for a directory.
struct File {
  EFI_FILE_PROTOCOL Protocol{};
  std::shared_ptr<Volume> V;
  std::shared_ptr<Node> N;
  UINT64 Position = 0;
  bool Writable = false;
};

// Owns the open handles. Erasing an entry destroys its File, so a File pointer or reference must
// not be used after that.
std::map<const EFI_FILE_PROTOCOL *, std::unique_ptr<File>> &Files() {
  static std::map<const EFI_FILE_PROTOCOL *, std::unique_ptr<File>> Table;
  return Table;
}

// Looks the pointer up without reading through it, so a handle that was closed gives null here
// instead of a read of freed memory.
File *FileOf(EFI_FILE_PROTOCOL *This) {
  auto It = Files().find(This);
  return It == Files().end() ? nullptr : It->second.get();
}

UINT16 Le16(const UINT8 *B) { return (UINT16)(B[0] | B[1] << 8); }
void Put16(UINT8 *B, UINT16 V) { B[0] = (UINT8)V, B[1] = (UINT8)(V >> 8); }

UINT32 ClusterSize(const File &F) { return F.V->Layout().ClusterSize; }
FatType TypeOf(const Node &N) { return N.Owner->Layout().Type; }

// Loads the cluster chain on first need and keeps it in the node. Code that indexes, extends or
// releases Chain has to come after this call, because an unloaded chain looks the same as an empty
// one. A damaged chain is not reported here: the status is EFI_SUCCESS and ChainBroken carries the
// news.
EFI_STATUS EnsureChain(Node &N) {
  if (N.ChainKnown) return EFI_SUCCESS;
  if (N.IsRoot() && TypeOf(N) != FatType::Fat32) return EFI_SUCCESS;  // the fixed root has no chain
  N.Owner->ReadChain(N.FirstCluster(), N.Chain, N.ChainBroken);
  N.ChainKnown = true;
  return EFI_SUCCESS;
}

// Compares node addresses, so it relies on handles to the same file sharing one Node. The caller's
// own handle is counted too.
size_t HandlesOn(const Node &N) {
  size_t Count = 0;
  for (auto &[P, F] : Files()) Count += F->N.get() == &N;
  return Count;
}

// Writes into a raw 32-byte entry: creation tenths, time and date at 13, 14 and 16, access date at
// 18, modification time and date at 22 and 24. The access date is set on every call, whichever
// flags are given.
void Stamp(UINT8 *Raw, bool Created, bool Modified) {
  UINT16 Date, Time;
  UINT8 Tenths;
  FromEfiTime(CurrentTime(), Date, Time, Tenths);
  if (Created) Raw[13] = Tenths, Put16(Raw + 14, Time), Put16(Raw + 16, Date);
  Put16(Raw + 18, Date);
  if (Modified) Put16(Raw + 22, Time), Put16(Raw + 24, Date);
}

// --- Information records ------------------------------------------------------------

EFI_STATUS CopyOut(const std::vector<UINT8> &Record, UINTN *BufferSize, VOID *Buffer) {
  // The size test comes before the null test, so a caller may pass size 0 with a null buffer to
  // learn the size it needs. With a large enough size, a null buffer is an error.
  if (*BufferSize < Record.size()) {
    *BufferSize = Record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Record.data(), Record.size());
  *BufferSize = Record.size();
  return EFI_SUCCESS;
}

// Walks the table afresh into a local chain and counts the clusters it reached; the broken flag is
// dropped. Three clusters of 4096 bytes give 12288.
UINT64 ChainBytes(Volume &V, UINT32 First) {
  std::vector<UINT32> Chain;
  bool Broken;
  V.ReadChain(First, Chain, Broken);
  return Chain.size() * (UINT64)V.Layout().ClusterSize;
}

// Builds the fixed part and then the name with its terminator. A name of five characters adds 12
// bytes to SIZE_OF_EFI_FILE_INFO. A null Entry stands for the root, which has no directory entry
// to take times or attributes from.
std::vector<UINT8> FileInfoRecord(Volume &V, const DirEntry *Entry, const std::u16string &Name) {
  std::vector<UINT8> Record(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_INFO Info{};
  Info.Size = Record.size();
  const Geometry &G = V.Layout();
  if (Entry == nullptr) {  // the root directory
    // On FAT32 the root is an ordinary cluster chain. On FAT12 and FAT16 it is a fixed area, so
    // its size follows from the number of entries it has room for.
    Info.PhysicalSize = G.Type == FatType::Fat32 ? ChainBytes(V, G.RootCluster) : (UINT64)G.RootEntries * EntrySize;
    Info.FileSize = Info.PhysicalSize;
    Info.Attribute = EFI_FILE_DIRECTORY;
    Info.CreateTime = Info.LastAccessTime = Info.ModificationTime = ToEfiTime(0, 0, 0);
  } else {
    const UINT8 *R = Entry->Raw;
    UINT32 First = Entry->FirstCluster(G.Type);
    // ".." of a directory in the root says cluster 0.
    Info.PhysicalSize = First == 0 && Entry->IsDot() && G.Type == FatType::Fat32 ? ChainBytes(V, G.RootCluster)
                        : First == 0 && Entry->IsDot()                           ? (UINT64)G.RootEntries * EntrySize
                                                                                 : ChainBytes(V, First);
    // With clusters of 4096 bytes, a 5000-byte file reports FileSize 5000 and PhysicalSize 8192. A
    // directory's entry carries no useful size, so the allocated size is used for both.
    Info.FileSize = Entry->IsDirectory() ? Info.PhysicalSize : Entry->FileSize();
    // The mask drops attribute bits that UEFI does not define, such as FAT's volume label bit.
    Info.Attribute = R[11] & EFI_FILE_VALID_ATTR;
    Info.CreateTime = ToEfiTime(Le16(R + 16), Le16(R + 14), R[13]);
    // FAT keeps a date but no time of day for the last access.
    Info.LastAccessTime = ToEfiTime(Le16(R + 18), 0, 0);
    Info.ModificationTime = ToEfiTime(Le16(R + 24), Le16(R + 22), 0);
  }
  // Info is a local copy because the byte vector is not a typed object. The fixed size is copied
  // rather than sizeof Info, which also counts the name member and padding.
  std::memcpy(Record.data(), &Info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Record.data() + SIZE_OF_EFI_FILE_INFO, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  return Record;
}

std::vector<UINT8> FileInfoOf(File &F) {
  if (F.N->IsRoot()) return FileInfoRecord(*F.V, nullptr, u"");
  return FileInfoRecord(*F.V, &F.N->Entry, F.N->Entry.Name);
}

std::vector<UINT8> SystemInfoOf(File &F) {
  std::u16string Label = F.V->Label();
  std::vector<UINT8> Record(SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_SYSTEM_INFO Info{};
  const Geometry &G = F.V->Layout();
  Info.Size = Record.size();
  Info.ReadOnly = F.V->ReadOnly();
  // Counts the data clusters alone; the boot area, the tables and a fixed root are not part of the
  // reported volume size.
  Info.VolumeSize = (UINT64)G.ClusterCount * G.ClusterSize;
  Info.FreeSpace = (UINT64)F.V->FreeClusters() * G.ClusterSize;
  Info.BlockSize = G.ClusterSize;
  std::memcpy(Record.data(), &Info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  std::memcpy(Record.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label.c_str(), (Label.size() + 1) * sizeof(CHAR16));
  return Record;
}

// --- Paths --------------------------------------------------------------------------

// A bounded copy of a null-terminated name; false when it has no end in bounds.
bool TakeString(const CHAR16 *Text, size_t Limit, std::u16string &Out) {
  Out.clear();
  // The limit includes the terminator: with a limit of 4, "abc" is taken and "abcd" is refused
  // after four reads. On failure Out holds the part read so far.
  for (size_t I = 0; I < Limit; ++I) {
    if (Text[I] == 0) return true;
    Out += Text[I];
  }
  return false;
}

// Splits at backslashes and drops empty elements, so "\a\\b\" gives "a" and "b", and "\" gives
// none. The loop runs one past the last character to close the final element.
std::vector<std::u16string> Elements(const std::u16string &Path) {
  std::vector<std::u16string> Result;
  size_t Start = 0;
  for (size_t I = 0; I <= Path.size(); ++I)
    if (I == Path.size() || Path[I] == u'\\') {
      if (I > Start) Result.push_back(Path.substr(Start, I - Start));
      Start = I + 1;
    }
  return Result;
}

// Walks to the directory that holds a path's last element. The start is the
// root for an absolute path, else From (or From's directory for a file).
EFI_STATUS WalkToParent(Volume &V, const std::shared_ptr<Node> &From, const std::u16string &Path,
                        std::shared_ptr<Node> &Dir, std::u16string &Last) {
  Dir = !Path.empty() && Path[0] == u'\\' ? V.Root() : From->IsDirectory() ? From : From->Parent;
  std::vector<std::u16string> Parts = Elements(Path);
  Last.clear();
  for (size_t I = 0; I < Parts.size(); ++I) {
    const std::u16string &P = Parts[I];
    // A final name is handed back without a lookup, since it may not exist yet. A final "." or
    // ".." is walked like the others and leaves Last empty, which tells the caller that Dir itself
    // is the target: "a\.." ends at the directory the walk began in.
    if (I + 1 == Parts.size() && P != u"." && P != u"..") {
      Last = P;
      break;
    }
    if (P == u".") continue;
    if (P == u"..") {
      if (!Dir->IsRoot()) Dir = Dir->Parent;
      continue;
    }
    DirEntry E;
    EFI_STATUS Status = Lookup(*Dir, CleanName(P), E);
    if (EFI_ERROR(Status)) return Status;
    // A file in the middle of a path is answered like a name that does not exist.
    if (!E.IsDirectory()) return EFI_NOT_FOUND;
    // A subdirectory owns at least the cluster with its dot entries, so first cluster 0 here means
    // damage. Following it would lead to no valid data.
    if (E.FirstCluster(V.Layout().Type) == 0) return EFI_VOLUME_CORRUPTED;
    Dir = V.NodeFor(Dir, E);
  }
  return EFI_SUCCESS;
}

// Declared ahead because FileOpen makes handles, while the definition needs the addresses of
// FileOpen and the other protocol functions.
EFI_FILE_PROTOCOL *NewHandle(const std::shared_ptr<Volume> &V, const std::shared_ptr<Node> &N, bool Writable);

// --- Creating ---------------------------------------------------------------------------

// A new directory's cluster holds "." and ".." before any entry points at it.
EFI_STATUS MakeDirectoryCluster(Volume &V, Node &Parent, const UINT8 *Raw, UINT32 &Cluster) {
  // Raw supplies the attributes and times for both dot entries. On success the caller owns Cluster
  // and must release it if the directory's own entry cannot be written; on a failed write or
  // commit it is released here.
  std::vector<UINT32> New;
  EFI_STATUS Status = V.Allocate(1, New);
  if (EFI_ERROR(Status)) return Status;
  Cluster = New[0];
  std::vector<UINT8> Bytes(V.Layout().ClusterSize, 0);
  DirEntry Dot, DotDot;
  std::memcpy(Dot.Raw, Raw, EntrySize);
  // Short names fill exactly 11 bytes and are padded with blanks; the dot is stored as a character
  // here, not implied as it is before an extension.
  std::memcpy(Dot.Raw, ".          ", 11);
  Dot.Raw[12] = 0;
  Dot.SetFirstCluster(V.Layout().Type, Cluster);
  DotDot = Dot;
  std::memcpy(DotDot.Raw, "..         ", 11);
  // FAT writes 0 in ".." when the parent is the root, also on FAT32, where the root has a real
  // cluster number.
  DotDot.SetFirstCluster(V.Layout().Type, Parent.IsRoot() ? 0 : Parent.FirstCluster());
  std::memcpy(Bytes.data(), Dot.Raw, EntrySize);
  std::memcpy(Bytes.data() + EntrySize, DotDot.Raw, EntrySize);
  Status = V.Write(V.ClusterOffset(Cluster), Bytes.data(), Bytes.size());
  if (!EFI_ERROR(Status)) Status = V.CommitTable();
  if (EFI_ERROR(Status)) {
    V.Release(New);
    V.CommitTable();
  }
  return Status;
}

EFI_STATUS Create(Volume &V, const std::shared_ptr<Node> &Dir, const std::u16string &Name, UINT64 Attributes,
                  std::shared_ptr<Node> &Made) {
  if (Name.empty()) return EFI_INVALID_PARAMETER;
  // The volume is marked before the first change, and nothing has been allocated yet if that
  // fails.
  EFI_STATUS Status = V.MarkDirty();
  if (EFI_ERROR(Status)) return Status;
  bool Directory = (Attributes & EFI_FILE_DIRECTORY) != 0;
  UINT8 Raw[EntrySize] = {};
  // A new file gets the archive bit whether asked for or not. A directory gets the directory bit,
  // and archive only if the caller asked for it.
  Raw[11] = (UINT8)(Attributes & (EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE)) |
            (Directory ? AttrDirectory : AttrArchive);
  Stamp(Raw, true, true);
  UINT32 Cluster = 0;
  if (Directory) {
    Status = MakeDirectoryCluster(V, *Dir, Raw, Cluster);
    if (EFI_ERROR(Status)) return Status;
    // The cluster number is split over two places in the entry depending on the FAT type, so the
    // raw bytes pass through a DirEntry to have it set.
    DirEntry Holder;
    std::memcpy(Holder.Raw, Raw, EntrySize);
    Holder.SetFirstCluster(V.Layout().Type, Cluster);
    std::memcpy(Raw, Holder.Raw, EntrySize);
  }
  DirEntry Entry;
  Status = AddEntry(*Dir, Name, Raw, Entry);
  if (EFI_ERROR(Status)) {
    // No entry points at the new directory, so its cluster is given back; otherwise it would stay
    // allocated with nothing referring to it. A new file has no cluster yet.
    if (Directory) {
      V.Release({Cluster});
      V.CommitTable();
    }
    return Status;
  }
  Made = V.NodeFor(Dir, Entry);
  return EFI_SUCCESS;
}

// --- Data ----------------------------------------------------------------------------------

// Calls Fn(offset on the volume, bytes) for the runs of clusters that hold
// [Position, Position + Size) of a node; EFI_VOLUME_CORRUPTED when the
// chain ends before the range does.
template <class Step>
EFI_STATUS ForEachRun(Node &N, UINT64 Position, UINT64 Size, Step &&Fn) {
  // Requires a loaded chain. With 4096-byte clusters, chain 5, 6, 9, position 1000 and size 10000,
  // the first call covers clusters 5 and 6 with 7192 bytes from offset 1000 of cluster 5, and the
  // second covers 2808 bytes of cluster 9. Size 0 makes no call and succeeds even on an empty
  // chain.
  Volume &V = *N.Owner;
  UINT32 Cs = V.Layout().ClusterSize;
  while (Size > 0) {
    UINT64 Index = Position / Cs;
    if (Index >= N.Chain.size()) return EFI_VOLUME_CORRUPTED;
    UINT64 Run = 1;
    // The run grows while the next cluster number follows on and that cluster still starts inside
    // the range, so a short request does not scan a long chain.
    while (Index + Run < N.Chain.size() && N.Chain[Index + Run] == N.Chain[Index] + Run &&
           (Index + Run) * Cs < Position + Size)
      ++Run;
    UINT64 Within = Position % Cs;
    UINT64 Bytes = std::min(Run * Cs - Within, Size);
    EFI_STATUS Status = Fn(V.ClusterOffset(N.Chain[Index]) + Within, Bytes);
    if (EFI_ERROR(Status)) return Status;
    Position += Bytes;
    Size -= Bytes;
  }
  return EFI_SUCCESS;
}

// Takes back what Reserve gave (when the data could not be written).
void Unreserve(Node &N, const std::vector<UINT32> &Added) {
  // Added must be the clusters most recently appended to Chain, because that many are cut from its
  // end. The old last cluster gets its end mark back before the rest are released; a file that had
  // no clusters has none to mark.
  if (Added.empty()) return;
  N.Chain.resize(N.Chain.size() - Added.size());
  if (!N.Chain.empty()) N.Owner->EndChainAt(N.Chain.back());
  N.Owner->Release(Added);
  N.Owner->CommitTable();
}

// Gives a file the clusters it needs to hold Bytes, linked in every table
// copy before anything refers to them. Added receives the new clusters.
EFI_STATUS Reserve(Node &N, UINT64 Bytes, std::vector<UINT32> &Added) {
  Volume &V = *N.Owner;
  UINT32 Cs = V.Layout().ClusterSize;
  // Rounds up: 4096 bytes need one cluster of 4096 and 4097 need two. Chain must be loaded, or
  // clusters the file already has would be allocated again.
  UINT64 Needed = (Bytes + Cs - 1) / Cs;
  Added.clear();
  if (Needed <= N.Chain.size()) return EFI_SUCCESS;
  EFI_STATUS Status = V.Allocate((UINT32)(Needed - N.Chain.size()), Added);
  if (EFI_ERROR(Status)) return Status;
  // Joins the old tail to the new clusters. An empty file has no tail; WriteEntryOf later puts its
  // first cluster in the entry.
  if (!N.Chain.empty()) V.Link(N.Chain.back(), Added.front());
  N.Chain.insert(N.Chain.end(), Added.begin(), Added.end());
  Status = V.CommitTable();
  if (EFI_ERROR(Status)) {
    // The table in memory goes back to what it was; the next commit writes it.
    Unreserve(N, Added);
    // Cleared so that a caller's own Unreserve after this failure does nothing and the clusters
    // are not released twice.
    Added.clear();
  }
  return Status;
}

// The first cluster is taken from Chain, so the chain must be loaded by now. An unloaded chain
// would write 0 and cut the file off from its data.
EFI_STATUS WriteEntryOf(Node &N) {
  N.Entry.SetFirstCluster(TypeOf(N), N.Chain.empty() ? 0 : N.Chain.front());
  return UpdateEntry(*N.Parent, N.Entry);
}

// The caller must have loaded the chain and found it sound. Growing changes the entry only after
// the new range is zeroed, so a failure before that leaves the old size in place.
EFI_STATUS Resize(Node &N, UINT64 NewSize) {
  Volume &V = *N.Owner;
  UINT64 Old = N.Entry.FileSize();
  UINT32 Cs = V.Layout().ClusterSize;
  if (NewSize > Old) {
    std::vector<UINT32> Added;
    // Going from 5000 to 9000 bytes with 4096-byte clusters adds a third cluster and zeroes 4000
    // bytes from offset 5000. That includes the unused end of the second cluster, which may hold
    // old data.
    EFI_STATUS Status = Reserve(N, NewSize, Added);
    if (!EFI_ERROR(Status))
      Status = ForEachRun(N, Old, NewSize - Old, [&](UINT64 At, UINT64 Bytes) { return V.Zero(At, Bytes); });
    if (EFI_ERROR(Status)) {
      Unreserve(N, Added);
      return Status;
    }
    N.Entry.SetFileSize((UINT32)NewSize);
    return WriteEntryOf(N);
  }
  // Shrinking: the entry first, then the clusters it no longer counts.
  size_t Keep = (size_t)((NewSize + Cs - 1) / Cs);
  // Shrinking to 5000 bytes keeps two clusters of 4096 and frees the rest; size 0 keeps none. The
  // min stops the iterator from passing the end when the chain is shorter than the size calls for.
  std::vector<UINT32> Freed(N.Chain.begin() + std::min(Keep, N.Chain.size()), N.Chain.end());
  N.Chain.resize(std::min(Keep, N.Chain.size()));
  N.Entry.SetFileSize((UINT32)NewSize);
  EFI_STATUS Status = WriteEntryOf(N);
  if (EFI_ERROR(Status) || Freed.empty()) return Status;
  // The last kept cluster still links to the first freed one until it gets an end mark. Without it
  // the file would run on into clusters that may be given to another file.
  if (!N.Chain.empty()) V.EndChainAt(N.Chain.back());
  V.Release(Freed);
  return V.CommitTable();
}

// --- Rename ---------------------------------------------------------------------------------

bool Inside(const std::shared_ptr<Node> &Dir, const Node &N) {
  // Climbs from Dir to the root. Dir itself counts as inside, so moving a directory directly into
  // itself is caught as well.
  for (Node *P = Dir.get(); P != nullptr; P = P->Parent.get())
    if (P == &N) return true;
  return false;
}

// Moves a node's entry to Name in Dir: the new entry is written, a moved
// directory's ".." is pointed at its new parent, the old entry goes.
EFI_STATUS MoveEntry(Volume &V, const std::shared_ptr<Node> &N, const std::shared_ptr<Node> &Dir,
                     const std::u16string &Name) {
  // Old is a copy, needed later to find the entry to remove. Its raw bytes go into the new entry,
  // so size, attributes, times and first cluster move along and the data stays where it is.
  DirEntry Old = N->Entry, New;
  EFI_STATUS Status = AddEntry(*Dir, Name, Old.Raw, New);
  if (EFI_ERROR(Status)) return Status;
  std::shared_ptr<Node> OldParent = N->Parent;
  // A rename within one directory leaves the parent as it was, so ".." needs no change.
  if (N->IsDirectory() && OldParent.get() != Dir.get()) {
    Status = LoadDirectory(*N);
    if (!EFI_ERROR(Status) && N->Entries.size() >= 2 * EntrySize) {
      DirEntry DotDot;
      std::memcpy(DotDot.Raw, &N->Entries[EntrySize], EntrySize);
      // Entry 1 is rewritten only if it really is a dot entry, so a directory with an unusual
      // layout does not lose some other file's entry.
      if (DotDot.IsDot()) {
        DotDot.SetFirstCluster(V.Layout().Type, Dir->IsRoot() ? 0 : Dir->FirstCluster());
        Status = WriteRawEntry(*N, 1, DotDot.Raw);
      }
    }
    if (EFI_ERROR(Status)) return Status;
  }
  Status = RemoveEntry(*OldParent, Old);
  // The node follows the new entry even when removing the old one failed, since the new entry has
  // been written by then. The failure is still returned.
  V.Rekey(*N, Dir, New);
  return Status;
}

// Needed stays false when the given name is the one the file already has; SetFileInfo then updates
// the entry in place instead of moving it.
struct RenameTarget {
  std::shared_ptr<Node> Dir;
  std::u16string Name;
  bool Needed = false;
};

EFI_STATUS PlanRename(File &F, const std::u16string &Given, RenameTarget &T) {
  Node &N = *F.N;
  // The name may be a path. A relative one starts at the file's own directory, so "sub\b.txt"
  // moves the file into sub, and one with a leading backslash starts at the root.
  EFI_STATUS Status = WalkToParent(*F.V, N.Parent, Given, T.Dir, T.Name);
  if (EFI_ERROR(Status)) return Status == EFI_NOT_FOUND ? EFI_ACCESS_DENIED : Status;
  T.Name = CleanName(T.Name);
  // Empty for a path that ends in "." or "..", has no elements, or has a last name of nothing but
  // dots and blanks.
  if (T.Name.empty()) return EFI_ACCESS_DENIED;
  // The comparison is exact, so a change of case alone goes on and counts as a rename.
  if (T.Dir.get() == N.Parent.get() && T.Name == N.Entry.Name) return EFI_SUCCESS;  // no change
  // Moving a directory below itself would cut it and its contents off from the root.
  if (N.IsDirectory() && Inside(T.Dir, N)) return EFI_ACCESS_DENIED;
  DirEntry Existing;
  Status = Lookup(*T.Dir, T.Name, Existing);
  // Changing "readme" to "README" finds the file's own entry, as lookups ignore case. The same
  // directory and index show that it is not a conflict.
  if (Status == EFI_SUCCESS && !(T.Dir.get() == N.Parent.get() && Existing.Index == N.Entry.Index))
    return EFI_ACCESS_DENIED;  // another file has that name
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  T.Needed = true;
  return EFI_SUCCESS;
}

// --- Called by other images through the file protocol table -------------------------------

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes) {
  File *F = FileOf(This);
  if (F == nullptr || New == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 Read = EFI_FILE_MODE_READ, Write = Read | EFI_FILE_MODE_WRITE, CreateMode = Write | EFI_FILE_MODE_CREATE;
  // Only three combinations are valid: read, read and write, and read, write and create.
  // Attributes matter for the last alone, so they are not checked for the others.
  if (OpenMode != Read && OpenMode != Write && OpenMode != CreateMode) return EFI_INVALID_PARAMETER;
  if (OpenMode == CreateMode && (Attributes & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  std::u16string Path;
  if (!TakeString(FileName, MaxPathLength, Path)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = F->V->Usable();
  if (EFI_ERROR(Status)) return Status;
  if (OpenMode != Read && F->V->ReadOnly()) return EFI_WRITE_PROTECTED;
  std::shared_ptr<Node> Dir, Target;
  std::u16string Last;
  Status = WalkToParent(*F->V, F->N, Path, Dir, Last);
  if (EFI_ERROR(Status)) return Status;
  // The walk already ended on the target, as for "\", "." or an empty name.
  if (Last.empty()) {
    Target = Dir;
  } else {
    std::u16string Name = CleanName(Last);
    DirEntry E;
    // A name like "..." has nothing left after cleaning. It counts as not found for a plain open
    // and as an invalid parameter when creating.
    Status = Name.empty() ? EFI_NOT_FOUND : Lookup(*Dir, Name, E);
    if (Status == EFI_SUCCESS) {
      if (E.IsDirectory() && E.FirstCluster(F->V->Layout().Type) == 0) return EFI_VOLUME_CORRUPTED;
      Target = F->V->NodeFor(Dir, E);
    } else if (Status == EFI_NOT_FOUND && OpenMode == CreateMode) {
      if (Name.empty()) return EFI_INVALID_PARAMETER;
      Status = Create(*F->V, Dir, Name, Attributes, Target);
      if (EFI_ERROR(Status)) return Status;
    } else {
      return Status;
    }
  }
  // The root is tested first because it has no directory entry to read attributes from.
  if (OpenMode != Read && !Target->IsRoot() && (Target->Entry.Attributes() & AttrReadOnly)) return EFI_ACCESS_DENIED;
  *New = NewHandle(F->V, Target, OpenMode != Read);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  // Usable is not asked, so a handle can still be closed after the medium has gone. There is
  // nothing to write back, as each write updates the entry itself.
  auto It = Files().find(This);
  if (It == Files().end()) return EFI_INVALID_PARAMETER;
  Files().erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS RemoveNode(Volume &V, const std::shared_ptr<Node> &N) {
  EFI_STATUS Status = EFI_SUCCESS;
  // IsEmptyDirectory also answers false when the directory could not be read, and Status tells the
  // two cases apart.
  if (N->IsDirectory() && !IsEmptyDirectory(*N, Status)) return EFI_ERROR(Status) ? Status : EFI_ACCESS_DENIED;
  // Release below works from N->Chain, which is still empty if nobody has read or written the
  // file. Without this call its clusters would stay marked as in use.
  EnsureChain(*N);
  // The entry goes first; its clusters are free only once nothing points at them.
  Status = RemoveEntry(*N->Parent, N->Entry);
  if (EFI_ERROR(Status)) return Status;
  N->Deleted = true;
  V.Forget(*N);
  V.Release(N->Chain);
  return V.CommitTable();
}

// The handle is closed whatever happens.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  File *F = FileOf(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  // Both pointers are copied and the handles counted before the erase, which destroys F. The
  // copies keep the node and the volume alive for the removal.
  std::shared_ptr<Node> N = F->N;
  std::shared_ptr<Volume> V = F->V;
  bool Writable = F->Writable, Alone = HandlesOn(*N) == 1;
  Files().erase(This);
  // Alone was counted with this handle still open, so it means no other handle is on the node. The
  // result is a warning code, which EFI_ERROR does not count as an error.
  if (!Writable || !Alone || N->IsRoot() || N->Deleted || EFI_ERROR(V->Usable()) || V->ReadOnly())
    return EFI_WARN_DELETE_FAILURE;
  return EFI_ERROR(RemoveNode(*V, N)) ? EFI_WARN_DELETE_FAILURE : EFI_SUCCESS;
}

EFI_STATUS ReadDirectory(File &F, UINTN *BufferSize, VOID *Buffer) {
  DirEntry E;
  UINT32 Next = 0;
  // Next receives the index to go on from. It can be more than one further, because a long name
  // takes several entries ahead of the short one.
  EFI_STATUS Status = EntryAt(*F.N, (UINT32)F.Position, E, Next);
  if (Status == EFI_NOT_FOUND) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;
  // Position counts directory entries here; the next search starts after this one.
  Status = CopyOut(FileInfoRecord(*F.V, &E, E.Name), BufferSize, Buffer);
  // A buffer that is too small leaves Position alone, so the caller can repeat the call with a
  // larger one and get the same entry.
  if (!EFI_ERROR(Status)) F.Position = Next;
  return Status;
}

EFI_STATUS ReadFile(File &F, UINTN *BufferSize, VOID *Buffer) {
  Node &N = *F.N;
  UINT64 Size = N.Entry.FileSize();
  // A position beyond the end is an error, while one exactly at the end reads 0 bytes and
  // succeeds.
  if (F.Position > Size) return EFI_DEVICE_ERROR;
  // With a 5000-byte file at position 4096, a request for 4096 bytes gives 904.
  UINT64 Count = std::min<UINT64>(*BufferSize, Size - F.Position);
  EnsureChain(N);
  UINT8 *To = static_cast<UINT8 *>(Buffer);
  EFI_STATUS Status = ForEachRun(N, F.Position, Count, [&](UINT64 At, UINT64 Bytes) {
    EFI_STATUS S = F.V->Read(At, To, Bytes);
    To += Bytes;
    return S;
  });
  if (EFI_ERROR(Status)) return Status;
  // Position and the caller's count change after the whole range was read. A failure partway
  // leaves both as they were, though the buffer may be partly filled.
  F.Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  File *F = FileOf(This);
  if (F == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = F->V->Usable();
  if (EFI_ERROR(Status)) return Status;
  if (F->N->Deleted) return EFI_DEVICE_ERROR;
  return F->N->IsDirectory() ? ReadDirectory(*F, BufferSize, Buffer) : ReadFile(*F, BufferSize, Buffer);
}

EFI_STATUS WriteFile(File &F, UINT64 Count, const UINT8 *From) {
  Node &N = *F.N;
  Volume &V = *F.V;
  // Position can be set to nearly any 64-bit value, so the sum can wrap: 0xFFFFFFFFFFFFFFF0 plus
  // 0x20 gives 0x10, which the size limit would accept. The second test below catches that.
  UINT64 Size = N.Entry.FileSize(), End = F.Position + Count;
  if (End > MaxFileSize || End < F.Position) return EFI_VOLUME_FULL;
  EnsureChain(N);
  UINT32 Cs = V.Layout().ClusterSize;
  // The chain must cover the recorded size before it is extended. Otherwise new clusters would be
  // joined at the wrong place and later data would appear at the wrong offsets.
  if (N.ChainBroken || N.Chain.size() < (Size + Cs - 1) / Cs) return EFI_VOLUME_CORRUPTED;
  EFI_STATUS Status = V.MarkDirty();
  if (EFI_ERROR(Status)) return Status;
  std::vector<UINT32> Added;
  // The larger of the two counts, because a write inside the file must not reduce it and may need
  // no new clusters at all.
  Status = Reserve(N, std::max(Size, End), Added);
  if (EFI_ERROR(Status)) return Status;
  // A gap after the old end reads as zeros.
  if (F.Position > Size)
    Status = ForEachRun(N, Size, F.Position - Size, [&](UINT64 At, UINT64 Bytes) { return V.Zero(At, Bytes); });
  if (!EFI_ERROR(Status))
    Status = ForEachRun(N, F.Position, Count, [&](UINT64 At, UINT64 Bytes) {
      EFI_STATUS S = V.Write(At, From, Bytes);
      From += Bytes;
      return S;
    });
  if (EFI_ERROR(Status)) {
    // Clusters added for this write are given back and the entry is untouched, so the size stays
    // the same. Bytes already written over existing data are not restored.
    Unreserve(N, Added);
    return Status;
  }
  // The entry last: the new size and first cluster, the time, the archive bit.
  N.Entry.SetFileSize((UINT32)std::max(Size, End));
  N.Entry.Raw[11] |= AttrArchive;
  Stamp(N.Entry.Raw, false, true);
  Status = WriteEntryOf(N);
  // Moves on only once the entry on disk counts the new data.
  if (!EFI_ERROR(Status)) F.Position = End;
  return Status;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  File *F = FileOf(This);
  if (F == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = F->V->Usable();
  if (EFI_ERROR(Status)) return Status;
  if (F->N->IsDirectory()) return EFI_UNSUPPORTED;
  if (F->V->ReadOnly()) return EFI_WRITE_PROTECTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  if (F->N->Deleted) return EFI_DEVICE_ERROR;
  // Returns before WriteFile, so an empty write past the end neither fills the gap nor changes the
  // time stamp.
  if (*BufferSize == 0) return EFI_SUCCESS;
  Status = WriteFile(*F, *BufferSize, static_cast<const UINT8 *>(Buffer));
  // Tells the caller that none of the data counts as written.
  if (EFI_ERROR(Status)) *BufferSize = 0;
  return Status;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  File *F = FileOf(This);
  if (F == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = F->V->Usable();
  if (EFI_ERROR(Status)) return Status;
  // A directory's position is an entry index and would mean nothing to the caller as a byte
  // offset.
  if (F->N->IsDirectory()) return EFI_UNSUPPORTED;
  *Position = F->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  File *F = FileOf(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = F->V->Usable();
  if (EFI_ERROR(Status)) return Status;
  // Directories can only start their listing again.
  if (F->N->IsDirectory()) {
    if (Position != 0) return EFI_UNSUPPORTED;
    F->Position = 0;
    return EFI_SUCCESS;
  }
  // The position is not compared with the size. Beyond the end, a read gives EFI_DEVICE_ERROR and
  // a write fills the gap first.
  F->Position = Position == EFI_FILE_POSITION_END ? F->N->Entry.FileSize() : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  File *F = FileOf(This);
  if (F == nullptr || Type == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = F->V->Usable();
  if (EFI_ERROR(Status)) return Status;
  if (CompareGuid(Type, &gEfiFileInfoGuid)) return CopyOut(FileInfoOf(*F), BufferSize, Buffer);
  if (CompareGuid(Type, &gEfiFileSystemInfoGuid)) return CopyOut(SystemInfoOf(*F), BufferSize, Buffer);
  if (CompareGuid(Type, &gEfiFileSystemVolumeLabelInfoIdGuid)) {
    std::u16string Label = F->V->Label();
    // This record is just the label and its terminator, with no fixed part before it.
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Label.c_str());
    return CopyOut(std::vector<UINT8>(Bytes, Bytes + (Label.size() + 1) * sizeof(CHAR16)), BufferSize, Buffer);
  }
  return EFI_UNSUPPORTED;
}

// In a set request an all-zero time means that the stored one is to be kept.
bool TimeGiven(const EFI_TIME &T) {
  static const EFI_TIME Zero{};
  return std::memcmp(&T, &Zero, sizeof T) != 0;
}

// An offset of 0 for the time or the tenths means the entry has no such field. Offset 0 belongs to
// the name, so it cannot be meant as a real place.
void PutTime(UINT8 *Raw, const EFI_TIME &T, size_t DateAt, size_t TimeAt, size_t TenthsAt) {
  UINT16 Date, Time;
  UINT8 Tenths;
  FromEfiTime(T, Date, Time, Tenths);
  Put16(Raw + DateAt, Date);
  if (TimeAt != 0) Put16(Raw + TimeAt, Time);
  if (TenthsAt != 0) Raw[TenthsAt] = Tenths;
}

// Name, size, attributes and times from an EFI_FILE_INFO. Everything is
// checked before anything changes.
EFI_STATUS SetFileInfo(File &F, UINTN BufferSize, const UINT8 *Buffer) {
  // The smallest valid record is the fixed part with an empty name, which is one terminator.
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  EFI_FILE_INFO Info;
  // Copied because the caller's buffer need not be aligned for the structure; the name is copied
  // below for the same reason.
  std::memcpy(&Info, Buffer, SIZE_OF_EFI_FILE_INFO);
  // Size comes from the caller and sets how much of the name is read, so it may not exceed the
  // buffer, and the lower bound keeps the subtraction below from wrapping.
  if (Info.Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || Info.Size > BufferSize) return EFI_BAD_BUFFER_SIZE;
  std::u16string Name;
  size_t Chars = (Info.Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
  std::vector<CHAR16> Text(Chars);
  std::memcpy(Text.data(), Buffer + SIZE_OF_EFI_FILE_INFO, Chars * sizeof(CHAR16));
  if (!TakeString(Text.data(), Chars, Name)) return EFI_INVALID_PARAMETER;
  if ((Info.Attribute & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  for (const EFI_TIME *T : {&Info.CreateTime, &Info.LastAccessTime, &Info.ModificationTime})
    if (TimeGiven(*T) && !ValidTime(*T)) return EFI_INVALID_PARAMETER;
  if (F.V->ReadOnly()) return EFI_WRITE_PROTECTED;
  Node &N = *F.N;
  if (N.IsRoot()) return EFI_ACCESS_DENIED;  // the root has no entry to change
  // A file cannot be turned into a directory or the other way round.
  if (((Info.Attribute & EFI_FILE_DIRECTORY) != 0) != N.IsDirectory()) return EFI_ACCESS_DENIED;
  EnsureChain(N);
  UINT64 CurrentSize = N.IsDirectory() ? N.Chain.size() * (UINT64)ClusterSize(F) : N.Entry.FileSize();
  // A directory cannot be resized, so the caller has to pass back the allocated size that GetInfo
  // reported.
  if (N.IsDirectory() && Info.FileSize != CurrentSize) return EFI_ACCESS_DENIED;
  if (Info.FileSize > MaxFileSize) return EFI_VOLUME_FULL;
  RenameTarget Target;
  EFI_STATUS Status = PlanRename(F, Name, Target);
  if (EFI_ERROR(Status)) return Status;
  bool Resized = !N.IsDirectory() && Info.FileSize != CurrentSize;
  // The new entry is put together in a copy, so the permission check below can compare it with the
  // current one and refuse without having changed anything.
  UINT8 Raw[EntrySize];
  std::memcpy(Raw, N.Entry.Raw, EntrySize);
  // The directory bit comes from the entry and the other bits from the caller, so clearing
  // read-only or archive works by leaving the bit out.
  Raw[11] = (UINT8)((Raw[11] & AttrDirectory) | (Info.Attribute & (EFI_FILE_VALID_ATTR & ~EFI_FILE_DIRECTORY)));
  if (TimeGiven(Info.CreateTime)) PutTime(Raw, Info.CreateTime, 16, 14, 13);
  if (TimeGiven(Info.LastAccessTime)) PutTime(Raw, Info.LastAccessTime, 18, 0, 0);
  if (TimeGiven(Info.ModificationTime)) PutTime(Raw, Info.ModificationTime, 24, 22, 0);
  // Covers bytes 13 to 25, which hold the times. The high cluster bytes at 20 and 21 lie in
  // between but are still equal at this point.
  bool Retimed = std::memcmp(Raw + 13, N.Entry.Raw + 13, 13) != 0;
  // A handle opened for reading may change the attributes, nothing else.
  if (!F.Writable && (Target.Needed || Resized || Retimed)) return EFI_ACCESS_DENIED;
  // Resizing needs the whole chain; a rename or a change of attributes does not.
  if (N.ChainBroken && Resized) return EFI_VOLUME_CORRUPTED;
  Status = F.V->MarkDirty();
  if (!EFI_ERROR(Status) && Resized) Status = Resize(N, Info.FileSize);
  if (EFI_ERROR(Status)) return Status;
  std::memcpy(Raw + 20, N.Entry.Raw + 20, 2);  // the size and clusters Resize wrote
  std::memcpy(Raw + 26, N.Entry.Raw + 26, 6);
  std::memcpy(N.Entry.Raw, Raw, EntrySize);
  // MoveEntry builds the new entry from N.Entry.Raw, which already has the new attributes and
  // times, so no separate update is needed.
  if (Target.Needed) return MoveEntry(*F.V, F.N, Target.Dir, Target.Name);
  return UpdateEntry(*N.Parent, N.Entry);
}

EFI_STATUS SetLabelFrom(File &F, const CHAR16 *Label, size_t Chars) {
  std::vector<CHAR16> Text(Chars);
  std::memcpy(Text.data(), Label, Chars * sizeof(CHAR16));
  std::u16string Name;
  // Text without a terminator inside the buffer is refused. A lone terminator is accepted and
  // passes an empty label on.
  if (Chars == 0 || !TakeString(Text.data(), Chars, Name)) return EFI_BAD_BUFFER_SIZE;
  if (F.V->ReadOnly()) return EFI_WRITE_PROTECTED;
  return F.V->SetLabel(Name);
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN BufferSize, VOID *Buffer) {
  File *F = FileOf(This);
  if (F == nullptr || Type == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = F->V->Usable();
  if (EFI_ERROR(Status)) return Status;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  if (CompareGuid(Type, &gEfiFileInfoGuid)) return SetFileInfo(*F, BufferSize, Bytes);
  // Only the label is taken from this record; the sizes and the read-only flag in it are ignored.
  if (CompareGuid(Type, &gEfiFileSystemInfoGuid)) {
    if (BufferSize < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    return SetLabelFrom(*F, reinterpret_cast<const CHAR16 *>(Bytes + SIZE_OF_EFI_FILE_SYSTEM_INFO),
                        (BufferSize - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof(CHAR16));
  }
  if (CompareGuid(Type, &gEfiFileSystemVolumeLabelInfoIdGuid))
    return SetLabelFrom(*F, reinterpret_cast<const CHAR16 *>(Bytes), BufferSize / sizeof(CHAR16));
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  File *F = FileOf(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = F->V->Usable();
  if (EFI_ERROR(Status)) return Status;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  return F->V->Flush();
}

// --- Revision 2: done at once, then the token's event is signalled ------------------------

EFI_STATUS Complete(EFI_FILE_IO_TOKEN *Token, EFI_STATUS Status) {
  // The result is stored before the event is signalled, because whoever waits on it may read the
  // token at once. The return value says that the request was carried through, and the outcome
  // itself is in Token->Status.
  Token->Status = Status;
  if (Token->Event != nullptr) BootServices()->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *FileName, UINT64 OpenMode,
                             UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileOpen(This, New, FileName, OpenMode, Attributes));
}
EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  // BufferSize is passed by address, so the token holds the number of bytes read before its event
  // is signalled.
  return Complete(Token, FileRead(This, &Token->BufferSize, Token->Buffer));
}
EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileWrite(This, &Token->BufferSize, Token->Buffer));
}
EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileFlush(This));
}

EFI_FILE_PROTOCOL *NewHandle(const std::shared_ptr<Volume> &V, const std::shared_ptr<Node> &N, bool Writable) {
  auto F = std::make_unique<File>();
  F->Protocol = {EFI_FILE_PROTOCOL_REVISION2,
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
                 FileReadEx,
                 FileWriteEx,
                 FileFlushEx};
  F->V = V;
  F->N = N;
  F->Writable = Writable;
  // Taken before F is moved into the table. The move hands over ownership and does not relocate
  // the File, so the address stays valid as handle and key.
  EFI_FILE_PROTOCOL *Handle = &F->Protocol;
  Files()[Handle] = std::move(F);
  return Handle;
}

}  // namespace

EFI_STATUS OpenRoot(const std::shared_ptr<Volume> &V, EFI_FILE_PROTOCOL **Root) {
  *Root = NewHandle(V, V->Root(), !V->ReadOnly());
  return EFI_SUCCESS;
}

// Handles that callers still hold become unknown to FileOf, so later calls on them give
// EFI_INVALID_PARAMETER. Volumes and nodes held by nothing else are freed as well.
void CloseAllFiles() { Files().clear(); }

}  // namespace Hosted::Fat
