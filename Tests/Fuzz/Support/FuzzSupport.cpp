// The fuzz targets' machine, scratch files and in-shell runner.
#include "FuzzSupport.h"

#include <Application/Shell/Entry.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Located.h>
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Image.h>
#include <Platform/Hosted/Machine.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Support/TempDir.h"

namespace Fuzz {

// The first byte taken is the least significant: 0x34 then 0x12 with Bytes = 2 gives 0x1234. Bytes
// must not exceed 8, since a shift by 64 or more is undefined. An input that runs out leaves the
// upper bytes zero.
uint64_t Input::Number(int Bytes) {
  uint64_t Value = 0;
  for (int I = 0; I < Bytes; ++I) Value |= (uint64_t)Byte() << (8 * I);
  return Value;
}

std::string Input::Bytes(size_t Count) {
  // The clamp keeps At_ from passing Size_, which the unsigned subtraction in Left() relies on.
  if (Count > Left()) Count = Left();
  std::string Result(reinterpret_cast<const char *>(Data_ + At_), Count);
  At_ += Count;
  return Result;
}

// With ',' the input "a,b" gives "a" and leaves "b". A leading separator gives an empty string
// too, so a loop over fields has to end on Empty(), not on an empty result.
std::string Input::Until(char Separator) {
  std::string Result;
  while (!Empty()) {
    char C = (char)Byte();
    if (C == Separator) break;
    Result += C;
  }
  return Result;
}

// Only two- and three-byte forms are decoded, each to one UTF-16 unit; a lead byte of 0xF0 or more
// goes out as its own value. The result never has more units than Bytes has bytes. Zero bytes are
// kept, so a caller that uses c_str() sees the text up to the first of them.
std::u16string Text(const std::string &Bytes) {
  std::u16string Out;
  size_t I = 0;
  // The bounds test comes first, so a sequence cut off by the end of the input counts as invalid
  // instead of being read past.
  auto Continuation = [&](size_t At) { return At < Bytes.size() && ((UINT8)Bytes[At] & 0xC0) == 0x80; };
  while (I < Bytes.size()) {
    UINT8 B = (UINT8)Bytes[I];
    // Lead bytes 0xC0 and 0xC1 are left out because they could only spell values below 0x80. C3 A9
    // gives 3 << 6 | 0x29 = 0xE9.
    if (B >= 0xC2 && B < 0xE0 && Continuation(I + 1)) {
      Out += (char16_t)((B & 0x1F) << 6 | ((UINT8)Bytes[I + 1] & 0x3F));
      I += 2;
    } else if (B >= 0xE0 && B < 0xF0 && Continuation(I + 1) && Continuation(I + 2)) {
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      char16_t C = (char16_t)((B & 0x0F) << 12 | ((UINT8)Bytes[I + 1] & 0x3F) << 6 | ((UINT8)Bytes[I + 2] & 0x3F));
      // Overlong forms stay bytes, so that each text has one spelling.
      if (C < 0x800) {
        // Only the lead byte is used up here; the next rounds emit the two continuation bytes
        // singly, so E0 80 80 becomes three characters.
        Out += (char16_t)B;
        ++I;
        continue;
      }
      Out += C;
      I += 3;
    } else {
      Out += (char16_t)B;
      ++I;
    }
  }
  return Out;
}

void Finding(const char *Format, ...) {
  std::fprintf(stderr, "==fuzz finding== ");
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
  std::fprintf(stderr, "\n");
  // abort() need not flush streams, so the report is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// --- Machines ---------------------------------------------------------------------

namespace {

// The [firmware] header comes first, so that the caller's keys join it.
const char *const MinimalSections = R"(
vendor = Fuzz Firmware
[console]
model = screen
columns = 80
rows = 25
[clock]
mode = virtual
)";

// CreateNativeImage wants an entry point, but the machine's image exists only for its handle.
EFI_STATUS EFIAPI NeverStarted(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

// The current machine's image, which RunInShell hands back to the libraries once the shell is
// done. There is one slot, so machines must not overlap.
EFI_HANDLE MachineImage = nullptr;

FILE *Null() {
  static FILE *File = std::fopen("/dev/null", "w");
  return File;
}

}  // namespace

// The count is the report's return value; its text is thrown away.
size_t LiveAllocations() { return Hosted::ReportLiveAllocations(Null()); }

void CheckNoLeak(size_t Before, const char *What) {
  if (LiveAllocations() <= Before) return;
  // The same report again, this time to stderr, so that the live allocations are described before
  // the abort.
  Hosted::ReportLiveAllocations(stderr);
  Finding("%s left pool memory allocated", What);
}

// MinimalSections starts with a newline and a [firmware] key, so FirmwareKeys must hold keys only:
// a section header in it would take the vendor line away from [firmware].
Machine::Machine(const std::string &Sections, const std::string &FirmwareKeys) {
  Hosted::Machine Description;
  if (!Description.Parse("[firmware]\n" + FirmwareKeys + MinimalSections + Sections, "fuzz machine"))
    Finding("the fuzz machine's description does not parse");
  EFI_STATUS Status = Hosted::InstallComponents(Description);
  Description.CheckUnused();
  // The list is read after installation and CheckUnused, so a description that installs but has
  // errors still stops the run.
  for (const auto &E : Description.Errors) std::fprintf(stderr, "%s\n", E.Text().c_str());
  if (EFI_ERROR(Status) || !Description.Errors.empty())
    Finding("the fuzz machine does not start (0x%llx)", (unsigned long long)Status);
  if (EFI_ERROR(Hosted::CreateNativeImage(NeverStarted, nullptr, nullptr, nullptr, EfiLoaderCode, &Image_)))
    Finding("no image handle for the fuzz machine");
  SetFirmwareTables(Image_, Hosted::SystemTable());
  ForgetLocatedProtocols();
  MachineImage = Image_;
}

// The baseline is zero, not a count taken at construction: a target must have freed all its pool
// memory before its Machine goes out of scope. The components shut down first, so that what they
// release is not counted.
Machine::~Machine() {
  Hosted::ShutdownComponents();
  MachineImage = nullptr;
  CheckNoLeak(0, "the input");
}

namespace {
Machine *Shared = nullptr;
void StopShared() {
  delete Shared;
  Shared = nullptr;
}
}  // namespace

// The arguments matter on the first call only; later calls get the same machine whatever they
// pass.
Machine &SharedMachine(const std::string &Sections, const std::string &FirmwareKeys) {
  if (Shared == nullptr) {
    // The firmware's tables are made on first use and go at exit in the
    // reverse order; the pool's table is made here, before the stop is
    // registered, so that it is still there when the stop runs.
    LiveAllocations();
    Shared = new Machine(Sections, FirmwareKeys);
    std::atexit(StopShared);
  }
  return *Shared;
}

// --- Scratch files -------------------------------------------------------------------

namespace {
TempDir *Scratch = nullptr;
// Removed at exit; an abort on a finding leaves it for the person looking.
void RemoveScratch() {
  delete Scratch;
  Scratch = nullptr;
}
}  // namespace

const std::string &ScratchDirectory() {
  if (Scratch == nullptr) {
    Scratch = new TempDir;
    std::atexit(RemoveScratch);
  }
  return Scratch->Path();
}

namespace {
// Binary mode keeps the CR LF pairs and zero bytes as given. The temporary stream closes at the
// end of the statement, so the file is complete on return.
void WriteFile(const std::string &Path, const std::string &Bytes) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
}
}  // namespace

void ResetScratchDirectory() {
  const std::string &Root = ScratchDirectory();
  std::error_code Ignored;
  for (const auto &E : std::filesystem::directory_iterator(Root, Ignored)) {
    // An earlier input may have left an entry read-only, and a directory its owner cannot write to
    // cannot be emptied.
    std::filesystem::permissions(E.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 Ignored);
    std::filesystem::remove_all(E.path(), Ignored);
  }
  WriteFile(Root + "/a.txt", "alpha\r\nbeta\r\n");
  // The length is given because the text contains zero bytes, at which a plain C string would end:
  // 2 for the mark and 5 characters of 2 bytes make 12.
  WriteFile(Root + "/u.txt", std::string("\xFF\xFE"
                                         "u\0n\0i\0\r\0\n\0",
                                         12));
  WriteFile(Root + "/s.nsh", "echo %1\r\n");
  std::filesystem::create_directory(Root + "/dir", Ignored);
  WriteFile(Root + "/dir/b.txt", "in dir\r\n");
}

// This may create the scratch directory but puts no files in it; targets call
// ResetScratchDirectory for that before they build the machine.
std::string ShellSections() {
  return "[filesystem]\npath = " + ScratchDirectory() +
         "\nlabel = FUZZ\nsize-limit = 1048576\n"
         "[test-commands]\nnames = t-args\n"
         "[variables]\n"
         "set = v,shell,bs,hello\n"
         "set = w,shell,bs,%v% there\n"
         "set = ll,alias,bs,echo listed\n";
}

// --- The shell around a target ---------------------------------------------------------

namespace {

// The command callback has no parameter for caller data, so RunInShell passes the body through
// this pointer, set only while the shell runs.
const std::function<void()> *CurrentBody = nullptr;

SHELL_STATUS EFIAPI RunBody(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, EFI_SYSTEM_TABLE *, EFI_SHELL_PARAMETERS_PROTOCOL *,
                            EFI_SHELL_PROTOCOL *) {
  // Relative names then mean the scratch directory.
  ExecuteLine(u"fs0:", nullptr);
  if (CurrentBody != nullptr) (*CurrentBody)();
  return SHELL_SUCCESS;
}
CHAR16 *EFIAPI NoHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, const CHAR8 *) { return nullptr; }
// The name must match the last word of the shell's command line in RunInShell, or the body is
// never reached.
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL BodyCommand = {u"fuzz-body", RunBody, NoHelp};

// Console input that always has a key: in turn a letter, Enter and Escape,
// which answers any prompt and ends any line being read.
UINTN KeyTurn = 0;
// Both input protocols draw from the one counter, so a read through either moves the other on.
// RunInShell sets it back to 0, which gives every run the same keys.
EFI_INPUT_KEY NextKey() {
  static const EFI_INPUT_KEY Keys[] = {{0, u'q'}, {0, u'\r'}, {SCAN_ESC, 0}};
  return Keys[KeyTurn++ % 3];
}
EFI_STATUS EFIAPI KeyReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI KeyRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  *Key = NextKey();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI KeyResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI KeyReadEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *Key) {
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  *Key = EFI_KEY_DATA{};
  Key->Key = NextKey();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI KeySetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_TOGGLE_STATE *) { return EFI_SUCCESS; }
UINT8 NotifyHandle;
// Registration succeeds but Notify is never called, so no hot key fires. Every registration gets
// the same token, the address of NotifyHandle.
EFI_STATUS EFIAPI KeyRegister(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *Data, EFI_KEY_NOTIFY_FUNCTION Notify,
                              VOID **Handle) {
  if (Data == nullptr || Notify == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  *Handle = &NotifyHandle;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI KeyUnregister(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, VOID *Handle) {
  return Handle == &NotifyHandle ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
// The firmware calls the notify function of an EVT_NOTIFY_WAIT event when someone checks or waits
// for it. Signalling the event right there makes a key look ready each time.
void EFIAPI SignalSelf(EFI_EVENT Event, VOID *) { Hosted::BootServices()->SignalEvent(Event); }

EFI_SIMPLE_TEXT_INPUT_PROTOCOL KeyInput = {KeyReset, KeyRead, nullptr};
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL KeyInputEx = {KeyResetEx,  KeyReadEx,   nullptr,
                                                KeySetState, KeyRegister, KeyUnregister};

void EFIAPI ResetReturns(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) {}

// Nothing can wake a machine whose every event source is spent, and the
// firmware would end the process; here that is a finding (a wait for
// something that never comes), reported where it happens.
struct NeverIdle : Hosted::EventSource {
  bool Poll(INT64 Timeout) override {
    if (Timeout < 0) Finding("the shell waits for an event that nothing can signal");
    return false;
  }
  // Answering false keeps the firmware from taking all sources as spent, so that it goes on to
  // Poll, where an endless wait is reported.
  bool Exhausted() override { return false; }
};

// The execution break as a budget: script lines check it after every line.
constexpr UINT64 BreakChecks = 2000;
// The second limit catches scripts whose few lines are slow.
constexpr auto BreakAfter = std::chrono::milliseconds(300);
UINT64 Checks = 0;
std::chrono::steady_clock::time_point Started;
EFI_STATUS(EFIAPI *OriginalCheckEvent)(EFI_EVENT Event) = nullptr;
EFI_STATUS EFIAPI BudgetCheckEvent(EFI_EVENT Event) {
  // Other events go straight to the firmware. The first 2000 checks of the break pass through and
  // the 2001st reports it as signalled, unless the time runs out sooner. Once spent, the budget
  // stays spent until the next RunInShell, so nested scripts end as well.
  if (Event != nullptr && Event == ShellProtocolInstance.ExecutionBreak &&
      (++Checks > BreakChecks || std::chrono::steady_clock::now() - Started > BreakAfter))
    return EFI_SUCCESS;
  return OriginalCheckEvent(Event);
}

// A stall of hours is what a script asked for, not a fault, but the virtual
// clock fires every periodic timer on the way; stalls are cut to a second.
constexpr UINTN LongestStall = 1000000;
EFI_STATUS(EFIAPI *OriginalStall)(UINTN Microseconds) = nullptr;
EFI_STATUS EFIAPI ShortStall(UINTN Microseconds) {
  return OriginalStall(Microseconds < LongestStall ? Microseconds : LongestStall);
}

}  // namespace

// Swaps in the console input, the budgeted services and the idle source, runs the shell to its
// end, then puts the machine back. It needs a live Machine and must not be nested, since its state
// is in file-wide variables. Body runs inside this call, so it may capture the caller's locals by
// reference.
bool RunInShell(const std::function<void()> &Body) {
  EFI_BOOT_SERVICES *BS = Hosted::BootServices();
  EFI_SYSTEM_TABLE *ST = Hosted::SystemTable();
  EFI_HANDLE CommandHandle = nullptr;
  if (EFI_ERROR(BS->InstallProtocolInterface(&CommandHandle, &gEfiShellDynamicCommandProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &BodyCommand)))
    Finding("the fuzz command cannot be installed");

  KeyTurn = 0;
  EFI_HANDLE KeyHandle = nullptr;
  // The events belong to the current machine's firmware, so they are made anew for each run and
  // closed at its end.
  if (EFI_ERROR(BS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalSelf, nullptr, &KeyInput.WaitForKey)) ||
      EFI_ERROR(BS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalSelf, nullptr, &KeyInputEx.WaitForKeyEx)) ||
      EFI_ERROR(BS->InstallMultipleProtocolInterfaces(&KeyHandle, &gEfiSimpleTextInProtocolGuid, &KeyInput,
                                                      &gEfiSimpleTextInputExProtocolGuid, &KeyInputEx, nullptr)))
    Finding("the fuzz console input cannot be installed");
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SavedConIn = ST->ConIn;
  EFI_HANDLE SavedConInHandle = ST->ConsoleInHandle;
  ST->ConIn = &KeyInput;
  ST->ConsoleInHandle = KeyHandle;
  // A UEFI table header carries a checksum over the whole table, so each edit of a table is
  // followed by a new one.
  Hosted::UpdateTableCrc(&ST->Hdr);
  Hosted::RuntimeServices()->ResetSystem = ResetReturns;
  Hosted::UpdateTableCrc(&Hosted::RuntimeServices()->Hdr);
  // The replacements call through these saved pointers. They must be restored afterwards, or a
  // second run on the same machine would save the wrapper as the original and recurse without end.
  OriginalCheckEvent = BS->CheckEvent;
  BS->CheckEvent = BudgetCheckEvent;
  OriginalStall = BS->Stall;
  BS->Stall = ShortStall;
  Hosted::UpdateTableCrc(&BS->Hdr);
  Checks = 0;
  Started = std::chrono::steady_clock::now();
  NeverIdle Idle;
  Hosted::AddEventSource(&Idle);

  static std::u16string Options = u"Shell.efi -nostartup -noversion -nomap -exit fuzz-body";
  std::vector<UINT8> FilePath = Hosted::FilePathNode(u"\\Shell.efi");
  EFI_HANDLE Image = nullptr;
  bool Ran = false;
  if (!EFI_ERROR(Hosted::CreateNativeImage(ShellImageEntry, nullptr, nullptr,
                                           reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data()), EfiLoaderCode,
                                           &Image))) {
    Hosted::ImageRecord *Record = Hosted::FindImageRecord(Image);
    Record->Loaded.LoadOptions = Options.data();
    // The size is in bytes and includes the terminator: 54 characters give 55 * 2 = 110.
    Record->Loaded.LoadOptionsSize = (UINT32)((Options.size() + 1) * sizeof(CHAR16));
    CurrentBody = &Body;
    BS->StartImage(Image, nullptr, nullptr);
    CurrentBody = nullptr;
    Ran = true;
  }

  // Idle lives in this stack frame, so it must be unregistered before the return.
  Hosted::RemoveEventSource(&Idle);
  BS->CheckEvent = OriginalCheckEvent;
  BS->Stall = OriginalStall;
  Hosted::UpdateTableCrc(&BS->Hdr);
  ST->ConIn = SavedConIn;
  ST->ConsoleInHandle = SavedConInHandle;
  Hosted::UpdateTableCrc(&ST->Hdr);
  // The interfaces go before their events are closed, so that nobody can find one whose wait event
  // is gone.
  BS->UninstallMultipleProtocolInterfaces(KeyHandle, &gEfiSimpleTextInProtocolGuid, &KeyInput,
                                          &gEfiSimpleTextInputExProtocolGuid, &KeyInputEx, nullptr);
  BS->CloseEvent(KeyInput.WaitForKey);
  BS->CloseEvent(KeyInputEx.WaitForKeyEx);
  BS->UninstallProtocolInterface(CommandHandle, &gEfiShellDynamicCommandProtocolGuid, &BodyCommand);
  // The libraries go back to the machine's own image handle.
  SetFirmwareTables(MachineImage, ST);
  // Protocols located while the shell ran may have gone with it, so they must be looked up afresh.
  ForgetLocatedProtocols();
  return Ran;
}

}  // namespace Fuzz
