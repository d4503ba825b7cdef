// The shell protocol's file services: shell paths, current directories,
// conversions between shell paths and device paths, opening files by name
// and wildcard searches.
#pragma once

#include <Library/Support/Paths.h>
#include <Uefi.h>

// --- Current directories ----------------------------------------------------------
// Forgets the current mapping and deletes cwd.
void ForgetCurrentDirectory();
// The current mapping's name, or null.
const CHAR16 *CurrentMappingName();
// Rebuilds the map table; the current mapping, when there was one, is the
// one cwd names, with the directory cwd gives.
EFI_STATUS RefreshMappings();

CHAR16 *GetCurDirCopy(const CHAR16 *FileSystemMapping);
EFI_STATUS SetCurDirInternal(const CHAR16 *FileSystem, const CHAR16 *Dir);

// --- Conversions --------------------------------------------------------------------
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromShellPath(const CHAR16 *Path);
CHAR16 *ShellPathFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Every mapping name of a device path, joined by ';' (new), or null; moves
// the caller's pointer to the path's end node when one was found.
CHAR16 *MapNamesOfDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath);

// --- Files ----------------------------------------------------------------------------
EFI_STATUS OpenRootOfHandle(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS OpenRootOfDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS OpenFileByShellName(const CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode);
EFI_STATUS CreateFileByShellName(const CHAR16 *FileName, UINT64 Attributes, SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS DeleteFileByShellName(const CHAR16 *FileName);
EFI_STATUS CloseShellFile(SHELL_FILE_HANDLE FileHandle);
// The standard input ">i" lends out is closed by whoever set it up, never by
// CloseFile: a command's loans are ended by the code that ran it, with the
// mark taken before it started.
UINTN StandardInputLoansMark();
void EndStandardInputLoans(UINTN Mark);
// Forgets a handle's registered name (when a file is deleted).
void ForgetHandleName(SHELL_FILE_HANDLE FileHandle);
void ForgetAllHandleNames();

// --- Lists of files -------------------------------------------------------------------
EFI_STATUS FindFilesInDirectory(SHELL_FILE_HANDLE DirHandle, EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS FindFilesByPattern(const CHAR16 *FilePattern, EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS OpenFileListByPath(CHAR16 *Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS FreeShellFileList(EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS RemoveDuplicatesInFileList(EFI_SHELL_FILE_INFO **FileList);
// A new, empty list head.
EFI_SHELL_FILE_INFO *NewFileListHead();
