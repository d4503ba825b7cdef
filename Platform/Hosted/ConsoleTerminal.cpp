// The terminal model: the machine's console on the real terminal. Output is
// UTF-8 with ANSI escape sequences for colours and the cursor; input is read
// raw and its escape sequences become scan codes. Whatever the model changes
// on the terminal is given back at the end of the run, on a terminating
// signal and on a crash; a resized window resizes the terminal's mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Console.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define CONSOLE_UNDER_SANITIZER 1
#endif
#endif

namespace Hosted {
namespace {

// --- Key decoding tables -------------------------------------------------------------

struct SequenceKey {
  int Code;  // the final byte, or the number before "~"
  UINT16 Scan;
  CHAR16 Char;
};
// "ESC [ n ~" sequences (VT220 and xterm editing and function keys).
constexpr SequenceKey TildeKeys[] = {
    {1, SCAN_HOME, 0},      {2, SCAN_INSERT, 0}, {3, SCAN_DELETE, 0}, {4, SCAN_END, 0},  {5, SCAN_PAGE_UP, 0},
    {6, SCAN_PAGE_DOWN, 0}, {7, SCAN_HOME, 0},   {8, SCAN_END, 0},    {11, SCAN_F1, 0},  {12, SCAN_F2, 0},
    {13, SCAN_F3, 0},       {14, SCAN_F4, 0},    {15, SCAN_F5, 0},    {17, SCAN_F6, 0},  {18, SCAN_F7, 0},
    {19, SCAN_F8, 0},       {20, SCAN_F9, 0},    {21, SCAN_F10, 0},   {23, SCAN_F11, 0}, {24, SCAN_F12, 0},
};
// "ESC [ letter" and "ESC O letter" sequences (cursor keys in both cursor
// modes, Home/End, F1-F4, and back-tab).
constexpr SequenceKey LetterKeys[] = {
    {'A', SCAN_UP, 0},   {'B', SCAN_DOWN, 0}, {'C', SCAN_RIGHT, 0},       {'D', SCAN_LEFT, 0},
    {'H', SCAN_HOME, 0}, {'F', SCAN_END, 0},  {'P', SCAN_F1, 0},          {'Q', SCAN_F2, 0},
    {'R', SCAN_F3, 0},   {'S', SCAN_F4, 0},   {'Z', SCAN_NULL, CHAR_TAB},
};
// The Linux console's "ESC [ [ letter" function keys.
constexpr SequenceKey LinuxConsoleKeys[] = {
    {'A', SCAN_F1, 0}, {'B', SCAN_F2, 0}, {'C', SCAN_F3, 0}, {'D', SCAN_F4, 0}, {'E', SCAN_F5, 0},
};

template <size_t N>
const SequenceKey *Lookup(const SequenceKey (&Table)[N], int Code) {
  for (const SequenceKey &K : Table)
    if (K.Code == Code) return &K;
  return nullptr;
}

// The xterm modifier parameter (1 + shift 1, alt 2, control 4, meta 8).
UINT32 ModifierShift(int Parameter) {
  if (Parameter < 2) return 0;
  int Bits = Parameter - 1;
  UINT32 Shift = EFI_SHIFT_STATE_VALID;
  if (Bits & 1) Shift |= EFI_LEFT_SHIFT_PRESSED;
  if (Bits & 2) Shift |= EFI_LEFT_ALT_PRESSED;
  if (Bits & 4) Shift |= EFI_LEFT_CONTROL_PRESSED;
  if (Bits & 8) Shift |= EFI_LEFT_LOGO_PRESSED;
  return Shift;
}

EFI_KEY_DATA KeyFor(const SequenceKey &K, UINT32 Shift) {
  EFI_KEY_DATA Key = K.Scan != SCAN_NULL ? ScanKey(K.Scan, Shift) : CharKey(K.Char, Shift);
  if (K.Char == CHAR_TAB) Key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED;
  return Key;
}

constexpr size_t MaxSequence = 32;  // longer "sequences" are noise

// --- Restoring the terminal -----------------------------------------------------------
// Everything here is used from signal handlers: plain data and system calls
// that are safe there.

struct termios SavedTermios;
volatile sig_atomic_t TermiosChanged = 0;
volatile sig_atomic_t OutputChanged = 0;
// Default colours, cursor shown, scroll region reset with the cursor kept.
const char ResetSequence[] = "\033[0m\033[?25h\0337\033[r\0338";

void WriteAll(int Fd, const char *Data, size_t Size) {
  while (Size > 0) {
    ssize_t Done = write(Fd, Data, Size);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) return;
    Data += Done;
    Size -= (size_t)Done;
  }
}

void RestoreTerminal() {
  if (OutputChanged) {
    OutputChanged = 0;
    WriteAll(STDOUT_FILENO, ResetSequence, sizeof(ResetSequence) - 1);
  }
  if (TermiosChanged) {
    TermiosChanged = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &SavedTermios);
  }
}

const int CrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
const int EndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction PreviousActions[NSIG];
bool Installed[NSIG];
int WinchPipe[2] = {-1, -1};
volatile sig_atomic_t ResizePending = 0;

// Gives the terminal back, then lets the signal do what it did before: a
// fault repeats on return and meets the previous action (a sanitizer's
// report, a core dump); any other signal is raised again.
void OnFatalSignal(int Signal, siginfo_t *Info, void *) {
  int Saved = errno;
  RestoreTerminal();
  sigaction(Signal, &PreviousActions[Signal], nullptr);
  bool Fault = Signal != SIGABRT && Info != nullptr && Info->si_code > 0;
  if (!Fault) raise(Signal);
  errno = Saved;
}

// Ctrl-Z is a key in raw mode, but a stop sent from outside gives the
// terminal back while the machine is stopped and takes it again after.
struct termios RawTermios;
void OnStop(int Signal) {
  int Saved = errno;
  bool Raw = TermiosChanged;
  RestoreTerminal();
  struct sigaction Default {
  }, Ours;
  Default.sa_handler = SIG_DFL;
  sigemptyset(&Default.sa_mask);
  sigaction(Signal, &Default, &Ours);
  raise(Signal);  // stops here until continued
  sigaction(Signal, &Ours, nullptr);
  if (Raw && tcsetattr(STDIN_FILENO, TCSANOW, &RawTermios) == 0) TermiosChanged = 1;
  OutputChanged = 1;
  errno = Saved;
}

void OnResize(int) {
  int Saved = errno;
  ResizePending = 1;
  if (WinchPipe[1] >= 0) {
    ssize_t Ignored = write(WinchPipe[1], "w", 1);
    (void)Ignored;
  }
  errno = Saved;
}

void Handle(int Signal, void (*Action)(int, siginfo_t *, void *), bool KeepIgnored) {
  struct sigaction Old;
  if (sigaction(Signal, nullptr, &Old) != 0) return;
  if (KeepIgnored && Old.sa_handler == SIG_IGN) return;  // e.g. SIGHUP under nohup
  struct sigaction New {};
  New.sa_sigaction = Action;
  New.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&New.sa_mask);
  if (sigaction(Signal, &New, &PreviousActions[Signal]) == 0) Installed[Signal] = true;
}

void InstallSignalHandlers() {
#ifdef CONSOLE_UNDER_SANITIZER
  // The sanitizer keeps the fault signals to itself; it gives the terminal
  // back through its death callback instead.
  __sanitizer_set_death_callback(RestoreTerminal);
#endif
  for (int S : CrashSignals) Handle(S, OnFatalSignal, false);
  for (int S : EndSignals) Handle(S, OnFatalSignal, true);
  if (pipe(WinchPipe) == 0) {
    for (int Fd : WinchPipe) {
      fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK);
      fcntl(Fd, F_SETFD, FD_CLOEXEC);
    }
  } else {
    WinchPipe[0] = WinchPipe[1] = -1;
  }
  const std::pair<int, void (*)(int)> Simple[] = {{SIGWINCH, OnResize}, {SIGTSTP, OnStop}};
  for (auto [Signal, Action] : Simple) {
    struct sigaction New {};
    New.sa_handler = Action;
    // The stop handler raises its own signal, which must not wait for it.
    New.sa_flags = SA_RESTART | (Signal == SIGTSTP ? SA_NODEFER : 0);
    sigemptyset(&New.sa_mask);
    if (sigaction(Signal, &New, &PreviousActions[Signal]) == 0) Installed[Signal] = true;
  }
}

void RemoveSignalHandlers() {
  for (int S = 1; S < NSIG; ++S)
    if (Installed[S]) {
      sigaction(S, &PreviousActions[S], nullptr);
      Installed[S] = false;
    }
  for (int &Fd : WinchPipe)
    if (Fd >= 0) close(Fd), Fd = -1;
  ResizePending = 0;
}

void RestoreAtExit() { RestoreTerminal(); }

// --- Output ---------------------------------------------------------------------------

// ANSI colour numbers in the order of the UEFI colours (black, blue, green,
// cyan, red, magenta, brown, light gray).
constexpr int AnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

class AnsiDisplay : public Display {
 public:
  explicit AnsiDisplay(std::function<void(const std::string &)> Sink) : Sink_(std::move(Sink)) {}

  void Glyph(CHAR16 C, INT32, INT32, INT32 Attribute) override {
    Apply(Attribute);
    Buffer_ += ToUtf8(&C, 1);
  }
  void CarriageReturn() override { Buffer_ += '\r'; }
  // ESC D (index) is a line feed that keeps the column whatever the
  // terminal's output processing does with "\n".
  void LineFeed(bool, INT32 Attribute) override {
    Apply(Attribute);
    Buffer_ += "\033D";
  }
  void Wrap(bool, INT32 Attribute) override {
    Apply(Attribute);
    Buffer_ += "\r\033D";
  }
  void Backspace() override { Buffer_ += '\b'; }
  void Clear(INT32 Attribute) override {
    Apply(Attribute);
    Buffer_ += "\033[2J\033[H";
  }
  void CursorMoved(INT32 Column, INT32 Row) override {
    Buffer_ += "\033[" + std::to_string(Row + 1) + ";" + std::to_string(Column + 1) + "H";
  }
  void AttributeChanged(INT32 Attribute) override { Apply(Attribute); }
  void CursorShown(bool Visible) override { Buffer_ += Visible ? "\033[?25h" : "\033[?25l"; }
  // A mode with fewer rows than the terminal scrolls inside a region of its
  // rows, so that its last row is where the screen scrolls.
  void ModeChanged(INT32, INT32 Rows) override {
    ModeRows_ = Rows;
    UpdateRegion();
  }
  void Flush() override {
    if (Buffer_.empty()) return;
    Sink_(Buffer_);
    Buffer_.clear();
  }

  void SetTerminalRows(INT32 Rows) {
    TerminalRows_ = Rows;
    UpdateRegion();
  }
  void Raw(const std::string &Text) { Buffer_ += Text; }

 private:
  void Apply(INT32 Attribute) {
    if (Attribute == Applied_) return;
    Applied_ = Attribute;
    Buffer_ += AnsiAttribute(Attribute);
  }
  void UpdateRegion() {
    bool Want = TerminalRows_ > 0 && ModeRows_ > 0 && ModeRows_ < TerminalRows_;
    if (Want)
      Buffer_ += "\0337\033[1;" + std::to_string(ModeRows_) + "r\0338";
    else if (Region_)
      Buffer_ += "\0337\033[r\0338";
    Region_ = Want;
  }

  std::function<void(const std::string &)> Sink_;
  std::string Buffer_;
  INT32 Applied_ = -1;
  INT32 ModeRows_ = 0;
  INT32 TerminalRows_ = 0;  // 0: unknown, no region
  bool Region_ = false;
};

// --- Input ----------------------------------------------------------------------------

constexpr auto EscapeTimeout = std::chrono::milliseconds(50);

class TerminalReader : public KeyReader {
 public:
  explicit TerminalReader(std::function<void()> CheckResize) : CheckResize_(std::move(CheckResize)) {}

  void Read(INT64 Timeout, size_t Room, std::vector<EFI_KEY_DATA> &Keys) override {
    if (Drain(Room, Keys) || Room == 0) return;
    int Wait = PollMilliseconds(Timeout);
    if (Decoder_.Incomplete()) {
      auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(LastByte_ + EscapeTimeout -
                                                                        std::chrono::steady_clock::now())
                      .count();
      int EscapeWait = Left < 0 ? 0 : (int)Left + 1;
      if (Wait < 0 || EscapeWait < Wait) Wait = EscapeWait;
    }
    pollfd Fds[2] = {{Ended_ ? -1 : STDIN_FILENO, POLLIN, 0}, {WinchPipe[0], POLLIN, 0}};
    int Ready = poll(Fds, 2, Wait);
    if (Ready > 0 && (Fds[1].revents & POLLIN)) CheckResize_();
    if (Ready > 0 && (Fds[0].revents & (POLLIN | POLLHUP | POLLERR))) ReadBytes();
    if (Decoder_.Incomplete() && (Ended_ || std::chrono::steady_clock::now() - LastByte_ >= EscapeTimeout)) {
      EFI_KEY_DATA Key;
      if (Decoder_.Next(Key, true) && Room > 0) {
        Keys.push_back(Key);
        --Room;
      }
    }
    Drain(Room, Keys);
  }

  bool AtEnd() override { return Ended_ && !Decoder_.Incomplete(); }

  // Bytes that came with the answer to the cursor query.
  void Prefeed(const std::string &Bytes) {
    Decoder_.Feed(Bytes.data(), std::min(Bytes.size(), Decoder_.Room()));
    LastByte_ = std::chrono::steady_clock::now();
  }

 private:
  bool Drain(size_t &Room, std::vector<EFI_KEY_DATA> &Keys) {
    bool Any = false;
    EFI_KEY_DATA Key;
    while (Room > 0 && Decoder_.Next(Key)) {
      Keys.push_back(Key);
      --Room;
      Any = true;
    }
    return Any;
  }

  void ReadBytes() {
    char Bytes[256];
    size_t Want = std::min(sizeof(Bytes), Decoder_.Room());
    if (Want == 0) return;
    ssize_t Got = read(STDIN_FILENO, Bytes, Want);
    if (Got > 0) {
      Decoder_.Feed(Bytes, (size_t)Got);
      LastByte_ = std::chrono::steady_clock::now();
    } else if (Got == 0 || (errno != EINTR && errno != EAGAIN)) {
      Ended_ = true;
    }
  }

  std::function<void()> CheckResize_;
  TerminalKeyDecoder Decoder_;
  std::chrono::steady_clock::time_point LastByte_{};
  bool Ended_ = false;
};

// --- The session ----------------------------------------------------------------------

TextMode TerminalSize(TextMode Fallback) {
  winsize W{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &W) != 0 || W.ws_col == 0 || W.ws_row == 0) return Fallback;
  return {std::min<INT32>(W.ws_col, MaxConsoleDimension), std::min<INT32>(W.ws_row, MaxConsoleDimension)};
}

void WriteOut(const std::string &Text) {
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  std::fflush(stdout);
}

bool MakeRaw() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &SavedTermios) != 0) return false;
  struct termios Raw = SavedTermios;
  // Input only: bytes as typed, no echo, no signals from Ctrl-C, Ctrl-Z or
  // Ctrl-\, no flow control (Ctrl-S and Ctrl-Q are keys). Output
  // processing stays as it was, so that firmware diagnostics still print.
  Raw.c_iflag &= ~(tcflag_t)(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | INPCK | PARMRK);
  Raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  Raw.c_cc[VMIN] = 1;
  Raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &Raw) != 0) return false;
  RawTermios = Raw;
  TermiosChanged = 1;
  return true;
}

// Asks the terminal where its cursor is ("ESC [ 6 n"), so that the console
// starts where the host's output left off. Bytes typed meanwhile are kept.
bool QueryCursor(TextMode Size, INT32 &Column, INT32 &Row, std::string &Typed) {
  WriteOut("\033[6n");
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  std::string Bytes;
  while (Bytes.size() < 256) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) break;
    pollfd P{STDIN_FILENO, POLLIN, 0};
    if (poll(&P, 1, (int)Left.count()) <= 0) break;
    char Buffer[64];
    ssize_t Got = read(STDIN_FILENO, Buffer, std::min(sizeof(Buffer), 256 - Bytes.size()));
    if (Got <= 0) break;
    Bytes.append(Buffer, (size_t)Got);
    size_t Start = Bytes.find("\033[");
    while (Start != std::string::npos) {
      int R = 0, C = 0;
      int Used = 0;
      if (std::sscanf(Bytes.c_str() + Start, "\033[%d;%dR%n", &R, &C, &Used) == 2 && Used > 0) {
        Typed = Bytes.substr(0, Start) + Bytes.substr(Start + (size_t)Used);
        Row = std::clamp(R - 1, 0, Size.Rows - 1);
        Column = std::clamp(C - 1, 0, Size.Columns - 1);
        return true;
      }
      Start = Bytes.find("\033[", Start + 1);
    }
  }
  Typed = Bytes;
  return false;
}

struct TerminalSession {
  AnsiDisplay *Display = nullptr;
  TextScreen *Screen = nullptr;
  TextMode Fallback{80, 25};
  static constexpr size_t SizeMode = 2;

  // Picks up a resized window: the terminal's mode follows it.
  void CheckResize() {
    if (!ResizePending) return;
    ResizePending = 0;
    char Drain[64];
    while (WinchPipe[0] >= 0 && read(WinchPipe[0], Drain, sizeof(Drain)) > 0) {
    }
    TextMode Size = TerminalSize(Fallback);
    Display->SetTerminalRows(Size.Rows);
    Screen->ResizeMode(SizeMode, Size);
    Display->Flush();
  }
};
}  // namespace

// --- Decoding ----------------------------------------------------------------------------

void TerminalKeyDecoder::Feed(const char *Bytes, size_t Size) { Pending_.append(Bytes, std::min(Size, Room())); }

bool TerminalKeyDecoder::Next(EFI_KEY_DATA &Key, bool Flush) {
  while (!Pending_.empty()) {
    size_t Used = 0;
    Result R = Decode(Key, Used, Flush);
    if (R == Result::NeedMore) return false;
    Pending_.erase(0, std::max<size_t>(Used, 1));
    if (R == Result::Key) return true;
    Flush = false;  // the flush was for the sequence just consumed
  }
  return false;
}

TerminalKeyDecoder::Result TerminalKeyDecoder::Decode(EFI_KEY_DATA &Key, size_t &Used, bool Flush) const {
  const std::string &P = Pending_;
  unsigned char B = (unsigned char)P[0];
  Used = 1;
  if (B != 0x1B) {
    if (B == 0x0D)
      Key = CharKey(CHAR_CARRIAGE_RETURN);
    else if (B == 0x09)
      Key = CharKey(CHAR_TAB);
    else if (B == 0x08 || B == 0x7F)
      Key = CharKey(CHAR_BACKSPACE);
    else if (B < 0x20)
      Key = ControlKey(B);
    else {
      CHAR16 C = 0;
      Used = DecodeUtf8(P.data(), P.size(), Flush, C);
      if (Used == 0) return Result::NeedMore;
      Key = CharKey(C);
    }
    return Result::Key;
  }
  // An escape that nothing follows in time is the Escape key; so is one
  // that starts no sequence (the bytes after it are keys of their own).
  auto LoneEscape = [&] {
    Key = ScanKey(SCAN_ESC);
    Used = 1;
    return Result::Key;
  };
  if (P.size() < 2) return Flush ? LoneEscape() : Result::NeedMore;
  unsigned char Kind = (unsigned char)P[1];
  if (Kind == 'O') {  // SS3: cursor keys in application mode, F1-F4
    if (P.size() < 3) return Flush ? LoneEscape() : Result::NeedMore;
    Used = 3;
    const SequenceKey *K = Lookup(LetterKeys, (unsigned char)P[2]);
    if (K == nullptr) return Result::Skip;
    Key = KeyFor(*K, 0);
    return Result::Key;
  }
  if (Kind != '[') {
    if (Kind >= 0x20 && Kind < 0x7F) {  // Alt with a character
      Key = CharKey(Kind, EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED);
      Used = 2;
      return Result::Key;
    }
    return LoneEscape();
  }
  // CSI: parameter bytes, intermediate bytes, one final byte.
  size_t I = 2;
  while (I < P.size() && (unsigned char)P[I] >= 0x30 && (unsigned char)P[I] <= 0x3F) ++I;
  while (I < P.size() && (unsigned char)P[I] >= 0x20 && (unsigned char)P[I] <= 0x2F) ++I;
  if (I >= P.size()) {
    if (I > MaxSequence) {
      Used = P.size();
      return Result::Skip;
    }
    return Flush ? LoneEscape() : Result::NeedMore;
  }
  unsigned char Final = (unsigned char)P[I];
  if (Final < 0x40 || Final > 0x7E) return LoneEscape();
  Used = I + 1;
  std::string Parameters = P.substr(2, I - 2);
  if (Final == '[' && Parameters.empty()) {  // the Linux console's F1-F5
    if (P.size() < 4) return Flush ? LoneEscape() : Result::NeedMore;
    Used = 4;
    const SequenceKey *K = Lookup(LinuxConsoleKeys, (unsigned char)P[3]);
    if (K == nullptr) return Result::Skip;
    Key = KeyFor(*K, 0);
    return Result::Key;
  }
  if (!Parameters.empty() && (Parameters[0] < '0' || Parameters[0] > ';')) return Result::Skip;  // private
  int Numbers[2] = {0, 0};
  size_t Count = 0;
  for (char C : Parameters) {
    if (C == ';') {
      if (++Count >= 2) break;
    } else if (C >= '0' && C <= '9' && Numbers[Count] < 10000) {
      Numbers[Count] = Numbers[Count] * 10 + (C - '0');
    }
  }
  const SequenceKey *K = Final == '~' ? Lookup(TildeKeys, Numbers[0]) : Lookup(LetterKeys, Final);
  if (K == nullptr) return Result::Skip;
  Key = KeyFor(*K, ModifierShift(Numbers[1]));
  return Result::Key;
}

std::string AnsiAttribute(INT32 Attribute) {
  int Foreground = AnsiColour[Attribute & 7] + ((Attribute & EFI_BRIGHT) ? 90 : 30);
  int Background = AnsiColour[(Attribute >> 4) & 7] + 40;
  return "\033[0;" + std::to_string(Foreground) + ";" + std::to_string(Background) + "m";
}

std::unique_ptr<Display> CreateAnsiDisplay(std::function<void(const std::string &)> Sink) {
  return std::make_unique<AnsiDisplay>(std::move(Sink));
}

// Modes: 80x25, 80x50 and the terminal's own size (mode 2, the current one
// at the start). The configured size stands in for a terminal that does not
// tell its size.
ConsoleModel CreateTerminalModel(const ConsoleSettings &Settings) {
  static bool AtExitRegistered = false;
  if (!AtExitRegistered) AtExitRegistered = std::atexit(RestoreAtExit) == 0;

  ConsoleModel M;
  auto Session = std::make_shared<TerminalSession>();
  Session->Fallback = Settings.Size;
  TextMode Size = TerminalSize(Settings.Size);
  auto Display = std::make_unique<AnsiDisplay>(WriteOut);
  Session->Display = Display.get();
  M.Displays.push_back(std::move(Display));
  std::vector<TextMode> Modes = {{80, 25}, {80, 50}, Size};
  M.Out = std::make_unique<TextScreen>(*M.Displays[0], Modes, (INT32)TerminalSession::SizeMode);
  Session->Screen = M.Out.get();

  InstallSignalHandlers();
  bool Raw = MakeRaw();
  OutputChanged = 1;
  Session->Display->SetTerminalRows(Size.Rows);
  Session->Display->ModeChanged(Size.Columns, Size.Rows);
  INT32 Column = 0, Row = 0;
  std::string Typed;
  bool Known = Raw && isatty(STDOUT_FILENO) && QueryCursor(Size, Column, Row, Typed);
  if (Known) {
    M.Out->Mode.CursorColumn = Column;
    M.Out->Mode.CursorRow = Row;
  } else {
    Session->Display->Clear(DefaultAttribute);  // a known state: a cleared screen
  }
  Session->Display->AttributeChanged(DefaultAttribute);
  Session->Display->Flush();

  if (!Settings.ScriptedKeys) {
    auto Reader = std::make_unique<TerminalReader>([Session] { Session->CheckResize(); });
    Reader->Prefeed(Typed);
    M.Reader = std::move(Reader);
  }
  M.Out->Refresh = [Session] { Session->CheckResize(); };
  TextScreen *Screen = M.Out.get();
  M.Stop = [Session, Screen] {
    // The host's prompt starts on a line of its own.
    if (Screen->Mode.CursorColumn != 0) Session->Display->Raw("\r\n");
    Session->Display->Flush();
    RestoreTerminal();
    RemoveSignalHandlers();
  };
  return M;
}

}  // namespace Hosted
