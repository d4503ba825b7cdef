// The console's standard files and the NUL file.
#include <Application/Shell/FileObjectParts.h>
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/LineEditor.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>

namespace {

using namespace FileObjectParts;

// Passes written bytes to a text output as a terminated string.
EFI_STATUS WriteToConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, UINTN *BufferSize, VOID *Buffer, bool SkipMark) {
  // A null buffer passes only together with a size of zero, which then counts as an empty write.
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  if (Out == nullptr) return EFI_UNSUPPORTED;
  UINTN Characters = *BufferSize / sizeof(CHAR16);
  const auto *Text = static_cast<const CHAR16 *>(Buffer);
  // Just the first character of a write is tested, so a mark further in is passed on. Standard
  // error asks for no skipping.
  if (SkipMark && Characters != 0 && Text[0] == 0xFEFF) {
    ++Text;
    --Characters;
  }
  if (Characters == 0) return EFI_SUCCESS;
  // The caller's buffer is bounded by its size alone, while OutputString reads up to a terminator,
  // so the copy has one character more.
  PoolPtr<CHAR16> Copy(AllocateArray<CHAR16>(Characters + 1));
  if (!Copy) return EFI_OUT_OF_RESOURCES;
  CopyMem(Copy.Get(), Text, Characters * sizeof(CHAR16));
  return Out->OutputString(Out, Copy.Get());
}

EFI_STATUS EFIAPI StdOutWrite(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *Buffer) {
  // This option silences standard output alone; StdErrWrite has no such test, so error text still
  // appears.
  if (ShellCore.StartupOptions & StartupNoConsoleOut) return EFI_UNSUPPORTED;
  return WriteToConsole(gST->ConOut, BufferSize, Buffer, true);
}

EFI_STATUS EFIAPI StdErrWrite(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *Buffer) {
  return WriteToConsole(gST->StdErr, BufferSize, Buffer, false);
}

EFI_STATUS EFIAPI StdInRead(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  return ReadConsoleLine(BufferSize, static_cast<CHAR16 *>(Buffer));
}

EFI_STATUS EFIAPI NulRead(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  *BufferSize = 0;
  // Success with a size of zero is how a file read reports the end of the file, so a reader of NUL
  // stops at once.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NulWrite(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *) {
  // The size stays as it was, which tells the caller that every byte was taken.
  return BufferSize == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

constexpr EFI_FILE_PROTOCOL MakeFile(decltype(EFI_FILE_PROTOCOL::Read) Read,
                                     decltype(EFI_FILE_PROTOCOL::Write) Write) {
  // The values follow the member order of EFI_FILE_PROTOCOL. Close, Delete and Flush all do
  // nothing, so a command may close one of these shared static objects and the next command can
  // still use it.
  return EFI_FILE_PROTOCOL{EFI_FILE_PROTOCOL_REVISION, OpenNotFound, NothingToDo, NothingToDo, Read, Write,
                           GetPositionUnsupported, SetPositionUnsupported, GetInfoUnsupported, SetInfoUnsupported,
                           NothingToDo, nullptr, nullptr, nullptr, nullptr};
}

// The NUL text input: keys never come; its wait event is always ready so
// that waiting on it cannot hang.
struct NulTextInput {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
};

EFI_STATUS EFIAPI NulInputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI NulInputRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) { return EFI_NOT_READY; }
// Firmware calls this whenever somebody waits on or checks the event while it is not signalled;
// signalling it from here makes the wait end.
VOID EFIAPI SignalSelf(EFI_EVENT Event, VOID *) { gBS->SignalEvent(Event); }

}  // namespace

EFI_FILE_PROTOCOL ConsoleStdIn = MakeFile(StdInRead, WriteUnsupported);
EFI_FILE_PROTOCOL ConsoleStdOut = MakeFile(ReadUnsupported, StdOutWrite);
EFI_FILE_PROTOCOL ConsoleStdErr = MakeFile(ReadUnsupported, StdErrWrite);
EFI_FILE_PROTOCOL NulFile = MakeFile(NulRead, NulWrite);

EFI_SIMPLE_TEXT_INPUT_PROTOCOL *CreateNulTextInput() {
  auto *Input = static_cast<NulTextInput *>(AllocateZeroPool(sizeof(NulTextInput)));
  if (Input == nullptr) return nullptr;
  Input->Protocol.Reset = NulInputReset;
  Input->Protocol.ReadKeyStroke = NulInputRead;
  if (gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalSelf, nullptr, &Input->Protocol.WaitForKey) !=
      EFI_SUCCESS) {
    // Without its event the input would be incomplete, so the half-built object is given back and
    // the caller gets null.
    FreePool(Input);
    return nullptr;
  }
  return &Input->Protocol;
}

void DestroyNulTextInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input) {
  if (Input == nullptr) return;
  // The event goes first, because its handle is stored in the memory freed next. Protocol is the
  // first member of NulTextInput, so its address is also that of the allocation.
  gBS->CloseEvent(Input->WaitForKey);
  FreePool(Input);
}
