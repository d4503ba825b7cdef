// The screen model, for tests: a character grid with an attribute per cell
// that the output rules draw on. Its keys come from a script typed on the
// firmware clock; so do any model's when [console] keys is given.
//
// Key script syntax ([console] keys, --keys):
//   text            every character types itself (UTF-8); a newline, "\r\n"
//                   or a carriage return is Enter, a tab is Tab, an ESC byte
//                   is Escape, other control bytes are control keys
//   {{              types "{"  ("}" needs no escape)
//   {enter} {tab} {bs} {esc} {space}
//   {up} {down} {left} {right} {home} {end} {ins} {del} {pgup} {pgdn}
//   {f1} .. {f12}
//   {ctrl-x}        Ctrl with a letter: the letter with the left-control
//                   shift state (the simple input protocol reads 0x01-0x1A)
//   {wait:N}        the next key arrives N milliseconds of the firmware
//                   clock later (the virtual clock advances to it)
// Names are not case-sensitive. Keys after a wait arrive only when the
// clock gets there; a script that ends with a wait keeps the input alive
// until that time. When the script is used up the input is exhausted.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "Console.h"

namespace Hosted {
namespace {

struct NamedKey {
  const char *Name;
  UINT16 Scan;
  CHAR16 Char;
};
constexpr NamedKey NamedKeys[] = {
    {"enter", SCAN_NULL, CHAR_CARRIAGE_RETURN},
    {"tab", SCAN_NULL, CHAR_TAB},
    {"bs", SCAN_NULL, CHAR_BACKSPACE},
    {"space", SCAN_NULL, u' '},
    {"esc", SCAN_ESC, 0},
    {"up", SCAN_UP, 0},
    {"down", SCAN_DOWN, 0},
    {"left", SCAN_LEFT, 0},
    {"right", SCAN_RIGHT, 0},
    {"home", SCAN_HOME, 0},
    {"end", SCAN_END, 0},
    {"ins", SCAN_INSERT, 0},
    {"del", SCAN_DELETE, 0},
    {"pgup", SCAN_PAGE_UP, 0},
    {"pgdn", SCAN_PAGE_DOWN, 0},
    {"f1", SCAN_F1, 0},
    {"f2", SCAN_F2, 0},
    {"f3", SCAN_F3, 0},
    {"f4", SCAN_F4, 0},
    {"f5", SCAN_F5, 0},
    {"f6", SCAN_F6, 0},
    {"f7", SCAN_F7, 0},
    {"f8", SCAN_F8, 0},
    {"f9", SCAN_F9, 0},
    {"f10", SCAN_F10, 0},
    {"f11", SCAN_F11, 0},
    {"f12", SCAN_F12, 0},
};

std::string Lower(std::string Text) {
  for (char &C : Text) C = (char)std::tolower((unsigned char)C);
  return Text;
}

bool ParseName(const std::string &Name, std::vector<ScriptStep> &Steps, std::string &Error) {
  std::string Key = Lower(Name);
  for (const NamedKey &N : NamedKeys)
    if (Key == N.Name) {
      ScriptStep Step;
      Step.Key = N.Scan != SCAN_NULL ? ScanKey(N.Scan) : CharKey(N.Char);
      Steps.push_back(Step);
      return true;
    }
  if (Key.size() == 6 && Key.compare(0, 5, "ctrl-") == 0 && Key[5] >= 'a' && Key[5] <= 'z') {
    ScriptStep Step;
    Step.Key = CharKey((CHAR16)Key[5], ControlShift);
    Steps.push_back(Step);
    return true;
  }
  if (Key.compare(0, 5, "wait:") == 0) {
    std::string Digits = Key.substr(5);
    UINT64 Ms = 0;
    bool Good = !Digits.empty() && Digits.size() <= 12;
    for (char C : Digits) {
      if (C < '0' || C > '9')
        Good = false;
      else
        Ms = Ms * 10 + (UINT64)(C - '0');
    }
    if (!Good || Ms > MaxScriptWaitMs) {
      Error = "{" + Name + "} needs a number of milliseconds up to " + std::to_string(MaxScriptWaitMs);
      return false;
    }
    ScriptStep Step;
    Step.IsWait = true;
    Step.WaitMs = Ms;
    Steps.push_back(Step);
    return true;
  }
  Error = "unknown key {" + Name + "}";
  return false;
}

// Types the script's keys as their time comes. The next deadline is a
// firmware timer, so that a waiting machine's virtual clock runs to it.
class ScriptReader : public KeyReader {
 public:
  // A wait at the start counts from the machine's start.
  explicit ScriptReader(std::vector<ScriptStep> Steps) : Steps_(std::move(Steps)) {
    std::vector<EFI_KEY_DATA> None;
    Deliver(0, None);
  }
  ~ScriptReader() override {
    if (Timer_ != nullptr && IsValidEvent(Timer_)) BootServices()->CloseEvent(Timer_);
  }

  void Read(INT64 Timeout, size_t Room, std::vector<EFI_KEY_DATA> &Keys) override {
    size_t Before = Keys.size();
    Deliver(Room, Keys);
    if (Keys.size() != Before || !Waiting() || Timeout == 0 || VirtualClock()) return;
    // On the real clock a wait is real time: sleep towards the deadline.
    UINT64 Remaining = Deadline_ - Now();
    if (Timeout > 0) Remaining = std::min<UINT64>(Remaining, (UINT64)Timeout);
    std::this_thread::sleep_for(std::chrono::nanoseconds(Remaining * 100));
    Deliver(Room, Keys);
  }

  bool AtEnd() override { return Next_ >= Steps_.size() && !Waiting(); }
  bool TypesAhead() const override { return false; }

 private:
  bool Waiting() const { return Deadline_ > Now(); }

  // A wait after a key starts when the key is delivered.
  void Deliver(size_t Room, std::vector<EFI_KEY_DATA> &Keys) {
    while (!Waiting() && Next_ < Steps_.size()) {
      const ScriptStep &Step = Steps_[Next_];
      if (!Step.IsWait) {
        if (Room == 0) return;
        Keys.push_back(Step.Key);
        --Room;
        ++Next_;
        continue;
      }
      ++Next_;
      Deadline_ = Now() + Step.WaitMs * 10000;
      if (Timer_ == nullptr && CreateFirmwareEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer_) != EFI_SUCCESS)
        Timer_ = nullptr;
      if (Timer_ != nullptr) BootServices()->SetTimer(Timer_, TimerRelative, Step.WaitMs * 10000);
    }
  }

  std::vector<ScriptStep> Steps_;
  size_t Next_ = 0;
  UINT64 Deadline_ = 0;
  EFI_EVENT Timer_ = nullptr;
};

ScreenGrid *ActiveGrid = nullptr;
TextScreen *ActiveScreen = nullptr;

}  // namespace

bool ParseKeyScript(const std::string &Script, std::vector<ScriptStep> &Steps, std::string &Error) {
  Steps.clear();
  PlainKeyDecoder Text;
  std::vector<EFI_KEY_DATA> Keys;
  // Literal text goes through the text decoder, so that "\r\n" is one Enter.
  auto FlushText = [&](std::string &Run) {
    Keys.clear();
    Text.Feed(Run, true, Keys);
    for (const EFI_KEY_DATA &K : Keys) {
      ScriptStep Step;
      Step.Key = K;
      Steps.push_back(Step);
    }
    Run.clear();
  };
  std::string Run;
  for (size_t I = 0; I < Script.size();) {
    if (Script[I] != '{') {
      Run += Script[I++];
      continue;
    }
    if (I + 1 < Script.size() && Script[I + 1] == '{') {
      Run += '{';
      I += 2;
      continue;
    }
    size_t Close = Script.find('}', I);
    if (Close == std::string::npos) {
      Error = "a '{' at offset " + std::to_string(I) + " is not closed (write {{ for the character)";
      return false;
    }
    FlushText(Run);
    if (!ParseName(Script.substr(I + 1, Close - I - 1), Steps, Error)) return false;
    I = Close + 1;
  }
  FlushText(Run);
  return true;
}

std::unique_ptr<KeyReader> CreateScriptReader(std::vector<ScriptStep> Steps) {
  return std::make_unique<ScriptReader>(std::move(Steps));
}

// --- The grid ------------------------------------------------------------------------

ScreenGrid::ScreenGrid(TextMode Size) : Size_{0, 0} { ModeChanged(Size.Columns, Size.Rows); }

void ScreenGrid::Glyph(CHAR16 C, INT32 Column, INT32 Row, INT32 Attribute) {
  if (Column < 0 || Row < 0 || Column >= Size_.Columns || Row >= Size_.Rows) return;
  size_t At = (size_t)Row * (size_t)Size_.Columns + (size_t)Column;
  Cells_[At] = C;
  Attributes_[At] = (UINT8)Attribute;
}

void ScreenGrid::LineFeed(bool Scrolled, INT32 Attribute) {
  if (Scrolled) ScrollUp(Attribute);
}

void ScreenGrid::Wrap(bool Scrolled, INT32 Attribute) {
  if (Scrolled) ScrollUp(Attribute);
}

void ScreenGrid::Clear(INT32 Attribute) {
  std::fill(Cells_.begin(), Cells_.end(), u' ');
  std::fill(Attributes_.begin(), Attributes_.end(), (UINT8)Attribute);
}

// A new geometry keeps what fits of the old grid.
void ScreenGrid::ModeChanged(INT32 Columns, INT32 Rows) {
  if (Columns <= 0 || Rows <= 0) Columns = 80, Rows = 25;
  std::vector<CHAR16> Cells((size_t)Columns * (size_t)Rows, u' ');
  std::vector<UINT8> Attributes(Cells.size(), (UINT8)DefaultAttribute);
  for (INT32 R = 0; R < std::min(Rows, Size_.Rows); ++R)
    for (INT32 C = 0; C < std::min(Columns, Size_.Columns); ++C) {
      Cells[(size_t)R * Columns + C] = Cells_[(size_t)R * Size_.Columns + C];
      Attributes[(size_t)R * Columns + C] = Attributes_[(size_t)R * Size_.Columns + C];
    }
  Size_ = {Columns, Rows};
  Cells_ = std::move(Cells);
  Attributes_ = std::move(Attributes);
}

void ScreenGrid::ScrollUp(INT32 Attribute) {
  size_t Width = (size_t)Size_.Columns;
  std::move(Cells_.begin() + Width, Cells_.end(), Cells_.begin());
  std::move(Attributes_.begin() + Width, Attributes_.end(), Attributes_.begin());
  std::fill(Cells_.end() - Width, Cells_.end(), u' ');
  std::fill(Attributes_.end() - Width, Attributes_.end(), (UINT8)Attribute);
}

CHAR16 ScreenGrid::Cell(INT32 Column, INT32 Row) const {
  if (Column < 0 || Row < 0 || Column >= Size_.Columns || Row >= Size_.Rows) return 0;
  return Cells_[(size_t)Row * Size_.Columns + Column];
}

INT32 ScreenGrid::CellAttribute(INT32 Column, INT32 Row) const {
  if (Column < 0 || Row < 0 || Column >= Size_.Columns || Row >= Size_.Rows) return -1;
  return Attributes_[(size_t)Row * Size_.Columns + Column];
}

std::string ScreenGrid::RowText(INT32 Row) const {
  if (Row < 0 || Row >= Size_.Rows) return "";
  const CHAR16 *Start = &Cells_[(size_t)Row * Size_.Columns];
  size_t Length = (size_t)Size_.Columns;
  while (Length > 0 && Start[Length - 1] == u' ') --Length;
  return ToUtf8(Start, Length);
}

std::string ScreenGrid::Dump() const {
  std::string Out;
  for (INT32 R = 0; R < Size_.Rows; ++R) Out += RowText(R) + "\n";
  return Out;
}

std::string ScreenGrid::AttributeDump() const {
  static const char Hex[] = "0123456789abcdef";
  std::string Out;
  for (INT32 R = 0; R < Size_.Rows; ++R) {
    for (INT32 C = 0; C < Size_.Columns; ++C) {
      UINT8 A = Attributes_[(size_t)R * Size_.Columns + C];
      Out += Hex[A >> 4];
      Out += Hex[A & 0xF];
    }
    Out += "\n";
  }
  return Out;
}

// StdErr draws on the same grid as ConOut, as on a machine with one screen.
ConsoleModel CreateScreenModel(const ConsoleSettings &Settings) {
  ConsoleModel M;
  auto Grid = std::make_unique<ScreenGrid>(Settings.Size);
  M.Grid = Grid.get();
  M.Displays.push_back(std::move(Grid));
  INT32 Start = 0;
  std::vector<TextMode> Modes = StandardModes(Settings.Size, Start);
  M.Out = std::make_unique<TextScreen>(*M.Displays[0], Modes, Start);
  return M;
}

// --- Accessors for tests -------------------------------------------------------------

void SetActiveScreen(ScreenGrid *Grid, TextScreen *Screen) {
  ActiveGrid = Grid;
  ActiveScreen = Screen;
}

std::string ScreenText(UINTN Row) {
  return ActiveGrid && Row < (UINTN)INT32_MAX ? ActiveGrid->RowText((INT32)Row) : "";
}

CHAR16 ScreenCell(UINTN Column, UINTN Row) {
  if (ActiveGrid == nullptr || Column >= (UINTN)INT32_MAX || Row >= (UINTN)INT32_MAX) return 0;
  return ActiveGrid->Cell((INT32)Column, (INT32)Row);
}

INT32 ScreenAttribute(UINTN Column, UINTN Row) {
  if (ActiveGrid == nullptr || Column >= (UINTN)INT32_MAX || Row >= (UINTN)INT32_MAX) return -1;
  return ActiveGrid->CellAttribute((INT32)Column, (INT32)Row);
}

CursorLocation CursorPosition() {
  if (ActiveScreen == nullptr) return {-1, -1};
  return {ActiveScreen->Mode.CursorColumn, ActiveScreen->Mode.CursorRow};
}

TextMode ScreenSize() { return ActiveGrid ? ActiveGrid->Size() : TextMode{0, 0}; }

std::string ScreenDump() { return ActiveGrid ? ActiveGrid->Dump() : ""; }

}  // namespace Hosted
