// reconnect: disconnect, then connect, on the same arguments.
#include <Library/Commands/Driver/Driver.h>
#include <Library/Support/Messages.h>
#include <Strings/DriverStrings.h>

namespace {

// ReconnectInProgress holds exactly while reconnect runs, on every path out.
struct ReconnectScope {
  ReconnectScope() { ReconnectInProgress = TRUE; }
  ~ReconnectScope() { ReconnectInProgress = FALSE; }
};

}  // namespace

SHELL_STATUS ReconnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ReconnectScope Scope;
  // -nc is absent from this table, so reconnect turns it down before any driver is stopped.
  static const OptionSpec Options[] = {{u"-r", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseDriverArguments(u"reconnect", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  // Disconnect is not handed the parsed arguments: it parses the running command line again and
  // prints its own messages. A failure therefore only needs passing on, and connect is not tried
  // after it.
  SHELL_STATUS Status = DisconnectCommand(ImageHandle, SystemTable);
  if (Status != SHELL_SUCCESS) return Status;
  if (ArgsHasFlag(Arguments.Package, u"-r"))
    for (const CHAR16 *Name : ConsoleVariables) ConnectConsoleVariable(Name);
  return ConnectCommand(ImageHandle, SystemTable);
}
