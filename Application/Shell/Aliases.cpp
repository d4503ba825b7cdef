// Aliases in the variable store.
#include <Application/Shell/Aliases.h>
#include <Application/Shell/Environment.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Text.h>

namespace {

// Stores, looks up, lists and deletes command aliases as UEFI variables under one GUID. Lookups
// and writes lower the name with the same helper first, so an alias is found whatever case it is
// typed in. The public setter checks its arguments, then either deletes the variable or hands over
// to the common store routine, which the start-up installer calls directly.
CHAR16 *LowerName(const CHAR16 *Alias) {
  CHAR16 *Name = StrDup(Alias);
  if (Name != nullptr) StrLwr(Name);
  return Name;
}

EFI_STATUS StoreAlias(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Volatile) {
  PoolPtr<CHAR16> Name(LowerName(Alias));
  if (!Name) return EFI_OUT_OF_RESOURCES;
  UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | (Volatile ? 0 : EFI_VARIABLE_NON_VOLATILE);
  // A write the store refuses must not lose the alias that was there.
  return ReplaceStoreVariable(Name.Get(), &gShellAliasGuid, Attributes, StrSize(Command), Command, nullptr);
}

CHAR16 *AllAliasNames() {
  StringBuilder Names;
  UINTN Capacity = 128;
  PoolPtr<CHAR16> Name(static_cast<CHAR16 *>(AllocateZeroPool(Capacity)));
  if (!Name) return nullptr;
  EFI_GUID Guid{};
  for (;;) {
    UINTN Size = Capacity;
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, Name.Get(), &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // Size now holds the byte count the firmware asked for. Taking at least double keeps retries
      // few: a need of 140 bytes gives 256, a need of 400 gives 400.
      UINTN NewCapacity = Size > Capacity * 2 ? Size : Capacity * 2;
      auto *Grown = static_cast<CHAR16 *>(ReallocatePool(Capacity, NewCapacity, Name.Get()));
      if (Grown == nullptr) return nullptr;
      // ReallocatePool has already freed the old buffer, so the owner lets go of it before taking
      // the new one. The old name was copied across, and the repeated call needs it to find its
      // place in the enumeration.
      Name.Release();
      Name.Reset(Grown);
      Capacity = NewCapacity;
      continue;
    }
    if (EFI_ERROR(Status)) break;
    if (CompareGuid(&Guid, &gShellAliasGuid)) Names.Append(Name.Get()).Append(u';');
  }
  return Names.Take();
}

}  // namespace

CHAR16 *GetAliasCopy(const CHAR16 *Alias, BOOLEAN *Volatile) {
  if (Alias == nullptr) return AllAliasNames();
  PoolPtr<CHAR16> Name(LowerName(Alias));
  if (!Name) return nullptr;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  if (gRT->GetVariable(Name.Get(), &gShellAliasGuid, &Attributes, &Size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  // The stored text need not end in a null, nor fill whole characters: room
  // for the odd byte and a terminator keeps every read inside the buffer.
  PoolPtr<CHAR16> Value(static_cast<CHAR16 *>(AllocateZeroPool(Size + (Size & 1) + sizeof(CHAR16))));
  if (!Value || gRT->GetVariable(Name.Get(), &gShellAliasGuid, &Attributes, &Size, Value.Get()) != EFI_SUCCESS)
    return nullptr;
  if (Volatile != nullptr) *Volatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) ? FALSE : TRUE;
  return Value.Release();
}

EFI_STATUS SetAliasPublic(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile) {
  if (IsBuiltinAliasWord(Alias != nullptr ? Alias : Command)) return EFI_ACCESS_DENIED;
  if (Command == nullptr || *Command == 0) return EFI_INVALID_PARAMETER;
  if (!Replace) {
    PoolPtr<CHAR16> Existing(GetAliasCopy(Command, nullptr));
    if (Existing) return EFI_ACCESS_DENIED;
  }
  if (Alias == nullptr) {
    PoolPtr<CHAR16> Name(LowerName(Command));
    if (!Name) return EFI_OUT_OF_RESOURCES;
    // A size of 0 with no data deletes the variable. Alias is null here, so Command carries the
    // name of the alias to remove.
    return gRT->SetVariable(Name.Get(), &gShellAliasGuid, 0, 0, nullptr);
  }
  return StoreAlias(Command, Alias, Volatile);
}

// Goes straight to StoreAlias, because the check in SetAliasPublic would refuse a built-in name.
EFI_STATUS InstallBuiltinAlias(const CHAR16 *Command, const CHAR16 *Alias) {
  if (Command == nullptr || Alias == nullptr) return EFI_INVALID_PARAMETER;
  return StoreAlias(Command, Alias, TRUE);
}
