// The shell protocols of the UEFI Shell specification: the shell services
// other images call, the per-image parameters, dynamic commands and the
// status values of shell commands.
#pragma once

#include <Guid/FileInfo.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi/UefiSpec.h>

// Declares what a running UEFI Shell offers to the programs it starts. A program reads its
// arguments and standard streams from the parameters protocol on its own image handle, and calls
// the shell protocol for environment, mappings, files and running commands. Dynamic commands go
// the other way: a driver publishes one and the shell calls its Handler. Shell protocol calls take
// no This pointer.
inline EFI_GUID gEfiShellProtocolGuid = {0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};
inline EFI_GUID gEfiShellParametersProtocolGuid = {0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
inline EFI_GUID gEfiShellDynamicCommandProtocolGuid = {0x3C7200E9, 0x005F, 0x4EA4, {0x87, 0xDE, 0xA3, 0xDF, 0xAC, 0x8A, 0x27, 0xC3}};
// The older EFI 1.10 shell's interfaces, used only as fallbacks.
inline EFI_GUID gEfiShellInterfaceGuid = {0x47C7B223, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline EFI_GUID gEfiShellEnvironment2Guid = {0x47C7B221, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Up to 26 the codes equal the matching EFI_STATUS errors with the high bit cleared, so
// EFI_NOT_FOUND becomes 14. The gaps in the numbering follow from that.
typedef UINTN SHELL_STATUS;
#define SHELL_SUCCESS 0
#define SHELL_LOAD_ERROR 1
#define SHELL_INVALID_PARAMETER 2
#define SHELL_UNSUPPORTED 3
#define SHELL_BAD_BUFFER_SIZE 4
#define SHELL_BUFFER_TOO_SMALL 5
#define SHELL_NOT_READY 6
#define SHELL_DEVICE_ERROR 7
#define SHELL_WRITE_PROTECTED 8
#define SHELL_OUT_OF_RESOURCES 9
#define SHELL_VOLUME_CORRUPTED 10
#define SHELL_VOLUME_FULL 11
#define SHELL_NO_MEDIA 12
#define SHELL_MEDIA_CHANGED 13
#define SHELL_NOT_FOUND 14
#define SHELL_ACCESS_DENIED 15
#define SHELL_TIMEOUT 18
#define SHELL_NOT_STARTED 19
#define SHELL_ALREADY_STARTED 20
#define SHELL_ABORTED 21
#define SHELL_INCOMPATIBLE_VERSION 25
#define SHELL_SECURITY_VIOLATION 26
// Breaks that match: it is the shell's own result for a comparison that found a difference, so do
// not derive it from an EFI_STATUS.
#define SHELL_NOT_EQUAL 27

// The published interface leaves file handles opaque; every handle the
// shell hands out is a file protocol interface, so the type says so.
typedef EFI_FILE_PROTOCOL *SHELL_FILE_HANDLE;

// One entry in a linked list of files. Link comes first, so a pointer to it and a pointer to its
// record have the same address.
struct EFI_SHELL_FILE_INFO {
  LIST_ENTRY Link;
  // The outcome of opening this one file; check it before using Handle, since a list can mix
  // opened and failed entries.
  EFI_STATUS Status;
  const CHAR16 *FullName;
  const CHAR16 *FileName;
  SHELL_FILE_HANDLE Handle;
  EFI_FILE_INFO *Info;
};

typedef UINT32 EFI_SHELL_DEVICE_NAME_FLAGS;
#define EFI_DEVICE_NAME_USE_COMPONENT_NAME 0x00000001
#define EFI_DEVICE_NAME_USE_DEVICE_PATH 0x00000002

struct EFI_SHELL_PROTOCOL {
  // Two results come back: the return value says whether the command could be run, *StatusCode
  // what the command itself returned. A null Environment uses the current one.
  EFI_STATUS(EFIAPI *Execute)(EFI_HANDLE *ParentImageHandle, CHAR16 *CommandLine, CHAR16 **Environment,
                              EFI_STATUS *StatusCode);
  // The string belongs to the shell and must not be freed. With a null Name the result is all
  // variable names, each null-terminated, with an extra null at the end, so an ordinary string
  // copy takes only the first.
  const CHAR16 *(EFIAPI *GetEnv)(const CHAR16 *Name);
  // A Volatile variable is lost at reset; a non-volatile one is kept.
  EFI_STATUS(EFIAPI *SetEnv)(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);
  const CHAR16 *(EFIAPI *GetAlias)(const CHAR16 *Alias, BOOLEAN *Volatile);
  EFI_STATUS(EFIAPI *SetAlias)(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile);
  EFI_STATUS(EFIAPI *GetHelpText)(const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText);
  // The const result is the shell's own copy, not to be freed, unlike the path from
  // GetDevicePathFromFilePath, which the caller frees.
  const EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *GetDevicePathFromMap)(const CHAR16 *Mapping);
  // Also moves *DevicePath on to the part the mapping did not cover, so pass a copy of the pointer
  // if the start is still needed.
  const CHAR16 *(EFIAPI *GetMapFromDevicePath)(EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *GetDevicePathFromFilePath)(const CHAR16 *Path);
  CHAR16 *(EFIAPI *GetFilePathFromDevicePath)(const EFI_DEVICE_PATH_PROTOCOL *Path);
  // A null DevicePath deletes the mapping.
  EFI_STATUS(EFIAPI *SetMap)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *Mapping);
  const CHAR16 *(EFIAPI *GetCurDir)(const CHAR16 *FileSystemMapping);
  EFI_STATUS(EFIAPI *SetCurDir)(const CHAR16 *FileSystem, const CHAR16 *Dir);
  // Adds to *FileList when it already holds a list, so set it to null before the first call.
  // Release the result with FreeFileList.
  EFI_STATUS(EFIAPI *OpenFileList)(CHAR16 *Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *FreeFileList)(EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *RemoveDupInFileList)(EFI_SHELL_FILE_INFO **FileList);
  BOOLEAN(EFIAPI *BatchIsActive)(VOID);
  BOOLEAN(EFIAPI *IsRootShell)(VOID);
  // Page breaking is shell-wide state: code that changes it should read GetPageBreak first and
  // restore that setting.
  VOID(EFIAPI *EnablePageBreak)(VOID);
  VOID(EFIAPI *DisablePageBreak)(VOID);
  BOOLEAN(EFIAPI *GetPageBreak)(VOID);
  EFI_STATUS(EFIAPI *GetDeviceName)(EFI_HANDLE DeviceHandle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, CHAR8 *Language,
                                    CHAR16 **BestDeviceName);
  // Returns a new allocation the caller frees, or null on failure. To change attributes, edit this
  // copy and pass it to SetFileInfo.
  EFI_FILE_INFO *(EFIAPI *GetFileInfo)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *SetFileInfo)(SHELL_FILE_HANDLE FileHandle, const EFI_FILE_INFO *FileInfo);
  EFI_STATUS(EFIAPI *OpenFileByName)(const CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode);
  EFI_STATUS(EFIAPI *CloseFile)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *CreateFile)(const CHAR16 *FileName, UINT64 FileAttribs, SHELL_FILE_HANDLE *FileHandle);
  // *ReadSize is replaced by the bytes actually read; success with zero means end of file.
  EFI_STATUS(EFIAPI *ReadFile)(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteFile)(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer);
  // Closes the handle even when the deletion fails, so it must not be used or closed afterwards.
  EFI_STATUS(EFIAPI *DeleteFile)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *DeleteFileByName)(const CHAR16 *FileName);
  EFI_STATUS(EFIAPI *GetFilePosition)(SHELL_FILE_HANDLE FileHandle, UINT64 *Position);
  // A Position of 0xFFFFFFFFFFFFFFFF moves to the end of the file, which is how to append.
  EFI_STATUS(EFIAPI *SetFilePosition)(SHELL_FILE_HANDLE FileHandle, UINT64 Position);
  EFI_STATUS(EFIAPI *FlushFile)(SHELL_FILE_HANDLE FileHandle);
  // Lists matches without opening them, unlike OpenFileList, so entries have no usable Handle yet.
  EFI_STATUS(EFIAPI *FindFiles)(const CHAR16 *FilePattern, EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *FindFilesInDir)(SHELL_FILE_HANDLE FileDirHandle, EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *GetFileSize)(SHELL_FILE_HANDLE FileHandle, UINT64 *Size);
  EFI_STATUS(EFIAPI *OpenRoot)(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle);
  EFI_STATUS(EFIAPI *OpenRootByHandle)(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE *FileHandle);
  // Signalled when the user asks to stop; long-running commands should poll it.
  EFI_EVENT ExecutionBreak;
  // Test both version numbers before calling a member declared after them: an older table ends
  // here, and reading on gives garbage pointers.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  // Version 2.1 and later.
  EFI_STATUS(EFIAPI *RegisterGuidName)(const EFI_GUID *Guid, const CHAR16 *GuidName);
  EFI_STATUS(EFIAPI *GetGuidName)(const EFI_GUID *Guid, const CHAR16 **GuidName);
  EFI_STATUS(EFIAPI *GetGuidFromName)(const CHAR16 *GuidName, EFI_GUID *Guid);
  const CHAR16 *(EFIAPI *GetEnvEx)(const CHAR16 *Name, UINT32 *Attributes);
};

// The version these declarations describe; the running shell's is in MajorVersion and
// MinorVersion.
#define EFI_SHELL_MAJOR_VERSION 2
#define EFI_SHELL_MINOR_VERSION 2

// Argv[0] is the program's name, so real arguments run from 1 to Argc - 1. The handles already
// reflect any redirection.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};

struct EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL {
  const CHAR16 *CommandName;
  SHELL_STATUS(EFIAPI *Handler)(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, EFI_SYSTEM_TABLE *SystemTable,
                                EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters, EFI_SHELL_PROTOCOL *Shell);
  // The returned text is allocated for the shell, which frees it, so a handler must not return a
  // static string.
  CHAR16 *(EFIAPI *GetHelp)(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, const CHAR8 *Language);
};

// The EFI 1.10 shell's per-image interface, read only as a fallback when
// the parameters protocol is absent.
struct EFI_SHELL_ARG_INFO {
  UINT32 Attributes;
};
// Argv, Argc and the three streams have the same types as in EFI_SHELL_PARAMETERS_PROTOCOL, so a
// fallback can copy them across unconverted.
struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Info;
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  EFI_FILE_PROTOCOL *StdIn;
  EFI_FILE_PROTOCOL *StdOut;
  EFI_FILE_PROTOCOL *StdErr;
  EFI_SHELL_ARG_INFO *ArgInfo;
  BOOLEAN EchoOn;
};
