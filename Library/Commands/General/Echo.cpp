// echo: prints its words, or switches the echoing of script lines.
#include <Application/Shell/Script.h>
#include <Library/Commands/General/General.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Text.h>
#include <Strings/GeneralStrings.h>

SHELL_STATUS EchoCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-on", OptionFlag}, {u"-off", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  // Numbers such as -5 are words to print, not options.
  if (!ParseGeneralArguments(u"echo", Options, TRUE, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  if (ArgsHasFlag(Arguments.Package, u"-on")) {
    EchoOn = TRUE;
    return SHELL_SUCCESS;
  }
  if (ArgsHasFlag(Arguments.Package, u"-off")) {
    EchoOn = FALSE;
    return SHELL_SUCCESS;
  }
  UINTN Count = ArgsPositionalCount(Arguments.Package);
  if (Count <= 1) {
    PrintMsg(EchoOn ? MSG_ECHO_ON : MSG_ECHO_OFF, GeneralPackage);
    return SHELL_SUCCESS;
  }
  StringBuilder Text;
  for (UINTN I = 1; I < Count; ++I) {
    if (I > 1) Text.Append(u' ');
    Text.Append(ArgsGetPositional(Arguments.Package, I));
  }
  if (Text.Failed()) return SHELL_OUT_OF_RESOURCES;
  // Output that cannot be written (a console that fails, a full volume
  // behind a redirection) fails the command with the writer's status, whose
  // shell code has the same number. A console switched off (-noconsoleout)
  // refuses every write as unsupported: that is the silence asked for, not
  // a failure.
  EFI_STATUS Status = PrintMarked(-1, -1, u"%s\r\n", Text.Text());
  if (Status == EFI_UNSUPPORTED) return SHELL_SUCCESS;
  return EFI_ERROR(Status) ? (SHELL_STATUS)(Status & ~MAX_BIT) : SHELL_SUCCESS;
}
