// The shell's two sorts: device paths by their text (so that mapping names
// come out in the same order on every rebuild) and file lists by name.
// Both sort in place and never copy the elements.
#pragma once

#include <Uefi.h>

// Sorts Count device paths in ascending order of CompareDevicePathsByText
// (null paths first), moving the pointers only.
void SortDevicePaths(EFI_DEVICE_PATH_PROTOCOL **Paths, UINTN Count);

// What SortFileList orders by: 0 the entries' FileName, anything else their FullName.
typedef UINT32 FileListSortKey;
constexpr FileListSortKey FileListSortByFileName = 0;
constexpr FileListSortKey FileListSortByFullName = 1;

// Orders a file list by key, in the collation's order; entries with equal
// keys stay side by side in the order they had. With Duplicates, all but
// the first entry of each key move to a new list there (null when there
// are none). EFI_INVALID_PARAMETER for a null list, EFI_OUT_OF_RESOURCES
// (the list untouched) when memory runs out.
EFI_STATUS SortFileList(EFI_SHELL_FILE_INFO **FileList, EFI_SHELL_FILE_INFO **Duplicates, FileListSortKey Key);
