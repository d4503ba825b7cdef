// Pool and page memory for images, with accounting: every live allocation is
// known (for the leak report) and allocation failure can be injected.
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "Firmware.h"

namespace Hosted {
namespace {

// Serves pool and page requests from the host's heap and enters each block in one table under its
// address. An accepted request passes ShouldFail, which numbers it, before the heap is asked; the
// block is then filled and recorded. The free services look the address up first and refuse a
// block of the other kind or one the table does not hold. The leak report and the memory map are
// both built from the same table.
struct Allocation {
  // The size asked for, so 0 for an empty request although one byte is taken from the heap.
  size_t Size;
  // The number of the request that made the block, as --fail-alloc takes it and the leak report
  // prints it.
  UINT64 Sequence;
  EFI_MEMORY_TYPE Type;
  bool Pages;
};

// Allocations are kept in a side table rather than a header, so that the
// sanitizers see the exact bounds of every buffer an image gets.
std::unordered_map<const void *, Allocation> &Live() {
  // A local static is built on first use, so the table is ready even for code that runs before
  // main.
  static std::unordered_map<const void *, Allocation> Table;
  return Table;
}
// Counts requests, including those that then fail, and is not reset, so the same run gives the
// same numbers.
UINT64 Counter = 0;
AllocationFailure Failure;

// Call it once per request, since each call uses up a number. FailNth 3 fails request 3 alone;
// FailAfter 3 lets 1 to 3 pass and fails from 4 on. Zero turns either off.
bool ShouldFail() {
  ++Counter;
  if (Failure.FailNth != 0 && Counter == Failure.FailNth) return true;
  if (Failure.FailAfter != 0 && Counter > Failure.FailAfter) return true;
  return false;
}

// Accepts the standard types and the range from 0x70000000 up, which UEFI sets aside for OEMs and
// OS loaders. The unsigned cast makes values with the top bit set compare as large ones.
bool ValidPoolType(EFI_MEMORY_TYPE Type) {
  return (UINT32)Type < EfiMaxMemoryType || (UINT32)Type >= 0x70000000u;
}

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || !ValidPoolType(PoolType) || PoolType == EfiConventionalMemory ||
      PoolType == EfiPersistentMemory)
    return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  void *Memory = PoolAllocate(Size, PoolType);
  if (Memory == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePoolService(VOID *Buffer) {
  auto It = Live().find(Buffer);
  // Page blocks and unknown addresses are refused here with a status, before PoolFree would print
  // a diagnostic.
  if (Buffer == nullptr || It == Live().end() || It->second.Pages) return EFI_INVALID_PARAMETER;
  PoolFree(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePagesService(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || (UINT32)Type >= MaxAllocateType || !ValidPoolType(MemoryType) ||
      MemoryType == EfiConventionalMemory || MemoryType == EfiPersistentMemory)
    return EFI_INVALID_PARAMETER;
  // The limit of 2^40 bytes, or 2^28 pages of 4096, keeps the multiplication below from
  // overflowing. Requests refused up to this point use up no allocation number.
  if (Pages == 0 || Pages > ((UINT64)1 << 40) / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  // The host decides where memory lives; a fixed address cannot be promised.
  if (Type == AllocateAddress) return EFI_NOT_FOUND;
  if (ShouldFail()) return EFI_OUT_OF_RESOURCES;
  size_t Size = Pages * EFI_PAGE_SIZE;
  // aligned_alloc wants a size that is a multiple of the alignment, which whole pages give.
  void *Block = std::aligned_alloc(EFI_PAGE_SIZE, Size);
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  // On input Memory holds the highest address allowed for the last byte: one page at 0x10000 ends
  // at 0x10FFF. The host picks the place, so a block too high is given back, not moved.
  if (Type == AllocateMaxAddress && (EFI_PHYSICAL_ADDRESS)(uintptr_t)Block + Size - 1 > *Memory) {
    std::free(Block);
    return EFI_NOT_FOUND;
  }
  std::memset(Block, 0xAF, Size);
  Live()[Block] = {Size, Counter, MemoryType, true};
  *Memory = (EFI_PHYSICAL_ADDRESS)(uintptr_t)Block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePagesService(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  void *Block = (void *)(uintptr_t)Memory;
  auto It = Live().find(Block);
  if (It == Live().end() || !It->second.Pages) return EFI_NOT_FOUND;
  // A block is freed whole: giving 1 page for a two-page block fails and leaves it live.
  if (It->second.Size != Pages * EFI_PAGE_SIZE) return EFI_INVALID_PARAMETER;
  Live().erase(It);
  std::free(Block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemoryMapService(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                      UINTN *DescriptorSize, UINT32 *DescriptorVersion);

}  // namespace

// Code inside the firmware calls this as well as the service, so its requests are numbered and can
// be made to fail too.
void *PoolAllocate(size_t Size, EFI_MEMORY_TYPE Type) {
  if (ShouldFail()) return nullptr;
  // Zero-byte requests get a distinct, freeable pointer as real pools give.
  void *Memory = std::malloc(Size == 0 ? 1 : Size);
  if (Memory == nullptr) return nullptr;
  // Fill with a pattern so that reads of memory nobody wrote show up.
  std::memset(Memory, 0xAF, Size);
  Live()[Memory] = {Size, Counter, Type, false};
  return Memory;
}

void PoolFree(void *Buffer) {
  if (Buffer == nullptr) return;
  auto It = Live().find(Buffer);
  // An unknown pointer is reported and left alone, because handing it to free would be undefined.
  if (It == Live().end()) {
    Diagnostic("FreePool of a pointer the pool never handed out: %p", Buffer);
    return;
  }
  Live().erase(It);
  std::free(Buffer);
}

bool IsPoolPointer(const void *Buffer) {
  auto It = Live().find(Buffer);
  return It != Live().end() && !It->second.Pages;
}

void SetAllocationFailure(const AllocationFailure &F) { Failure = F; }
UINT64 AllocationCount() { return Counter; }

size_t ReportLiveAllocations(FILE *Out) {
  std::vector<std::pair<const void *, Allocation>> Sorted(Live().begin(), Live().end());
  // The table has no useful order; sorting by number lists leaks in the order they were made.
  std::sort(Sorted.begin(), Sorted.end(),
            [](const auto &A, const auto &B) { return A.second.Sequence < B.second.Sequence; });
  size_t Bytes = 0;
  for (const auto &[Pointer, A] : Sorted) Bytes += A.Size;
  if (Sorted.empty()) return 0;
  std::fprintf(Out, "leak report: %zu live allocation(s), %zu byte(s)\n", Sorted.size(), Bytes);
  for (const auto &[Pointer, A] : Sorted) {
    std::fprintf(Out, "  #%llu %s of %zu byte(s) at %p:", (unsigned long long)A.Sequence,
                 A.Pages ? "pages" : "pool", A.Size, Pointer);
    const UINT8 *P = static_cast<const UINT8 *>(Pointer);
    // Shows up to 16 bytes as a hint to the owner; a run of af is most likely the fill pattern,
    // never overwritten.
    for (size_t I = 0; I < A.Size && I < 16; ++I) std::fprintf(Out, " %02x", P[I]);
    std::fprintf(Out, "\n");
  }
  return Sorted.size();
}

// The memory map describes the host process only loosely: the allocations
// the firmware handed out, each as a descriptor of its type.
namespace {
EFI_STATUS EFIAPI GetMemoryMapService(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                      UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  for (const auto &[Pointer, A] : Live()) {
    // Pool blocks are left out because a descriptor covers whole pages.
    if (!A.Pages) continue;
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = A.Type;
    D.PhysicalStart = (EFI_PHYSICAL_ADDRESS)(uintptr_t)Pointer;
    D.NumberOfPages = A.Size / EFI_PAGE_SIZE;
    D.Attribute = EFI_MEMORY_WB;
    Map.push_back(D);
  }
  std::sort(Map.begin(), Map.end(), [](const auto &A, const auto &B) { return A.PhysicalStart < B.PhysicalStart; });
  UINTN Needed = Map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  if (DescriptorSize) *DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  if (DescriptorVersion) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  // A caller may pass size 0 to learn the size needed; the descriptor size and version are already
  // set by then.
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr && Needed != 0) return EFI_INVALID_PARAMETER;
  if (Needed) std::memcpy(MemoryMap, Map.data(), Needed);
  *MemoryMapSize = Needed;
  // The counter moves on with each allocation request, so an older key no longer matches.
  if (MapKey) *MapKey = Counter;
  return EFI_SUCCESS;
}

EFI_STATUS InstallMemory(Machine &) {
  EFI_BOOT_SERVICES *BS = BootServices();
  BS->AllocatePool = AllocatePoolService;
  BS->FreePool = FreePoolService;
  BS->AllocatePages = AllocatePagesService;
  BS->FreePages = FreePagesService;
  BS->GetMemoryMap = GetMemoryMapService;
  return EFI_SUCCESS;
}
}  // namespace

// There is no shutdown routine: the table has to outlast the components, as main reads it for the
// leak report.
HOSTED_COMPONENT(Memory, "memory", 0, InstallMemory, nullptr);

}  // namespace Hosted
