// Members the shell's own file objects share: answers for what means nothing
// to an object, and the forwarding of an object that wraps another file
// (ASCII views, watched redirection targets). Internal to the file objects.
#pragma once

#include <Uefi.h>

namespace FileObjectParts {

inline EFI_STATUS EFIAPI OpenNotFound(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64) {
  return EFI_NOT_FOUND;
}
inline EFI_STATUS EFIAPI NothingToDo(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
inline EFI_STATUS EFIAPI GetPositionUnsupported(EFI_FILE_PROTOCOL *, UINT64 *) { return EFI_UNSUPPORTED; }
inline EFI_STATUS EFIAPI SetPositionUnsupported(EFI_FILE_PROTOCOL *, UINT64) { return EFI_UNSUPPORTED; }
inline EFI_STATUS EFIAPI GetInfoUnsupported(EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
inline EFI_STATUS EFIAPI SetInfoUnsupported(EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}
inline EFI_STATUS EFIAPI ReadUnsupported(EFI_FILE_PROTOCOL *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
inline EFI_STATUS EFIAPI WriteUnsupported(EFI_FILE_PROTOCOL *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }

}  // namespace FileObjectParts
