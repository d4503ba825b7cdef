// load: loads and starts driver images, then connects every handle so that
// the new drivers find their devices (unless -nc).
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/List.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FileSystemStrings.h>

namespace {

bool IsDriverCode(EFI_MEMORY_TYPE Type) { return Type == EfiBootServicesCode || Type == EfiRuntimeServicesCode; }

void ConnectEverything() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles) != EFI_SUCCESS) return;
  for (UINTN I = 0; I < Count; ++I) gBS->ConnectController(Handles[I], nullptr, nullptr, TRUE);
  FreePool(Handles);
}

// Loads and starts one file; the messages name it by its full name.
EFI_STATUS LoadDriver(const CHAR16 *Name, bool Connect) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(gShell->GetDevicePathFromFilePath(Name));
  if (!Path) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, Path.Get(), nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    // A refused signature still leaves a loaded image behind.
    if (Status == EFI_SECURITY_VIOLATION && Image != nullptr) gBS->UnloadImage(Image);
    PrintMsg(MSG_LOAD_NOT_IMAGE, FileSystemPackage, Name);
    return Status;
  }
  void *Interface = nullptr;
  EFI_STATUS Found = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface);
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  if (EFI_ERROR(Found) || Loaded == nullptr || !IsDriverCode(Loaded->ImageCodeType)) {
    PrintMsg(MSG_LOAD_NOT_DRIVER, FileSystemPackage, Name);
    // An image that never started leaves memory through Exit.
    gBS->Exit(Image, EFI_INVALID_PARAMETER, 0, nullptr);
    return EFI_INVALID_PARAMETER;
  }
  // Read before the start: a driver may change or remove its own record.
  UINT64 Base = (UINT64)(UINTN)Loaded->ImageBase;
  Status = gBS->StartImage(Image, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    PrintMsg(MSG_LOAD_START_ERROR, FileSystemPackage, Name, Status);
    return Status;
  }
  PrintMsg(MSG_LOAD_LOADED, FileSystemPackage, Name, Base, Status);
  if (Connect) ConnectEverything();
  return EFI_SUCCESS;
}

}  // namespace

SHELL_STATUS LoadCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-nc", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"load", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  UINTN Count = ArgsPositionalCount(Arguments.Package);
  if (Count < 2) {
    PrintMsg(MSG_FS_TOO_FEW, FileSystemPackage, u"load");
    return SHELL_INVALID_PARAMETER;
  }
  bool Connect = !ArgsHasFlag(Arguments.Package, u"-nc");
  // The first failure decides the result: a later success must not hide it.
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (UINTN I = 1; I < Count; ++I) {
    const CHAR16 *Pattern = ArgsGetPositional(Arguments.Package, I);
    EFI_SHELL_FILE_INFO *List = nullptr;
    if (EFI_ERROR(OpenFilesByPattern(Pattern, EFI_FILE_MODE_READ, &List)) || List == nullptr) {
      PrintMsg(MSG_FS_FILE_NOT_FOUND, FileSystemPackage, u"load", Pattern);
      if (List != nullptr) gShell->FreeFileList(&List);
      if (Result == SHELL_SUCCESS) Result = SHELL_NOT_FOUND;
      continue;
    }
    for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&List->Link, EFI_SHELL_FILE_INFO, Link))
      if (EFI_ERROR(LoadDriver(Entry->FullName, Connect)) && Result == SHELL_SUCCESS) Result = SHELL_DEVICE_ERROR;
    gShell->FreeFileList(&List);
  }
  return Result;
}
