// The console variables: ConIn, ConOut and ErrOut name the devices the boot
// manager uses as consoles, ConInDev, ConOutDev and ErrOutDev every device
// that could be one. Each holds a multi-instance device path. They are set
// on machines with a [console-variables] section (see Pci.h), from the
// console's own devices and the serial ports' terminals, unless the
// description already set them.
#include <Guid/GlobalVariable.h>

#include "Image.h"
#include "Machine.h"
#include "Pci.h"

namespace Hosted {
namespace {

// Appends a path as one more instance of a multi-instance path.
void AddInstance(std::vector<UINT8> &Paths, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<UINT8> Bytes = CopyDevicePath(Path);
  if (Bytes.size() < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return;
  if (!Paths.empty()) {
    // The end node of the path so far becomes an end-of-instance node.
    Paths[Paths.size() - sizeof(EFI_DEVICE_PATH_PROTOCOL) + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  }
  Paths.insert(Paths.end(), Bytes.begin(), Bytes.end());
}

const EFI_DEVICE_PATH_PROTOCOL *PathOf(EFI_HANDLE Handle) {
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(FindProtocol(Handle, gEfiDevicePathProtocolGuid));
}

void SetIfAbsent(const char16_t *Name, UINT32 Attributes, std::vector<UINT8> &Value) {
  if (Value.empty()) return;
  EFI_RUNTIME_SERVICES *RT = RuntimeServices();
  UINTN Size = 0;
  if (RT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Size, nullptr) != EFI_NOT_FOUND)
    return;
  EFI_STATUS Status =
      RT->SetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, Attributes, Value.size(), Value.data());
  if (EFI_ERROR(Status)) Diagnostic("cannot set the console variable %s", ToUtf8(Name).c_str());
}

EFI_STATUS InstallConsoleVariables(Machine &M) {
  MachineSection *S = M.First("console-variables");
  if (S == nullptr) return EFI_SUCCESS;
  bool Serial = S->Boolean("serial", true);
  EFI_SYSTEM_TABLE *ST = SystemTable();
  std::vector<UINT8> In, Out, Err;
  AddInstance(In, PathOf(ST->ConsoleInHandle));
  AddInstance(Out, PathOf(ST->ConsoleOutHandle));
  AddInstance(Err, PathOf(ST->StandardErrorHandle));
  if (Serial)
    for (const PciFunctionRecord &F : PciFunctions())
      if (PciClass(F) == PCI_CLASS_SCC && PciSubClass(F) == PCI_SUBCLASS_SERIAL) {
        std::vector<UINT8> Terminal = SerialTerminalPath(F);
        auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Terminal.data());
        AddInstance(In, Path);
        AddInstance(Out, Path);
        AddInstance(Err, Path);
      }
  constexpr UINT32 Volatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 NonVolatile = Volatile | EFI_VARIABLE_NON_VOLATILE;
  SetIfAbsent(u"ConIn", NonVolatile, In);
  SetIfAbsent(u"ConOut", NonVolatile, Out);
  SetIfAbsent(u"ErrOut", NonVolatile, Err);
  SetIfAbsent(u"ConInDev", Volatile, In);
  SetIfAbsent(u"ConOutDev", Volatile, Out);
  SetIfAbsent(u"ErrOutDev", Volatile, Err);
  return EFI_SUCCESS;
}

}  // namespace

HOSTED_COMPONENT(ConsoleVariables, "console variables", ConsoleVariablesOrder, InstallConsoleVariables, nullptr);

}  // namespace Hosted
