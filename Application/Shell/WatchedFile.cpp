// A file that remembers the first write that failed. Redirection puts one
// over every output target, so that output the target could not take (a
// full volume, a disk that fails, a variable store that refuses the value)
// is reported when the command line is done, whatever the command itself
// did with the error: a line whose output was lost never looks like one
// that succeeded.
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/FileServices.h>
#include <Library/Support/Memory.h>

namespace {

struct WatchedFile {
  EFI_FILE_PROTOCOL Protocol;
  EFI_FILE_PROTOCOL *Wrapped;
  EFI_STATUS FirstFailure;
};

WatchedFile *Watched(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<WatchedFile *>(This); }
EFI_FILE_PROTOCOL *Inner(EFI_FILE_PROTOCOL *This) { return Watched(This)->Wrapped; }

EFI_STATUS Note(EFI_FILE_PROTOCOL *This, EFI_STATUS Status) {
  if (EFI_ERROR(Status) && !EFI_ERROR(Watched(This)->FirstFailure)) Watched(This)->FirstFailure = Status;
  return Status;
}

EFI_STATUS EFIAPI WatchedOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *Name, UINT64 Mode,
                              UINT64 Attributes) {
  return Inner(This)->Open(Inner(This), New, Name, Mode, Attributes);
}
// The wrapped file may have been opened by name: its entry in the
// handle-name table goes with it.
EFI_STATUS EFIAPI WatchedClose(EFI_FILE_PROTOCOL *This) {
  EFI_FILE_PROTOCOL *File = Inner(This);
  FreePool(This);
  ForgetHandleName(File);
  return File->Close(File);
}
EFI_STATUS EFIAPI WatchedDelete(EFI_FILE_PROTOCOL *This) {
  EFI_FILE_PROTOCOL *File = Inner(This);
  FreePool(This);
  ForgetHandleName(File);
  return File->Delete(File);
}
EFI_STATUS EFIAPI WatchedRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  return Inner(This)->Read(Inner(This), Size, Buffer);
}
EFI_STATUS EFIAPI WatchedWrite(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  return Note(This, Inner(This)->Write(Inner(This), Size, Buffer));
}
EFI_STATUS EFIAPI WatchedGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  return Inner(This)->GetPosition(Inner(This), Position);
}
EFI_STATUS EFIAPI WatchedSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  return Inner(This)->SetPosition(Inner(This), Position);
}
EFI_STATUS EFIAPI WatchedGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
  return Inner(This)->GetInfo(Inner(This), Type, Size, Buffer);
}
EFI_STATUS EFIAPI WatchedSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN Size, VOID *Buffer) {
  return Inner(This)->SetInfo(Inner(This), Type, Size, Buffer);
}
EFI_STATUS EFIAPI WatchedFlush(EFI_FILE_PROTOCOL *This) { return Note(This, Inner(This)->Flush(Inner(This))); }

}  // namespace

EFI_FILE_PROTOCOL *CreateWatchedFile(EFI_FILE_PROTOCOL *Wrapped) {
  if (Wrapped == nullptr) return nullptr;
  auto *File = static_cast<WatchedFile *>(AllocateZeroPool(sizeof(WatchedFile)));
  if (File == nullptr) return nullptr;
  File->Wrapped = Wrapped;
  File->FirstFailure = EFI_SUCCESS;
  File->Protocol = {EFI_FILE_PROTOCOL_REVISION, WatchedOpen,   WatchedClose,       WatchedDelete,
                    WatchedRead,                WatchedWrite,  WatchedGetPosition, WatchedSetPosition,
                    WatchedGetInfo,             WatchedSetInfo, WatchedFlush,      nullptr,
                    nullptr,                    nullptr,       nullptr};
  return &File->Protocol;
}

EFI_STATUS CloseWatchedFile(EFI_FILE_PROTOCOL *File) {
  EFI_STATUS Failure = Watched(File)->FirstFailure;
  EFI_STATUS Closed = CloseShellFile(File);
  return EFI_ERROR(Failure) ? Failure : Closed;
}
