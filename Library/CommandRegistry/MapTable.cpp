// The map table. Naming devices needs device-path text and the storage
// stack; until those exist the table stays empty.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/CommandRegistry/MapTable.h>
#include <Library/Support/Memory.h>

LIST_ENTRY MapTable = {&MapTable, &MapTable};

EFI_STATUS RebuildMappings() { return EFI_NOT_FOUND; }

void FreeMappings() {
  for (MapEntry *E : RECORDS(&MapTable, MapEntry, Link)) {
    RemoveEntryList(&E->Link);
    FreePool(E->DevicePath);
    FreePool(E->Name);
    FreePool(E->CurrentDirectory);
    FreePool(E);
  }
}

MapEntry *FindMapEntry(const CHAR16 *Name) {
  for (MapEntry *E : RECORDS(&MapTable, MapEntry, Link))
    if (StriColl(E->Name, Name) == 0) return E;
  return nullptr;
}
