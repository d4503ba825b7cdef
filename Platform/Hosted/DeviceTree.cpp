// A command for tests of the driver model, offered like the other test
// commands through the dynamic-command protocol: it prints the devices of
// the handle database as a tree, each with the drivers that manage it, as the
// firmware itself sees them. Enabled by a key of [test-commands]:
//
//   [test-commands]
//   device-tree = t-tree
//
// "t-tree" prints every device (a handle with a device path) that no driver
// made, in the order the handles were made, then indented below each the
// children its drivers made, in the order of their paths; "t-tree TEXT" only the trees whose root's
// path begins with TEXT. A device line is its path as text, then the names
// of its drivers in braces. Paths are shown by the firmware's device-path
// to text protocol, so the machine needs [firmware] device-path-to-text.
#include <Protocol/DevicePathToText.h>

#include <algorithm>
#include <set>

#include "Firmware.h"
#include "Machine.h"

namespace Hosted {
namespace {

struct Command {
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL Protocol{};
  std::u16string Name;
  EFI_HANDLE Handle = nullptr;
};
std::unique_ptr<Command> Installed;

struct Relations {
  std::vector<EFI_HANDLE> Drivers;   // agents holding a protocol BY_DRIVER
  std::vector<EFI_HANDLE> Children;  // controllers of BY_CHILD_CONTROLLER opens
};

Relations RelationsOf(EFI_HANDLE Handle) {
  Relations R;
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (BS->ProtocolsPerHandle(Handle, &Protocols, &Count) != EFI_SUCCESS) return R;
  for (UINTN P = 0; P < Count; ++P) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN N = 0;
    if (BS->OpenProtocolInformation(Handle, Protocols[P], &Entries, &N) != EFI_SUCCESS) continue;
    for (UINTN E = 0; E < N; ++E) {
      auto Add = [](std::vector<EFI_HANDLE> &List, EFI_HANDLE H) {
        if (std::find(List.begin(), List.end(), H) == List.end()) List.push_back(H);
      };
      if (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) Add(R.Drivers, Entries[E].AgentHandle);
      if (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) Add(R.Children, Entries[E].ControllerHandle);
    }
    PoolFree(Entries);
  }
  PoolFree(Protocols);
  return R;
}

std::u16string DriverName(EFI_HANDLE Driver) {
  struct Choice {
    EFI_GUID *Guid;
    const char *Language;
  };
  for (Choice C : {Choice{&gEfiComponentName2ProtocolGuid, "en"}, Choice{&gEfiComponentNameProtocolGuid, "eng"}}) {
    auto *Names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(FindProtocol(Driver, *C.Guid));
    CHAR16 *Name = nullptr;
    if (Names != nullptr && Names->GetDriverName(Names, const_cast<CHAR8 *>(C.Language), &Name) == EFI_SUCCESS &&
        Name != nullptr)
      return Name;
  }
  return u"unnamed driver";
}

std::u16string PathText(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(FindProtocol(Handle, gEfiDevicePathProtocolGuid));
  if (Path == nullptr ||
      BootServices()->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, (void **)&ToText) != EFI_SUCCESS)
    return u"?";
  CHAR16 *Text = ToText->ConvertDevicePathToText(Path, FALSE, TRUE);
  std::u16string Result = Text != nullptr ? Text : u"?";
  PoolFree(Text);
  return Result;
}

void Print(std::u16string &Out, EFI_HANDLE Handle, int Depth, std::set<EFI_HANDLE> &Seen) {
  if (!Seen.insert(Handle).second || Depth > 32) return;
  Relations R = RelationsOf(Handle);
  Out += std::u16string(2 * Depth, u' ') + PathText(Handle);
  if (!R.Drivers.empty()) {
    Out += u" {";
    for (size_t I = 0; I < R.Drivers.size(); ++I) Out += (I ? u", " : u"") + DriverName(R.Drivers[I]);
    Out += u"}";
  }
  Out += u"\r\n";
  // Children in the order of their paths, so that trees made in another
  // order compare equal.
  std::vector<std::pair<std::u16string, EFI_HANDLE>> Sorted;
  for (EFI_HANDLE Child : R.Children) Sorted.push_back({PathText(Child), Child});
  std::sort(Sorted.begin(), Sorted.end());
  for (auto &[Text, Child] : Sorted) Print(Out, Child, Depth + 1, Seen);
}

SHELL_STATUS EFIAPI Run(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, EFI_SYSTEM_TABLE *,
                        EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, EFI_SHELL_PROTOCOL *Shell) {
  if (Parameters == nullptr || Shell == nullptr) return SHELL_INVALID_PARAMETER;
  std::u16string Prefix = Parameters->Argc > 1 && Parameters->Argv[1] ? Parameters->Argv[1] : u"";
  std::vector<EFI_HANDLE> Devices;
  std::set<EFI_HANDLE> Made;  // children some driver made
  for (EFI_HANDLE H : AllHandles()) {
    if (FindProtocol(H, gEfiDevicePathProtocolGuid) == nullptr) continue;
    Devices.push_back(H);
    for (EFI_HANDLE Child : RelationsOf(H).Children) Made.insert(Child);
  }
  std::u16string Out;
  std::set<EFI_HANDLE> Seen;
  for (EFI_HANDLE H : Devices)
    if (Made.count(H) == 0 && PathText(H).rfind(Prefix, 0) == 0) Print(Out, H, 0, Seen);
  UINTN Size = Out.size() * sizeof(CHAR16);
  Shell->WriteFile(Parameters->StdOut, &Size, Out.data());
  return SHELL_SUCCESS;
}

CHAR16 *EFIAPI Help(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, const CHAR8 *) { return nullptr; }

void Shutdown() {
  if (Installed && IsValidHandle(Installed->Handle))
    BootServices()->UninstallProtocolInterface(Installed->Handle, &gEfiShellDynamicCommandProtocolGuid,
                                               &Installed->Protocol);
  Installed.reset();
}

EFI_STATUS Install(Machine &M) {
  Shutdown();
  for (MachineSection *S : M.Sections("test-commands")) {
    auto Name = S->OptionalString("device-tree");
    if (!Name) continue;
    auto C = std::make_unique<Command>();
    C->Name = FromUtf8(*Name);
    C->Protocol = {C->Name.c_str(), Run, Help};
    EFI_STATUS Status = BootServices()->InstallProtocolInterface(&C->Handle, &gEfiShellDynamicCommandProtocolGuid,
                                                                 EFI_NATIVE_INTERFACE, &C->Protocol);
    if (EFI_ERROR(Status)) return Status;
    Installed = std::move(C);
    break;
  }
  return EFI_SUCCESS;
}

}  // namespace

HOSTED_COMPONENT(DeviceTreeCommand, "device tree test command", 50, Install, Shutdown);

}  // namespace Hosted
