// Protocols the libraries locate once and keep. Keeping is per image start:
// a new start (or a new machine under test) forgets what was located.
#pragma once

#include <Uefi.h>

struct ProtocolCache {
  void *Interface;
  UINTN Generation;
};

// The first instance of the protocol, located on first use; null when none.
void *LocateCached(EFI_GUID *Guid, ProtocolCache *Cache);
void ForgetLocatedProtocols();
