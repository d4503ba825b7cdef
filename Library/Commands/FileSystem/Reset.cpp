// reset: resets the machine cold, warm (-w) or shuts it down (-s), each
// with an optional reason text; -fwui asks the firmware to show its own
// user interface at the next boot.
#include <Guid/GlobalVariable.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/FileSystemStrings.h>

namespace {

struct ResetKind {
  const CHAR16 *Option;
  EFI_RESET_TYPE Type;
};
constexpr ResetKind ResetKinds[] = {
    {u"-w", EfiResetWarm},
    {u"-s", EfiResetShutdown},
    {u"-c", EfiResetCold},
};

constexpr UINT32 OsIndicationsAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A 64-bit global variable; anything of another size is not one.
EFI_STATUS ReadBits(const CHAR16 *Name, UINT64 *Bits) {
  *Bits = 0;
  UINT64 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Size, &Value);
  if (EFI_ERROR(Status)) return Status;
  if (Size != sizeof(Value)) return EFI_UNSUPPORTED;
  *Bits = Value;
  return EFI_SUCCESS;
}

// Sets the boot-to-firmware-UI request. A firmware that does not offer it
// is told nothing, and the machine is not reset either: the user asked for
// the firmware's interface, not for an ordinary restart.
SHELL_STATUS RequestFirmwareUi() {
  UINT64 Supported = 0;
  if (EFI_ERROR(ReadBits(u"OsIndicationsSupported", &Supported))) return SHELL_UNSUPPORTED;
  if ((Supported & EFI_OS_INDICATIONS_BOOT_TO_FW_UI) == 0) return SHELL_UNSUPPORTED;
  UINT64 Indications = 0;
  if (EFI_ERROR(ReadBits(u"OsIndications", &Indications))) Indications = 0;
  Indications |= EFI_OS_INDICATIONS_BOOT_TO_FW_UI;
  if (EFI_ERROR(gRT->SetVariable(const_cast<CHAR16 *>(u"OsIndications"), &gEfiGlobalVariableGuid,
                                 OsIndicationsAttributes, sizeof(Indications), &Indications)))
    return SHELL_UNSUPPORTED;
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS ResetCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-w", OptionTakesValue},
                                       {u"-s", OptionTakesValue},
                                       {u"-c", OptionTakesValue},
                                       {u"-fwui", OptionFlag},
                                       {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"reset", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  if (ArgsPositionalCount(Arguments.Package) > 1) {
    PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"reset");
    return SHELL_INVALID_PARAMETER;
  }
  // Every argument is checked before anything is written to the store.
  const ResetKind *Chosen = nullptr;
  for (const ResetKind &Kind : ResetKinds) {
    if (!ArgsHasFlag(Arguments.Package, Kind.Option)) continue;
    if (Chosen != nullptr) {
      PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"reset");
      return SHELL_INVALID_PARAMETER;
    }
    Chosen = &Kind;
  }
  if (ArgsHasFlag(Arguments.Package, u"-fwui")) {
    SHELL_STATUS Status = RequestFirmwareUi();
    if (Status != SHELL_SUCCESS) return Status;
  }
  EFI_RESET_TYPE Type = Chosen != nullptr ? Chosen->Type : EfiResetCold;
  const CHAR16 *Reason = Chosen != nullptr ? ArgsGetValue(Arguments.Package, Chosen->Option) : nullptr;
  gRT->ResetSystem(Type, EFI_SUCCESS, Reason != nullptr ? StrSize(Reason) : 0, const_cast<CHAR16 *>(Reason));
  // ResetSystem does not come back on a working machine.
  return SHELL_DEVICE_ERROR;
}
