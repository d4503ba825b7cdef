// Sorting device paths (quicksort on their text) and file lists (grouped
// by name in a red-black tree, then walked in order).
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/List.h>
#include <Library/Support/Memory.h>
#include <Library/Support/OrderedCollection.h>
#include <Library/Support/Sort.h>

// --- Device paths -----------------------------------------------------------------

void SortDevicePaths(EFI_DEVICE_PATH_PROTOCOL **Paths, UINTN Count) {
  if (Paths == nullptr) return;
  auto Swap = [](EFI_DEVICE_PATH_PROTOCOL *&A, EFI_DEVICE_PATH_PROTOCOL *&B) {
    EFI_DEVICE_PATH_PROTOCOL *T = A;
    A = B;
    B = T;
  };
  while (Count > 1) {
    // Lomuto partition around the last element: what is not above it goes left.
    EFI_DEVICE_PATH_PROTOCOL *Pivot = Paths[Count - 1];
    UINTN Boundary = 0;
    for (UINTN J = 0; J + 1 < Count; ++J)
      if (CompareDevicePathsByText(Paths[J], Pivot) <= 0) Swap(Paths[Boundary++], Paths[J]);
    Swap(Paths[Boundary], Paths[Count - 1]);
    // The two sides are sorted independently, so which one goes first does
    // not change the outcome; recursing into the smaller bounds the depth.
    UINTN LeftCount = Boundary, RightCount = Count - Boundary - 1;
    if (LeftCount <= RightCount) {
      SortDevicePaths(Paths, LeftCount);
      Paths += Boundary + 1;
      Count = RightCount;
    } else {
      SortDevicePaths(Paths + Boundary + 1, RightCount);
      Count = LeftCount;
    }
  }
}

// --- File lists -------------------------------------------------------------------

namespace {

// The entries that share one key, in list order. The key points into the
// first entry met; nothing is copied.
struct FileGroup {
  const CHAR16 *Key;
  LIST_ENTRY Entries;
};

const CHAR16 *KeyOf(const EFI_SHELL_FILE_INFO *Entry, FileListSortKey Key) {
  const CHAR16 *Name = Key == FileListSortByFileName ? Entry->FileName : Entry->FullName;
  return Name != nullptr ? Name : u"";
}

INTN CompareGroups(const void *A, const void *B) {
  return StriColl(static_cast<const FileGroup *>(A)->Key, static_cast<const FileGroup *>(B)->Key);
}

INTN CompareKeyWithGroup(const void *Key, const void *Group) {
  return StriColl(static_cast<const CHAR16 *>(Key), static_cast<const FileGroup *>(Group)->Key);
}

// Everything a sort allocates, taken before any entry moves, so that
// running out of memory leaves the list as it was.
struct Grouping {
  OrderedCollection *Tree = nullptr;
  FileGroup *Groups = nullptr;           // at most one per entry, used in order
  FileGroup **GroupOf = nullptr;         // the group of each entry, in list order
  EFI_SHELL_FILE_INFO *Extra = nullptr;  // the duplicates list head
  ~Grouping() {
    OrderedCollectionFree(Tree, nullptr);
    FreePool(Groups);
    FreePool(GroupOf);
    FreePool(Extra);
  }
};

// One group per distinct key, and each entry's group; false when memory runs out.
bool MakeGroups(Grouping &G, LIST_ENTRY *Head, FileListSortKey Key) {
  UINTN Count = 0;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) ++Count;
  G.Tree = OrderedCollectionInit(CompareGroups, CompareKeyWithGroup);
  G.Groups = AllocateArray<FileGroup>(Count);
  G.GroupOf = AllocateArray<FileGroup *>(Count);
  if (G.Tree == nullptr || G.Groups == nullptr || G.GroupOf == nullptr) return false;
  UINTN Used = 0, Index = 0;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(Head, EFI_SHELL_FILE_INFO, Link)) {
    // A new group goes in unless one with an equal key is there already.
    FileGroup *Group = &G.Groups[Used];
    Group->Key = KeyOf(Entry, Key);
    InitializeListHead(&Group->Entries);
    OrderedCollectionEntry *Existing = nullptr;
    EFI_STATUS Status = OrderedCollectionInsert(G.Tree, &Existing, Group);
    if (Status == EFI_SUCCESS)
      ++Used;
    else if (Status == EFI_ALREADY_STARTED)
      Group = static_cast<FileGroup *>(OrderedCollectionUserStruct(Existing));
    else
      return false;
    G.GroupOf[Index++] = Group;
  }
  return true;
}

}  // namespace

EFI_STATUS SortFileList(EFI_SHELL_FILE_INFO **FileList, EFI_SHELL_FILE_INFO **Duplicates, FileListSortKey Key) {
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  LIST_ENTRY *Head = &(*FileList)->Link;
  Grouping G;
  if (!MakeGroups(G, Head, Key)) return EFI_OUT_OF_RESOURCES;
  if (Duplicates != nullptr) {
    G.Extra = static_cast<EFI_SHELL_FILE_INFO *>(AllocateZeroPool(sizeof(EFI_SHELL_FILE_INFO)));
    if (G.Extra == nullptr) return EFI_OUT_OF_RESOURCES;
    InitializeListHead(&G.Extra->Link);
  }
  // Nothing can fail from here on: the entries move by their links only.
  UINTN Index = 0;
  for (EFI_SHELL_FILE_INFO *Entry : RECORDS(Head, EFI_SHELL_FILE_INFO, Link)) {
    RemoveEntryList(&Entry->Link);
    InsertTailList(&G.GroupOf[Index++]->Entries, &Entry->Link);
  }
  LIST_ENTRY *Later = G.Extra != nullptr ? &G.Extra->Link : Head;
  for (OrderedCollectionEntry *At = OrderedCollectionMin(G.Tree); At != nullptr; At = OrderedCollectionNext(At)) {
    auto *Group = static_cast<FileGroup *>(OrderedCollectionUserStruct(At));
    bool First = true;
    for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&Group->Entries, EFI_SHELL_FILE_INFO, Link)) {
      RemoveEntryList(&Entry->Link);
      InsertTailList(First ? Head : Later, &Entry->Link);
      First = false;
    }
  }
  if (Duplicates != nullptr) {
    // An empty duplicates list is not handed out.
    *Duplicates = IsListEmpty(&G.Extra->Link) ? nullptr : G.Extra;
    if (*Duplicates != nullptr) G.Extra = nullptr;
  }
  return EFI_SUCCESS;
}
