// Protocols located once per image start.
#include <Library/Support/Globals.h>
#include <Library/Support/Located.h>

namespace {
// Starts above zero so that a zero-initialised cache counts as stale on its first use.
UINTN Generation = 1;
}

void *LocateCached(EFI_GUID *Guid, ProtocolCache *Cache) {
  if (Cache->Generation != Generation) {
    Cache->Generation = Generation;
    // A failed lookup is cached too, as null, until the next generation.
    Cache->Interface = nullptr;
    void *Interface = nullptr;
    if (gBS->LocateProtocol(Guid, nullptr, &Interface) == EFI_SUCCESS) Cache->Interface = Interface;
  }
  return Cache->Interface;
}

void ForgetLocatedProtocols() { ++Generation; }
