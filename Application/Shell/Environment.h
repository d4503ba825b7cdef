// Shell environment variables: kept in the firmware's variable store under
// the shell-variable GUID, mirrored in memory for fast lookups.
#pragma once

#include <Library/Support/List.h>
#include <Uefi.h>

struct EnvEntry {
  LIST_ENTRY Link;
  CHAR16 *Name;
  CHAR16 *Value;
  UINT32 Attributes;
};

// The mirror, in the order the store enumerated the variables at load, new
// names appended.
extern LIST_ENTRY EnvList;

EFI_STATUS LoadEnvList(LIST_ENTRY *List);
void FreeEnvList(LIST_ENTRY *List);

// A new copy of a variable's value (and its attributes), or null. A name the
// mirror lacks is looked up in the store, and when found the mirror is
// reloaded (another program wrote it).
CHAR16 *GetEnvCopy(const CHAR16 *Name, UINT32 *Attributes);
// Every name of the mirror, each followed by a null, with an extra null after
// the last; newly allocated.
CHAR16 *GetEnvNames();
// Writes a variable of the store so that a write the store refuses (full,
// too large, failing) never loses the value that was there: the variable is
// overwritten in place, and deleted first only when its attributes differ
// (the store does not change an existing variable's attributes), to be
// written back when the new value is refused. On failure *OldRemains (when
// given) tells whether the store still holds the old value.
EFI_STATUS ReplaceStoreVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                                const void *Data, bool *OldRemains);
// Sets a variable for the shell itself (no read-only names). An empty or null
// value deletes it.
EFI_STATUS StoreEnvVariable(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);
// The public setter of the shell protocol, which refuses the read-only names.
EFI_STATUS SetEnvPublic(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);
// Reads a variable's volatility from the store; a missing one is volatile.
EFI_STATUS IsVolatileVariable(const CHAR16 *Name, BOOLEAN *Volatile);
// Records a status in lasterror as "0x%Lx".
void RecordLastError(UINT64 Code);

// The whole store's shell variables put aside while an image started with an
// environment of its own runs.
struct EnvironmentSnapshot {
  LIST_ENTRY Saved = {&Saved, &Saved};
  bool Active = false;
};
EFI_STATUS ReplaceEnvironment(CHAR16 **Pairs, EnvironmentSnapshot *Snapshot);
void RestoreEnvironment(EnvironmentSnapshot *Snapshot);
