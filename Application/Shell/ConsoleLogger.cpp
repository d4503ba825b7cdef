// The console logger: a console output in front of the firmware's, keeping
// three screens of text and attributes for scroll-back, holding output while
// Ctrl-S is in force, and stopping after every screenful when paging is on.
// Its members are an ABI boundary: every image's console output goes here.
#include <Application/Shell/ConsoleLogger.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Library/Support/Messages.h>
#include <Strings/ShellStrings.h>

void ConsoleModeSize(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, UINTN *Columns, UINTN *Rows) {
  if (Console->Mode == nullptr ||
      Console->QueryMode(Console, (UINTN)Console->Mode->Mode, Columns, Rows) != EFI_SUCCESS || *Columns == 0 ||
      *Rows == 0) {
    *Columns = 80;
    *Rows = 25;
  }
}

namespace {

constexpr UINTN ScreensKept = 3;

struct ScrollbackConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Wrapped;
  EFI_HANDLE WrappedHandle;
  CHAR16 *Text;        // Rows * ScreensKept lines of Columns + 2 characters
  INT32 *Attributes;   // Rows * ScreensKept * Columns
  UINTN Columns;
  UINTN Rows;
  UINTN LiveTopRow;
  UINTN ViewTopRow;
  INT32 LogAttribute;
  UINTN LogColumn;
  UINTN LogRow;
  BOOLEAN LogCursorVisible;
  BOOLEAN Enabled;
  UINTN LineCounter;
  bool Paging;  // false while the page prompt itself is printed
};

ScrollbackConsole *Logger;

UINTN LogLines(const ScrollbackConsole *C) { return C->Rows * ScreensKept; }
CHAR16 *LineText(ScrollbackConsole *C, UINTN Line) { return C->Text + Line * (C->Columns + 2); }
INT32 *LineAttributes(ScrollbackConsole *C, UINTN Line) { return C->Attributes + Line * C->Columns; }

void BlankLine(ScrollbackConsole *C, UINTN Line, INT32 Attribute) {
  CHAR16 *Text = LineText(C, Line);
  INT32 *Attr = LineAttributes(C, Line);
  for (UINTN I = 0; I < C->Columns; ++I) {
    Text[I] = u' ';
    Attr[I] = Attribute;
  }
  Text[C->Columns] = 0;
}

// Sizes the log for the wrapped console's current mode; the old log goes.
EFI_STATUS BuildLog(ScrollbackConsole *C) {
  UINTN Columns, Rows;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *W = C->Wrapped;
  ConsoleModeSize(W, &Columns, &Rows);
  // The size comes from the console: every product of it is checked.
  UINTN Lines, TextCount, AttributeCount;
  if (Columns + 2 < Columns || !MultiplySize(Rows, ScreensKept, &Lines) ||
      !MultiplySize(Lines, Columns + 2, &TextCount) || !MultiplySize(Lines, Columns, &AttributeCount))
    return EFI_OUT_OF_RESOURCES;
  CHAR16 *Text = AllocateArray<CHAR16>(TextCount);
  INT32 *Attributes = AllocateArray<INT32>(AttributeCount);
  if (Text == nullptr || Attributes == nullptr) {
    FreePool(Text);
    FreePool(Attributes);
    return EFI_OUT_OF_RESOURCES;
  }
  FreePool(C->Text);
  FreePool(C->Attributes);
  C->Text = Text;
  C->Attributes = Attributes;
  C->Columns = Columns;
  C->Rows = Rows;
  C->LogAttribute = W->Mode != nullptr ? W->Mode->Attribute : EFI_LIGHTGRAY;
  for (UINTN Line = 0; Line < LogLines(C); ++Line) BlankLine(C, Line, C->LogAttribute);
  C->LiveTopRow = C->ViewTopRow = LogLines(C) - Rows;
  C->LogColumn = W->Mode != nullptr && W->Mode->CursorColumn >= 0 ? (UINTN)W->Mode->CursorColumn : 0;
  C->LogRow = C->LiveTopRow + (W->Mode != nullptr && W->Mode->CursorRow >= 0 ? (UINTN)W->Mode->CursorRow : 0);
  if (C->LogColumn >= Columns) C->LogColumn = Columns - 1;
  if (C->LogRow >= LogLines(C)) C->LogRow = LogLines(C) - 1;
  return EFI_SUCCESS;
}

// A terminal window that is resized changes the size of the mode in use
// without a SetMode. A log kept at the old size pages after the old number
// of rows and draws its scroll-back at the old width, so it follows the new
// size: the lines up to the cursor's stay, as far as they fit, and the
// cursor keeps its place on the screen as the console keeps it (on the last
// row when the screen lost the one it was on). The log's cursor is used,
// not the console's: while the view is scrolled back the console's cursor
// is wherever the redraw left it. True when the log was rebuilt.
bool FollowResize(ScrollbackConsole *C) {
  UINTN Columns, Rows;
  ConsoleModeSize(C->Wrapped, &Columns, &Rows);
  if (Columns == C->Columns && Rows == C->Rows) return false;
  CHAR16 *OldText = C->Text;
  INT32 *OldAttributes = C->Attributes;
  UINTN OldColumns = C->Columns;
  UINTN OldRow = C->LogRow;
  UINTN OldScreenRow = C->LogRow - C->LiveTopRow;
  UINTN OldColumn = C->LogColumn;
  INT32 Attribute = C->LogAttribute;
  C->Text = nullptr;
  C->Attributes = nullptr;
  if (EFI_ERROR(BuildLog(C))) {
    // Out of memory: the old log stays as it was.
    C->Text = OldText;
    C->Attributes = OldAttributes;
    return false;
  }
  C->LogAttribute = Attribute;
  C->LogRow = C->LiveTopRow + (OldScreenRow < Rows ? OldScreenRow : Rows - 1);
  C->LogColumn = OldColumn < Columns ? OldColumn : Columns - 1;
  UINTN Width = OldColumns < C->Columns ? OldColumns : C->Columns;
  for (UINTN Back = 0; Back <= OldRow && Back <= C->LogRow; ++Back) {
    CopyMem(LineText(C, C->LogRow - Back), OldText + (OldRow - Back) * (OldColumns + 2), Width * sizeof(CHAR16));
    CopyMem(LineAttributes(C, C->LogRow - Back), OldAttributes + (OldRow - Back) * OldColumns, Width * sizeof(INT32));
  }
  FreePool(OldText);
  FreePool(OldAttributes);
  return true;
}

void LogLineFeed(ScrollbackConsole *C) {
  if (C->LogRow + 1 >= LogLines(C)) {
    UINTN Lines = LogLines(C);
    CopyMem(C->Text, LineText(C, 1), (Lines - 1) * (C->Columns + 2) * sizeof(CHAR16));
    CopyMem(C->Attributes, LineAttributes(C, 1), (Lines - 1) * C->Columns * sizeof(INT32));
    BlankLine(C, Lines - 1, C->LogAttribute);
    return;
  }
  ++C->LogRow;
  if (C->LogRow >= C->LiveTopRow + C->Rows) {
    ++C->LiveTopRow;
    ++C->ViewTopRow;
  }
}

// The log follows what the wrapped console was given.
void LogText(ScrollbackConsole *C, const CHAR16 *Text, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I) {
    CHAR16 Ch = Text[I];
    if (Ch == u'\n') {
      LogLineFeed(C);
    } else if (Ch == u'\r') {
      C->LogColumn = 0;
    } else if (Ch == CHAR_BACKSPACE) {
      if (C->LogColumn != 0) --C->LogColumn;
    } else {
      if (C->LogColumn >= C->Columns) {
        C->LogColumn = 0;
        LogLineFeed(C);
      }
      LineText(C, C->LogRow)[C->LogColumn] = Ch;
      LineAttributes(C, C->LogRow)[C->LogColumn] = C->LogAttribute;
      // The console moves to the next line as soon as the last column is
      // written (a line exactly as wide as the screen leaves a blank row
      // before the next line feed); the log must wrap with it, or the
      // redrawn view loses those rows and cursor positions land elsewhere.
      if (++C->LogColumn >= C->Columns) {
        C->LogColumn = 0;
        LogLineFeed(C);
      }
    }
  }
}

// A console skips the characters it has no glyph for (a tab, other control
// characters) and says so with a warning. The log drops the same ones: cells
// the screen never showed would wrap the log's lines where the screen's did
// not, and the scroll-back would no longer be what was on the screen.
void DropSkipped(ScrollbackConsole *C, CHAR16 *Text) {
  UINTN Kept = 0;
  for (UINTN I = 0; Text[I] != 0; ++I) {
    CHAR16 One[2] = {Text[I], 0};
    if (!EFI_ERROR(C->Wrapped->TestString(C->Wrapped, One))) Text[Kept++] = Text[I];
  }
  Text[Kept] = 0;
}

EFI_STATUS WriteAndLog(ScrollbackConsole *C, const CHAR16 *Text, UINTN Length) {
  if (Length == 0) return EFI_SUCCESS;
  PoolPtr<CHAR16> Piece(StrnDup(Text, Length));
  if (!Piece) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = C->Wrapped->OutputString(C->Wrapped, Piece.Get());
  if (EFI_ERROR(Status)) return Status;
  if (Status == EFI_WARN_UNKNOWN_GLYPH) DropSkipped(C, Piece.Get());
  LogText(C, Piece.Get(), StrLen(Piece.Get()));
  return Status;
}

// Ctrl-S holds output until another key; Ctrl-S again keeps holding.
void WaitWhileHalted() {
  while (ShellCore.OutputHalted) {
    ShellCore.OutputHalted = FALSE;
    void *Interface = nullptr;
    if (gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, &Interface) != EFI_SUCCESS)
      return;
    auto *Input = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(Interface);
    UINTN Index = 0;
    if (gBS->WaitForEvent(1, &Input->WaitForKeyEx, &Index) != EFI_SUCCESS) return;
    EFI_KEY_DATA Key{};
    if (Input->ReadKeyStrokeEx(Input, &Key) != EFI_SUCCESS) return;
    UINT32 Shift = Key.KeyState.KeyShiftState;
    bool Control = Shift == (EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED) ||
                   Shift == (EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED);
    if (Key.Key.UnicodeChar == u's' && Control) ShellCore.OutputHalted = TRUE;
  }
}

// Asks whether to go on after a screenful; false when the user quits.
EFI_STATUS PagePrompt(ScrollbackConsole *C) {
  C->Paging = false;
  VOID *Answer = nullptr;
  EFI_STATUS Status = PromptForMessage(PromptQuitContinue, MSG_PRESS_ENTER_OR_QUIT, ShellCore.StringPackage, &Answer);
  C->Paging = true;
  PromptAnswer Result = Answer != nullptr ? *static_cast<PromptAnswer *>(Answer) : AnswerNone;
  FreePool(Answer);
  if (EFI_ERROR(Status) || Answer == nullptr) return EFI_DEVICE_ERROR;
  if (Result == AnswerQuit) {
    C->Enabled = FALSE;
    if (ShellProtocolInstance.ExecutionBreak != nullptr) gBS->SignalEvent(ShellProtocolInstance.ExecutionBreak);
    return EFI_DEVICE_ERROR;
  }
  C->LineCounter = 0;
  return EFI_SUCCESS;
}

EFI_STATUS WritePaged(ScrollbackConsole *C, const CHAR16 *String) {
  UINTN Length = StrLen(String);
  INT32 Column = C->Wrapped->Mode != nullptr ? C->Wrapped->Mode->CursorColumn : 0;
  UINTN Start = 0;
  for (UINTN I = 0; I < Length; ++I) {
    CHAR16 Ch = String[I];
    bool LineDone = false;
    if (Ch == u'\n') {
      TRY(WriteAndLog(C, String + Start, I + 1 - Start));
      Start = I + 1;
      LineDone = true;
      Column = 0;
    } else if (Ch == u'\r') {
      Column = 0;
    } else if (Ch == CHAR_BACKSPACE) {
      if (Column > 0) --Column;
    } else if (++Column >= (INT32)C->Columns) {
      TRY(WriteAndLog(C, String + Start, I + 1 - Start));
      Start = I + 1;
      LineDone = true;
      Column = 0;
    }
    if (LineDone && ++C->LineCounter >= C->Rows - 1) TRY(PagePrompt(C));
  }
  return WriteAndLog(C, String + Start, Length - Start);
}

// Shows the log from ViewTopRow, each run of one attribute in one write.
void Redraw(ScrollbackConsole *C) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *W = C->Wrapped;
  INT32 Previous = W->Mode != nullptr ? W->Mode->Attribute : C->LogAttribute;
  W->ClearScreen(W);
  W->EnableCursor(W, FALSE);
  PoolPtr<CHAR16> Run(AllocateArray<CHAR16>(C->Columns + 1));
  if (!Run) return;
  for (UINTN Row = 0; Row < C->Rows; ++Row) {
    const CHAR16 *Text = LineText(C, C->ViewTopRow + Row);
    const INT32 *Attr = LineAttributes(C, C->ViewTopRow + Row);
    // The very last cell is left alone, so the screen does not scroll.
    UINTN End = Row + 1 == C->Rows ? C->Columns - 1 : C->Columns;
    for (UINTN Start = 0; Start < End;) {
      UINTN Stop = Start;
      while (Stop < End && Attr[Stop] == Attr[Start]) ++Stop;
      CopyMem(Run.Get(), Text + Start, (Stop - Start) * sizeof(CHAR16));
      Run[Stop - Start] = 0;
      W->SetCursorPosition(W, Start, Row);
      W->SetAttribute(W, (UINTN)Attr[Start]);
      W->OutputString(W, Run.Get());
      Start = Stop;
    }
  }
  if (C->ViewTopRow == C->LiveTopRow) {
    W->SetAttribute(W, (UINTN)C->LogAttribute);
    W->SetCursorPosition(W, C->LogColumn < C->Columns ? C->LogColumn : C->Columns - 1, C->LogRow - C->LiveTopRow);
    W->EnableCursor(W, C->LogCursorVisible);
  } else {
    W->SetAttribute(W, (UINTN)Previous);
  }
}

// What a terminal shows after a resize is its own: some pull rows back from
// their history when they grow, some reflow the lines, so the cursor and
// the rows need not be where the log has them. The screen is drawn again
// from the log, so that the screen, the log and the cursor agree.
void FollowResizeOnScreen(ScrollbackConsole *C) {
  if (FollowResize(C)) Redraw(C);
}

bool NoConsoleOut() { return (ShellCore.StartupOptions & StartupNoConsoleOut) != 0; }

ScrollbackConsole *AsLogger(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) { return reinterpret_cast<ScrollbackConsole *>(This); }

// --- The protocol ---------------------------------------------------------------

EFI_STATUS EFIAPI LoggerReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Extended) {
  ScrollbackConsole *C = AsLogger(This);
  TRY(C->Wrapped->Reset(C->Wrapped, Extended));
  return BuildLog(C);
}

EFI_STATUS EFIAPI LoggerOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  ScrollbackConsole *C = AsLogger(This);
  if (NoConsoleOut()) return EFI_UNSUPPORTED;
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  FollowResizeOnScreen(C);
  WaitWhileHalted();
  if (!C->Enabled) return EFI_DEVICE_ERROR;
  if (!ShellCore.PageBreakOn || !C->Paging) return WriteAndLog(C, String, StrLen(String));
  return WritePaged(C, String);
}

EFI_STATUS EFIAPI LoggerTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  return AsLogger(This)->Wrapped->TestString(AsLogger(This)->Wrapped, String);
}

EFI_STATUS EFIAPI LoggerQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  return AsLogger(This)->Wrapped->QueryMode(AsLogger(This)->Wrapped, Mode, Columns, Rows);
}

EFI_STATUS EFIAPI LoggerSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
  ScrollbackConsole *C = AsLogger(This);
  TRY(C->Wrapped->SetMode(C->Wrapped, Mode));
  return BuildLog(C);
}

EFI_STATUS EFIAPI LoggerSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  ScrollbackConsole *C = AsLogger(This);
  TRY(C->Wrapped->SetAttribute(C->Wrapped, Attribute));
  C->LogAttribute = (INT32)Attribute;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoggerClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  ScrollbackConsole *C = AsLogger(This);
  if (NoConsoleOut()) return EFI_UNSUPPORTED;
  TRY(C->Wrapped->ClearScreen(C->Wrapped));
  FollowResize(C);
  for (UINTN Line = C->LiveTopRow; Line < LogLines(C); ++Line) BlankLine(C, Line, C->LogAttribute);
  C->LogColumn = 0;
  C->LogRow = C->LiveTopRow;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoggerSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  ScrollbackConsole *C = AsLogger(This);
  if (NoConsoleOut()) return EFI_UNSUPPORTED;
  FollowResizeOnScreen(C);  // first: the redraw moves the cursor
  TRY(C->Wrapped->SetCursorPosition(C->Wrapped, Column, Row));
  C->LogColumn = Column;
  C->LogRow = C->LiveTopRow + Row < LogLines(C) ? C->LiveTopRow + Row : LogLines(C) - 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoggerEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  ScrollbackConsole *C = AsLogger(This);
  TRY(C->Wrapped->EnableCursor(C->Wrapped, Visible));
  C->LogCursorVisible = Visible;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallConsoleLogger(EFI_HANDLE ImageHandle) {
  auto *C = static_cast<ScrollbackConsole *>(AllocateZeroPool(sizeof(ScrollbackConsole)));
  if (C == nullptr) return EFI_OUT_OF_RESOURCES;
  C->Wrapped = gST->ConOut;
  C->WrappedHandle = gST->ConsoleOutHandle;
  C->Protocol = {LoggerReset,      LoggerOutputString, LoggerTestString,        LoggerQueryMode,   LoggerSetMode,
                 LoggerSetAttribute, LoggerClearScreen, LoggerSetCursorPosition, LoggerEnableCursor, C->Wrapped->Mode};
  C->Enabled = TRUE;
  C->Paging = true;
  C->LogCursorVisible = TRUE;
  EFI_STATUS Status = BuildLog(C);
  if (!EFI_ERROR(Status))
    Status = gBS->InstallProtocolInterface(&ImageHandle, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &C->Protocol);
  if (EFI_ERROR(Status)) {
    FreePool(C->Text);
    FreePool(C->Attributes);
    FreePool(C);
    return Status;
  }
  Logger = C;
  gST->ConOut = &C->Protocol;
  gST->ConsoleOutHandle = ImageHandle;
  UpdateSystemTableCrc();
  gST->ConOut->EnableCursor(gST->ConOut, TRUE);
  return EFI_SUCCESS;
}

void RemoveConsoleLogger(EFI_HANDLE ImageHandle) {
  ScrollbackConsole *C = Logger;
  if (C == nullptr) return;
  Logger = nullptr;
  if (gST->ConOut == &C->Protocol) {
    gST->ConOut = C->Wrapped;
    gST->ConsoleOutHandle = C->WrappedHandle;
    UpdateSystemTableCrc();
  }
  gBS->UninstallProtocolInterface(ImageHandle, &gEfiSimpleTextOutProtocolGuid, &C->Protocol);
  FreePool(C->Text);
  FreePool(C->Attributes);
  FreePool(C);
}

void ConsoleLoggerAtPrompt() {
  if (Logger == nullptr) return;
  FollowResizeOnScreen(Logger);
  Logger->Enabled = TRUE;
  Logger->LineCounter = 0;
}

bool ScrollLog(bool Backward) {
  ScrollbackConsole *C = Logger;
  if (C == nullptr) return false;
  FollowResizeOnScreen(C);
  UINTN Step = C->Rows / 2;
  UINTN Room = Backward ? C->ViewTopRow : C->LiveTopRow - C->ViewTopRow;
  if (Step > Room) Step = Room;
  if (Step == 0) return false;
  C->ViewTopRow = Backward ? C->ViewTopRow - Step : C->ViewTopRow + Step;
  Redraw(C);
  return true;
}

void ShowLiveView() {
  ScrollbackConsole *C = Logger;
  if (C == nullptr) return;
  bool Scrolled = C->ViewTopRow != C->LiveTopRow;
  bool Resized = FollowResize(C);  // the view is live again after a resize
  if (!Scrolled && !Resized) return;
  C->ViewTopRow = C->LiveTopRow;
  Redraw(C);
}

bool LogIsScrolled() { return Logger != nullptr && Logger->ViewTopRow != Logger->LiveTopRow; }
