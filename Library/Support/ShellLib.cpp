// Binding the shell protocols for the libraries and commands.
#include <Library/Support/Globals.h>
#include <Library/Support/ShellLib.h>

// Looks up the shell protocols for an image and publishes them in two globals that other code
// reads, so BindShellProtocols has to run before they are used.
EFI_SHELL_PROTOCOL *gShell;
EFI_SHELL_PARAMETERS_PROTOCOL *gShellParameters;

EFI_STATUS BindShellProtocols(EFI_HANDLE ImageHandle) {
  void *Interface = nullptr;
  // Cleared first, so a failed lookup leaves null instead of an earlier binding.
  gShell = nullptr;
  gShellParameters = nullptr;
  if (gBS->OpenProtocol(ImageHandle, &gEfiShellProtocolGuid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    gShell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
  else if (gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &Interface) == EFI_SUCCESS)
    gShell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
  if (gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    gShellParameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
  // Only the shell protocol decides the status; gShellParameters can still be null on success.
  return gShell != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}
