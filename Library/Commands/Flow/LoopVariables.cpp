// The loop variables of the running script: pairs of a name such as %a and
// its value, which the runner substitutes into every later line.
#include <Library/Commands/Flow/Flow.h>

namespace {

// Walks the list from its head and returns the first pair whose name matches exactly, so %a and %A
// are two variables. Setting, testing and removing all go through here, and each of them rejects a
// null name or list first, because this walk checks neither.
LoopVariable *FindLoopVariable(const CHAR16 *Name, LIST_ENTRY *List) {
  for (LoopVariable *V : RECORDS(List, LoopVariable, Link))
    if (StrEq(V->Name, Name)) return V;
  return nullptr;
}

}  // namespace

EFI_STATUS SetLoopVariable(const CHAR16 *Name, const CHAR16 *Value, LIST_ENTRY *List) {
  if (Name == nullptr || Value == nullptr || List == nullptr) return EFI_INVALID_PARAMETER;
  // The value is copied before the old one is freed, so running out of memory leaves an existing
  // pair as it was, and Value may even point at the text being replaced.
  PoolPtr<CHAR16> Copy(StrDup(Value));
  if (!Copy) return EFI_OUT_OF_RESOURCES;
  if (LoopVariable *Existing = FindLoopVariable(Name, List)) {
    FreePool(Existing->Value);
    Existing->Value = Copy.Release();
    return EFI_SUCCESS;
  }
  PoolPtr<LoopVariable> Pair(static_cast<LoopVariable *>(AllocateZeroPool(sizeof(LoopVariable))));
  if (!Pair) return EFI_OUT_OF_RESOURCES;
  Pair->Name = StrDup(Name);
  // The pair is not on the list yet, so an early return here leaves the list untouched.
  if (Pair->Name == nullptr) return EFI_OUT_OF_RESOURCES;
  Pair->Value = Copy.Release();
  InsertTailList(List, &Pair.Release()->Link);
  return EFI_SUCCESS;
}

bool IsLoopVariableDefined(const CHAR16 *Name, LIST_ENTRY *List) {
  return Name != nullptr && List != nullptr && FindLoopVariable(Name, List) != nullptr;
}

bool RemoveLoopVariable(const CHAR16 *Name, LIST_ENTRY *List) {
  if (Name == nullptr || List == nullptr) return false;
  LoopVariable *V = FindLoopVariable(Name, List);
  if (V == nullptr) return false;
  // The link lies inside the pair, so it has to leave the list before the pair is freed.
  RemoveEntryList(&V->Link);
  FreePool(V->Name);
  FreePool(V->Value);
  FreePool(V);
  return true;
}
