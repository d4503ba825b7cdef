// The console line editor behind the console's standard input: editing
// within the line, insert and overwrite, the history, file-name completion
// with Tab, scroll-back with Page Up and Page Down, and the F7 history list.
#include <Application/Shell/ConsoleLogger.h>
#include <Application/Shell/FileObjects.h>
#include <Application/Shell/LineEditor.h>
#include <Application/Shell/Shell.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>
#include <Strings/ShellStrings.h>

namespace {

constexpr UINTN HistoryLimit = 32;

struct HistoryEntry {
  LIST_ENTRY Link;
  CHAR16 *Text;
};

LIST_ENTRY History = {&History, &History};  // oldest first
UINTN HistoryCount;
BOOLEAN InsertMode = TRUE;

struct Editor {
  CHAR16 *Line;
  UINTN Length;
  UINTN Cursor;
  UINTN Capacity;  // characters, terminator excluded
  UINTN Limit;     // what the buffer holds, terminator excluded
  UINTN StartColumn;
  INT64 StartRow;  // may go above the screen when the screen scrolls
  UINTN Columns;
  UINTN Rows;
  LIST_ENTRY *HistoryCursor;  // the entry shown, or &History before the newest
  EFI_SHELL_FILE_INFO *Candidates;
  EFI_SHELL_FILE_INFO *Candidate;  // the one shown
  UINTN WordStart;                 // where the completed word begins in the line
};

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return gST->ConOut; }

// Screen position of a place in the line.
void PlaceOf(const Editor &E, UINTN Index, UINTN *Column, INT64 *Row) {
  UINTN Offset = E.StartColumn + Index;
  *Column = Offset % E.Columns;
  *Row = E.StartRow + (INT64)(Offset / E.Columns);
}

void MoveCursorTo(const Editor &E, UINTN Index) {
  UINTN Column;
  INT64 Row;
  PlaceOf(E, Index, &Column, &Row);
  if (Row < 0) Row = 0;
  if (Row >= (INT64)E.Rows) Row = (INT64)E.Rows - 1;
  Out()->SetCursorPosition(Out(), Column, (UINTN)Row);
}

// Writes the line from From to its end and then Blanks blanks over what
// was there before, keeping track of the screen scrolling under it.
void Redraw(Editor &E, UINTN From, UINTN Blanks) {
  if (From > E.Length) From = E.Length;
  MoveCursorTo(E, From);
  UINTN Count = E.Length - From + Blanks;
  PoolPtr<CHAR16> Text(AllocateArray<CHAR16>(Count + 1));
  if (Text) {
    CopyMem(Text.Get(), E.Line + From, (E.Length - From) * sizeof(CHAR16));
    for (UINTN I = E.Length - From; I < Count; ++I) Text[I] = u' ';
    // Text that ends on the last column of the last row scrolls the screen.
    INT64 Before = Out()->Mode->CursorRow;
    UINTN Column;
    INT64 Row;
    PlaceOf(E, From, &Column, &Row);
    Out()->OutputString(Out(), Text.Get());
    UINTN EndColumn;
    INT64 EndRow;
    PlaceOf(E, From + Count, &EndColumn, &EndRow);
    INT64 Expected = EndRow - Row + Before;
    if (Expected > Out()->Mode->CursorRow) E.StartRow -= Expected - Out()->Mode->CursorRow;
  }
  MoveCursorTo(E, E.Cursor);
}

// The characters the line may hold where it starts on a screen of this size.
void SetCapacity(Editor &E) {
  UINTN ScreenRoom = E.Rows > 1 ? (E.Rows - 1) * E.Columns : E.Columns;
  ScreenRoom = ScreenRoom > E.StartColumn ? ScreenRoom - E.StartColumn : 1;
  E.Capacity = ScreenRoom < E.Limit ? ScreenRoom : E.Limit;
}

// A terminal window resized while a line is edited changes the size of the
// mode under it. The console keeps the cursor's row (or the last one) and
// the console log draws its rows again as they were, cut to the new width:
// so the line still starts as many rows above the cursor as it did. From
// there it is laid out at the new width and drawn again whole, with blanks
// over the rest of the rows it took before. What is already typed is kept
// even when the smaller screen would not have taken that much.
void FollowResize(Editor &E) {
  UINTN Columns, Rows;
  ConsoleModeSize(Out(), &Columns, &Rows);
  if (Columns == E.Columns && Rows == E.Rows) return;
  // The live view puts the console's cursor back on the line; scrolled
  // back, it is wherever the scroll-back was drawn to.
  ShowLiveView();
  INT64 CursorRow = Out()->Mode->CursorRow > 0 ? Out()->Mode->CursorRow : 0;
  E.StartRow = CursorRow - (INT64)((E.StartColumn + E.Cursor) / E.Columns);
  INT64 RowsTaken = (INT64)((E.StartColumn + E.Length) / E.Columns) + 1;
  E.Columns = Columns;
  E.Rows = Rows;
  if (E.StartColumn >= Columns) E.StartColumn = Columns - 1;
  SetCapacity(E);
  if (E.Capacity < E.Length) E.Capacity = E.Length;
  // The blanks stop short of the last cell of the last row taken, so that
  // they never scroll the screen.
  if (E.StartRow < 0 || E.StartRow + RowsTaken > (INT64)Rows) RowsTaken = E.StartRow < 0 ? 0 : (INT64)Rows - E.StartRow;
  UINTN Cover = RowsTaken > 0 ? (UINTN)RowsTaken * Columns - 1 : 0;
  UINTN Drawn = E.StartColumn + E.Length;
  Redraw(E, 0, Cover > Drawn ? Cover - Drawn : 0);
}

void Replace(Editor &E, const CHAR16 *Text) {
  UINTN Old = E.Length;
  UINTN Length = StrLen(Text);
  if (Length > E.Capacity) Length = E.Capacity;
  CopyMem(E.Line, Text, Length * sizeof(CHAR16));
  E.Line[Length] = 0;
  E.Length = Length;
  E.Cursor = Length;
  Redraw(E, 0, Old > Length ? Old - Length : 0);
}

void EndCompletion(Editor &E) {
  if (E.Candidates != nullptr) gShell->FreeFileList(&E.Candidates);
  E.Candidates = nullptr;
  E.Candidate = nullptr;
}

// A list holding one entry, so that the shell can free it as it frees lists.
EFI_SHELL_FILE_INFO *NewSingle(EFI_SHELL_FILE_INFO *Entry) {
  auto *Head = static_cast<EFI_SHELL_FILE_INFO *>(AllocateZeroPool(sizeof(EFI_SHELL_FILE_INFO)));
  if (Head == nullptr) return nullptr;
  InitializeListHead(&Head->Link);
  InsertTailList(&Head->Link, &Entry->Link);
  return Head;
}

bool IsDot(const CHAR16 *Name) { return StrCmp(Name, u".") == 0 || StrCmp(Name, u"..") == 0; }

// The first Tab of a series: find the word, search for what it may become.
void StartCompletion(Editor &E) {
  bool Quoted = false;
  UINTN Start = 0;
  for (UINTN I = 0; I < E.Length; ++I) {
    if (E.Line[I] == u'"') Quoted = !Quoted;
    else if (E.Line[I] == u' ' && !Quoted) Start = I + 1;
  }
  StringBuilder Word;
  for (UINTN I = Start; I < E.Length; ++I)
    if (E.Line[I] != u'"') Word.Append(E.Line[I]);
  StringBuilder Pattern;
  if (StrChr(Word.Text(), u':') == nullptr) {
    const CHAR16 *Cwd = gShell->GetCurDir(nullptr);
    if (Cwd == nullptr) return;
    StringView Directory(Cwd);
    if (Word.Length() != 0 && Word.View()[0] == u'\\') Directory = Directory.Sub(0, Directory.Find(u':') + 1);
    Pattern.Append(Directory);
    if (Word.Length() == 0 || Word.View()[0] != u'\\') Pattern.Append(u'\\');
  }
  Pattern.Append(Word.View()).Append(u'*');
  if (Pattern.Failed()) return;
  EFI_SHELL_FILE_INFO *Found = nullptr;
  if (gShell->FindFiles(Pattern.Text(), &Found) != EFI_SUCCESS || Found == nullptr) return;
  bool DirectoriesOnly = E.Length >= 2 && CharToUpper(E.Line[0]) == u'C' && CharToUpper(E.Line[1]) == u'D' &&
                         (E.Length == 2 || E.Line[2] == u' ');
  for (EFI_SHELL_FILE_INFO *F : RECORDS(&Found->Link, EFI_SHELL_FILE_INFO, Link)) {
    bool Directory = F->Info != nullptr && (F->Info->Attribute & EFI_FILE_DIRECTORY);
    if (IsDot(F->FileName) || (DirectoriesOnly && !Directory)) {
      RemoveEntryList(&F->Link);
      EFI_SHELL_FILE_INFO *One = NewSingle(F);
      gShell->FreeFileList(&One);
    }
  }
  if (IsListEmpty(&Found->Link)) {
    gShell->FreeFileList(&Found);
    return;
  }
  E.Candidates = Found;
  E.Candidate = nullptr;
  E.WordStart = Start;
}

// Puts the next candidate in place of the word.
void NextCandidate(Editor &E) {
  LIST_ENTRY *Next = E.Candidate == nullptr ? GetFirstNode(&E.Candidates->Link) : E.Candidate->Link.ForwardLink;
  if (Next == &E.Candidates->Link) Next = GetFirstNode(&E.Candidates->Link);
  E.Candidate = ContainerOf(Next, EFI_SHELL_FILE_INFO, Link);
  // The typed part up to its last ':' or '\' stays; the name follows it.
  StringBuilder Typed;
  for (UINTN I = E.WordStart; I < E.Length; ++I)
    if (E.Line[I] != u'"') Typed.Append(E.Line[I]);
  StringView Word = Typed.View();
  UINTN Keep = 0;
  for (UINTN I = 0; I < Word.Length; ++I)
    if (Word[I] == u':' || Word[I] == u'\\') Keep = I + 1;
  StringBuilder Completed;
  for (UINTN I = 0; I < E.WordStart; ++I) Completed.Append(E.Line[I]);
  // Quoted when a blank is anywhere in the completed word: a directory with
  // a blank in the typed part needs its quotes as much as such a name does.
  bool Blank = StrChr(E.Candidate->FileName, u' ') != nullptr || Word.Sub(0, Keep).Find(u' ') < Keep;
  if (Blank) Completed.Append(u'"');
  Completed.Append(Word.Sub(0, Keep)).Append(E.Candidate->FileName);
  if (Blank) Completed.Append(u'"');
  if (!Completed.Failed()) Replace(E, Completed.Text());
}

void Remember(const CHAR16 *Line) {
  if (*Line == 0) return;
  auto *Entry = static_cast<HistoryEntry *>(AllocateZeroPool(sizeof(HistoryEntry)));
  if (Entry == nullptr) return;
  Entry->Text = StrDup(Line);
  if (Entry->Text == nullptr) {
    FreePool(Entry);
    return;
  }
  if (HistoryCount == HistoryLimit) {
    auto *Oldest = ContainerOf(GetFirstNode(&History), HistoryEntry, Link);
    RemoveEntryList(&Oldest->Link);
    FreePool(Oldest->Text);
    FreePool(Oldest);
    --HistoryCount;
  }
  InsertTailList(&History, &Entry->Link);
  ++HistoryCount;
}

// F7: the history, a screenful at a time.
void ListHistory(Editor &E) {
  Out()->OutputString(Out(), const_cast<CHAR16 *>(u"\r\n"));
  UINTN Used = 0;
  UINTN Number = 1;
  for (HistoryEntry *H : RECORDS(&History, HistoryEntry, Link)) {
    UINTN Needed = (StrLen(H->Text) + 5) / E.Columns + 1;
    if (Used + Needed > E.Rows - 1 && Used != 0) {
      PromptForMessage(PromptEnterContinue, MSG_PRESS_ENTER, ShellCore.StringPackage, nullptr);
      Used = 0;
    }
    PrintMarked(-1, -1, u"%2d. %s\n", Number++, H->Text);
    Used += Needed;
  }
}

bool IsPageKey(const EFI_INPUT_KEY &Key) {
  return Key.UnicodeChar == 0 && (Key.ScanCode == SCAN_PAGE_UP || Key.ScanCode == SCAN_PAGE_DOWN);
}

}  // namespace

void FreeCommandHistory() {
  for (HistoryEntry *H : RECORDS(&History, HistoryEntry, Link)) {
    RemoveEntryList(&H->Link);
    FreePool(H->Text);
    FreePool(H);
  }
  HistoryCount = 0;
  InsertMode = TRUE;
}

EFI_STATUS ReadConsoleLine(UINTN *BufferSize, CHAR16 *Buffer) {
  if (*BufferSize < 4) {
    *BufferSize = 4;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  Editor E{};
  E.Line = Buffer;
  ConsoleModeSize(Out(), &E.Columns, &E.Rows);
  E.StartColumn = Out()->Mode->CursorColumn > 0 ? (UINTN)Out()->Mode->CursorColumn : 0;
  E.StartRow = Out()->Mode->CursorRow > 0 ? Out()->Mode->CursorRow : 0;
  if (E.StartColumn >= E.Columns) E.StartColumn = E.Columns - 1;
  E.Limit = *BufferSize / sizeof(CHAR16) - 1;
  SetCapacity(E);
  E.HistoryCursor = &History;
  Buffer[0] = 0;

  for (;;) {
    UINTN Index = 0;
    EFI_STATUS Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    if (EFI_ERROR(Status)) {
      EndCompletion(E);
      return Status;
    }
    EFI_INPUT_KEY Key{};
    Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
    if (Status == EFI_NOT_READY) continue;
    if (EFI_ERROR(Status)) {
      EndCompletion(E);
      return Status;
    }
    FollowResize(E);
    if (IsPageKey(Key)) {
      ScrollLog(Key.ScanCode == SCAN_PAGE_UP);
      continue;
    }
    if (LogIsScrolled()) ShowLiveView();
    if (Key.UnicodeChar != CHAR_TAB) EndCompletion(E);

    CHAR16 C = Key.UnicodeChar;
    if (C == CHAR_TAB) {
      if (E.Candidates == nullptr) StartCompletion(E);
      if (E.Candidates != nullptr) NextCandidate(E);
      continue;
    }
    if (C == CHAR_CARRIAGE_RETURN) break;
    if (C == CHAR_BACKSPACE) {
      if (E.Cursor == 0) continue;
      CopyMem(E.Line + E.Cursor - 1, E.Line + E.Cursor, (E.Length - E.Cursor + 1) * sizeof(CHAR16));
      --E.Cursor;
      --E.Length;
      Redraw(E, E.Cursor, 1);
      continue;
    }
    if (C >= 0x20) {
      if (InsertMode || E.Cursor == E.Length) {
        if (E.Length >= E.Capacity) continue;
        CopyMem(E.Line + E.Cursor + 1, E.Line + E.Cursor, (E.Length - E.Cursor + 1) * sizeof(CHAR16));
        E.Line[E.Cursor] = C;
        ++E.Length;
      } else {
        E.Line[E.Cursor] = C;
      }
      ++E.Cursor;
      Redraw(E, E.Cursor - 1, 0);
      continue;
    }
    switch (Key.ScanCode) {
      case SCAN_UP:
        if (E.HistoryCursor->BackLink != &History) {
          E.HistoryCursor = E.HistoryCursor->BackLink;
          Replace(E, ContainerOf(E.HistoryCursor, HistoryEntry, Link)->Text);
        }
        break;
      case SCAN_DOWN:
        if (E.HistoryCursor != &History && E.HistoryCursor->ForwardLink != &History) {
          E.HistoryCursor = E.HistoryCursor->ForwardLink;
          Replace(E, ContainerOf(E.HistoryCursor, HistoryEntry, Link)->Text);
        }
        break;
      case SCAN_RIGHT:
        if (E.Cursor < E.Length) MoveCursorTo(E, ++E.Cursor);
        break;
      case SCAN_LEFT:
        if (E.Cursor > 0) MoveCursorTo(E, --E.Cursor);
        break;
      case SCAN_HOME:
        MoveCursorTo(E, E.Cursor = 0);
        break;
      case SCAN_END:
        MoveCursorTo(E, E.Cursor = E.Length);
        break;
      case SCAN_INSERT:
        InsertMode = InsertMode ? FALSE : TRUE;
        break;
      case SCAN_DELETE:
        if (E.Cursor < E.Length) {
          CopyMem(E.Line + E.Cursor, E.Line + E.Cursor + 1, (E.Length - E.Cursor) * sizeof(CHAR16));
          --E.Length;
          Redraw(E, E.Cursor, 1);
        }
        break;
      case SCAN_F7:
        ListHistory(E);
        E.Length = E.Cursor = 0;
        E.Line[0] = 0;
        *BufferSize = 0;
        return EFI_SUCCESS;
      case SCAN_ESC: {
        UINTN Old = E.Length;
        E.Length = E.Cursor = 0;
        E.Line[0] = 0;
        Redraw(E, 0, Old);
        break;
      }
      default:
        break;
    }
  }
  EndCompletion(E);
  MoveCursorTo(E, E.Length);
  Out()->OutputString(Out(), const_cast<CHAR16 *>(u"\r\n"));
  Remember(E.Line);
  *BufferSize = E.Length * sizeof(CHAR16);
  return EFI_SUCCESS;
}
