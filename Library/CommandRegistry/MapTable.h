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

extern LIST_ENTRY MapTable;

// Names every file system and block device afresh.
EFI_STATUS RebuildMappings();
void FreeMappings();
MapEntry *FindMapEntry(const CHAR16 *Name);
