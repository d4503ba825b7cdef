// Set-up of the driver-model command group, and what its commands share.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/Driver/Driver.h>
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/DriverStrings.h>

// Registers the connect, disconnect and reconnect commands and holds what they share: the string
// package, the reconnect flag, argument parsing and handle lookup. SetupDriverCommands must run
// before a command prints, because it fills the DriverPackage that the messages are taken from.
EFI_HII_HANDLE DriverPackage;
BOOLEAN ReconnectInProgress;

namespace {

EFI_GUID DriverPackageGuid = {0x3F1A6C0E, 0x2B57, 0x4D3E, {0x8B, 0x61, 0x0C, 0x9E, 0x74, 0x52, 0xA1, 0x3D}};

const CHAR16 *ManualName() { return u"Driver1Commands"; }

struct Registration {
  const CHAR16 *Name;
  CommandHandler Handler;
  EFI_STRING_ID Help;
};

const Registration Commands[] = {
    {u"connect", ConnectCommand, HELP_CONNECT},
    {u"disconnect", DisconnectCommand, HELP_DISCONNECT},
    {u"reconnect", ReconnectCommand, HELP_RECONNECT},
};

}  // namespace

EFI_HII_HANDLE SetupDriverCommands(EFI_HANDLE ImageHandle) {
  // The package comes first, since its handle is passed along with each registration for the help
  // text.
  DriverPackage = AddMessagePackages(&DriverPackageGuid, ImageHandle, {DriverStrings});
  for (const Registration &R : Commands)
    RegisterBuiltinCommand(R.Name, R.Handler, ManualName, 0, u"Driver1", TRUE, DriverPackage, R.Help);
  return DriverPackage;
}

bool ParseDriverArguments(const CHAR16 *Command, const OptionSpec *Table, ParsedArgsOwner *Arguments,
                          SHELL_STATUS *Failure) {
  CHAR16 *Bad = nullptr;
  EFI_STATUS Status = ParseCommandArgs(Table, &Arguments->Package, &Bad, TRUE, FALSE);
  if (Status == EFI_SUCCESS && Arguments->Package != nullptr) return true;
  // Only an unknown flag gets a message here, as only then does Bad hold the text to show. Other
  // failures just become a shell status.
  if (Status == EFI_VOLUME_CORRUPTED && Bad != nullptr) {
    PrintMsg(MSG_DRV_UNKNOWN_FLAG, DriverPackage, Command, Bad);
    *Failure = SHELL_INVALID_PARAMETER;
  } else {
    *Failure = Status == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_INVALID_PARAMETER;
  }
  FreePool(Bad);
  return false;
}

EFI_HANDLE HandleFromText(const CHAR16 *Command, const CHAR16 *Text) {
  UINT64 Number = 0;
  EFI_HANDLE Handle = nullptr;
  if (Text != nullptr && TextToNumber(Text, &Number, TRUE, FALSE) == EFI_SUCCESS) Handle = IndexToHandle((UINTN)Number);
  // One message covers both text that is not a number and a number with no handle behind it.
  if (Handle == nullptr) PrintMsg(MSG_DRV_HANDLE_NOT_FOUND, DriverPackage, Command, Text != nullptr ? Text : u"");
  return Handle;
}

bool IsDriverHandle(EFI_HANDLE Handle) {
  // The test attribute only asks whether the protocol is present, so no interface pointer is
  // needed and nothing has to be closed afterwards.
  return gBS->OpenProtocol(Handle, &gEfiDriverBindingProtocolGuid, nullptr, gImageHandle, nullptr,
                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == EFI_SUCCESS;
}
