// The table of mappings: FSn:, BLKn: and consistent names for file systems
// and block devices.
#pragma once

#include <Library/Support/List.h>
#include <Uefi.h>

struct MapEntry {
  LIST_ENTRY Link;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  CHAR16 *Name;  // always ends in ':'
  CHAR16 *CurrentDirectory;
};

// The mappings in creation order. Names compare without regard to case and
// need not be unique: the first match wins.
extern LIST_ENTRY MapTable;

// Names every file system and block device afresh (the counters restart;
// the "path" variable is rebuilt from the file systems). The current
// mapping is the caller's to restore.
EFI_STATUS RebuildMappings();
void FreeMappings();
MapEntry *FindMapEntry(const CHAR16 *Name);
// "FSn:" or "BLKn:" with the next number; new, or null.
CHAR16 *NextMapName(bool BlockDevice);
EFI_STATUS AddMapEntry(const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *CurrentDirectory,
                       bool ExtendPath);
void RemoveMapEntry(MapEntry *Entry);

// Consistent names.
EFI_DEVICE_PATH_PROTOCOL *HardwareIdentityPath(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_STATUS BuildIdentityTable(EFI_DEVICE_PATH_PROTOCOL ***Table);
void FreeIdentityTable(EFI_DEVICE_PATH_PROTOCOL **Table);
CHAR16 *ConsistentMapName(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_DEVICE_PATH_PROTOCOL **Table);
