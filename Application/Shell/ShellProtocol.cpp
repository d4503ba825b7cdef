// The EFI_SHELL_PROTOCOL instance the shell installs for itself and for the
// images it starts. Members are thin: each hands over to the part of the
// core that owns the service. Everything here is an ABI boundary.
#include <Application/Shell/Aliases.h>
#include <Application/Shell/Arguments.h>
#include <Application/Shell/Environment.h>
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/FileServices.h>
#include <Application/Shell/HelpText.h>
#include <Application/Shell/Script.h>
#include <Application/Shell/Shell.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/CommandRegistry/MapTable.h>
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/HandleDatabase/ProtocolInfo.h>
#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/Format.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Text.h>

namespace {

// --- Environment ------------------------------------------------------------

const CHAR16 *EFIAPI GetEnv(const CHAR16 *Name) {
  // A null name asks for the names of the variables instead of a value. The string is queued, so
  // the caller must not free it and must copy it to keep it past the current prompt line.
  return QueueForFree(Name == nullptr ? GetEnvNames() : GetEnvCopy(Name, nullptr));
}

const CHAR16 *EFIAPI GetEnvEx(const CHAR16 *Name, UINT32 *Attributes) {
  // As GetEnv, and also reports the attributes of the variable. With a null name, Attributes is
  // left untouched.
  return QueueForFree(Name == nullptr ? GetEnvNames() : GetEnvCopy(Name, Attributes));
}

EFI_STATUS EFIAPI SetEnv(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile) {
  return SetEnvPublic(Name, Value, Volatile);
}

// --- Aliases --------------------------------------------------------------------

const CHAR16 *EFIAPI GetAlias(const CHAR16 *Alias, BOOLEAN *Volatile) {
  // Queued like the strings of GetEnv, so the same lifetime holds.
  return QueueForFree(GetAliasCopy(Alias, Volatile));
}

EFI_STATUS EFIAPI SetAlias(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile) {
  return SetAliasPublic(Command, Alias, Replace, Volatile);
}

// --- Manual pages -------------------------------------------------------------

EFI_STATUS EFIAPI GetHelpText(const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText) {
  return FindHelpText(Command, Sections, HelpText);
}

// --- Running command lines for other images -----------------------------------------

// With -nonest (and nonesting still "True") the line runs in this shell;
// otherwise a second instance of the shell runs it, from the image this
// one was loaded from, and its exit status is the line's.
EFI_STATUS EFIAPI Execute(EFI_HANDLE *ParentImageHandle, CHAR16 *CommandLine, CHAR16 **Environment,
                          EFI_STATUS *StatusCode) {
  // Tested up front for both ways of running the line, though just the nested one reads the handle
  // behind the pointer.
  if (ParentImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  // Read again at each call, because a command or script may have changed the variable since
  // StartUp stored it.
  PoolPtr<CHAR16> Nesting(GetEnvCopy(u"nonesting", nullptr));
  if ((ShellCore.StartupOptions & StartupNoNest) && Nesting && StriColl(Nesting.Get(), u"True") == 0) {
    EnvironmentSnapshot Saved;
    // A null Environment means that the line shares the current variables. Otherwise the list is
    // swapped for this one line, and Saved holds what must come back.
    if (Environment != nullptr) TRY(ReplaceEnvironment(Environment, &Saved));
    EFI_STATUS Status = ExecuteLine(CommandLine != nullptr ? CommandLine : u"", StatusCode);
    // Restored whatever ExecuteLine returned, so a failing line does not leave the caller's
    // variables in the shell.
    if (Environment != nullptr) RestoreEnvironment(&Saved);
    return Status;
  }
  // The device's path followed by the file's path on it gives the full path of the shell's image.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Image(AppendDevicePath(ShellCore.ImageDevicePath, ShellCore.ImageFilePath));
  if (!Image) return EFI_OUT_OF_RESOURCES;
  // Shell.efi fills index 0, which the nested shell skips as its image name, and -exit makes it
  // end after the command. "ls fs0:" becomes "Shell.efi -exit ls fs0:", which the nested shell
  // reads as the command ls with the tail fs0:.
  PoolPtr<CHAR16> Line(FormatNew(u"Shell.efi -exit %s", CommandLine != nullptr ? CommandLine : u""));
  if (!Line) return EFI_OUT_OF_RESOURCES;
  return StartImageWithParameters(*ParentImageHandle, Image.Get(), Line.Get(), Environment, StatusCode);
}

// --- Names of devices and GUIDs: the handle database's tables ------------------

EFI_STATUS EFIAPI GetDeviceName(EFI_HANDLE DeviceHandle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, CHAR8 *Language,
                                CHAR16 **BestDeviceName) {
  return DeviceNameOf(DeviceHandle, Flags, Language, BestDeviceName);
}

EFI_STATUS EFIAPI RegisterGuidName(const EFI_GUID *Guid, const CHAR16 *GuidName) {
  return RegisterProtocolName(Guid, GuidName);
}

EFI_STATUS EFIAPI GetGuidName(const EFI_GUID *Guid, const CHAR16 **GuidName) {
  if (Guid == nullptr || GuidName == nullptr) return EFI_INVALID_PARAMETER;
  // The name is the caller's to free, which is why it can go into the queue.
  CHAR16 *Name = ProtocolNameOf(Guid, nullptr);
  if (Name == nullptr) return EFI_NOT_FOUND;
  *GuidName = QueueForFree(Name);
  // Name was not null, so null here means that the queue had no memory and has freed the name.
  // That is kept apart from EFI_NOT_FOUND, which says that the GUID has no name.
  return *GuidName != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI GetGuidFromName(const CHAR16 *GuidName, EFI_GUID *Guid) {
  if (GuidName == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID *Found = nullptr;
  // Found points at a GUID held by the lookup's side, so the caller gets a copy and *Guid stays
  // unchanged on failure.
  TRY(ProtocolGuidOf(GuidName, nullptr, &Found));
  *Guid = *Found;
  return EFI_SUCCESS;
}

// --- Mappings, current directories and paths ---------------------------------------

const EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromMap(const CHAR16 *Mapping) {
  if (Mapping == nullptr) return nullptr;
  UINTN Length = StrLen(Mapping);
  // A name may come with or without its colon: fs0: is looked up as it is, fs0 as fs0:.
  if (Length != 0 && Mapping[Length - 1] == u':') {
    MapEntry *Entry = FindMapEntry(Mapping);
    // This is the map entry's own path, not a copy. The caller must not free it, and it is gone
    // once SetMap removes or rebinds the name.
    return Entry != nullptr ? Entry->DevicePath : nullptr;
  }
  PoolPtr<CHAR16> Named(FormatNew(u"%s:", Mapping));
  MapEntry *Entry = Named ? FindMapEntry(Named.Get()) : nullptr;
  return Entry != nullptr ? Entry->DevicePath : nullptr;
}

const CHAR16 *EFIAPI GetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  // One device can have several names; they come back as one queued string, parted by semicolons.
  return QueueForFree(MapNamesOfDevicePath(DevicePath));
}

// A null path deletes the mapping; otherwise the name is (re)bound to a
// device that is a file system or a block device.
EFI_STATUS EFIAPI SetMap(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *Mapping) {
  UINTN Length = Mapping != nullptr ? StrLenBounded(Mapping) : 0;
  // Unlike GetDevicePathFromMap, the colon is required here: fs0: is accepted, fs0 is not. The
  // length is tested before the last character is read, so an empty name does not index before the
  // text.
  if (Length == 0 || Length > MaxTextLength || Mapping[Length - 1] != u':') return EFI_INVALID_PARAMETER;
  MapEntry *Existing = FindMapEntry(Mapping);
  if (DevicePath == nullptr) {
    if (Existing == nullptr) return EFI_NOT_FOUND;
    // The current directory goes with its mapping: nothing may go on
    // naming a device that is no longer mapped.
    const CHAR16 *Current = CurrentMappingName();
    // Worked out before the entry is removed, so the answer does not depend on what the removal
    // leaves behind.
    bool WasCurrent = Current != nullptr && StriColl(Current, Mapping) == 0;
    RemoveMapEntry(Existing);
    if (WasCurrent) ForgetCurrentDirectory();
    return EFI_SUCCESS;
  }
  // Must come before the path is copied, because copying walks the nodes by the lengths stored in
  // them.
  if (!DevicePathIsWellFormed(DevicePath)) return EFI_INVALID_PARAMETER;
  bool Device = false;
  // One match is enough. A device with neither protocol leaves Device false.
  for (EFI_GUID *Protocol : {&gEfiSimpleFileSystemProtocolGuid, &gEfiBlockIoProtocolGuid}) {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Copy(DuplicateDevicePath(DevicePath));
    if (!Copy) return EFI_OUT_OF_RESOURCES;
    // LocateDevicePath moves the pointer it is given, so Walk moves while Copy keeps the start for
    // freeing. The second protocol begins again with a fresh copy.
    EFI_DEVICE_PATH_PROTOCOL *Walk = Copy.Get();
    EFI_HANDLE Handle = nullptr;
    // LocateDevicePath accepts the closest device above the path, so the rest must be empty. For a
    // disk path with a partition node that no handle matches, Walk stops at that node and the
    // device does not count.
    if (gBS->LocateDevicePath(Protocol, &Walk, &Handle) == EFI_SUCCESS && IsDevicePathEnd(Walk)) Device = true;
  }
  // Decided before the old entry is touched, so a rejected path leaves the existing mapping as it
  // was.
  if (!Device) return EFI_INVALID_PARAMETER;
  // The current mapping is known by its name, so replacing or deleting the
  // entry leaves nothing pointing at freed memory.
  if (Existing != nullptr) RemoveMapEntry(Existing);
  return AddMapEntry(Mapping, DevicePath, nullptr, false);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromFilePath(const CHAR16 *Path) { return DevicePathFromShellPath(Path); }

// The string is not queued: the caller owns it, as FindStartupScript does by putting it in a
// PoolPtr.
CHAR16 *EFIAPI GetFilePathFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) { return ShellPathFromDevicePath(Path); }

const CHAR16 *EFIAPI GetCurDir(const CHAR16 *FileSystemMapping) {
  // Queued, so it lives as long as the strings of GetEnv.
  return QueueForFree(GetCurDirCopy(FileSystemMapping));
}

EFI_STATUS EFIAPI SetCurDir(const CHAR16 *FileSystem, const CHAR16 *Dir) { return SetCurDirInternal(FileSystem, Dir); }

EFI_STATUS EFIAPI OpenFileList(CHAR16 *Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList) {
  return OpenFileListByPath(Path, OpenMode, FileList);
}
EFI_STATUS EFIAPI FreeFileList(EFI_SHELL_FILE_INFO **FileList) { return FreeShellFileList(FileList); }
EFI_STATUS EFIAPI RemoveDupInFileList(EFI_SHELL_FILE_INFO **FileList) { return RemoveDuplicatesInFileList(FileList); }
EFI_STATUS EFIAPI FindFiles(const CHAR16 *Pattern, EFI_SHELL_FILE_INFO **FileList) {
  return FindFilesByPattern(Pattern, FileList);
}
EFI_STATUS EFIAPI FindFilesInDir(SHELL_FILE_HANDLE Directory, EFI_SHELL_FILE_INFO **FileList) {
  return FindFilesInDirectory(Directory, FileList);
}
EFI_STATUS EFIAPI OpenRoot(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle) {
  return OpenRootOfDevicePath(DevicePath, FileHandle);
}
EFI_STATUS EFIAPI OpenRootByHandle(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE *FileHandle) {
  return OpenRootOfHandle(DeviceHandle, FileHandle);
}

// --- Shell state --------------------------------------------------------------

BOOLEAN EFIAPI BatchIsActive() { return GetRunningScript() != nullptr ? TRUE : FALSE; }
// Set once in ShellMain, when the image handle carried no parameters protocol from a parent.
BOOLEAN EFIAPI IsRootShell() { return ShellCore.RootInstance; }
// Lasts for the current command line at most, since PromptOnce switches it off before the next
// prompt.
VOID EFIAPI EnablePageBreak() { ShellCore.PageBreakOn = TRUE; }
VOID EFIAPI DisablePageBreak() { ShellCore.PageBreakOn = FALSE; }
BOOLEAN EFIAPI GetPageBreak() { return ShellCore.PageBreakOn; }

// --- Files: the special names and the pass-through members --------------------

EFI_STATUS EFIAPI OpenFileByName(const CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode) {
  return OpenFileByShellName(FileName, FileHandle, OpenMode);
}

EFI_STATUS EFIAPI CreateFile(const CHAR16 *FileName, UINT64 FileAttribs, SHELL_FILE_HANDLE *FileHandle) {
  return CreateFileByShellName(FileName, FileAttribs, FileHandle);
}

EFI_STATUS EFIAPI CloseFile(SHELL_FILE_HANDLE FileHandle) { return CloseShellFile(FileHandle); }

EFI_STATUS EFIAPI DeleteFileByName(const CHAR16 *FileName) { return DeleteFileByShellName(FileName); }

EFI_STATUS EFIAPI ReadFile(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  // The call goes through the handle's own function table, so console objects and files on disk
  // are read alike. PromptOnce depends on this when it reads StdIn.
  return FileHandle->Read(FileHandle, ReadSize, Buffer);
}

EFI_STATUS EFIAPI WriteFile(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  return FileHandle->Write(FileHandle, BufferSize, Buffer);
}

EFI_STATUS EFIAPI DeleteFile(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  // Delete closes the handle whatever it returns, so the name kept for it must go first; the
  // address could later belong to another file.
  ForgetHandleName(FileHandle);
  return FileHandle->Delete(FileHandle);
}

EFI_STATUS EFIAPI GetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 *Position) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  return FileHandle->GetPosition(FileHandle, Position);
}

EFI_STATUS EFIAPI SetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 Position) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  return FileHandle->SetPosition(FileHandle, Position);
}

EFI_STATUS EFIAPI FlushFile(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  return FileHandle->Flush(FileHandle);
}

EFI_FILE_INFO *EFIAPI GetFileInfo(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == nullptr) return nullptr;
  // A first guess: the fixed part plus 256 characters, or 512 bytes, for the file name.
  UINTN Size = SIZE_OF_EFI_FILE_INFO + 256 * sizeof(CHAR16);
  // GetInfo writes the size it needs into Size when the buffer is too small, and the next pass
  // allocates that much. Four attempts leave room for a name that grows in between and still end
  // if the driver keeps asking for more.
  for (int Attempt = 0; Attempt < 4; ++Attempt) {
    PoolPtr<EFI_FILE_INFO> Info(static_cast<EFI_FILE_INFO *>(AllocateZeroPool(Size)));
    if (!Info) return nullptr;
    EFI_STATUS Status = FileHandle->GetInfo(FileHandle, &gEfiFileInfoGuid, &Size, Info.Get());
    // Release hands the buffer to the caller, who frees it. On the other paths PoolPtr frees it.
    if (Status == EFI_SUCCESS) return Info.Release();
    if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  }
  return nullptr;
}

EFI_STATUS EFIAPI SetFileInfo(SHELL_FILE_HANDLE FileHandle, const EFI_FILE_INFO *FileInfo) {
  if (FileHandle == nullptr || FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  // The length comes from the structure's own Size member, which the caller must have set to cover
  // the fixed part and the name.
  return FileHandle->SetInfo(FileHandle, &gEfiFileInfoGuid, (UINTN)FileInfo->Size,
                             const_cast<EFI_FILE_INFO *>(FileInfo));
}

EFI_STATUS EFIAPI GetFileSize(SHELL_FILE_HANDLE FileHandle, UINT64 *Size) {
  if (FileHandle == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  PoolPtr<EFI_FILE_INFO> Info(GetFileInfo(FileHandle));
  // GetFileInfo gives no reason for a null, so a null handle's check aside, its failures all
  // become EFI_DEVICE_ERROR.
  if (!Info) return EFI_DEVICE_ERROR;
  *Size = Info->FileSize;
  return EFI_SUCCESS;
}

}  // namespace

// Filled by position, so the order must be that of EFI_SHELL_PROTOCOL. The compiler does not
// notice two swapped members of the same type, such as EnablePageBreak and DisablePageBreak. The
// object is writable because StartUp puts the break event into it and UninstallShellProtocol
// clears it again. The version numbers here are also the ones shown in the banner and stored in
// uefishellversion.
EFI_SHELL_PROTOCOL ShellProtocolInstance = {
    Execute,
    GetEnv,
    SetEnv,
    GetAlias,
    SetAlias,
    GetHelpText,
    GetDevicePathFromMap,
    GetMapFromDevicePath,
    GetDevicePathFromFilePath,
    GetFilePathFromDevicePath,
    SetMap,
    GetCurDir,
    SetCurDir,
    OpenFileList,
    FreeFileList,
    RemoveDupInFileList,
    BatchIsActive,
    IsRootShell,
    EnablePageBreak,
    DisablePageBreak,
    GetPageBreak,
    GetDeviceName,
    GetFileInfo,
    SetFileInfo,
    OpenFileByName,
    CloseFile,
    CreateFile,
    ReadFile,
    WriteFile,
    DeleteFile,
    DeleteFileByName,
    GetFilePosition,
    SetFilePosition,
    FlushFile,
    FindFiles,
    FindFilesInDir,
    GetFileSize,
    OpenRoot,
    OpenRootByHandle,
    nullptr,  // ExecutionBreak, created at start-up
    EFI_SHELL_MAJOR_VERSION,
    EFI_SHELL_MINOR_VERSION,
    RegisterGuidName,
    GetGuidName,
    GetGuidFromName,
    GetEnvEx,
};
