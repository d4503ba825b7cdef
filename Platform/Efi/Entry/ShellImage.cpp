// Shell.efi's main: the shell's own entry point.
#include <Application/Shell/Entry.h>
#include <Platform/Efi/ImageMain.h>

EFI_STATUS EFIAPI ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ShellImageEntry(ImageHandle, SystemTable);
}
