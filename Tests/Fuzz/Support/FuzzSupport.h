// What the fuzz targets share: reading values off the front of an input, a
// hosted machine for one input that is torn down after it with its pool
// checked for leaks, and a shell running in that machine so that a target
// can call the core's functions the way a command would.
//
// A target is a file Tests/Fuzz/<Target>.cpp defining LLVMFuzzerTestOneInput.
// It becomes a libFuzzer program in the fuzz build and a replay program (over
// its corpus and the crash inputs kept as regressions) in every build. A
// finding shows up as an abort with a report on stderr, so that both kinds
// of program stop on it.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Fuzz {

// Consumes an input from its front; reads past the end give zeros and
// empty strings, never an error, so every input is a valid one.
class Input {
 public:
  Input(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  size_t Left() const { return Size_ - At_; }
  bool Empty() const { return Left() == 0; }
  uint8_t Byte() { return Empty() ? 0 : Data_[At_++]; }
  // Bytes little-endian bytes as a number.
  uint64_t Number(int Bytes);
  std::string Bytes(size_t Count);
  std::string Rest() { return Bytes(Left()); }
  // The bytes up to the next Separator (which is consumed), or to the end.
  std::string Until(char Separator);

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t At_ = 0;
};

// UTF-8 where the bytes are valid, else each byte as the character of its
// value: every input is some text, and seeds taken from the test suite stay
// readable in the corpus.
std::u16string Text(const std::string &Bytes);

// Stops the run with a report: what a target found that is not a crash by
// itself (a leak, a broken invariant).
[[noreturn]] void Finding(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// The hosted machine of one input: the minimal test machine (screen console
// that nobody reads, virtual clock) plus Sections, with FirmwareKeys (whole
// lines) added to its [firmware] section. Destruction shuts the firmware
// down and reports a finding when pool memory is still live.
class Machine {
 public:
  explicit Machine(const std::string &Sections = "", const std::string &FirmwareKeys = "");
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
  // An image handle for the shell's libraries (gImageHandle and the tables are set).
  EFI_HANDLE Image() const { return Image_; }

 private:
  EFI_HANDLE Image_ = nullptr;
};

// A machine kept for the whole process, for targets that call library
// functions (made on the first call, shut down at exit before the
// firmware's own tables go).
Machine &SharedMachine(const std::string &Sections = "", const std::string &FirmwareKeys = "");

// Pool allocations live now; a target that calls library functions on a
// machine kept across inputs compares the counts before and after.
size_t LiveAllocations();
// Reports a finding when more pool memory is live than Before.
void CheckNoLeak(size_t Before, const char *What);

// A scratch directory for the process (removed at exit), emptied and filled
// with the same few files for every input, so that an input's outcome never
// depends on the ones before it:
//   a.txt      ASCII text, two lines
//   u.txt      UCS-2 text with a byte-order mark
//   s.nsh      a script that echoes its first parameter
//   dir\b.txt  a file one level down
const std::string &ScratchDirectory();
void ResetScratchDirectory();

// Sections for the shell machine: the scratch directory as FS0:, a test
// command (t-args), a few shell variables and an alias.
std::string ShellSections();

// Runs Body as a command of a shell started in the current machine with
// -nostartup -noversion -nomap -exit (the shell ends after it). While the shell
// runs, console input always has a key ready (so that nothing waits
// forever), ResetSystem returns, Stall waits a second at most, and after a budget of script lines or of
// time the shell's execution break is reported as signalled, as if someone
// pressed Ctrl-C, so that an endless script loop ends. Gives false when the
// shell could not be started.
bool RunInShell(const std::function<void()> &Body);

}  // namespace Fuzz
