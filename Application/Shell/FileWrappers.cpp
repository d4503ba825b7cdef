// Memory files, variable files, the ASCII view, and the text consoles that
// sit on a file, so that redirection catches both the shell's files and the
// system table's consoles.
#include <Application/Shell/Environment.h>
#include <Application/Shell/FileObjectParts.h>
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/FileServices.h>
#include <Library/Support/Globals.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>

// Builds objects that look like firmware file or console protocols but keep their data elsewhere:
// in a growing pool buffer, in a shell variable, in another file seen as 8-bit text, or, for the
// consoles, in an open shell file. Each object is one pool allocation that begins with its
// protocol structure, so a callback gets its whole object back by casting the protocol pointer it
// was called with. The Create functions fill in the callback tables, and the matching close frees
// the object. Closing a file wrapper also closes the file under it, while closing a console leaves
// its file open. AsciiStdIn is shared state: TextInRead consults it for each keystroke to know how
// many file bytes one key uses up.
BOOLEAN AsciiStdIn;

namespace {

using namespace FileObjectParts;

// UCS-2 text of a buffer of Size bytes as 8-bit text (each character cut to
// its low byte), newly allocated with a terminating zero.
CHAR8 *NarrowBuffer(const VOID *Buffer, UINTN Size, UINTN *Length) {
  // An odd last byte is dropped by the division: 5 bytes give 2 characters.
  UINTN Characters = Size / sizeof(CHAR16);
  // The loop below does not write the last element, so the terminating zero depends on the array
  // coming back zeroed. The caller owns the result.
  CHAR8 *Text = AllocateArray<CHAR8>(Characters + 1);
  if (Text == nullptr) return nullptr;
  const auto *Wide = static_cast<const CHAR16 *>(Buffer);
  // U+0141 becomes 0x41, the letter A: characters above 0xFF do not survive the trip and cannot be
  // told apart afterwards.
  for (UINTN I = 0; I < Characters; ++I) Text[I] = (CHAR8)(Wide[I] & 0xFF);
  *Length = Characters;
  return Text;
}

// --- Memory files ---------------------------------------------------------------

struct MemoryFile {
  EFI_FILE_PROTOCOL Protocol;
  UINT8 *Buffer;
  // Offset in bytes where the next read or write takes place; both share it. In a Unicode file it
  // counts the two bytes of the byte-order mark.
  UINTN Position;
  // BufferSize is what is allocated and FileSize is what readers may see. The gap between them is
  // spare room for later writes, plus the uncounted zero that follows 8-bit text.
  UINTN BufferSize;
  UINTN FileSize;
  // When false, writers still hand in UCS-2 text, but it is stored as one byte per character.
  BOOLEAN Unicode;
};

MemoryFile *AsMemory(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<MemoryFile *>(This); }

// Grows at least by Extra and, once the file is large, by half of what it
// has, so that a pipe carrying megabytes in small writes is not copied over
// and over (growing by the write's size alone made that quadratic).
bool GrowMemory(MemoryFile *File, UINTN Needed, UINTN Extra) {
  // Needed is the total size the buffer must reach, while Extra is an amount to add to the present
  // size. With a 2-byte buffer, a 10-byte Unicode write at position 2 passes Needed 12 and Extra
  // 1034, and the buffer grows to 1036.
  if (Needed <= File->BufferSize) return true;
  UINTN NewSize;
  if (!AddSize(File->BufferSize, Extra, &NewSize)) return false;
  UINTN Half = File->BufferSize / 2;
  // At 1,000,000 bytes and an Extra of 1034, half is larger, so the new size is 1,500,000. If
  // either sum overflows, the call fails with the old buffer still in place.
  if (Half > Extra && !AddSize(File->BufferSize, Half, &NewSize)) return false;
  // Keeps the promise to the caller even when Extra alone would not reach the end of the pending
  // write.
  if (NewSize < Needed) NewSize = Needed;
  // Buffer and BufferSize change only after the reallocation has succeeded, so a failed write
  // leaves the file's contents and sizes as they were.
  auto *Grown = static_cast<UINT8 *>(ReallocatePool(File->BufferSize, NewSize, File->Buffer));
  if (Grown == nullptr) return false;
  File->Buffer = Grown;
  File->BufferSize = NewSize;
  return true;
}

EFI_STATUS EFIAPI MemoryRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  MemoryFile *File = AsMemory(This);
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  // A new Unicode file stands at position 2 with FileSize 0 until its first write, so a plain
  // subtraction would wrap to a huge count. Such a file reads as empty.
  UINTN Left = File->FileSize > File->Position ? File->FileSize - File->Position : 0;
  // A request reaching past the end is shortened, and at the end itself the answer is success with
  // size 0, which is how readers recognise the end of the file.
  if (*BufferSize > Left) *BufferSize = Left;
  CopyMem(Buffer, File->Buffer + File->Position, *BufferSize);
  File->Position += *BufferSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  MemoryFile *File = AsMemory(This);
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  if (File->Unicode) {
    UINTN Needed;
    // The sum is checked for overflow before it is used as a size, because a wrapped value would
    // pass GrowMemory's test and let the copy run past the buffer.
    if (!AddSize(File->Position, *BufferSize, &Needed)) return EFI_OUT_OF_RESOURCES;
    if (!GrowMemory(File, Needed, *BufferSize + 1024)) return EFI_OUT_OF_RESOURCES;
    CopyMem(File->Buffer + File->Position, Buffer, *BufferSize);
    File->Position += *BufferSize;
  } else {
    UINTN Length = 0;
    PoolPtr<CHAR8> Text(NarrowBuffer(Buffer, *BufferSize, &Length));
    if (!Text) return EFI_OUT_OF_RESOURCES;
    UINTN Needed;
    // Room is reserved for the terminating zero, and it is copied too, but Position advances by
    // Length only. The next write therefore overwrites it: "ab" then "cd" gives "abcd" and one
    // zero, with a size of 4.
    if (!AddSize(File->Position, Length + 1, &Needed)) return EFI_OUT_OF_RESOURCES;
    if (!GrowMemory(File, Needed, Length + 1025)) return EFI_OUT_OF_RESOURCES;
    CopyMem(File->Buffer + File->Position, Text.Get(), Length + 1);
    File->Position += Length;
  }
  // The file ends where the latest write ended. Going back to position 2 in a 10-byte Unicode file
  // and writing 4 bytes leaves a size of 6.
  File->FileSize = File->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = AsMemory(This)->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemorySetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  MemoryFile *File = AsMemory(This);
  // The end itself is a valid position, anything after it is refused, so no gap of unwritten bytes
  // can arise. The check also makes the cast to UINTN lossless.
  if (Position > File->FileSize) return EFI_INVALID_PARAMETER;
  File->Position = (UINTN)Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryClose(EFI_FILE_PROTOCOL *This) {
  MemoryFile *File = AsMemory(This);
  FreePool(File->Buffer);
  FreePool(File);
  return EFI_SUCCESS;
}

// --- Variable files -------------------------------------------------------------

struct VariableFile {
  EFI_FILE_PROTOCOL Protocol;
  // The object's own copy of the name, freed by CloseVariable.
  CHAR16 *Name;
  // Settled when the object is created and passed along with each store, so all writes through one
  // object use the same kind of variable.
  BOOLEAN Volatile;
  // Where the next read continues, counting the byte-order mark in front.
  UINTN Position;
};

VariableFile *AsVariable(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<VariableFile *>(This); }

// The variable's value as bytes (null with size 0 when it does not exist).
EFI_STATUS ReadValue(const CHAR16 *Name, PoolPtr<UINT8> *Value, UINTN *Size) {
  *Size = 0;
  Value->Reset();
  UINTN Needed = 0;
  // Asking with size 0 and no buffer makes the firmware report the needed size through
  // EFI_BUFFER_TOO_SMALL. A missing variable counts as an empty value, not as an error, which lets
  // the first write to a new variable work.
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gShellVariableGuid, nullptr, &Needed, nullptr);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (Status != EFI_BUFFER_TOO_SMALL) return Status == EFI_SUCCESS ? EFI_SUCCESS : Status;
  // The spare zeroed character keeps the value terminated even if it was stored without a
  // terminator. It is not included in Size.
  Value->Reset(static_cast<UINT8 *>(AllocateZeroPool(Needed + sizeof(CHAR16))));
  if (!*Value) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gShellVariableGuid, nullptr, &Needed, Value->Get());
  if (EFI_ERROR(Status)) return Status;
  *Size = Needed;
  return EFI_SUCCESS;
}

// Stores bytes as the variable's new value through the environment, so the
// shell's own view stays in step.
EFI_STATUS StoreValue(VariableFile *File, const UINT8 *Data, UINTN Size) {
  // Works in whole characters, so an odd last byte is not stored. The copy exists because the
  // environment is given text, while Data need not end in a zero.
  UINTN Characters = Size / sizeof(CHAR16);
  PoolPtr<CHAR16> Text(AllocateArray<CHAR16>(Characters + 1));
  if (!Text) return EFI_OUT_OF_RESOURCES;
  CopyMem(Text.Get(), Data, Characters * sizeof(CHAR16));
  return StoreEnvVariable(File->Name, Text.Get(), File->Volatile);
}

EFI_STATUS EFIAPI VariableRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  VariableFile *File = AsVariable(This);
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Only whole characters are handed out: a request for 5 bytes is treated as 4, and one for 1
  // byte as a size query.
  UINTN Wanted = *BufferSize & ~(UINTN)1;
  PoolPtr<UINT8> Value;
  UINTN Size = 0;
  EFI_STATUS Status = ReadValue(File->Name, &Value, &Size);
  if (EFI_ERROR(Status)) return Status;
  // The byte-order mark is not part of the variable but counts in the size. A value of 4 bytes
  // reads as 6.
  UINTN Total = Size + sizeof(CHAR16);
  // A query moves nothing and needs no buffer; it reports the whole size, not what is left after
  // Position.
  if (Wanted == 0) {
    *BufferSize = Total;
    return Size != 0 ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The value is fetched anew on each read and may have become shorter since the last one.
  // Clamping Position keeps the next subtraction from wrapping.
  UINTN Position = File->Position < Total ? File->Position : Total;
  UINTN Count = Total - Position < Wanted ? Total - Position : Wanted;
  auto *Out = static_cast<UINT8 *>(Buffer);
  for (UINTN I = 0; I < Count; ++I) {
    UINTN At = Position + I;
    // Offsets 0 and 1 are the mark in little-endian order, and later offsets are shifted by 2 into
    // the value. For the value "AB", reads of 4 bytes give FF FE 41 00, then 42 00, then nothing.
    Out[I] = At < 2 ? (At == 0 ? 0xFF : 0xFE) : Value[At - 2];
  }
  File->Position = Position + Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  VariableFile *File = AsVariable(This);
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  // Writing appends: the present value is read, the new bytes are joined to it, and the whole is
  // stored again. The read position plays no part and is not moved.
  PoolPtr<UINT8> Value;
  UINTN Size = 0;
  EFI_STATUS Status = ReadValue(File->Name, &Value, &Size);
  if (EFI_ERROR(Status)) return Status;
  UINTN Total;
  if (!AddSize(Size, *BufferSize, &Total)) return EFI_OUT_OF_RESOURCES;
  PoolPtr<UINT8> Joined(static_cast<UINT8 *>(AllocateZeroPool(Total + sizeof(CHAR16))));
  if (!Joined) return EFI_OUT_OF_RESOURCES;
  CopyMem(Joined.Get(), Value.Get(), Size);
  CopyMem(Joined.Get() + Size, Buffer, *BufferSize);
  return StoreValue(File, Joined.Get(), Total);
}

// Removes one trailing CR LF (what "echo x" leaves) and frees the object.
EFI_STATUS CloseVariable(VariableFile *File) {
  PoolPtr<UINT8> Value;
  UINTN Size = 0;
  EFI_STATUS Status = ReadValue(File->Name, &Value, &Size);
  // At least two characters must be present before looking at the last two. A value of "x" CR LF
  // has 6 bytes and is stored again with 2; only one line end is taken off.
  if (!EFI_ERROR(Status) && Size >= 4) {
    const auto *Text = reinterpret_cast<const CHAR16 *>(Value.Get());
    UINTN Characters = Size / sizeof(CHAR16);
    if (Text[Characters - 2] == u'\r' && Text[Characters - 1] == u'\n')
      Status = StoreValue(File, Value.Get(), Size - 2 * sizeof(CHAR16));
  }
  // The object is freed whatever the status says, so the caller must not use or close it again
  // after a failure.
  FreePool(File->Name);
  FreePool(File);
  return Status;
}

EFI_STATUS EFIAPI VariableClose(EFI_FILE_PROTOCOL *This) { return CloseVariable(AsVariable(This)); }

EFI_STATUS EFIAPI VariableDelete(EFI_FILE_PROTOCOL *This) {
  VariableFile *File = AsVariable(This);
  StoreEnvVariable(File->Name, nullptr, File->Volatile);
  // After the variable is gone, ReadValue reports size 0, so the line-end trimming stores nothing
  // back and CloseVariable merely frees the object.
  return CloseVariable(File);
}

// --- The ASCII view ---------------------------------------------------------------

// A file object over another file: both kinds below begin with these two
// members, so the forwarding members serve both.
struct WrapperHead {
  EFI_FILE_PROTOCOL Protocol;
  EFI_FILE_PROTOCOL *Wrapped;
};

struct AsciiView {
  EFI_FILE_PROTOCOL Protocol;
  EFI_FILE_PROTOCOL *Wrapped;
  // The byte-order mark stands before the first byte without taking a byte
  // of its own: once given, the start of the file is not the mark again
  // until the position is set (a reader taking one character at a time,
  // or an empty file, would otherwise get marks for ever).
  bool MarkGiven;
};

// A redirection target that remembers the first write or flush that failed,
// so that output lost on a full volume or a failing disk is reported when
// the command line is done, whatever the command did with the error.
struct WatchedFile {
  EFI_FILE_PROTOCOL Protocol;
  EFI_FILE_PROTOCOL *Wrapped;
  EFI_STATUS FirstFailure;
};

// Valid only for objects laid out like WrapperHead. The cast is unchecked: given a memory file, it
// would return the data buffer as if it were a file.
EFI_FILE_PROTOCOL *Inner(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<WrapperHead *>(This)->Wrapped; }

EFI_STATUS EFIAPI AsciiRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_PROTOCOL *File = Inner(This);
  // The caller's size is in UCS-2 bytes while the wrapped file holds one byte per character, so 8
  // bytes of buffer mean at most 4 bytes of file.
  UINTN Characters = (*BufferSize & ~(UINTN)1) / sizeof(CHAR16);
  if (Characters == 0) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto *Out = static_cast<CHAR16 *>(Buffer);
  UINTN Placed = 0;
  UINT64 Position = 0;
  auto *View = reinterpret_cast<AsciiView *>(This);
  // Both tests are needed: the flag stops a second mark while the file still stands at 0, and the
  // position stops a mark in the middle. On a file "abcdef", a first read of 8 bytes gives the
  // mark and "abc", the next gives "def".
  if (!View->MarkGiven && File->GetPosition(File, &Position) == EFI_SUCCESS && Position == 0) {
    Out[Placed++] = 0xFEFF;
    --Characters;
    View->MarkGiven = true;
  }
  UINTN Bytes = Characters;
  // A one-character read at the start is filled by the mark alone, leaving no bytes to fetch. One
  // byte is allocated anyway so that a null result can only mean failure, and the file read is
  // skipped.
  PoolPtr<UINT8> Raw(static_cast<UINT8 *>(AllocatePool(Bytes == 0 ? 1 : Bytes)));
  if (!Raw) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Bytes != 0 ? File->Read(File, &Bytes, Raw.Get()) : EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  // Each byte widens to the character of the same value, and a zero byte ends the text of this
  // read.
  for (UINTN I = 0; I < Bytes && Raw[I] != 0; ++I) Out[Placed++] = Raw[I];
  *BufferSize = Placed * sizeof(CHAR16);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AsciiWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  UINTN Length = 0;
  PoolPtr<CHAR8> Text(NarrowBuffer(Buffer, *BufferSize, &Length));
  if (!Text) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_PROTOCOL *File = Inner(This);
  // The inner file updates this narrow count, so the caller's size stays in its own UCS-2 bytes.
  UINTN Written = Length;
  return File->Write(File, &Written, Text.Get());
}

EFI_STATUS EFIAPI ForwardOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *Name, UINT64 Mode, UINT64 Attr) {
  return Inner(This)->Open(Inner(This), New, Name, Mode, Attr);
}
// The wrapped file was opened by name: its entry in the handle-name table
// goes with it, or a later handle at the same address would inherit the name.
EFI_STATUS EFIAPI ForwardClose(EFI_FILE_PROTOCOL *This) {
  // The inner pointer has to be fetched before the wrapper that holds it is freed. The name is
  // forgotten while the inner handle is still open, before its address can be given to another
  // file.
  EFI_FILE_PROTOCOL *File = Inner(This);
  FreePool(This);
  ForgetHandleName(File);
  return File->Close(File);
}
EFI_STATUS EFIAPI ForwardDelete(EFI_FILE_PROTOCOL *This) {
  EFI_FILE_PROTOCOL *File = Inner(This);
  FreePool(This);
  ForgetHandleName(File);
  return File->Delete(File);
}
EFI_STATUS EFIAPI ForwardGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *P) { return Inner(This)->GetPosition(Inner(This), P); }
EFI_STATUS EFIAPI AsciiSetPosition(EFI_FILE_PROTOCOL *This, UINT64 P) {
  // Clearing the flag is harmless for a position other than 0, since AsciiRead also asks the file
  // where it stands. Back at 0, the mark is given again.
  reinterpret_cast<AsciiView *>(This)->MarkGiven = false;
  return Inner(This)->SetPosition(Inner(This), P);
}
EFI_STATUS EFIAPI ForwardGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *T, UINTN *S, VOID *B) {
  return Inner(This)->GetInfo(Inner(This), T, S, B);
}
EFI_STATUS EFIAPI ForwardSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *T, UINTN S, VOID *B) {
  return Inner(This)->SetInfo(Inner(This), T, S, B);
}
EFI_STATUS EFIAPI ForwardFlush(EFI_FILE_PROTOCOL *This) { return Inner(This)->Flush(Inner(This)); }
EFI_STATUS EFIAPI ForwardRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  return Inner(This)->Read(Inner(This), Size, Buffer);
}
EFI_STATUS EFIAPI ForwardSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  return Inner(This)->SetPosition(Inner(This), Position);
}

EFI_STATUS Watch(EFI_FILE_PROTOCOL *This, EFI_STATUS Status) {
  auto *File = reinterpret_cast<WatchedFile *>(This);
  // Later failures do not replace the first, and later successes do not erase it. The status goes
  // back to the command unchanged.
  if (EFI_ERROR(Status) && !EFI_ERROR(File->FirstFailure)) File->FirstFailure = Status;
  return Status;
}
EFI_STATUS EFIAPI WatchedWrite(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  return Watch(This, Inner(This)->Write(Inner(This), Size, Buffer));
}
EFI_STATUS EFIAPI WatchedFlush(EFI_FILE_PROTOCOL *This) { return Watch(This, Inner(This)->Flush(Inner(This))); }

// --- Consoles on files ------------------------------------------------------------

struct TextOutOnFile {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  // A private copy that Protocol.Mode points to. The callbacks leave it alone, so attribute and
  // cursor requests do not show up in it.
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  SHELL_FILE_HANDLE File;
  // Used for mode queries, so the replaced console must outlive this object.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Replaced;
  EFI_HANDLE Handle;
};

TextOutOnFile *AsTextOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) { return reinterpret_cast<TextOutOnFile *>(This); }

EFI_STATUS EFIAPI TextOutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  // The length leaves out the terminating zero, which must not end up in the file.
  UINTN Size = StrLen(String) * sizeof(CHAR16);
  return gShell->WriteFile(AsTextOut(This)->File, &Size, String);
}
EFI_STATUS EFIAPI TextOutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  // A file has no columns or rows, so programs that lay out their text get the dimensions of the
  // console being replaced. That console must also receive itself as This.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Replaced = AsTextOut(This)->Replaced;
  return Replaced->QueryMode(Replaced, Mode, Columns, Rows);
}
// Switching modes is refused, while the other screen operations below report success without doing
// anything, so a program that clears or colours the screen carries on when redirected.
EFI_STATUS EFIAPI TextOutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI TextOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TextOutTest(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TextOutAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TextOutClear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TextOutCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TextOutEnable(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

struct TextInOnFile {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
  SHELL_FILE_HANDLE File;
  // Counts bytes of the underlying file, not of the text handed out. All ones means the length is
  // unknown.
  UINT64 BytesLeft;
  EFI_HANDLE Handle;
  BOOLEAN Started;
};

TextInOnFile *AsTextIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) { return reinterpret_cast<TextInOnFile *>(This); }

EFI_STATUS EFIAPI TextInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI TextInRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  TextInOnFile *Input = AsTextIn(This);
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  for (;;) {
    // The same status a keyboard gives when no key is waiting also stands for the end of the file.
    if (Input->BytesLeft == 0) return EFI_NOT_READY;
    // Through the ASCII view a character of 2 bytes comes from 1 file byte. Using 2 there would
    // end the input halfway.
    UINT64 Step = AsciiStdIn ? 1 : 2;
    Input->BytesLeft = Input->BytesLeft > Step ? Input->BytesLeft - Step : 0;
    CHAR16 Character = 0;
    UINTN Size = sizeof(Character);
    EFI_STATUS Status = gShell->ReadFile(Input->File, &Size, &Character);
    if (EFI_ERROR(Status)) return Status;
    // A file that gives no data is finished even if the count says otherwise; clearing the count
    // ends inputs of unknown length and spares later calls the read.
    if (Size == 0) {
      Input->BytesLeft = 0;
      return EFI_NOT_READY;
    }
    // The byte-order mark at the start of a text file is no keystroke.
    bool First = !Input->Started;
    Input->Started = TRUE;
    if (First && Character == 0xFEFF) {
      // Through the ASCII view the mark stands before the first byte and is
      // none of the file's bytes: counting it would lose the last key.
      if (AsciiStdIn) Input->BytesLeft += Step;
      continue;
    }
    Key->ScanCode = SCAN_NULL;
    Key->UnicodeChar = Character;
    return EFI_SUCCESS;
  }
}

// The firmware calls this when someone checks or waits on the unsignalled event. Signalling it at
// once means a wait for a key never blocks, even at the end of the file, where the read then
// reports no key.
VOID EFIAPI SignalSelf(EFI_EVENT Event, VOID *) { gBS->SignalEvent(Event); }

}  // namespace

EFI_FILE_PROTOCOL *CreateMemoryFile(BOOLEAN Unicode) {
  auto *File = static_cast<MemoryFile *>(AllocateZeroPool(sizeof(MemoryFile)));
  if (File == nullptr) return nullptr;
  // This revision has no asynchronous members, which matches the four null entries at the end of
  // the table.
  File->Protocol = {EFI_FILE_PROTOCOL_REVISION, OpenNotFound, MemoryClose, NothingToDo, MemoryRead, MemoryWrite,
                    MemoryGetPosition, MemorySetPosition, GetInfoUnsupported, SetInfoUnsupported, NothingToDo,
                    nullptr, nullptr, nullptr, nullptr};
  File->Unicode = Unicode;
  if (Unicode) {
    File->Buffer = static_cast<UINT8 *>(AllocatePool(2));
    if (File->Buffer == nullptr) {
      FreePool(File);
      return nullptr;
    }
    // The mark is put into the buffer here, but FileSize stays 0 until the first write, which then
    // counts these two bytes as well.
    File->Buffer[0] = 0xFF;
    File->Buffer[1] = 0xFE;
    File->BufferSize = 2;
    File->Position = 2;
  }
  return &File->Protocol;
}

EFI_FILE_PROTOCOL *CreateVariableFile(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  BOOLEAN Volatile = TRUE;
  if (EFI_ERROR(IsVolatileVariable(Name, &Volatile))) return nullptr;
  auto *File = static_cast<VariableFile *>(AllocateZeroPool(sizeof(VariableFile)));
  if (File == nullptr) return nullptr;
  File->Name = StrDup(Name);
  if (File->Name == nullptr) {
    FreePool(File);
    return nullptr;
  }
  File->Volatile = Volatile;
  // Position and size cannot be asked for, which is why a console input on such a file runs with
  // an unknown length.
  File->Protocol = {EFI_FILE_PROTOCOL_REVISION, OpenNotFound, VariableClose, VariableDelete, VariableRead,
                    VariableWrite, GetPositionUnsupported, SetPositionUnsupported, GetInfoUnsupported,
                    SetInfoUnsupported, NothingToDo, nullptr, nullptr, nullptr, nullptr};
  return &File->Protocol;
}

EFI_FILE_PROTOCOL *CreateAsciiView(EFI_FILE_PROTOCOL *Wrapped) {
  if (Wrapped == nullptr) return nullptr;
  auto *View = static_cast<AsciiView *>(AllocateZeroPool(sizeof(AsciiView)));
  if (View == nullptr) return nullptr;
  // From here on the view owns the wrapped file and closes it with itself. When creation returns
  // null, the file still belongs to the caller.
  View->Wrapped = Wrapped;
  View->Protocol = {Wrapped->Revision, ForwardOpen, ForwardClose, ForwardDelete, AsciiRead, AsciiWrite,
                    ForwardGetPosition, AsciiSetPosition, ForwardGetInfo, ForwardSetInfo, ForwardFlush,
                    nullptr, nullptr, nullptr, nullptr};
  // The wrapped file may offer a later revision, but the view has no asynchronous members, so it
  // must not announce them.
  View->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  return &View->Protocol;
}

EFI_FILE_PROTOCOL *CreateWatchedFile(EFI_FILE_PROTOCOL *Wrapped) {
  if (Wrapped == nullptr) return nullptr;
  auto *File = static_cast<WatchedFile *>(AllocateZeroPool(sizeof(WatchedFile)));
  if (File == nullptr) return nullptr;
  File->Wrapped = Wrapped;
  File->FirstFailure = EFI_SUCCESS;
  File->Protocol = {EFI_FILE_PROTOCOL_REVISION, ForwardOpen,    ForwardClose,       ForwardDelete,
                    ForwardRead,                WatchedWrite,   ForwardGetPosition, ForwardSetPosition,
                    ForwardGetInfo,             ForwardSetInfo, WatchedFlush,       nullptr,
                    nullptr,                    nullptr,        nullptr};
  return &File->Protocol;
}

EFI_STATUS CloseWatchedFile(EFI_FILE_PROTOCOL *File) {
  // The failure is read first because closing runs ForwardClose, which frees the object. A failed
  // write outranks the result of closing. The argument must come from CreateWatchedFile, as the
  // cast is not checked.
  EFI_STATUS Failure = reinterpret_cast<WatchedFile *>(File)->FirstFailure;
  EFI_STATUS Closed = CloseShellFile(File);
  return EFI_ERROR(Failure) ? Failure : Closed;
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *CreateTextOutOnFile(SHELL_FILE_HANDLE File, EFI_HANDLE *HandleSlot,
                                                     EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Replaced) {
  if (File == nullptr || HandleSlot == nullptr || Replaced == nullptr) return nullptr;
  auto *Out = static_cast<TextOutOnFile *>(AllocateZeroPool(sizeof(TextOutOnFile)));
  if (Out == nullptr) return nullptr;
  Out->Protocol = {TextOutReset, TextOutString, TextOutTest, TextOutQueryMode, TextOutSetMode, TextOutAttribute,
                   TextOutClear, TextOutCursor, TextOutEnable, &Out->Mode};
  if (Replaced->Mode != nullptr) Out->Mode = *Replaced->Mode;
  Out->File = File;
  Out->Replaced = Replaced;
  // Handle is still null from the zeroed allocation, so the firmware creates a new handle for the
  // protocol. HandleSlot is written only after this succeeds.
  if (gBS->InstallProtocolInterface(&Out->Handle, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &Out->Protocol) != EFI_SUCCESS) {
    FreePool(Out);
    return nullptr;
  }
  *HandleSlot = Out->Handle;
  return &Out->Protocol;
}

void CloseTextOutOnFile(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Output) {
  if (Output == nullptr) return;
  TextOutOnFile *Out = AsTextOut(Output);
  // The protocol is taken off its handle before the memory goes, or a search by handle could still
  // find the freed structure.
  gBS->UninstallProtocolInterface(Out->Handle, &gEfiSimpleTextOutProtocolGuid, &Out->Protocol);
  FreePool(Out);
}

EFI_SIMPLE_TEXT_INPUT_PROTOCOL *CreateTextInOnFile(SHELL_FILE_HANDLE File, EFI_HANDLE *HandleSlot) {
  if (File == nullptr || HandleSlot == nullptr) return nullptr;
  auto *In = static_cast<TextInOnFile *>(AllocateZeroPool(sizeof(TextInOnFile)));
  if (In == nullptr) return nullptr;
  In->Protocol.Reset = TextInReset;
  In->Protocol.ReadKeyStroke = TextInRead;
  In->File = File;
  // A file that cannot tell its size or position (a variable file) is read
  // until it gives no more; counting nothing left would hide all its keys.
  UINT64 Size = 0, Position = 0;
  // The count is replaced only if both queries succeed. A file of 10 bytes standing at 2 has 8
  // left, and one standing at or past its end has none.
  In->BytesLeft = ~(UINT64)0;
  if (gShell->GetFileSize(File, &Size) == EFI_SUCCESS && gShell->GetFilePosition(File, &Position) == EFI_SUCCESS)
    In->BytesLeft = Size > Position ? Size - Position : 0;
  if (gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalSelf, nullptr, &In->Protocol.WaitForKey) != EFI_SUCCESS) {
    FreePool(In);
    return nullptr;
  }
  if (gBS->InstallProtocolInterface(&In->Handle, &gEfiSimpleTextInProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &In->Protocol) != EFI_SUCCESS) {
    // The event already exists here and must be closed before its only reference is freed with the
    // object.
    gBS->CloseEvent(In->Protocol.WaitForKey);
    FreePool(In);
    return nullptr;
  }
  *HandleSlot = In->Handle;
  return &In->Protocol;
}

void CloseTextInOnFile(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input) {
  if (Input == nullptr) return;
  TextInOnFile *In = AsTextIn(Input);
  gBS->UninstallProtocolInterface(In->Handle, &gEfiSimpleTextInProtocolGuid, &In->Protocol);
  gBS->CloseEvent(In->Protocol.WaitForKey);
  FreePool(In);
}
