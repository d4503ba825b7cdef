// The console devices: reads [console], builds the chosen model (terminal,
// plain or screen), installs the console handles with their device paths
// and fills the system table's console fields.
//
// [console] keys:
//   model = terminal | plain | screen   default: terminal when standard input
//                                       and output are terminals, else plain
//   columns = N, rows = N               1-1024, default 80x25: the screen's
//                                       grid, the plain model's tracked size,
//                                       the terminal's size when it tells none
//   keys = SCRIPT                       keys typed from a script instead of the
//                                       model's input (see ConsoleScreen.cpp)
//   screen-dump = FILE                  screen model: the grid's text at shutdown
//   attribute-dump = FILE               screen model: the grid's attributes
//   size-unknown = true                 QueryMode reports 0x0 for every mode,
//                                       as some serial consoles do
//   fail-output-after = N               the first N OutputString calls (the
//                                       console and standard error together)
//                                       work, every later one fails with
//                                       EFI_DEVICE_ERROR (robustness tests)
#include "Console.h"

#include <unistd.h>

#include <fstream>

#include "Machine.h"

namespace Hosted {
namespace {

// The hardware vendor node under which this firmware's console devices sit.
EFI_GUID HostedConsoleGuid = {0x3E5C9F27, 0x81B4, 0x4D0A, {0xB6, 0x52, 0x7A, 0x1D, 0x94, 0xC3, 0x0E, 0x68}};

// VenHw(console)/Ctrl(n)/VenMsg(VT100): a terminal on controller n (0 for
// the console, 1 for standard error).
struct ConsoleDevicePath {
  VENDOR_DEVICE_PATH Hardware;
  CONTROLLER_DEVICE_PATH Controller;
  VENDOR_DEVICE_PATH Terminal;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(ConsoleDevicePath) == 20 + 8 + 20 + 4, "device path nodes are packed");

ConsoleDevicePath MakePath(UINT32 Controller) {
  ConsoleDevicePath P{};
  P.Hardware.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {0, 0}};
  SetDevicePathNodeLength(&P.Hardware.Header, sizeof(P.Hardware));
  P.Hardware.Guid = HostedConsoleGuid;
  P.Controller.Header = {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0, 0}};
  SetDevicePathNodeLength(&P.Controller.Header, sizeof(P.Controller));
  P.Controller.ControllerNumber = Controller;
  P.Terminal.Header = {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, {0, 0}};
  SetDevicePathNodeLength(&P.Terminal.Header, sizeof(P.Terminal));
  P.Terminal.Guid = gEfiVT100Guid;
  SetDevicePathEndNode(&P.End);
  return P;
}

struct Console {
  // Destroyed bottom-up: the protocol instances before the model they draw on.
  ConsoleModel Model;
  std::unique_ptr<TextOutput> ConOut;
  std::unique_ptr<TextOutput> StdErr;
  std::unique_ptr<TextInput> Input;
  ConsoleDevicePath ConsolePath = MakePath(0);
  ConsoleDevicePath ErrorPath = MakePath(1);
  EFI_HANDLE Handle = nullptr;       // ConIn and ConOut: one terminal device
  EFI_HANDLE ErrorHandle = nullptr;  // StdErr
  std::string ScreenDumpFile;
  std::string AttributeDumpFile;
};
std::unique_ptr<Console> Active;

struct ModelEntry {
  const char *Name;
  ConsoleModel (*Create)(const ConsoleSettings &);
};
constexpr ModelEntry Models[] = {
    {"terminal", CreateTerminalModel},
    {"plain", CreatePlainModel},
    {"screen", CreateScreenModel},
};

INT32 Dimension(MachineSection *S, const char *Key) {
  if (S == nullptr || !S->Has(Key)) return 0;
  size_t Before = S->Errors ? S->Errors->size() : 0;
  uint64_t Value = S->Number(Key, 0);
  if (S->Errors && S->Errors->size() != Before) return 0;  // not a number: reported already
  if (Value == 0 || Value > (uint64_t)MaxConsoleDimension) {
    S->Error(Key, std::string("'") + Key + "' is a number from 1 to " + std::to_string(MaxConsoleDimension));
    return 0;
  }
  return (INT32)Value;
}

void WriteDump(const std::string &File, const std::string &Text) {
  if (File.empty()) return;
  std::ofstream Out(File, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out) Diagnostic("cannot write the screen dump %s", File.c_str());
}

void ShutdownConsole() {
  if (!Active) return;
  Console &C = *Active;
  if (C.Model.Grid != nullptr) {
    WriteDump(C.ScreenDumpFile, C.Model.Grid->Dump());
    WriteDump(C.AttributeDumpFile, C.Model.Grid->AttributeDump());
  }
  if (C.Model.Stop) C.Model.Stop();
  EFI_BOOT_SERVICES *BS = BootServices();
  if (IsValidHandle(C.Handle)) {
    BS->UninstallProtocolInterface(C.Handle, &gEfiSimpleTextOutProtocolGuid, &C.ConOut->Protocol);
    BS->UninstallProtocolInterface(C.Handle, &gEfiSimpleTextInputExProtocolGuid, &C.Input->Ex);
    BS->UninstallProtocolInterface(C.Handle, &gEfiSimpleTextInProtocolGuid, &C.Input->Simple);
    BS->UninstallProtocolInterface(C.Handle, &gEfiDevicePathProtocolGuid, &C.ConsolePath);
  }
  if (IsValidHandle(C.ErrorHandle)) {
    BS->UninstallProtocolInterface(C.ErrorHandle, &gEfiSimpleTextOutProtocolGuid, &C.StdErr->Protocol);
    BS->UninstallProtocolInterface(C.ErrorHandle, &gEfiDevicePathProtocolGuid, &C.ErrorPath);
  }
  EFI_SYSTEM_TABLE *ST = SystemTable();
  ST->ConsoleInHandle = ST->ConsoleOutHandle = ST->StandardErrorHandle = nullptr;
  ST->ConIn = nullptr;
  ST->ConOut = ST->StdErr = nullptr;
  UpdateTableCrc(&ST->Hdr);
  SetActiveScreen(nullptr, nullptr);
  Active.reset();
}

EFI_STATUS InstallHandles(Console &C) {
  EFI_BOOT_SERVICES *BS = BootServices();
  struct Install {
    EFI_HANDLE *Handle;
    EFI_GUID *Guid;
    void *Interface;
  };
  const Install List[] = {
      {&C.Handle, &gEfiDevicePathProtocolGuid, &C.ConsolePath},
      {&C.Handle, &gEfiSimpleTextInProtocolGuid, &C.Input->Simple},
      {&C.Handle, &gEfiSimpleTextInputExProtocolGuid, &C.Input->Ex},
      {&C.Handle, &gEfiSimpleTextOutProtocolGuid, &C.ConOut->Protocol},
      {&C.ErrorHandle, &gEfiDevicePathProtocolGuid, &C.ErrorPath},
      {&C.ErrorHandle, &gEfiSimpleTextOutProtocolGuid, &C.StdErr->Protocol},
  };
  for (const Install &I : List) {
    EFI_STATUS Status = BS->InstallProtocolInterface(I.Handle, I.Guid, EFI_NATIVE_INTERFACE, I.Interface);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS InstallConsole(Machine &M) {
  ShutdownConsole();
  std::vector<MachineSection *> Sections = M.Sections("console");
  for (size_t I = 1; I < Sections.size(); ++I) M.Error(*Sections[I], "a machine has one [console] section");
  MachineSection *S = Sections.empty() ? nullptr : Sections[0];

  std::string Default = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) ? "terminal" : "plain";
  std::string Name = S ? S->String("model", Default) : Default;
  const ModelEntry *Model = nullptr;
  for (const ModelEntry &E : Models)
    if (Name == E.Name) Model = &E;
  if (Model == nullptr) {
    S->Error("model", "'model' is terminal, plain or screen, not '" + Name + "'");
    Model = &Models[1];
  }

  ConsoleSettings Settings;
  INT32 Columns = Dimension(S, "columns"), Rows = Dimension(S, "rows");
  if (Columns != 0) Settings.Size.Columns = Columns;
  if (Rows != 0) Settings.Size.Rows = Rows;
  QueryModeReportsNoSize() = S != nullptr && S->Boolean("size-unknown", false);
  ConsoleOutputFailure() = {};
  if (S != nullptr && S->Has("fail-output-after")) ConsoleOutputFailure() = {true, S->Number("fail-output-after")};

  std::vector<ScriptStep> Script;
  std::optional<std::string> Keys = S ? S->OptionalString("keys") : std::nullopt;
  std::string Error;
  if (Keys && !ParseKeyScript(*Keys, Script, Error)) S->Error("keys", "'keys': " + Error);
  bool Screen = Model->Create == CreateScreenModel;
  Settings.ScriptedKeys = Keys.has_value() || Screen;

  auto C = std::make_unique<Console>();
  const std::pair<const char *, std::string *> Dumps[] = {{"screen-dump", &C->ScreenDumpFile},
                                                          {"attribute-dump", &C->AttributeDumpFile}};
  for (auto [Key, File] : Dumps) {
    std::optional<std::string> Value = S ? S->OptionalString(Key) : std::nullopt;
    if (!Value) continue;
    if (!Screen)
      S->Error(Key, std::string("'") + Key + "' needs model = screen");
    else
      *File = M.ResolvePath(*Value);
  }

  // A description that is already wrong will not run: leave the host's
  // terminal alone.
  if (Model->Create == CreateTerminalModel && !M.Errors.empty()) Model = &Models[1];
  C->Model = Model->Create(Settings);
  std::unique_ptr<KeyReader> Reader =
      Settings.ScriptedKeys ? CreateScriptReader(std::move(Script)) : std::move(C->Model.Reader);
  C->Input = TextInput::Create(std::move(Reader));
  C->ConOut = std::make_unique<TextOutput>(*C->Model.Out);
  C->StdErr = std::make_unique<TextOutput>(C->Model.Err ? *C->Model.Err : *C->Model.Out);
  Active = std::move(C);
  if (Active->Input == nullptr) {
    ShutdownConsole();
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = InstallHandles(*Active);
  if (EFI_ERROR(Status)) {
    ShutdownConsole();
    return Status;
  }

  EFI_SYSTEM_TABLE *ST = SystemTable();
  ST->ConsoleInHandle = Active->Handle;
  ST->ConIn = &Active->Input->Simple;
  ST->ConsoleOutHandle = Active->Handle;
  ST->ConOut = &Active->ConOut->Protocol;
  ST->StandardErrorHandle = Active->ErrorHandle;
  ST->StdErr = &Active->StdErr->Protocol;
  UpdateTableCrc(&ST->Hdr);
  if (Active->Model.Grid != nullptr) SetActiveScreen(Active->Model.Grid, Active->Model.Out.get());
  return EFI_SUCCESS;
}

}  // namespace

// After the clock (the scripted keys' waits use it), the events and the
// handle database.
HOSTED_COMPONENT(Console, "console", 2, InstallConsole, ShutdownConsole);

}  // namespace Hosted
