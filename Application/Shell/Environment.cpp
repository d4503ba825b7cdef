// Environment variables in the variable store and their in-memory mirror.
#include <Application/Shell/Environment.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/Format.h>
#include <Library/Support/Globals.h>

// Keeps shell variables in the firmware's variable store and repeats them in EnvList, the
// in-memory list that lookups try first. Writes go to the store first and reach the list only once
// the store has accepted them, so a refused write never shows up in a lookup. A lookup that misses
// the list falls back to the store and, on a hit, rebuilds the list from it. ReplaceEnvironment
// swaps the whole set for another one and fills a snapshot, which RestoreEnvironment later needs
// to bring the old set back.
LIST_ENTRY EnvList = {&EnvList, &EnvList};

namespace {

// Neither set includes runtime access, so these variables are out of reach once boot services have
// ended.
constexpr UINT32 VolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NonVolatileAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

CHAR16 *Mutable(const CHAR16 *Text) { return const_cast<CHAR16 *>(Text); }

EnvEntry *FindEntry(LIST_ENTRY *List, const CHAR16 *Name) {
  for (EnvEntry *E : RECORDS(List, EnvEntry, Link))
    if (StrCmp(E->Name, Name) == 0) return E;
  return nullptr;
}

// The entry must be linked into a list, because it is unlinked here before its strings and itself
// are freed.
void FreeEntry(EnvEntry *E) {
  RemoveEntryList(&E->Link);
  FreePool(E->Name);
  FreePool(E->Value);
  FreePool(E);
}

void RemoveName(const CHAR16 *Name) {
  if (EnvEntry *E = FindEntry(&EnvList, Name)) FreeEntry(E);
}

// Reads a store variable's value as a terminated text (new copy).
EFI_STATUS ReadStoreValue(const CHAR16 *Name, CHAR16 **Value, UINT32 *Attributes) {
  UINTN Size = 0;
  UINT32 Attr = 0;
  EFI_STATUS Status = gRT->GetVariable(Mutable(Name), &gShellVariableGuid, &Attr, &Size, nullptr);
  // Success with a zero-sized buffer means the variable holds no data, which counts as not found.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status;
  PoolPtr<UINT8> Data(static_cast<UINT8 *>(AllocateZeroPool(Size + sizeof(CHAR16))));
  if (!Data) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(Mutable(Name), &gShellVariableGuid, &Attr, &Size, Data.Get());
  if (EFI_ERROR(Status)) return Status;
  // The store holds values without a terminator, so one is added after the last whole character.
  // An odd size is rounded down: 5 bytes give 2 characters, with the null written over bytes 4 and
  // 5 of the 7 allocated.
  Data[Size & ~(UINTN)1] = 0;
  Data[(Size & ~(UINTN)1) + 1] = 0;
  *Value = reinterpret_cast<CHAR16 *>(Data.Release());
  if (Attributes != nullptr) *Attributes = Attr;
  return EFI_SUCCESS;
}

EFI_STATUS DeleteStoreVariable(const CHAR16 *Name) {
  return gRT->SetVariable(Mutable(Name), &gShellVariableGuid, 0, 0, nullptr);
}

// Every name of the store under the shell-variable GUID.
template <class Visit>
EFI_STATUS ForEachStoreName(Visit &&Fn) {
  // Capacity counts bytes, not characters, as the firmware call does.
  UINTN Capacity = 128;
  PoolPtr<CHAR16> Name(static_cast<CHAR16 *>(AllocateZeroPool(Capacity)));
  if (!Name) return EFI_OUT_OF_RESOURCES;
  EFI_GUID Guid{};
  for (;;) {
    UINTN Size = Capacity;
    // The name and GUID of one round are the input that finds the next, so a visitor must leave
    // the name unchanged.
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, Name.Get(), &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // At least doubles the buffer: from 128 bytes, a name needing 140 gets 256 and one needing
      // 300 gets 300. The old contents are carried over because the retry continues from the name
      // they hold.
      UINTN NewCapacity = Size > Capacity * 2 ? Size : Capacity * 2;
      auto *Grown = static_cast<CHAR16 *>(ReallocatePool(Capacity, NewCapacity, Name.Get()));
      if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
      // ReallocatePool has already freed the old buffer, so the owner must let go of it before
      // taking the new one, or it would be freed twice.
      Name.Release();
      Name.Reset(Grown);
      Capacity = NewCapacity;
      continue;
    }
    if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    // The walk covers the variables of every vendor; only the shell's own are passed on.
    if (CompareGuid(&Guid, &gShellVariableGuid)) {
      EFI_STATUS Visited = Fn(Name.Get());
      if (EFI_ERROR(Visited)) return Visited;
    }
  }
}

// Copies both strings and returns an entry that is on no list yet; the caller links it or frees it
// piece by piece.
EnvEntry *NewEntry(const CHAR16 *Name, const CHAR16 *Value, UINT32 Attributes) {
  PoolPtr<EnvEntry> E(static_cast<EnvEntry *>(AllocateZeroPool(sizeof(EnvEntry))));
  if (!E) return nullptr;
  E->Name = StrDup(Name);
  E->Value = StrDup(Value);
  if (E->Name == nullptr || E->Value == nullptr) {
    // The smart pointer frees only the entry itself, so whichever string copy succeeded has to be
    // freed by hand.
    FreePool(E->Name);
    FreePool(E->Value);
    return nullptr;
  }
  E->Attributes = Attributes;
  return E.Release();
}

EFI_STATUS DeleteAllStoreVariables() {
  // Collect first: deleting while enumerating would lose the walk's place.
  LIST_ENTRY Names = {&Names, &Names};
  EFI_STATUS Status = ForEachStoreName([&](CHAR16 *Name) -> EFI_STATUS {
    EnvEntry *E = NewEntry(Name, u"", 0);
    if (E == nullptr) return EFI_OUT_OF_RESOURCES;
    InsertTailList(&Names, &E->Link);
    return EFI_SUCCESS;
  });
  for (EnvEntry *E : RECORDS(&Names, EnvEntry, Link)) DeleteStoreVariable(E->Name);
  FreeEnvList(&Names);
  return Status;
}

}  // namespace

// Appends to the list, so a caller that wants a fresh picture empties it first. On failure the
// whole list is freed, including entries that were there before the call.
EFI_STATUS LoadEnvList(LIST_ENTRY *List) {
  EFI_STATUS Status = ForEachStoreName([&](CHAR16 *Name) -> EFI_STATUS {
    CHAR16 *Value = nullptr;
    UINT32 Attributes = 0;
    EFI_STATUS Read = ReadStoreValue(Name, &Value, &Attributes);
    // A variable that is empty, or gone since its name was enumerated, is skipped rather than
    // ending the load.
    if (Read == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Read)) return Read;
    PoolPtr<CHAR16> Owner(Value);
    EnvEntry *E = NewEntry(Name, Value, Attributes);
    if (E == nullptr) return EFI_OUT_OF_RESOURCES;
    InsertTailList(List, &E->Link);
    return EFI_SUCCESS;
  });
  if (EFI_ERROR(Status)) FreeEnvList(List);
  return Status;
}

void FreeEnvList(LIST_ENTRY *List) {
  for (EnvEntry *E : RECORDS(List, EnvEntry, Link)) FreeEntry(E);
}

CHAR16 *GetEnvCopy(const CHAR16 *Name, UINT32 *Attributes) {
  if (Name == nullptr) return nullptr;
  if (EnvEntry *E = FindEntry(&EnvList, Name)) {
    if (Attributes != nullptr) *Attributes = E->Attributes;
    return StrDup(E->Value);
  }
  CHAR16 *Value = nullptr;
  UINT32 Attr = 0;
  // The text read here belongs to the caller and does not depend on the reload below succeeding.
  if (ReadStoreValue(Name, &Value, &Attr) != EFI_SUCCESS) return nullptr;
  // Someone else wrote it: bring the mirror up to date.
  FreeEnvList(&EnvList);
  LoadEnvList(&EnvList);
  if (Attributes != nullptr) *Attributes = Attr;
  return Value;
}

CHAR16 *GetEnvNames() {
  // Four bytes are room for two nulls, so an empty list still gives a properly ended result. For
  // "cwd" and "path" the size is 4 + 8 + 10 = 22 bytes; the zeroed buffer supplies every
  // terminator.
  UINTN Size = 4;
  for (EnvEntry *E : RECORDS(&EnvList, EnvEntry, Link)) Size += StrSize(E->Name);
  auto *Buffer = static_cast<CHAR16 *>(AllocateZeroPool(Size));
  if (Buffer == nullptr) return nullptr;
  CHAR16 *Out = Buffer;
  for (EnvEntry *E : RECORDS(&EnvList, EnvEntry, Link)) {
    UINTN Length = StrLen(E->Name);
    CopyMem(Out, E->Name, Length * sizeof(CHAR16));
    Out += Length + 1;
  }
  return Buffer;
}

// The old value is read before anything is written, because a change of attributes means deleting
// the variable, and only this copy can then bring it back.
EFI_STATUS ReplaceStoreVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                                const void *Data, bool *OldRemains) {
  CHAR16 *VariableName = Mutable(Name);
  EFI_GUID *Vendor = const_cast<EFI_GUID *>(Guid);
  bool Unused = false;
  bool &Remains = OldRemains != nullptr ? *OldRemains : Unused;
  Remains = false;
  UINTN OldSize = 0;
  UINT32 OldAttributes = 0;
  PoolPtr<UINT8> Old;
  EFI_STATUS Found = gRT->GetVariable(VariableName, Vendor, &OldAttributes, &OldSize, nullptr);
  if (Found == EFI_BUFFER_TOO_SMALL) {
    Old.Reset(static_cast<UINT8 *>(AllocatePool(OldSize)));
    if (!Old) {
      Remains = true;  // nothing was touched
      return EFI_OUT_OF_RESOURCES;
    }
    Found = gRT->GetVariable(VariableName, Vendor, &OldAttributes, &OldSize, Old.Get());
  }
  // Had requires the old data in hand, not merely that the variable exists, since a write-back
  // needs its bytes.
  bool Had = Found == EFI_SUCCESS && Old;
  bool Moved = Had && OldAttributes != Attributes;
  // Going from volatile to non-volatile, for instance, takes this path; with equal attributes the
  // write below simply overwrites.
  if (Moved) gRT->SetVariable(VariableName, Vendor, 0, 0, nullptr);
  EFI_STATUS Status = gRT->SetVariable(VariableName, Vendor, Attributes, Size, const_cast<void *>(Data));
  if (EFI_ERROR(Status))
    Remains = Had && (!Moved || !EFI_ERROR(gRT->SetVariable(VariableName, Vendor, OldAttributes, OldSize, Old.Get())));
  return Status;
}

EFI_STATUS StoreEnvVariable(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile) {
  if (Name == nullptr || *Name == 0) return EFI_INVALID_PARAMETER;
  // Handled apart from a write, and the mirror loses its entry only when the store reports the
  // deletion as successful.
  if (Value == nullptr || *Value == 0) {
    EFI_STATUS Status = DeleteStoreVariable(Name);
    if (Status == EFI_SUCCESS) RemoveName(Name);
    return Status;
  }
  UINT32 Attributes = Volatile ? VolatileAttributes : NonVolatileAttributes;
  // Everything the mirror needs is allocated before the store is touched,
  // so that running out of memory changes nothing.
  PoolPtr<CHAR16> Copy(StrDup(Value));
  if (!Copy) return EFI_OUT_OF_RESOURCES;
  EnvEntry *E = FindEntry(&EnvList, Name);
  EnvEntry *New = nullptr;
  if (E == nullptr) {
    New = NewEntry(Name, Value, Attributes);
    if (New == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  // FreeEntry can't be used here, as it unlinks the entry and this one was never linked.
  auto DropNew = [&] {
    if (New == nullptr) return;
    FreePool(New->Name);
    FreePool(New->Value);
    FreePool(New);
  };
  bool OldRemains = false;
  // The size leaves out the terminator, so "abc" is stored as 6 bytes; ReadStoreValue adds the
  // null again.
  EFI_STATUS Status = ReplaceStoreVariable(Name, &gShellVariableGuid, Attributes, StrLen(Value) * sizeof(CHAR16),
                                           Value, &OldRemains);
  if (EFI_ERROR(Status)) {
    DropNew();
    // The mirror keeps showing what the store holds.
    if (!OldRemains) RemoveName(Name);
    return Status;
  }
  if (E != nullptr) {
    FreePool(E->Value);
    E->Value = Copy.Release();
    E->Attributes = Attributes;
  } else {
    InsertTailList(&EnvList, &New->Link);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetEnvPublic(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile) {
  if (Name == nullptr || *Name == 0) return EFI_INVALID_PARAMETER;
  static const CHAR16 *const ReadOnly[] = {u"cwd",          u"lasterror",        u"profiles",
                                           u"uefishellsupport", u"uefishellversion", u"uefiversion"};
  for (const CHAR16 *Fixed : ReadOnly)
    if (StrCmp(Name, Fixed) == 0) return EFI_INVALID_PARAMETER;
  // This name can be set only when the shell was started with the no-nesting option; the
  // comparison is case-sensitive, like those above.
  if (StrCmp(Name, u"nonesting") == 0 && !(ShellCore.StartupOptions & StartupNoNest)) return EFI_INVALID_PARAMETER;
  return StoreEnvVariable(Name, Value, Volatile);
}

EFI_STATUS IsVolatileVariable(const CHAR16 *Name, BOOLEAN *Volatile) {
  if (Name == nullptr || Volatile == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(Mutable(Name), &gShellVariableGuid, &Attributes, &Size, nullptr);
  if (Status == EFI_NOT_FOUND) {
    *Volatile = TRUE;
    return EFI_SUCCESS;
  }
  if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_SUCCESS) return Status;
  // The attributes are taken from a read that succeeded, not from the size query, so the data is
  // fetched and then thrown away.
  if (Status == EFI_BUFFER_TOO_SMALL) {
    PoolPtr<UINT8> Data(static_cast<UINT8 *>(AllocatePool(Size)));
    if (!Data) return EFI_OUT_OF_RESOURCES;
    Status = gRT->GetVariable(Mutable(Name), &gShellVariableGuid, &Attributes, &Size, Data.Get());
    if (EFI_ERROR(Status)) return Status;
  }
  *Volatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) ? FALSE : TRUE;
  return EFI_SUCCESS;
}

// Goes through StoreEnvVariable because SetEnvPublic refuses this name. The longest text, "0x"
// with 16 digits and a null, takes 19 of the 24 characters.
void RecordLastError(UINT64 Code) {
  CHAR16 Text[24];
  FormatToBuffer(Text, sizeof(Text), u"0x%Lx", Code);
  StoreEnvVariable(u"lasterror", Text, TRUE);
}

EFI_STATUS ReplaceEnvironment(CHAR16 **Pairs, EnvironmentSnapshot *Snapshot) {
  if (Pairs == nullptr || Snapshot == nullptr) return EFI_INVALID_PARAMETER;
  // Saves from the store rather than the mirror, so variables written by other programs are kept
  // too. The snapshot's list must be empty on entry, since loading appends to it.
  EFI_STATUS Status = LoadEnvList(&Snapshot->Saved);
  if (EFI_ERROR(Status)) return Status;
  Snapshot->Active = true;
  // The pairs are copied in full before the first deletion, so that running out of memory leaves
  // the store as it was.
  LIST_ENTRY Collected = {&Collected, &Collected};
  for (CHAR16 **Pair = Pairs; *Pair != nullptr; ++Pair) {
    // Splits at the first equals sign: "a=b=c" gives the name "a" and the value "b=c". Text
    // without one is ignored.
    const CHAR16 *Equals = StrChr(*Pair, u'=');
    if (Equals == nullptr) continue;
    PoolPtr<CHAR16> Name(StrnDup(*Pair, (UINTN)(Equals - *Pair)));
    EnvEntry *E = Name ? NewEntry(Name.Get(), Equals + 1, VolatileAttributes) : nullptr;
    if (E == nullptr) {
      // Nothing was changed yet, so there is nothing to restore either.
      FreeEnvList(&Collected);
      FreeEnvList(&Snapshot->Saved);
      Snapshot->Active = false;
      return EFI_OUT_OF_RESOURCES;
    }
    InsertTailList(&Collected, &E->Link);
  }
  DeleteAllStoreVariables();
  for (EnvEntry *E : RECORDS(&Collected, EnvEntry, Link))
    if (*E->Name != 0 && *E->Value != 0)
      gRT->SetVariable(E->Name, &gShellVariableGuid, VolatileAttributes, StrLen(E->Value) * sizeof(CHAR16),
                       E->Value);
  FreeEnvList(&Collected);
  // Expansion reads the mirror, so it must show the pairs now in force.
  FreeEnvList(&EnvList);
  LoadEnvList(&EnvList);
  return EFI_SUCCESS;
}

// Also removes variables created while the replacement was in force, as the store is cleared
// before the saved ones are written. Clearing Active makes a second call do nothing.
void RestoreEnvironment(EnvironmentSnapshot *Snapshot) {
  if (Snapshot == nullptr || !Snapshot->Active) return;
  DeleteAllStoreVariables();
  for (EnvEntry *E : RECORDS(&Snapshot->Saved, EnvEntry, Link)) {
    // Only volatility is carried over from the saved attributes; other bits are dropped, so each
    // variable returns with one of the two standard sets.
    UINT32 Attributes = (E->Attributes & EFI_VARIABLE_NON_VOLATILE) ? NonVolatileAttributes : VolatileAttributes;
    gRT->SetVariable(E->Name, &gShellVariableGuid, Attributes, StrLen(E->Value) * sizeof(CHAR16), E->Value);
  }
  FreeEnvList(&Snapshot->Saved);
  Snapshot->Active = false;
  FreeEnvList(&EnvList);
  LoadEnvList(&EnvList);
}
