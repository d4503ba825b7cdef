// The manual-page parser: finds a page's title and extracts its sections.
// Pages come from files (along the path, possibly huge or not text at all)
// and from memory files, so everything here is bounded by the line buffer
// and by ManualTextLimit.
#include <Library/Support/ManualParser.h>
#include <Library/Support/Text.h>

namespace {

constexpr UINTN LineCharacters = ManualLineBytes / sizeof(CHAR16);  // terminator included
constexpr UINTN ChunkBytes = 4096;

// Reads lines the way the shell's line reader does (UCS-2 after a leading
// byte-order mark, else one byte per character; a line feed ends a line;
// carriage returns at its end are dropped; a line too long for the buffer is
// cut and its rest consumed), but through a buffer of its own: one firmware
// read per character would make a large page take minutes.
class LineReader {
 public:
  explicit LineReader(EFI_FILE_PROTOCOL *File) : File_(File) {}

  EFI_STATUS Start() {
    UINT64 Position = 1;
    if (File_->GetPosition != nullptr && File_->GetPosition(File_, &Position) != EFI_SUCCESS) Position = 1;
    if (Position != 0) return EFI_SUCCESS;  // the caller placed the file mid-way: 8-bit text
    TRY(Fill());
    if (Length_ >= 2 && Chunk_[0] == 0xFF && Chunk_[1] == 0xFE) {
      Unicode_ = true;
      At_ = 2;
    }
    return EFI_SUCCESS;
  }

  // The next line in Line (cut to the buffer, terminated); false at the end
  // of the file or on a read error.
  bool Next(CHAR16 (&Line)[LineCharacters]) {
    UINTN Stored = 0;
    bool Any = false;
    Line[0] = 0;
    for (;;) {
      CHAR16 C;
      if (!NextCharacter(&C)) break;
      Any = true;
      if (C == u'\n') break;
      if (Stored + 1 < LineCharacters) Line[Stored++] = C;
    }
    Line[Stored] = 0;
    // A null character ends the text of a line, as in a string buffer.
    UINTN Length = StrLen(Line);
    while (Length != 0 && Line[Length - 1] == u'\r') Line[--Length] = 0;
    return Any;
  }

 private:
  EFI_STATUS Fill() {
    At_ = 0;
    Length_ = ChunkBytes;
    EFI_STATUS Status = File_->Read(File_, &Length_, Chunk_);
    if (EFI_ERROR(Status) || Length_ > ChunkBytes) Length_ = 0;
    if (Length_ == 0) Ended_ = true;
    return EFI_SUCCESS;
  }
  bool NextByte(UINT8 *Byte) {
    if (At_ >= Length_) {
      if (Ended_) return false;
      Fill();
      if (Length_ == 0) return false;
    }
    *Byte = Chunk_[At_++];
    return true;
  }
  bool NextCharacter(CHAR16 *C) {
    UINT8 Low = 0;
    if (!NextByte(&Low)) return false;
    UINT8 High = 0;
    if (Unicode_ && !NextByte(&High)) High = 0;  // an odd last byte stands alone
    *C = (CHAR16)(Low | (High << 8));
    return true;
  }

  EFI_FILE_PROTOCOL *File_;
  UINT8 Chunk_[ChunkBytes];
  UINTN Length_ = 0;
  UINTN At_ = 0;
  bool Unicode_ = false;
  bool Ended_ = false;
};

bool IsBlank(CHAR16 C) { return C == u' ' || C == u'\t'; }

// The command word of a title line (after optional blanks, ".TH" and a blank
// or tab), or false when the line is no title.
bool TitleWord(const CHAR16 *Line, StringView *Word, bool *Delimited) {
  while (IsBlank(*Line)) ++Line;
  if (!StrStartsWith(Line, u".TH") || !IsBlank(Line[3])) return false;
  Line += 3;
  while (IsBlank(*Line)) ++Line;
  UINTN Length = 0;
  while (Line[Length] != 0 && !IsBlank(Line[Length])) ++Length;
  *Word = StringView(Line, Length);
  *Delimited = IsBlank(Line[Length]);
  return true;
}

// The text after the last '/', '\' or ':'.
const CHAR16 *BaseName(const CHAR16 *Command) {
  const CHAR16 *Base = Command;
  for (const CHAR16 *P = Command; *P != 0; ++P)
    if (*P == u'/' || *P == u'\\' || *P == u':') Base = P + 1;
  return Base;
}

// Only the first title of a file counts. Its word is compared with the base
// name letter by letter up to the word's end: a difference, or a base name
// that ends first, means the page is another command's.
EFI_STATUS FindTitle(LineReader &Reader, const CHAR16 *Command, CHAR16 (&Line)[LineCharacters]) {
  const CHAR16 *Base = BaseName(Command);
  while (Reader.Next(Line)) {
    StringView Word;
    bool Delimited = false;
    if (!TitleWord(Line, &Word, &Delimited)) continue;
    if (!Delimited) return EFI_NOT_FOUND;
    for (UINTN I = 0; I < Word.Length; ++I)
      if (Base[I] == 0 || CharToUpper(Base[I]) != CharToUpper(Word[I])) return EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// A section is selected when its name occurs in the list followed by a comma
// or the list's end. The search is plain text: "OPSIS" is found inside
// "NAME,SYNOPSIS", "NAM" is not (an 'E' follows it).
bool Selected(const CHAR16 *Sections, const CHAR16 *Name) {
  if (Sections == nullptr) return true;
  const CHAR16 *Found = StrStr(Sections, Name);
  if (Found == nullptr) return false;
  CHAR16 After = Found[StrLen(Name)];
  return After == u',' || After == 0;
}

}  // namespace

EFI_STATUS ParseManualFile(EFI_FILE_PROTOCOL *File, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText) {
  if (File == nullptr || File->Read == nullptr || Command == nullptr || HelpText == nullptr)
    return EFI_INVALID_PARAMETER;
  *HelpText = nullptr;
  // The reader holds a chunk and a line: too much for the stack of a small
  // firmware, so it lives in the pool.
  PoolPtr<LineReader> Reader(New<LineReader>(File));
  PoolPtr<CHAR16> Line(AllocateArray<CHAR16>(LineCharacters));
  if (!Reader || !Line) return EFI_OUT_OF_RESOURCES;
  auto &Buffer = *reinterpret_cast<CHAR16(*)[LineCharacters]>(Line.Get());
  TRY(Reader->Start());
  TRY(FindTitle(*Reader, Command, Buffer));

  StringBuilder Text;
  bool InSelected = false;
  while (Text.Length() < ManualTextLimit && Reader->Next(Buffer)) {
    const CHAR16 *L = Buffer;
    if (StrStartsWith(L, u".TH")) break;
    if (L[0] == u'#') continue;
    if (StrStartsWith(L, u".SH")) {
      const CHAR16 *Name = L + 3;
      while (*Name == u' ') ++Name;
      InSelected = Selected(Sections, Name);
      continue;
    }
    if (!InSelected) continue;
    // The line and its end, cut where the limit falls.
    UINTN Room = ManualTextLimit - Text.Length();
    StringView Content(L);
    Text.Append(Content.Sub(0, Room));
    if (Room > Content.Length) Text.Append(StringView(u"\r\n", Room - Content.Length >= 2 ? 2 : 1));
  }
  if (Text.Failed()) return EFI_OUT_OF_RESOURCES;
  if (Text.Length() == 0) return EFI_NOT_FOUND;
  *HelpText = Text.Take();
  return *HelpText != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
