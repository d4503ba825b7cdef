// connect: binds drivers to controllers, all of them or the ones named by
// handle number, or brings up the consoles the console variables name.
#include <Library/Commands/Driver/Driver.h>
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/DriverStrings.h>

namespace {

struct ConnectRequest {
  EFI_HANDLE *Drivers;  // null-terminated list for ConnectController, or null
  BOOLEAN Recursive;
};

void ReportConnection(EFI_HANDLE Controller, EFI_STATUS Status) {
  PrintMsg(MSG_CONNECT_RESULT, DriverPackage, u"Connect", HandleToIndex(Controller), Status);
}

// Every handle with a device path, in database order; one line for each
// that a driver accepted.
SHELL_STATUS ConnectAll(const ConnectRequest &R) {
  PoolPtr<EFI_HANDLE> Controllers(ListHandles(&gEfiDevicePathProtocolGuid));
  bool Any = false;
  for (UINTN I = 0; Controllers && Controllers[I] != nullptr; ++I) {
    EFI_STATUS Status = gBS->ConnectController(Controllers[I], R.Drivers, nullptr, R.Recursive);
    if (EFI_ERROR(Status)) continue;
    ReportConnection(Controllers[I], Status);
    Any = true;
  }
  if (Any) return SHELL_SUCCESS;
  PrintMsg(MSG_CONNECT_NONE, DriverPackage);
  return SHELL_DEVICE_ERROR;
}

SHELL_STATUS ConnectOne(EFI_HANDLE Controller, const ConnectRequest &R, bool DriverNamed) {
  EFI_STATUS Status = gBS->ConnectController(Controller, R.Drivers, nullptr, R.Recursive);
  if (!EFI_ERROR(Status)) {
    ReportConnection(Controller, Status);
    return SHELL_SUCCESS;
  }
  if (DriverNamed) ReportConnection(Controller, Status);
  PrintMsg(MSG_CONNECT_NONE, DriverPackage);
  return SHELL_DEVICE_ERROR;
}

SHELL_STATUS ConnectConsoles() {
  bool All = true;
  for (const CHAR16 *Name : ConsoleVariables)
    if (EFI_ERROR(ConnectConsoleVariable(Name))) All = false;
  return All ? SHELL_SUCCESS : SHELL_DEVICE_ERROR;
}

}  // namespace

SHELL_STATUS ConnectCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-c", OptionFlag}, {u"-r", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseDriverArguments(u"connect", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  bool Consoles = ArgsHasFlag(Arguments.Package, u"-c");
  bool Recursive = ArgsHasFlag(Arguments.Package, u"-r");
  // The count includes the command name; reconnect passes a child handle too.
  UINTN Count = ArgsPositionalCount(Arguments.Package);
  if (Count > (ReconnectInProgress ? 4u : 3u) || (Consoles && Count > 1) || (Recursive && Count > 2) ||
      (Recursive && Consoles)) {
    PrintMsg(MSG_DRV_TOO_MANY, DriverPackage, u"connect");
    return SHELL_INVALID_PARAMETER;
  }
  if (Consoles) return ConnectConsoles();

  EFI_HANDLE Controller = nullptr, Driver = nullptr;
  if (Count > 1 && (Controller = HandleFromText(u"connect", ArgsGetPositional(Arguments.Package, 1))) == nullptr)
    return SHELL_INVALID_PARAMETER;
  if (Count > 2) {
    const CHAR16 *Text = ArgsGetPositional(Arguments.Package, 2);
    if ((Driver = HandleFromText(u"connect", Text)) == nullptr) return SHELL_INVALID_PARAMETER;
    if (!IsDriverHandle(Driver)) {
      PrintMsg(MSG_DRV_HANDLE_NOT_FOUND, DriverPackage, u"connect", Text);
      return SHELL_INVALID_PARAMETER;
    }
  }
  EFI_HANDLE DriverList[2] = {nullptr, nullptr};
  ConnectRequest Request{nullptr, Recursive ? TRUE : FALSE};
  if (Driver != nullptr) {
    DriverList[0] = Driver;
    Request.Drivers = DriverList;
    return ConnectOne(Controller, Request, true);
  }
  if (Controller != nullptr && IsDriverHandle(Controller)) {
    // A driver alone is connected to every controller it supports.
    DriverList[0] = Controller;
    Request.Drivers = DriverList;
    return ConnectAll(Request);
  }
  return Controller != nullptr ? ConnectOne(Controller, Request, false) : ConnectAll(Request);
}
