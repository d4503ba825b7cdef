// type: shows files as text, as 8-bit bytes or as UCS-2 characters. The
// text is written as it is: it never passes the markup printer, so a '%'
// in a file cannot change colours.
#include <Library/Commands/General/General.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>
#include <Strings/GeneralStrings.h>

namespace {

constexpr UINTN ChunkBytes = 4096;
constexpr CHAR16 ByteOrderMark = 0xFEFF;
constexpr CHAR16 Unprintable = u'.';

enum class Decoding : UINT8 { Detect, Bytes, Characters };

// The buffers of one run: a chunk of the file, and its text, which is at
// most twice as long (every line feed may gain a carriage return).
struct Buffers {
  CHAR16 Chunk[ChunkBytes / sizeof(CHAR16)];
  CHAR16 Text[2 * ChunkBytes];
};

bool PrintableByte(UINT8 B) { return B >= 0x20 && B <= 0x7E; }
bool PrintableCharacter(CHAR16 C) { return C > 0x1F; }

// One chunk as text. A line feed keeps its carriage return only when that
// comes right before it, also when the carriage return ended the chunk
// before (AfterCr carries that across): a CR LF file must not come out with
// CR CR LF wherever a chunk boundary splits a line end. Anything else the
// console would take as a control is shown as '.'.
template <class Unit>
UINTN Decode(const Unit *Units, UINTN Count, bool (*Printable)(Unit), CHAR16 *Text, bool &AfterCr) {
  UINTN Out = 0;
  for (UINTN I = 0; I < Count; ++I) {
    Unit U = Units[I];
    if (U == u'\r') {
      Text[Out++] = u'\r';
    } else if (U == u'\n') {
      if (!AfterCr) Text[Out++] = u'\r';
      Text[Out++] = u'\n';
    } else {
      Text[Out++] = Printable(U) ? (CHAR16)U : Unprintable;
    }
    AfterCr = U == u'\r';
  }
  return Out;
}

// Without -a or -u the first chunk decides: a byte-order mark makes the
// whole file UCS-2.
Decoding Detect(const UINT8 *Bytes, UINTN Size) {
  return Size >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE ? Decoding::Characters : Decoding::Bytes;
}

UINTN DecodeChunk(Decoding Mode, Buffers &B, UINTN Size, bool &AfterCr) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(B.Chunk);
  if (Mode == Decoding::Bytes) return Decode<UINT8>(Bytes, Size, PrintableByte, B.Text, AfterCr);
  // An odd last byte is a character of its own: the chunk was zeroed.
  UINTN Count = (Size + 1) / sizeof(CHAR16);
  const CHAR16 *Characters = B.Chunk;
  if (Count > 0 && Characters[0] == ByteOrderMark) ++Characters, --Count;
  return Decode<CHAR16>(Characters, Count, PrintableCharacter, B.Text, AfterCr);
}

class Typist {
 public:
  Typist(Decoding Mode, Buffers &B) : Mode_(Mode), B_(B) {}

  SHELL_STATUS TypeEntry(const EFI_SHELL_FILE_INFO *Entry) {
    if (Entry->Handle == nullptr) {
      PrintMsg(MSG_GEN_CANNOT_OPEN, GeneralPackage, u"type", Entry->FullName);
      return SHELL_NOT_FOUND;
    }
    if (HandleIsDirectory(Entry->Handle) == EFI_SUCCESS) {
      PrintMsg(MSG_GEN_IS_DIRECTORY, GeneralPackage, u"type", Entry->FullName);
      return SHELL_NOT_FOUND;
    }
    SHELL_STATUS Result = TypeFile(Entry->Handle, Entry->FullName);
    WriteTextToStdOut(u"\r\n", 2);
    return Result;
  }

  // Checking the break event clears it, so the first sighting is kept.
  bool Broken() {
    if (!Broken_ && ExecutionBreakRequested()) Broken_ = true;
    return Broken_;
  }

 private:
  SHELL_STATUS TypeFile(SHELL_FILE_HANDLE Handle, const CHAR16 *Name) {
    Decoding Mode = Mode_;
    bool AfterCr = false;
    gShell->SetFilePosition(Handle, 0);
    for (;;) {
      if (Broken()) return SHELL_SUCCESS;
      ZeroMem(B_.Chunk, sizeof(B_.Chunk));
      UINTN Size = ChunkBytes;
      if (EFI_ERROR(gShell->ReadFile(Handle, &Size, B_.Chunk))) {
        PrintMsg(MSG_GEN_NOT_SUCCESSFUL, GeneralPackage, u"type", Name);
        return SHELL_INVALID_PARAMETER;
      }
      if (Size > ChunkBytes) Size = ChunkBytes;  // a file system that claims more than it was given room for
      if (Mode == Decoding::Detect) Mode = Detect(reinterpret_cast<const UINT8 *>(B_.Chunk), Size);
      WriteTextToStdOut(B_.Text, DecodeChunk(Mode, B_, Size, AfterCr));
      if (Size < ChunkBytes) return SHELL_SUCCESS;
    }
  }

  Decoding Mode_;
  Buffers &B_;
  bool Broken_ = false;
};

}  // namespace

SHELL_STATUS TypeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-a", OptionFlag}, {u"-u", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseGeneralArguments(u"type", Options, FALSE, &Arguments, &Failure)) return Failure;
  const ParsedArgs *Parsed = Arguments.Package;
  if (ArgsHasFlag(Parsed, u"-?")) return SHELL_SUCCESS;
  bool Bytes = ArgsHasFlag(Parsed, u"-a");
  bool Characters = ArgsHasFlag(Parsed, u"-u");
  if (Bytes && Characters) {
    PrintMsg(MSG_GEN_INVALID_ARGUMENT, GeneralPackage, u"type", u"-a & -u");
    return SHELL_INVALID_PARAMETER;
  }
  UINTN Count = ArgsPositionalCount(Parsed);
  if (Count < 2) {
    PrintMsg(MSG_GEN_TOO_FEW, GeneralPackage, u"type");
    return SHELL_INVALID_PARAMETER;
  }
  PoolPtr<Buffers> B(static_cast<Buffers *>(AllocatePool(sizeof(Buffers))));
  if (!B) return SHELL_OUT_OF_RESOURCES;
  Typist T(Bytes ? Decoding::Bytes : Characters ? Decoding::Characters : Decoding::Detect, *B);
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (UINTN I = 1; I < Count && !T.Broken(); ++I) {
    const CHAR16 *Pattern = ArgsGetPositional(Parsed, I);
    FileListOwner Files;
    if (EFI_ERROR(OpenFilesByPattern(Pattern, EFI_FILE_MODE_READ, &Files.List))) {
      PrintMsg(MSG_GEN_CANNOT_OPEN, GeneralPackage, u"type", Pattern);
      Result = SHELL_NOT_FOUND;
      break;
    }
    if (Files.List == nullptr || IsListEmpty(&Files.List->Link)) {
      PrintMsg(MSG_GEN_FILE_NOT_FOUND, GeneralPackage, u"type", Pattern);
      continue;
    }
    for (EFI_SHELL_FILE_INFO *Entry : RECORDS(&Files.List->Link, EFI_SHELL_FILE_INFO, Link)) {
      if (T.Broken()) break;
      SHELL_STATUS Typed = T.TypeEntry(Entry);
      if (Typed != SHELL_SUCCESS) Result = Typed;
    }
  }
  return T.Broken() ? SHELL_ABORTED : Result;
}
