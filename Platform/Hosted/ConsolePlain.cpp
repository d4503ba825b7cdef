// The plain model: line-oriented text for pipes and files. Output is UTF-8
// text with one "\n" a line; input is the bytes of standard input as keys,
// and the end of the stream is the end of the input.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>

#include "Console.h"

namespace Hosted {
namespace {

class PlainDisplay : public Display {
 public:
  explicit PlainDisplay(std::function<void(const std::string &)> Sink) : Sink_(std::move(Sink)) {}

  void Glyph(CHAR16 C, INT32, INT32, INT32) override {
    Buffer_ += ToUtf8(&C, 1);
    ++LineLength_;
  }
  void LineFeed(bool, INT32) override {
    Buffer_ += '\n';
    LineLength_ = 0;
  }
  // The column that counts is the output line's, not the tracked cursor's:
  // text written after a carriage return or a wrap never runs into the
  // text before it.
  void CursorMoved(INT32 Column, INT32) override {
    if (Column == 0) EndLine();
  }
  void Clear(INT32) override { EndLine(); }
  void Flush() override {
    if (Buffer_.empty()) return;
    Sink_(Buffer_);
    Buffer_.clear();
  }

 private:
  void EndLine() {
    if (LineLength_ == 0) return;
    Buffer_ += '\n';
    LineLength_ = 0;
  }
  std::function<void(const std::string &)> Sink_;
  std::string Buffer_;
  size_t LineLength_ = 0;
};

// Keys from a file descriptor. Bytes are read only when the decoded keys
// are used up, so a long script waits in the pipe rather than in memory.
class StreamReader : public KeyReader {
 public:
  explicit StreamReader(int Fd) : Fd_(Fd) {}

  void Read(INT64 Timeout, size_t Room, std::vector<EFI_KEY_DATA> &Keys) override {
    if (Decoded_.empty() && !Ended_) Fill(Timeout);
    while (Room > 0 && !Decoded_.empty()) {
      Keys.push_back(Decoded_.front());
      Decoded_.pop_front();
      --Room;
    }
  }

  bool AtEnd() override { return Ended_ && Decoded_.empty(); }

 private:
  void Fill(INT64 Timeout) {
    pollfd P{Fd_, POLLIN, 0};
    int Ready = poll(&P, 1, PollMilliseconds(Timeout));
    if (Ready < 0) {
      if (errno != EINTR) End();
      return;
    }
    if (Ready == 0) return;
    char Bytes[4096];
    ssize_t Got = read(Fd_, Bytes, sizeof(Bytes));
    if (Got < 0) {
      if (errno != EINTR && errno != EAGAIN) End();
      return;
    }
    if (Got == 0) {
      End();
      return;
    }
    std::vector<EFI_KEY_DATA> Keys;
    Decoder_.Feed(std::string(Bytes, (size_t)Got), false, Keys);
    Decoded_.insert(Decoded_.end(), Keys.begin(), Keys.end());
  }

  // What is left of a cut-off character still becomes a key.
  void End() {
    std::vector<EFI_KEY_DATA> Keys;
    Decoder_.Feed("", true, Keys);
    Decoded_.insert(Decoded_.end(), Keys.begin(), Keys.end());
    Ended_ = true;
  }

  int Fd_;
  bool Ended_ = false;
  PlainKeyDecoder Decoder_;
  std::deque<EFI_KEY_DATA> Decoded_;
};

}  // namespace

size_t DecodeUtf8(const char *Bytes, size_t Size, bool AtEnd, CHAR16 &C) {
  if (Size == 0) return 0;
  unsigned char Lead = (unsigned char)Bytes[0];
  size_t Need = 0;
  UINT32 Code = 0;
  if (Lead < 0x80) {
    C = Lead;
    return 1;
  }
  if ((Lead & 0xE0) == 0xC0)
    Need = 1, Code = Lead & 0x1F;
  else if ((Lead & 0xF0) == 0xE0)
    Need = 2, Code = Lead & 0x0F;
  else if ((Lead & 0xF8) == 0xF0)
    Need = 3, Code = Lead & 0x07;
  else {
    C = 0xFFFD;
    return 1;
  }
  for (size_t K = 1; K <= Need; ++K) {
    if (K >= Size) {
      if (!AtEnd) return 0;
      C = 0xFFFD;
      return Size;
    }
    unsigned char Next = (unsigned char)Bytes[K];
    if ((Next & 0xC0) != 0x80) {
      C = 0xFFFD;
      return K;
    }
    Code = (Code << 6) | (Next & 0x3F);
  }
  // Overlong forms, surrogates and characters beyond UCS-2 cannot be keys.
  static const UINT32 Smallest[] = {0, 0x80, 0x800, 0x10000};
  bool Bad = Code < Smallest[Need] || Code > 0xFFFF || (Code >= 0xD800 && Code <= 0xDFFF);
  C = Bad ? (CHAR16)0xFFFD : (CHAR16)Code;
  return Need + 1;
}

void PlainKeyDecoder::Feed(const std::string &Bytes, bool AtEnd, std::vector<EFI_KEY_DATA> &Keys) {
  std::string Data = Partial_ + Bytes;
  Partial_.clear();
  for (size_t I = 0; I < Data.size();) {
    unsigned char B = (unsigned char)Data[I];
    bool AfterCr = AfterCr_;
    AfterCr_ = false;
    if (B == '\n' && AfterCr) {
      ++I;  // the "\n" of "\r\n"
      continue;
    }
    if (B >= 0x80) {
      CHAR16 C = 0;
      size_t Used = DecodeUtf8(Data.data() + I, Data.size() - I, AtEnd, C);
      if (Used == 0) {
        Partial_ = Data.substr(I);
        AfterCr_ = AfterCr;
        return;
      }
      Keys.push_back(CharKey(C));
      I += Used;
      continue;
    }
    ++I;
    if (B == '\r' || B == '\n') {
      Keys.push_back(CharKey(CHAR_CARRIAGE_RETURN));
      AfterCr_ = B == '\r';
    } else if (B == '\t') {
      Keys.push_back(CharKey(CHAR_TAB));
    } else if (B == 0x08 || B == 0x7F) {
      Keys.push_back(CharKey(CHAR_BACKSPACE));
    } else if (B == 0x1B) {
      Keys.push_back(ScanKey(SCAN_ESC));
    } else if (B < 0x20) {
      Keys.push_back(ControlKey(B));
    } else {
      Keys.push_back(CharKey(B));
    }
  }
}

std::unique_ptr<Display> CreatePlainDisplay(std::function<void(const std::string &)> Sink) {
  return std::make_unique<PlainDisplay>(std::move(Sink));
}

std::unique_ptr<KeyReader> CreateStreamReader(int Fd) { return std::make_unique<StreamReader>(Fd); }

// ConOut writes to standard output and StdErr to standard error, each
// flushed at the end of every call so that they interleave as written.
ConsoleModel CreatePlainModel(const ConsoleSettings &Settings) {
  ConsoleModel M;
  auto Writer = [](FILE *Stream) {
    return [Stream](const std::string &Text) {
      std::fwrite(Text.data(), 1, Text.size(), Stream);
      std::fflush(Stream);
    };
  };
  M.Displays.push_back(CreatePlainDisplay(Writer(stdout)));
  M.Displays.push_back(CreatePlainDisplay(Writer(stderr)));
  INT32 Start = 0;
  std::vector<TextMode> Modes = StandardModes(Settings.Size, Start);
  M.Out = std::make_unique<TextScreen>(*M.Displays[0], Modes, Start);
  M.Err = std::make_unique<TextScreen>(*M.Displays[1], Modes, Start);
  if (!Settings.ScriptedKeys) M.Reader = CreateStreamReader(STDIN_FILENO);
  return M;
}

int PollMilliseconds(INT64 Timeout100ns) {
  if (Timeout100ns < 0) return -1;
  INT64 Ms = (Timeout100ns + 9999) / 10000;
  return Ms > INT_MAX ? INT_MAX : (int)Ms;
}

}  // namespace Hosted
