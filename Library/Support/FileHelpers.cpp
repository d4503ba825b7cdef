// File and prompt helpers: questions at the console, the line reader,
// files by name, the search along cwd and path, and the directory walker.
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/List.h>
#include <Library/Support/Located.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Paths.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>

namespace {

// Asks questions at the console and finds, opens, reads and lists files, working through the shell
// protocol in gShell and the console input in gST. Answers, lines, found names and directory
// entries come back in pool memory that the caller frees. The path search tests a candidate by
// opening it. The line reader and the directory walker keep their place in the file handle itself,
// so other reads or seeks on that handle between calls change what they return. A directory is
// walked with DirFirstEntry and then DirNextEntry until Done is set.
constexpr UINTN DirectoryEntrySize = 602;  // an EFI_FILE_INFO and a 261-character name

// CheckEvent polls without waiting, and a success also clears the event, so one break is reported
// once. A null gShell or event counts as no break.
bool BreakRequested() {
  return gShell != nullptr && gShell->ExecutionBreak != nullptr && gBS->CheckEvent(gShell->ExecutionBreak) == EFI_SUCCESS;
}

// Blocks until a key is ready. The wait covers only the key event, so the prompt loops look at
// BreakRequested before they call this.
EFI_STATUS ReadKey(EFI_INPUT_KEY *Key) {
  UINTN Index = 0;
  EFI_STATUS Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
  if (EFI_ERROR(Status)) return Status;
  return gST->ConIn->ReadKeyStroke(gST->ConIn, Key);
}

void Echo(CHAR16 Character) { PrintMarked(-1, -1, u"%c", Character); }

ProtocolCache CollationCache;

// A candidate counts when it opens for reading and is not a directory.
bool IsReadableFile(const CHAR16 *Name) {
  SHELL_FILE_HANDLE Handle = nullptr;
  if (gShell->OpenFileByName(Name, &Handle, EFI_FILE_MODE_READ) != EFI_SUCCESS) return false;
  // EFI_NOT_FOUND means the information was read and lacks the directory bit. A failed query gives
  // another status, so it rejects the candidate.
  bool File = HandleIsDirectory(Handle) == EFI_NOT_FOUND;
  gShell->CloseFile(Handle);
  return File;
}

// Reads one directory entry into *Info, growing the buffer for long names.
EFI_STATUS ReadEntry(SHELL_FILE_HANDLE Directory, EFI_FILE_INFO **Info, UINTN Capacity, UINTN *Read) {
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    UINTN Size = Capacity;
    EFI_STATUS Status = Directory->Read(Directory, &Size, *Info);
    // A read that is too small reports the needed size and leaves the directory position alone, so
    // the next attempt gets the same entry. The limits on Size refuse an answer that asks for no
    // more than before or for 64 KB and up.
    if (Status == EFI_BUFFER_TOO_SMALL && Size > Capacity && Size < 0x10000) {
      auto *Bigger = static_cast<EFI_FILE_INFO *>(AllocateZeroPool(Size));
      // The old buffer is still in *Info here, so the caller keeps something valid to free.
      if (Bigger == nullptr) return EFI_OUT_OF_RESOURCES;
      FreePool(*Info);
      *Info = Bigger;
      Capacity = Size;
      continue;
    }
    *Read = Size;
    return Status;
  }
  return EFI_BUFFER_TOO_SMALL;
}

}  // namespace

// --- Questions -----------------------------------------------------------------------

EFI_STATUS PromptForResponse(PromptKind Kind, const CHAR16 *PromptText, VOID **Answer) {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_INPUT_KEY Key{};
  // Free text is a pool string grown key by key until Enter; the other kinds answer with one
  // PromptAnswer cell. Enter as the first key is a success whose text holds just the carriage
  // return's absence: a null pointer.
  if (Kind == PromptFreeform) {
    if (PromptText != nullptr) PrintMarked(-1, -1, u"%s", PromptText);
    CHAR16 *Text = nullptr;
    UINTN Capacity = 0;
    for (;;) {
      if (BreakRequested()) {
        Status = EFI_ABORTED;
        break;
      }
      Status = ReadKey(&Key);
      if (EFI_ERROR(Status)) break;
      Echo(Key.UnicodeChar);
      if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) break;
      CHAR16 One[2] = {Key.UnicodeChar, 0};
      // Keys without a character, such as the arrows, have UnicodeChar 0 and add nothing to the
      // text.
      if (Key.UnicodeChar != 0 && AppendGrowing(&Text, &Capacity, One, 1) == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
    }
    // The text typed so far is handed over even after a break or an error, so the caller frees it
    // whatever the status.
    if (Answer != nullptr) *Answer = Text;
    else FreePool(Text);
    PrintMarked(-1, -1, u"\r\n");
    return Status;
  }
  auto *Cell = static_cast<PromptAnswer *>(AllocateZeroPool(sizeof(PromptAnswer)));
  if (Cell == nullptr) {
    if (Answer != nullptr) *Answer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  if ((UINT32)Kind > PromptEnterContinue) {
    FreePool(Cell);
    PrintMarked(-1, -1, u"\r\n");
    return EFI_UNSUPPORTED;
  }
  if (PromptText != nullptr) PrintMarked(-1, -1, u"%s", PromptText);
  if (Kind == PromptQuitContinue) {
    // One key decides: q or Q quits and any other key continues. A failed read leaves the cell at
    // the zero it was allocated with.
    Status = ReadKey(&Key);
    if (!EFI_ERROR(Status)) {
      Echo(Key.UnicodeChar);
      *Cell = (Key.UnicodeChar == u'q' || Key.UnicodeChar == u'Q') ? AnswerQuit : AnswerContinue;
    }
  } else {
    *Cell = AnswerNone;
    // A key that means nothing for this kind leaves the cell at AnswerNone, and the loop waits for
    // another.
    while (*Cell == AnswerNone) {
      if (BreakRequested()) {
        Status = EFI_ABORTED;
        break;
      }
      Status = ReadKey(&Key);
      if (EFI_ERROR(Status)) break;
      CHAR16 C = Key.UnicodeChar;
      // PromptYesNoAllCancel echoes only codes 0x20 to 0x7F; the other kinds in this loop echo
      // whatever was typed.
      if (Kind != PromptYesNoAllCancel || (C >= 0x20 && C <= 0x7F)) Echo(C);
      if (C == u'y' || C == u'Y') *Cell = AnswerYes;
      else if (C == u'n' || C == u'N') *Cell = AnswerNo;
      else if ((C == u'c' || C == u'C') && (Kind == PromptYesNoCancel || Kind == PromptYesNoAllCancel))
        *Cell = AnswerCancel;
      else if ((C == u'a' || C == u'A') && Kind == PromptYesNoAllCancel) *Cell = AnswerAll;
      else if (C == CHAR_CARRIAGE_RETURN && Kind == PromptEnterContinue) *Cell = AnswerContinue;
      // The y and n tests above run for every kind in this loop. Undoing their result here leaves
      // Enter as the only key that ends PromptEnterContinue.
      if (Kind == PromptEnterContinue && *Cell != AnswerContinue) *Cell = AnswerNone;
    }
  }
  if (Answer != nullptr) *Answer = Cell;
  else FreePool(Cell);
  PrintMarked(-1, -1, u"\r\n");
  return Status;
}

// The looked-up text is freed once the question is answered. If it is null, no question is shown
// but the answer is still awaited.
EFI_STATUS PromptForMessage(PromptKind Kind, EFI_STRING_ID Token, EFI_HII_HANDLE Package, VOID **Answer) {
  PoolPtr<CHAR16> Text(GetMessageString(Package, Token, nullptr));
  return PromptForResponse(Kind, Text.Get(), Answer);
}

// --- Lines ---------------------------------------------------------------------------

EFI_STATUS ReadFileLine(SHELL_FILE_HANDLE Handle, CHAR16 *Buffer, UINTN *Size, BOOLEAN Truncate, BOOLEAN *Ascii) {
  // *Size is in bytes: the room in Buffer on entry, and the room needed, null included, when the
  // result is EFI_BUFFER_TOO_SMALL. A null Buffer with size 0 just measures the line.
  if (Handle == nullptr || Size == nullptr || Ascii == nullptr) return EFI_INVALID_PARAMETER;
  *Size &= ~(UINTN)1;
  if (Buffer != nullptr && *Size >= sizeof(CHAR16)) Buffer[0] = 0;
  UINT64 Start = 0;
  EFI_STATUS Status = gShell->GetFilePosition(Handle, &Start);
  if (EFI_ERROR(Status)) return Status;
  // The encoding is decided only at position 0: the mark 0xFEFF means 16-bit text, and anything
  // else rewinds and reads one byte per character. Later calls need the same *Ascii passed back
  // in.
  if (Start == 0) {
    UINT16 Mark = 0;
    UINTN MarkSize = sizeof(Mark);
    Status = gShell->ReadFile(Handle, &MarkSize, &Mark);
    if (!EFI_ERROR(Status) && MarkSize == 2 && Mark == 0xFEFF) {
      *Ascii = FALSE;
    } else {
      *Ascii = TRUE;
      gShell->SetFilePosition(Handle, 0);
    }
  }
  UINTN CharacterSize = *Ascii ? 1 : 2;
  // Counts the terminating null from the start, so even an empty line needs 2 bytes.
  UINTN Needed = 2;
  Status = EFI_SUCCESS;
  for (;;) {
    // Cleared for each character, because a one-byte read fills only the low half.
    CHAR16 Cell = 0;
    UINTN Read = CharacterSize;
    EFI_STATUS ReadStatus = gShell->ReadFile(Handle, &Read, &Cell);
    if (EFI_ERROR(ReadStatus)) {
      Status = Read == 0 ? EFI_END_OF_FILE : ReadStatus;
      break;
    }
    if (Read == 0) {
      Status = EFI_END_OF_FILE;
      break;
    }
    if (Cell == u'\n') break;
    // Counting goes on when the buffer is full. With *Size 8, characters are stored at Needed 2, 4
    // and 6, the last with its null at index 3. A fourth character is only counted, which makes
    // Needed 10 and the line too long.
    if (Needed < *Size && Buffer != nullptr) {
      Buffer[(Needed - 2) / 2] = Cell;
      Buffer[(Needed - 2) / 2 + 1] = 0;
    }
    Needed += 2;
  }
  if (*Size < Needed) {
    *Size = Needed;
    // Going back to Start lets the caller retry the same line with a larger buffer. With Truncate
    // the cut text stays in Buffer and the next call reads the following line.
    if (!Truncate) gShell->SetFilePosition(Handle, Start);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer != nullptr) {
    // Carriage returns are counted in Needed and dropped only here, so a line ending in CR LF asks
    // for 2 bytes more than it keeps.
    UINTN Length = StrLen(Buffer);
    while (Length != 0 && Buffer[Length - 1] == u'\r') Buffer[--Length] = 0;
  }
  return Status;
}

CHAR16 *ReadFileLineAlloc(SHELL_FILE_HANDLE Handle, BOOLEAN *Ascii) {
  UINTN Size = 0;
  // Size 0 is too small even for an empty line, so this pass measures and rewinds. Any other
  // status is a real failure.
  if (ReadFileLine(Handle, nullptr, &Size, FALSE, Ascii) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto *Line = static_cast<CHAR16 *>(AllocateZeroPool(Size + sizeof(CHAR16)));
  if (Line == nullptr) return nullptr;
  EFI_STATUS Status = ReadFileLine(Handle, Line, &Size, FALSE, Ascii);
  // A last line without a newline arrives with EFI_END_OF_FILE and is still returned. End of file
  // with no text gives null, which is how a reading loop learns that it is done.
  if (Status == EFI_END_OF_FILE && Line[0] != 0) return Line;
  if (EFI_ERROR(Status)) {
    FreePool(Line);
    return nullptr;
  }
  return Line;
}

// --- Files by name ---------------------------------------------------------------------

EFI_STATUS CreateDirectoryByName(const CHAR16 *Name, SHELL_FILE_HANDLE *Handle) {
  return gShell->CreateFile(Name, EFI_FILE_DIRECTORY, Handle);
}

EFI_STATUS OpenOrCreateFile(const CHAR16 *Name, SHELL_FILE_HANDLE *Handle, UINT64 OpenMode, UINT64 Attributes) {
  if (Name == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  if (OpenMode & EFI_FILE_MODE_CREATE) {
    if (Attributes & EFI_FILE_DIRECTORY) return CreateDirectoryByName(Name, Handle);
    PoolPtr<CHAR16> Parent(StrDup(Name));
    if (!Parent) return EFI_OUT_OF_RESOURCES;
    CleanPath(Parent.Get());
    // The parent directory is created first so that the file has a place to go. A failure here is
    // not reported, since the open below gives the status that counts.
    if (RemoveLastElement(Parent.Get())) {
      SHELL_FILE_HANDLE Directory = nullptr;
      if (CreateDirectoryByName(Parent.Get(), &Directory) == EFI_SUCCESS) gShell->CloseFile(Directory);
    }
  }
  TRY(gShell->OpenFileByName(Name, Handle, OpenMode));
  void *Collation = LocateCached(&gEfiUnicodeCollation2ProtocolGuid, &CollationCache);
  // The name cannot be compared without collation, so the file just opened is closed again and the
  // call fails.
  if (Collation == nullptr) {
    gShell->CloseFile(*Handle);
    *Handle = nullptr;
    return EFI_NOT_FOUND;
  }
  auto *C = static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Collation);
  // Attributes are applied only in create mode, and not to NUL or NULL in any letter case.
  if (C->StriColl(C, const_cast<CHAR16 *>(Name), const_cast<CHAR16 *>(u"NUL")) == 0 ||
      C->StriColl(C, const_cast<CHAR16 *>(Name), const_cast<CHAR16 *>(u"NULL")) == 0 ||
      !(OpenMode & EFI_FILE_MODE_CREATE))
    return EFI_SUCCESS;
  // Files without information (variable files) have no attributes to set.
  PoolPtr<EFI_FILE_INFO> Info(gShell->GetFileInfo(*Handle));
  if (!Info) return EFI_SUCCESS;
  Info->Attribute = Attributes;
  EFI_STATUS Status = gShell->SetFileInfo(*Handle, Info.Get());
  // The caller gets no handle with an error, so the file is closed even though it opened.
  if (EFI_ERROR(Status)) {
    gShell->CloseFile(*Handle);
    *Handle = nullptr;
  }
  return Status;
}

// Three outcomes: EFI_SUCCESS for a directory, EFI_NOT_FOUND for anything else that has file
// information, and EFI_INVALID_PARAMETER when the information could not be had.
EFI_STATUS HandleIsDirectory(SHELL_FILE_HANDLE Handle) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size = SIZE_OF_EFI_FILE_INFO + 256 * sizeof(CHAR16);
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    PoolPtr<EFI_FILE_INFO> Info(static_cast<EFI_FILE_INFO *>(AllocateZeroPool(Size)));
    if (!Info) return EFI_INVALID_PARAMETER;
    EFI_STATUS Status = Handle->GetInfo(Handle, &gEfiFileInfoGuid, &Size, Info.Get());
    // GetInfo has put the needed size in Size, so the next attempt allocates that much.
    if (Status == EFI_BUFFER_TOO_SMALL && Size < 0x10000) continue;
    if (EFI_ERROR(Status)) return EFI_INVALID_PARAMETER;
    return (Info->Attribute & EFI_FILE_DIRECTORY) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_INVALID_PARAMETER;
}

// Looser than IsReadableFile: a handle whose information cannot be read counts as a file here.
EFI_STATUS IsFile(const CHAR16 *Name) {
  SHELL_FILE_HANDLE Handle = nullptr;
  TRY(gShell->OpenFileByName(Name, &Handle, EFI_FILE_MODE_READ));
  EFI_STATUS Directory = HandleIsDirectory(Handle);
  gShell->CloseFile(Handle);
  return Directory == EFI_SUCCESS ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// If the name does not open, it still counts as a directory when it is a mapping the shell knows,
// such as fs0:. Otherwise the status of the failed open is returned.
EFI_STATUS IsDirectory(const CHAR16 *Name) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = gShell->OpenFileByName(Name, &Handle, EFI_FILE_MODE_READ);
  if (Status == EFI_SUCCESS) {
    EFI_STATUS Directory = HandleIsDirectory(Handle);
    gShell->CloseFile(Handle);
    return Directory;
  }
  PoolPtr<CHAR16> Copy(StrDup(Name));
  if (!Copy) return EFI_OUT_OF_RESOURCES;
  // Only a separator after the mapping names its root: fs0:\ is fs0:, but
  // fs0:x is an entry x that did not open, not the root.
  if (CHAR16 *Colon = const_cast<CHAR16 *>(StrChr(Copy.Get(), u':'))) {
    if (StrLen(Colon) == 2 && (Colon[1] == u'\\' || Colon[1] == u'/')) Colon[1] = 0;
  }
  if (gShell->GetDevicePathFromMap(Copy.Get()) != nullptr) return EFI_SUCCESS;
  return Status;
}

EFI_STATUS RemoveQuoteChars(const CHAR16 *Text, CHAR16 **Copy) {
  if (Copy != nullptr) *Copy = nullptr;
  if (Text == nullptr || Copy == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Result = StrDup(Text);
  if (Result == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Out = 0;
  // Out never passes In, so the copy can be compacted in place.
  for (UINTN In = 0; Result[In] != 0; ++In)
    if (Result[In] != u'"') Result[Out++] = Result[In];
  Result[Out] = 0;
  *Copy = Result;
  return EFI_SUCCESS;
}

EFI_STATUS OpenFilesByPattern(const CHAR16 *Pattern, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList) {
  if (FileList == nullptr) return EFI_INVALID_PARAMETER;
  PoolPtr<CHAR16> Clean;
  TRY(RemoveQuoteChars(Pattern, Clean.Out()));
  bool Allocated = false;
  if (*FileList == nullptr) {
    auto *Head = static_cast<EFI_SHELL_FILE_INFO *>(AllocateZeroPool(sizeof(EFI_SHELL_FILE_INFO)));
    if (Head == nullptr) return EFI_OUT_OF_RESOURCES;
    InitializeListHead(&Head->Link);
    *FileList = Head;
    Allocated = true;
  }
  EFI_STATUS Status = gShell->OpenFileList(Clean.Get(), OpenMode, FileList);
  EFI_STATUS Dedup = gShell->RemoveDupInFileList(FileList);
  if (!EFI_ERROR(Status)) Status = Dedup;
  // An empty list gives EFI_NOT_FOUND whatever the status was. Its head is freed even if the
  // caller supplied it, so the caller must go by *FileList and not by an older pointer.
  if (IsListEmpty(&(*FileList)->Link)) {
    FreePool(*FileList);
    *FileList = nullptr;
    return EFI_NOT_FOUND;
  }
  (void)Allocated;
  return Status;
}

EFI_STATUS FileExists(const CHAR16 *Pattern) {
  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_STATUS Status = OpenFilesByPattern(Pattern, EFI_FILE_MODE_READ, &List);
  if (List != nullptr) gShell->FreeFileList(&List);
  return Status;
}

void DeleteFileIfExists(const CHAR16 *Name) {
  // The open below uses create mode and would make a missing file just to delete it, so existence
  // is checked first.
  if (FileExists(Name) != EFI_SUCCESS) return;
  SHELL_FILE_HANDLE Handle = nullptr;
  // DeleteFile also closes the handle, so no CloseFile follows.
  if (gShell->OpenFileByName(Name, &Handle, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) ==
      EFI_SUCCESS)
    gShell->DeleteFile(Handle);
}

// Tries the name as given, then under cwd, then under each element of path, and returns the first
// that is a readable file. Null means not found or no memory.
CHAR16 *FindFileInPath(const CHAR16 *Name) {
  if (Name == nullptr || gShell == nullptr) return nullptr;
  if (IsReadableFile(Name)) return StrDup(Name);
  // Each candidate is built to its own size.
  if (const CHAR16 *Cwd = gShell->GetEnv(u"cwd")) {
    PoolPtr<CHAR16> Candidate(FormatNew(u"%s\\%s", Cwd, Name));
    if (Candidate && IsReadableFile(Candidate.Get())) return Candidate.Release();
  }
  const CHAR16 *Path = gShell->GetEnv(u"path");
  if (Path == nullptr) return nullptr;
  // The loop supplies the separator, so a leading backslash is dropped: \a.efi with the element
  // fs0:\tools gives fs0:\tools\a.efi.
  const CHAR16 *Leaf = Name[0] == u'\\' ? Name + 1 : Name;
  StringView Elements(Path);
  for (UINTN Start = 0; Start < Elements.Length;) {
    UINTN End = Elements.Find(u';', Start);
    StringView Element = Elements.Sub(Start, End - Start);
    Start = End + 1;
    // An empty element, as between two semicolons, has no last character for the test below to
    // look at.
    if (Element.Empty()) continue;
    StringBuilder Candidate;
    Candidate.Append(Element);
    if (Element[Element.Length - 1] != u'\\') Candidate.Append(u'\\');
    Candidate.Append(Leaf);
    if (!Candidate.Failed() && IsReadableFile(Candidate.Text())) return Candidate.Take();
  }
  return nullptr;
}

// The whole search is repeated for each form of the name. A file ping anywhere along path
// therefore wins over ping.NSH in the current directory, and .NSH wins over .EFI.
CHAR16 *FindFileWithExtensions(const CHAR16 *Name) {
  if (CHAR16 *Found = FindFileInPath(Name)) return Found;
  for (const CHAR16 *Extension : {u".NSH", u".EFI"}) {
    PoolPtr<CHAR16> Candidate(FormatNew(u"%s%s", Name, Extension));
    if (!Candidate) return nullptr;
    if (CHAR16 *Found = FindFileInPath(Candidate.Get())) return Found;
  }
  return nullptr;
}

// Makes a name full by putting the current directory before it: that of the mapping it names, or
// else cwd. When there is none, the result is a cleaned copy of the name itself.
CHAR16 *QualifyPath(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  const CHAR16 *Rest = Name;
  const CHAR16 *Current = nullptr;
  if (const CHAR16 *Colon = StrChr(Name, u':')) {
    Rest = Colon + 1;
    PoolPtr<CHAR16> Mapping(StrnDup(Name, (UINTN)(Colon - Name) + 1));
    Current = gShell->GetCurDir(Mapping ? Mapping.Get() : nullptr);
  } else {
    Current = gShell->GetEnv(u"cwd");
  }
  CHAR16 *Result = nullptr;
  if (Current != nullptr) {
    StringView Directory(Current);
    // A rooted name keeps only the mapping: \efi with fs1:\work current becomes fs1:\efi.
    if (*Rest == u'\\' || *Rest == u'/') {
      UINTN Colon = Directory.Find(u':');
      Directory = Directory.Sub(0, Colon < Directory.Length ? Colon + 1 : Directory.Length);
      StringBuilder Out;
      Result = Out.Append(Directory).Append(Rest).Take();
    } else {
      // A relative name goes below the directory: fs0:a\b with fs0:\work current becomes
      // fs0:\work\a\b.
      StringBuilder Out;
      Result = Out.Append(Directory).Append(u'\\').Append(Rest).Take();
    }
  }
  if (Result == nullptr) Result = StrDup(Name);
  CleanPath(Result);
  return Result;
}

// --- Directories ---------------------------------------------------------------------------

EFI_STATUS DirFirstEntry(SHELL_FILE_HANDLE Directory, EFI_FILE_INFO **Info) {
  if (Directory == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  *Info = nullptr;
  EFI_STATUS IsDir = HandleIsDirectory(Directory);
  if (IsDir != EFI_SUCCESS) return IsDir;
  auto *Buffer = static_cast<EFI_FILE_INFO *>(AllocateZeroPool(DirectoryEntrySize));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // The handle may have been read before, so the walk is set back to the first entry.
  EFI_STATUS Status = Directory->SetPosition(Directory, 0);
  UINTN Read = 0;
  if (!EFI_ERROR(Status)) Status = ReadEntry(Directory, &Buffer, DirectoryEntrySize, &Read);
  if (!EFI_ERROR(Status) && Read != 0) {
    *Info = Buffer;
    return EFI_SUCCESS;
  }
  FreePool(Buffer);
  // A read that succeeds with zero bytes means the directory has no entries.
  return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
}

EFI_STATUS DirNextEntry(SHELL_FILE_HANDLE Directory, EFI_FILE_INFO **Info, BOOLEAN *Done) {
  if (Directory == nullptr || Info == nullptr || *Info == nullptr || Done == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Capacity = (*Info)->Size > DirectoryEntrySize ? (UINTN)(*Info)->Size : DirectoryEntrySize;
  UINTN Read = 0;
  EFI_STATUS Status = ReadEntry(Directory, Info, Capacity, &Read);
  // After an error *Info still belongs to the caller, who must free it.
  if (EFI_ERROR(Status)) return Status;
  // Zero bytes mark the end: the buffer is freed here, not by the caller. Done is written only in
  // this case, so it must start out FALSE.
  if (Read == 0) {
    FreePool(*Info);
    *Info = nullptr;
    *Done = TRUE;
  }
  return EFI_SUCCESS;
}

// --- Strings -----------------------------------------------------------------------------

CHAR16 *AppendGrowing(CHAR16 **Destination, UINTN *Capacity, const CHAR16 *Source, UINTN Count) {
  if (Destination == nullptr) return nullptr;
  if (Source == nullptr) return *Destination;
  // Count 0 means all of Source. Otherwise Count is an upper limit on the growing path below,
  // whose copy loop stops early at a null.
  if (Count == 0) Count = StrLen(Source);
  if (Count == 0) return *Destination;
  if (Capacity == nullptr) {
    CHAR16 *Copy = AllocateArray<CHAR16>(Count + 1);
    if (Copy == nullptr) return nullptr;
    CopyMem(Copy, Source, Count * sizeof(CHAR16));
    *Destination = Copy;
    return Copy;
  }
  // Capacity 0 marks a fresh start: the old pointer is dropped without being read or freed, so it
  // must not own memory.
  if (*Capacity == 0) *Destination = nullptr;
  UINTN Used = *Destination != nullptr ? StrSize(*Destination) : 0;
  // Used already includes the null once there is text, so room for one is added only when there is
  // none.
  UINTN Needed = Used + Count * sizeof(CHAR16) + (Used == 0 ? sizeof(CHAR16) : 0);
  // Growing by four times the piece saves a reallocation on each call. Adding single characters,
  // the first needs 4 bytes and gets 10, enough for four and a null; the fifth needs 12 and gets
  // 18.
  if (*Capacity < Needed) {
    UINTN NewCapacity = *Capacity;
    while (NewCapacity < Needed) NewCapacity += 4 * Count * sizeof(CHAR16) + (NewCapacity == 0 ? sizeof(CHAR16) : 0);
    auto *Grown = static_cast<CHAR16 *>(AllocateZeroPool(NewCapacity));
    // The old text and capacity are untouched at this point, which is why PromptForResponse can
    // still hand over what was typed.
    if (Grown == nullptr) return nullptr;
    if (*Destination != nullptr) CopyMem(Grown, *Destination, Used);
    FreePool(*Destination);
    *Destination = Grown;
    *Capacity = NewCapacity;
  }
  UINTN Length = StrLen(*Destination);
  UINTN I = 0;
  for (; I < Count && Source[I] != 0; ++I) (*Destination)[Length + I] = Source[I];
  (*Destination)[Length + I] = 0;
  return *Destination;
}
