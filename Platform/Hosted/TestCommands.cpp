// Commands for testing the shell's dispatch, offered the way other images
// offer commands: through the dynamic-command protocol. Enabled by a
// [test-commands] section whose `names` key lists the command names:
//
//   [test-commands]
//   names = t-args, help
//
// Each command writes one line to its standard output through the shell
// protocol, "<argv0>:" followed by every argument in brackets, and returns
// the number N of an argument "status=N" (else SHELL_SUCCESS). A command
// named t-read instead reads its standard input to the end and writes the
// bytes it got in hexadecimal, so that tests see exactly what a pipe or an
// input redirection delivers.
#include <cstring>
#include <sstream>

#include "Firmware.h"
#include "Machine.h"

namespace Hosted {
namespace {

struct TestCommand {
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL Protocol;
  std::u16string Name;
  EFI_HANDLE Handle = nullptr;
};
std::vector<std::unique_ptr<TestCommand>> Commands;

SHELL_STATUS EFIAPI Run(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, EFI_SYSTEM_TABLE *,
                        EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, EFI_SHELL_PROTOCOL *Shell) {
  if (Parameters == nullptr || Shell == nullptr) return SHELL_INVALID_PARAMETER;
  std::u16string Line;
  SHELL_STATUS Result = SHELL_SUCCESS;
  if (Parameters->Argc != 0 && std::u16string(Parameters->Argv[0]) == u"t-read") {
    std::string Hex;
    UINT8 Buffer[256];
    for (int Guard = 0; Guard < 100000; ++Guard) {
      UINTN Size = sizeof(Buffer);
      if (EFI_ERROR(Shell->ReadFile(Parameters->StdIn, &Size, Buffer)) || Size == 0) break;
      for (UINTN I = 0; I < Size; ++I) {
        char Byte[3];
        std::snprintf(Byte, sizeof(Byte), "%02x", Buffer[I]);
        Hex += Byte;
      }
    }
    Line = u"t-read: " + FromUtf8(Hex) + u"\r\n";
    UINTN Size = Line.size() * sizeof(CHAR16);
    Shell->WriteFile(Parameters->StdOut, &Size, Line.data());
    return SHELL_SUCCESS;
  }
  for (UINTN I = 0; I < Parameters->Argc; ++I) {
    std::u16string Word = Parameters->Argv[I] ? Parameters->Argv[I] : u"<null>";
    if (I == 0) {
      Line = Word + u":";
      continue;
    }
    Line += u" [" + Word + u"]";
    if (Word.rfind(u"status=", 0) == 0) Result = std::stoull(ToUtf8(Word.c_str() + 7), nullptr, 0);
  }
  Line += u"\r\n";
  UINTN Size = Line.size() * sizeof(CHAR16);
  Shell->WriteFile(Parameters->StdOut, &Size, Line.data());
  return Result;
}

CHAR16 *EFIAPI Help(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, const CHAR8 *) { return nullptr; }

EFI_STATUS Install(Machine &M) {
  for (MachineSection *S : M.Sections("test-commands")) {
    std::stringstream Names(S->String("names"));
    std::string Name;
    while (std::getline(Names, Name, ',')) {
      Name.erase(0, Name.find_first_not_of(' '));
      Name.erase(Name.find_last_not_of(' ') + 1);
      if (Name.empty()) continue;
      auto C = std::make_unique<TestCommand>();
      C->Name = FromUtf8(Name);
      C->Protocol = {C->Name.c_str(), Run, Help};
      EFI_STATUS Status = BootServices()->InstallProtocolInterface(
          &C->Handle, &gEfiShellDynamicCommandProtocolGuid, EFI_NATIVE_INTERFACE, &C->Protocol);
      if (EFI_ERROR(Status)) return Status;
      Commands.push_back(std::move(C));
    }
  }
  return EFI_SUCCESS;
}

void Shutdown() { Commands.clear(); }

}  // namespace

HOSTED_COMPONENT(TestCommands, "test commands", 50, Install, Shutdown);

}  // namespace Hosted
