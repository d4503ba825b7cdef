// The hosted firmware's consoles: what the console files share (the text
// output rules, the key input device, the three models) and the accessors
// unit tests use to look at the screen model.
//
// ConsoleOut.cpp keeps the UEFI text-output rules (cursor, wrapping,
// scrolling, modes) once for every model; a model is a Display that shows
// their effects. ConsoleIn.cpp keeps the key queue, the notifications and the
// input protocols; a model is a KeyReader that produces keys.
#pragma once

#include <Uefi.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Firmware.h"

namespace Hosted {

class MachineSection;

// --- Text output (ConsoleOut.cpp) --------------------------------------------

// What a model does with the effects of the output rules. Positions are the
// cursor's before the effect; every call of the protocol ends with Flush.
class Display {
 public:
  virtual ~Display() = default;
  // C is written into the cell (Column, Row) with Attribute.
  virtual void Glyph(CHAR16 C, INT32 Column, INT32 Row, INT32 Attribute) = 0;
  virtual void CarriageReturn() {}
  // The cursor went down a row; Scrolled: it was on the last row, so the
  // screen moved up and a blank row of Attribute appeared at the bottom.
  virtual void LineFeed(bool Scrolled, INT32 Attribute) { (void)Scrolled, (void)Attribute; }
  // A glyph filled the last column: the cursor moved to the next row's start.
  virtual void Wrap(bool Scrolled, INT32 Attribute) { (void)Scrolled, (void)Attribute; }
  virtual void Backspace() {}
  // Every cell blank with Attribute, the cursor at (0, 0).
  virtual void Clear(INT32 Attribute) { (void)Attribute; }
  virtual void CursorMoved(INT32 Column, INT32 Row) { (void)Column, (void)Row; }
  virtual void AttributeChanged(INT32 Attribute) { (void)Attribute; }
  virtual void CursorShown(bool Visible) { (void)Visible; }
  // The geometry changed (SetMode, a resized terminal); a Clear follows
  // when the mode was set.
  virtual void ModeChanged(INT32 Columns, INT32 Rows) { (void)Columns, (void)Rows; }
  virtual void Flush() {}
};

struct TextMode {
  INT32 Columns;
  INT32 Rows;
};

// The usual list: 80x25 (mode 0), 80x50 (mode 1), and the given size as a
// third mode unless it is one of those two. Start is the given size's mode.
std::vector<TextMode> StandardModes(TextMode Size, INT32 &Start);

inline constexpr INT32 DefaultAttribute = 0x07;  // light gray on black

// One screen: the mode record and geometry that every protocol instance
// drawing on it shares (ConOut and, on the same device, StdErr).
class TextScreen {
 public:
  TextScreen(Display &Out, std::vector<TextMode> Modes, INT32 StartMode);
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  Display &Out;

  TextMode Size() const { return Modes_[(size_t)Mode.Mode]; }
  size_t ModeCount() const { return Modes_.size(); }
  TextMode ModeSize(size_t Index) const { return Modes_[Index]; }
  // A mode's geometry changed under the firmware (a resized terminal).
  void ResizeMode(size_t Index, TextMode Size);
  // Runs before every protocol call (the terminal picks up a resize).
  std::function<void()> Refresh;

 private:
  std::vector<TextMode> Modes_;
};

// One EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL instance drawing on a screen.
class TextOutput {
 public:
  explicit TextOutput(TextScreen &Screen);
  ~TextOutput();
  TextOutput(const TextOutput &) = delete;
  TextOutput &operator=(const TextOutput &) = delete;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};  // handed to images
  TextScreen &Screen;
};

// The characters a console can show: printable ones plus CR, LF and BS.
bool IsDisplayable(CHAR16 C);
// [console] size-unknown: QueryMode says 0 columns and 0 rows for every mode,
// as some serial consoles do; the screen itself keeps its real size.
bool &QueryModeReportsNoSize();
// [console] fail-output-after: OutputString calls still allowed (on every
// console output together) before each one fails with EFI_DEVICE_ERROR and
// shows nothing; not armed: never fails.
struct OutputFailure {
  bool Armed = false;
  UINT64 Left = 0;
};
OutputFailure &ConsoleOutputFailure();

// --- Key input (ConsoleIn.cpp) ------------------------------------------------

// Where a console's keys come from. Keys carry ScanCode, UnicodeChar and
// KeyShiftState as the extended input protocol reports them (a control
// letter is the letter with a control shift state); the input device adds
// the toggle state.
class KeyReader {
 public:
  virtual ~KeyReader() = default;
  // Appends at most Room keys that have arrived, waiting up to Timeout
  // (100 ns units; -1: until something happens; 0: not at all).
  virtual void Read(INT64 Timeout, size_t Room, std::vector<EFI_KEY_DATA> &Keys) = 0;
  // No key will ever come again.
  virtual bool AtEnd() = 0;
  // Whether keys may pile up before the program reads them (a stream, a
  // terminal). A script instead types like a person who waits for each key
  // to be taken: its next key, and that key's notification, come only when
  // the queue is empty, so a Ctrl-C meant for a running command arrives
  // while it runs, not while the line before it is still being read.
  virtual bool TypesAhead() const { return true; }
};

// The console input device: both input protocols over one key queue, fed by
// a reader that the event system polls.
class TextInput : public EventSource {
 public:
  static constexpr size_t QueueCapacity = 128;
  // Creates the WaitForKey events; null when they cannot be created.
  static std::unique_ptr<TextInput> Create(std::unique_ptr<KeyReader> Reader);
  ~TextInput() override;

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Simple{};
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL Ex{};

  bool Poll(INT64 Timeout100ns) override;
  bool Exhausted() override;

  struct State;
  std::unique_ptr<State> S;

 private:
  TextInput();
};

// The key the simple protocol reports for an extended one: a control letter
// becomes its control character (Ctrl-C is 0x03).
EFI_INPUT_KEY SimpleKeyFor(const EFI_KEY_DATA &Key);
// Whether a key triggers a notification registered for Registered.
bool KeyMatches(const EFI_KEY_DATA &Registered, const EFI_KEY_DATA &Key);

// Key data helpers for the readers.
inline EFI_KEY_DATA CharKey(CHAR16 C, UINT32 Shift = 0) {
  EFI_KEY_DATA K{};
  K.Key.UnicodeChar = C;
  K.KeyState.KeyShiftState = Shift;
  return K;
}
inline EFI_KEY_DATA ScanKey(UINT16 Scan, UINT32 Shift = 0) {
  EFI_KEY_DATA K{};
  K.Key.ScanCode = Scan;
  K.KeyState.KeyShiftState = Shift;
  return K;
}
inline constexpr UINT32 ControlShift = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
// The key of a control byte 0x01-0x1F other than BS, TAB, CR and ESC
// (a letter or punctuation mark with the control shift state).
EFI_KEY_DATA ControlKey(UINT8 Byte);

// --- Terminal model (ConsoleTerminal.cpp) -------------------------------------

// Turns the bytes a terminal sends into keys: UTF-8 text, control bytes,
// and the escape sequences of cursor, editing and function keys (with their
// modifiers). Sequences may arrive in pieces; a sequence still incomplete
// when the escape timeout passes is read with Flush, which makes a lone
// escape the Escape key.
class TerminalKeyDecoder {
 public:
  static constexpr size_t Capacity = 512;
  // Takes at most Room() bytes.
  void Feed(const char *Bytes, size_t Size);
  size_t Room() const { return Capacity - Pending_.size(); }
  bool Next(EFI_KEY_DATA &Key, bool Flush = false);
  // Bytes wait for the rest of a sequence.
  bool Incomplete() const { return !Pending_.empty(); }

 private:
  enum class Result { Key, Skip, NeedMore };
  Result Decode(EFI_KEY_DATA &Key, size_t &Used, bool Flush) const;
  std::string Pending_;
};

// The escape sequences of the terminal's output for an attribute
// (foreground bits 0-3 with bright, background bits 4-6).
std::string AnsiAttribute(INT32 Attribute);
// A display that writes ANSI terminal output to Sink (the terminal model's
// display, usable on its own for tests).
std::unique_ptr<Display> CreateAnsiDisplay(std::function<void(const std::string &)> Sink);

// --- Plain model (ConsolePlain.cpp) --------------------------------------------

// A display for pipes and files: UTF-8 text, one "\n" per line feed,
// carriage returns, backspaces, attributes and cursor moves dropped, except
// that moving the cursor to column 0 (SetCursorPosition, ClearScreen,
// SetMode) in the middle of an output line ends that line.
std::unique_ptr<Display> CreatePlainDisplay(std::function<void(const std::string &)> Sink);
// Keys from the bytes of a file descriptor (standard input).
std::unique_ptr<KeyReader> CreateStreamReader(int Fd);
// Milliseconds for poll() from a timeout in 100 ns units (-1: forever).
int PollMilliseconds(INT64 Timeout100ns);

// Decodes one UTF-8 character at the start of Bytes and gives the bytes it
// used; 0 when the sequence is cut off (unless AtEnd). A broken sequence,
// and a character outside the basic plane, is U+FFFD.
size_t DecodeUtf8(const char *Bytes, size_t Size, bool AtEnd, CHAR16 &C);

// Turns the bytes of a text stream into keys: UTF-8 text, "\n", "\r\n" and
// a lone "\r" as Enter, TAB, BS and DEL as backspace, ESC as the Escape key,
// other control bytes as control keys.
class PlainKeyDecoder {
 public:
  // Appends the keys of Bytes; an incomplete UTF-8 sequence at the end is
  // kept for the next call unless AtEnd.
  void Feed(const std::string &Bytes, bool AtEnd, std::vector<EFI_KEY_DATA> &Keys);

 private:
  std::string Partial_;
  bool AfterCr_ = false;
};

// --- Screen model (ConsoleScreen.cpp) -------------------------------------------

// One step of a key script: a key, or a pause of the firmware clock.
struct ScriptStep {
  bool IsWait = false;
  UINT64 WaitMs = 0;
  EFI_KEY_DATA Key{};
};
inline constexpr UINT64 MaxScriptWaitMs = 24ull * 3600 * 1000;
// Parses the key script syntax (see ConsoleScreen.cpp); false with Error set
// when the script is malformed.
bool ParseKeyScript(const std::string &Script, std::vector<ScriptStep> &Steps, std::string &Error);
std::unique_ptr<KeyReader> CreateScriptReader(std::vector<ScriptStep> Steps);

// A character grid with an attribute per cell.
class ScreenGrid : public Display {
 public:
  explicit ScreenGrid(TextMode Size);
  void Glyph(CHAR16 C, INT32 Column, INT32 Row, INT32 Attribute) override;
  void LineFeed(bool Scrolled, INT32 Attribute) override;
  void Wrap(bool Scrolled, INT32 Attribute) override;
  void Clear(INT32 Attribute) override;
  void ModeChanged(INT32 Columns, INT32 Rows) override;

  TextMode Size() const { return Size_; }
  CHAR16 Cell(INT32 Column, INT32 Row) const;
  INT32 CellAttribute(INT32 Column, INT32 Row) const;
  // A row as UTF-8 without its trailing blanks.
  std::string RowText(INT32 Row) const;
  // Every row, each followed by "\n"; with attributes: two hex digits a cell.
  std::string Dump() const;
  std::string AttributeDump() const;

 private:
  void ScrollUp(INT32 Attribute);
  TextMode Size_;
  std::vector<CHAR16> Cells_;
  std::vector<UINT8> Attributes_;
};

// The screen model of the running machine, for unit tests. With another
// model (or no machine) the text is empty, attributes and positions are -1.
std::string ScreenText(UINTN Row);
CHAR16 ScreenCell(UINTN Column, UINTN Row);
INT32 ScreenAttribute(UINTN Column, UINTN Row);
struct CursorLocation {
  INT32 Column;
  INT32 Row;
};
CursorLocation CursorPosition();
TextMode ScreenSize();
// Every row of the grid, as the screen-dump file has it.
std::string ScreenDump();

// Set by Console.cpp while the screen model runs.
void SetActiveScreen(ScreenGrid *Grid, TextScreen *Screen);

// --- Models: built by their files, installed by Console.cpp ---------------------

inline constexpr INT32 MaxConsoleDimension = 1024;

struct ConsoleSettings {
  TextMode Size{80, 25};      // [console] columns/rows, or 80x25
  bool ScriptedKeys = false;  // keys come from a script: the model reads none
};

struct ConsoleModel {
  std::vector<std::unique_ptr<Display>> Displays;
  std::unique_ptr<TextScreen> Out;    // ConOut's screen
  std::unique_ptr<TextScreen> Err;    // StdErr's own screen; null: StdErr draws on Out
  std::unique_ptr<KeyReader> Reader;  // null with scripted keys
  ScreenGrid *Grid = nullptr;         // the screen model's grid
  std::function<void()> Stop;         // gives the host back what the model changed
};

ConsoleModel CreateTerminalModel(const ConsoleSettings &Settings);
ConsoleModel CreatePlainModel(const ConsoleSettings &Settings);
ConsoleModel CreateScreenModel(const ConsoleSettings &Settings);

}  // namespace Hosted
