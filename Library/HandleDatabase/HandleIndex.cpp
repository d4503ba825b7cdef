// Handle indexes: the numbers the shell shows for firmware handles. The
// table is the only state kept between questions; a handle that vanished is
// found out on every conversion and its number is never handed out again.
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/HandleDatabase/Internal.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>

namespace {

struct HandleIndexEntry {
  EFI_HANDLE Handle;  // null once the handle has vanished
  UINTN Index;
};

// Records in the order the indexes were given. The table belongs to one
// start of the shell's image: a new image handle (a new machine under
// test) starts a new numbering. It lives in pool memory, freed by
// FreeHandleDatabase when the shell ends.
HandleIndexEntry *Table = nullptr;
UINTN Count = 0;
UINTN Capacity = 0;
UINTN NextIndex = 1;
EFI_HANDLE Owner = nullptr;

bool HandleIsLive(EFI_HANDLE Handle) {
  EFI_GUID **Protocols = nullptr;
  UINTN ProtocolCount = 0;
  if (gBS->ProtocolsPerHandle(Handle, &Protocols, &ProtocolCount) != EFI_SUCCESS) return false;
  FreePool(Protocols);
  return true;
}

bool Append(EFI_HANDLE Handle) {
  if (Count == Capacity) {
    UINTN NewCapacity = Capacity == 0 ? 64 : Capacity * 2;
    UINTN OldBytes, NewBytes;
    if (!MultiplySize(Capacity, sizeof(HandleIndexEntry), &OldBytes) ||
        !MultiplySize(NewCapacity, sizeof(HandleIndexEntry), &NewBytes))
      return false;
    auto *Grown = static_cast<HandleIndexEntry *>(ReallocatePool(OldBytes, NewBytes, Table));
    if (Grown == nullptr) return false;
    Table = Grown;
    Capacity = NewCapacity;
  }
  Table[Count++] = {Handle, NextIndex++};
  return true;
}

// Fills the table on first use, in the order the firmware lists handles.
void EnsureTable() {
  if (Owner != gImageHandle) {
    // A table of another start refers to another machine's handles: its
    // memory is this process's all the same and is given back.
    ForgetHandleIndexes();
    Owner = gImageHandle;
  }
  if (Table != nullptr) return;
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  if (gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles) != EFI_SUCCESS) return;
  for (UINTN I = 0; I < HandleCount; ++I)
    if (!Append(Handles[I])) break;
  FreePool(Handles);
}

HandleIndexEntry *FindByHandle(EFI_HANDLE Handle) {
  for (UINTN I = 0; I < Count; ++I)
    if (Table[I].Handle == Handle) return &Table[I];
  return nullptr;
}

}  // namespace

void ForgetHandleIndexes() {
  FreePool(Table);
  Table = nullptr;
  Count = Capacity = 0;
  NextIndex = 1;
  Owner = nullptr;
}

UINTN HandleToIndex(EFI_HANDLE Handle) {
  if (Handle == nullptr) return 0;
  EnsureTable();
  if (HandleIndexEntry *Entry = FindByHandle(Handle)) {
    if (HandleIsLive(Handle)) return Entry->Index;
    Entry->Handle = nullptr;  // vanished: its number is never given again
    return 0;
  }
  if (!HandleIsLive(Handle) || !Append(Handle)) return 0;
  return Table[Count - 1].Index;
}

EFI_HANDLE IndexToHandle(UINTN Index) {
  EnsureTable();
  if (Index == 0 || Index >= NextIndex) return nullptr;
  for (UINTN I = 0; I < Count; ++I) {
    if (Table[I].Index != Index) continue;
    EFI_HANDLE Handle = Table[I].Handle;
    if (Handle == nullptr) return nullptr;
    if (HandleIsLive(Handle)) return Handle;
    Table[I].Handle = nullptr;
    return nullptr;
  }
  return nullptr;
}

EFI_HANDLE *ListHandles(const EFI_GUID *Protocol) {
  EFI_LOCATE_SEARCH_TYPE Search = Protocol == nullptr ? AllHandles : ByProtocol;
  auto *Guid = const_cast<EFI_GUID *>(Protocol);
  UINTN Size = 0;
  if (gBS->LocateHandle(Search, Guid, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL || Size == 0) return nullptr;
  // Room for the terminating null entry; handles that appear between the two
  // calls make the second one fail rather than overrun.
  UINTN Bytes;
  if (!AddSize(Size, sizeof(EFI_HANDLE), &Bytes)) return nullptr;
  auto *Handles = static_cast<EFI_HANDLE *>(AllocateZeroPool(Bytes));
  if (Handles == nullptr) return nullptr;
  if (gBS->LocateHandle(Search, Guid, nullptr, &Size, Handles) != EFI_SUCCESS || Size + sizeof(EFI_HANDLE) > Bytes) {
    FreePool(Handles);
    return nullptr;
  }
  Handles[Size / sizeof(EFI_HANDLE)] = nullptr;
  return Handles;
}
