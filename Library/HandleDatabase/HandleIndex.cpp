// Handle indexes in a fixed table, so that the numbering needs no pool
// memory that would outlive the commands. A new start of the shell (a new
// image handle) numbers afresh.
#include <Library/HandleDatabase/HandleIndex.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>

namespace {

constexpr UINTN Capacity = 4096;

struct IndexRecord {
  EFI_HANDLE Handle;  // null once the handle has vanished: its index is never given again
  UINTN Index;
};

IndexRecord Records[Capacity];
UINTN Used;
UINTN NextIndex = 1;
EFI_HANDLE NumberedFor;  // the image whose start the numbering belongs to

bool Alive(EFI_HANDLE Handle) {
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (gBS->ProtocolsPerHandle(Handle, &Protocols, &Count) != EFI_SUCCESS) return false;
  gBS->FreePool(Protocols);
  return true;
}

IndexRecord *Add(EFI_HANDLE Handle) {
  if (Used >= Capacity) return nullptr;
  Records[Used] = {Handle, NextIndex++};
  return &Records[Used++];
}

void Fill() {
  if (NumberedFor == gImageHandle && Used != 0) return;
  NumberedFor = gImageHandle;
  Used = 0;
  NextIndex = 1;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles) != EFI_SUCCESS) return;
  for (UINTN I = 0; I < Count; ++I) Add(Handles[I]);
  gBS->FreePool(Handles);
}

IndexRecord *Find(EFI_HANDLE Handle) {
  for (UINTN I = 0; I < Used; ++I)
    if (Records[I].Handle == Handle) return &Records[I];
  return nullptr;
}

}  // namespace

UINTN HandleToIndex(EFI_HANDLE Handle) {
  if (Handle == nullptr) return 0;
  Fill();
  IndexRecord *Record = Find(Handle);
  if (!Alive(Handle)) {
    if (Record != nullptr) Record->Handle = nullptr;
    return 0;
  }
  if (Record == nullptr) Record = Add(Handle);
  return Record != nullptr ? Record->Index : 0;
}

EFI_HANDLE IndexToHandle(UINTN Index) {
  Fill();
  if (Index == 0 || Index >= NextIndex) return nullptr;
  for (UINTN I = 0; I < Used; ++I) {
    if (Records[I].Index != Index || Records[I].Handle == nullptr) continue;
    if (Alive(Records[I].Handle)) return Records[I].Handle;
    Records[I].Handle = nullptr;
    return nullptr;
  }
  return nullptr;
}
