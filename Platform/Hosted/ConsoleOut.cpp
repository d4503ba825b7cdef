// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: the UEFI text-output rules (modes, the
// cursor with wrapping and scrolling, attributes) kept once for every
// console model; the model's Display only shows their effects.
#include <algorithm>
#include <map>

#include "Console.h"

namespace Hosted {
namespace {

// Protocol instances alive, so that a This pointer from an image is checked
// before it is followed.
std::map<const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, TextOutput *> &LiveOutputs() {
  static std::map<const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, TextOutput *> Table;
  return Table;
}

// The pointer is only compared with the registered addresses, so a null or unknown one yields null
// without being read. Refresh, when set, runs before the caller reads the size or the cursor, so
// whatever it changes already holds for the current call.
TextScreen *ScreenOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  auto It = LiveOutputs().find(This);
  if (It == LiveOutputs().end()) return nullptr;
  TextScreen &Screen = It->second->Screen;
  if (Screen.Refresh) Screen.Refresh();
  return &Screen;
}

// Every call ends with the display flushed, whatever path it returns by.
struct FlushAtEnd {
  // Built only after an entry point has accepted its arguments, so a refused call returns without
  // a flush.
  TextScreen &Screen;
  ~FlushAtEnd() { Screen.Out.Flush(); }
};

// The cursor moves down a row; on the last row the screen scrolls instead.
bool Advance(TextScreen &S) {
  SIMPLE_TEXT_OUTPUT_MODE &M = S.Mode;
  // With 25 rows, row 23 becomes 24 and the result is false; row 24 stays 24 and the result is
  // true, which callers hand to the display as its order to scroll.
  if (M.CursorRow + 1 < S.Size().Rows) {
    ++M.CursorRow;
    return false;
  }
  return true;
}

void Clear(TextScreen &S) {
  S.Mode.CursorColumn = 0;
  S.Mode.CursorRow = 0;
  S.Out.Clear(S.Mode.Attribute);
}

// --- Entry points: called by images through the protocol ----------------------

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  TextScreen *S = ScreenOf(This);
  if (S == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  // The count is shared by all outputs and drops only for calls with valid arguments. With Left at
  // 2, two calls print; the third and later ones fail before drawing anything, as Left stays 0.
  if (OutputFailure &F = ConsoleOutputFailure(); F.Armed) {
    if (F.Left == 0) return EFI_DEVICE_ERROR;
    --F.Left;
  }
  FlushAtEnd Flush{*S};
  SIMPLE_TEXT_OUTPUT_MODE &M = S->Mode;
  bool Skipped = false;
  for (const CHAR16 *P = String; *P != 0; ++P) {
    CHAR16 C = *P;
    // The three cursor controls must be tested before IsDisplayable, which accepts them too and
    // would let them be drawn as glyphs.
    if (C == CHAR_CARRIAGE_RETURN) {
      M.CursorColumn = 0;
      S->Out.CarriageReturn();
    } else if (C == CHAR_LINEFEED) {
      // The column is kept, so text starts at the left edge only if a carriage return comes too.
      // Advance has already updated the row when the display is called.
      S->Out.LineFeed(Advance(*S), M.Attribute);
    } else if (C == CHAR_BACKSPACE) {
      // A backspace moves the cursor only; it never leaves the row.
      if (M.CursorColumn > 0) {
        --M.CursorColumn;
        S->Out.Backspace();
      }
    } else if (IsDisplayable(C)) {
      S->Out.Glyph(C, M.CursorColumn, M.CursorRow, M.Attribute);
      // The wrap happens at once, not at the next glyph, so the column stays below the width. In
      // 80 columns a glyph at column 79 leaves the cursor at column 0 of the next row, and a
      // "\r\n" after it leaves an empty row.
      if (++M.CursorColumn >= S->Size().Columns) {
        M.CursorColumn = 0;
        S->Out.Wrap(Advance(*S), M.Attribute);
      }
    } else {
      // A skipped character takes no column and does not stop the string; the rest is still
      // printed and the warning comes at the end.
      Skipped = true;
    }
  }
  return Skipped ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (ScreenOf(This) == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  for (const CHAR16 *P = String; *P != 0; ++P)
    if (!IsDisplayable(*P)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows) {
  TextScreen *S = ScreenOf(This);
  if (S == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= S->ModeCount()) return EFI_UNSUPPORTED;
  TextMode Size = S->ModeSize(ModeNumber);
  // With the switch on, a valid mode still succeeds but reports 0 by 0.
  bool Unknown = QueryModeReportsNoSize();
  *Columns = Unknown ? 0 : (UINTN)Size.Columns;
  *Rows = Unknown ? 0 : (UINTN)Size.Rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  TextScreen *S = ScreenOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= S->ModeCount()) return EFI_UNSUPPORTED;
  FlushAtEnd Flush{*S};
  // The mode is stored first because Size() goes by the current one. The display then gets its new
  // geometry before the clear, which wipes whatever it carried over from the old one.
  S->Mode.Mode = (INT32)ModeNumber;
  TextMode Size = S->Size();
  S->Out.ModeChanged(Size.Columns, Size.Rows);
  Clear(*S);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  TextScreen *S = ScreenOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  // Foreground in bits 0-3 and background in bits 4-6; nothing else exists.
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  FlushAtEnd Flush{*S};
  S->Mode.Attribute = (INT32)Attribute;
  S->Out.AttributeChanged(S->Mode.Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TextScreen *S = ScreenOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  FlushAtEnd Flush{*S};
  Clear(*S);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  TextScreen *S = ScreenOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  TextMode Size = S->Size();
  // Compared as unsigned values before the narrowing to INT32, so a huge column is refused instead
  // of turning negative.
  if (Column >= (UINTN)Size.Columns || Row >= (UINTN)Size.Rows) return EFI_UNSUPPORTED;
  FlushAtEnd Flush{*S};
  S->Mode.CursorColumn = (INT32)Column;
  S->Mode.CursorRow = (INT32)Row;
  S->Out.CursorMoved(S->Mode.CursorColumn, S->Mode.CursorRow);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  TextScreen *S = ScreenOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  FlushAtEnd Flush{*S};
  S->Mode.CursorVisible = Visible ? TRUE : FALSE;
  S->Out.CursorShown(S->Mode.CursorVisible);
  return EFI_SUCCESS;
}

// A reset keeps the mode (a terminal keeps its real size) and restores the
// default colours, a cleared screen and a visible cursor.
EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  (void)ExtendedVerification;
  TextScreen *S = ScreenOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  FlushAtEnd Flush{*S};
  // The attribute is restored before the clear, because Clear fills the screen with the current
  // one.
  S->Mode.Attribute = DefaultAttribute;
  S->Out.AttributeChanged(DefaultAttribute);
  Clear(*S);
  S->Mode.CursorVisible = TRUE;
  S->Out.CursorShown(true);
  return EFI_SUCCESS;
}

}  // namespace

bool IsDisplayable(CHAR16 C) {
  // Other control characters, such as tab and escape, fail the next test, so OutputString skips
  // them and TestString rejects them.
  if (C == CHAR_CARRIAGE_RETURN || C == CHAR_LINEFEED || C == CHAR_BACKSPACE) return true;
  if (C < 0x20 || (C >= 0x7F && C < 0xA0)) return false;  // control characters
  if (C >= 0xD800 && C <= 0xDFFF) return false;           // half of a pair, not a character
  return C != 0xFFFE && C != 0xFFFF;
}

// A Size of 80 by 50 matches an existing entry and gives Start 1; 100 by 31 is appended as a third
// mode and gives Start 2.
std::vector<TextMode> StandardModes(TextMode Size, INT32 &Start) {
  std::vector<TextMode> Modes = {{80, 25}, {80, 50}};
  for (size_t I = 0; I < Modes.size(); ++I)
    if (Modes[I].Columns == Size.Columns && Modes[I].Rows == Size.Rows) {
      Start = (INT32)I;
      return Modes;
    }
  Modes.push_back(Size);
  Start = 2;
  return Modes;
}

TextScreen::TextScreen(Display &Display, std::vector<TextMode> Modes, INT32 StartMode)
    : Out(Display), Modes_(std::move(Modes)) {
  // Afterwards there is at least one mode and each has a positive size, so the fallback to mode 0
  // below is valid.
  if (Modes_.empty()) Modes_.push_back({80, 25});
  for (TextMode &M : Modes_)
    if (M.Columns <= 0 || M.Rows <= 0) M = {80, 25};
  Mode.MaxMode = (INT32)Modes_.size();
  Mode.Mode = StartMode >= 0 && (size_t)StartMode < Modes_.size() ? StartMode : 0;
  Mode.Attribute = DefaultAttribute;
  Mode.CursorVisible = TRUE;
}

void TextScreen::ResizeMode(size_t Index, TextMode NewSize) {
  if (Index >= Modes_.size() || NewSize.Columns <= 0 || NewSize.Rows <= 0) return;
  Modes_[Index] = NewSize;
  // A mode that is not current only has its stored size changed; the display hears nothing.
  if ((size_t)Mode.Mode != Index) return;
  // The cursor stays on the screen that is left.
  Mode.CursorColumn = std::min(Mode.CursorColumn, NewSize.Columns - 1);
  // A cursor at column 79, row 24 moves to column 59, row 19 when the mode shrinks to 60 by 20.
  Mode.CursorRow = std::min(Mode.CursorRow, NewSize.Rows - 1);
  Out.ModeChanged(NewSize.Columns, NewSize.Rows);
  Out.CursorMoved(Mode.CursorColumn, Mode.CursorRow);
  Out.Flush();
}

TextOutput::TextOutput(TextScreen &S) : Screen(S) {
  Protocol.Reset = Reset;
  Protocol.OutputString = OutputString;
  Protocol.TestString = TestString;
  Protocol.QueryMode = QueryMode;
  Protocol.SetMode = SetMode;
  Protocol.SetAttribute = SetAttribute;
  Protocol.ClearScreen = ClearScreen;
  Protocol.SetCursorPosition = SetCursorPosition;
  Protocol.EnableCursor = EnableCursor;
  // Images read the screen's own mode record through this pointer, so the screen must outlive this
  // object.
  Protocol.Mode = &S.Mode;
  LiveOutputs()[&Protocol] = this;
}

// Once erased, a call through the old address gets EFI_INVALID_PARAMETER.
TextOutput::~TextOutput() { LiveOutputs().erase(&Protocol); }

// Returned by reference so that callers can set it; it applies to all outputs.
bool &QueryModeReportsNoSize() {
  static bool Unknown = false;
  return Unknown;
}

OutputFailure &ConsoleOutputFailure() {
  static OutputFailure Failure;
  return Failure;
}

}  // namespace Hosted
