// Running scripts. The script stack exists; loading and running script
// files does not yet, so a script is refused as unsupported.
#include <Application/Shell/Script.h>

BOOLEAN EchoOn = TRUE;

RunningScript *GetRunningScript() { return nullptr; }

EFI_STATUS ExecuteScript(const CHAR16 *, const CHAR16 *, EFI_SHELL_PARAMETERS_PROTOCOL *) { return EFI_UNSUPPORTED; }
