// The shell image's entry: the command groups register themselves, then the
// shell runs; at the end the groups' string packages, the registry and the
// handle numbering go.
#include <Application/Shell/Entry.h>
#include <Application/Shell/Shell.h>
#include <Library/CommandRegistry/CommandGroups.h>
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Located.h>

EFI_STATUS EFIAPI ShellImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SetFirmwareTables(ImageHandle, SystemTable);
  ForgetLocatedProtocols();
  SetupCommandGroups(ImageHandle);
  EFI_STATUS Status = ShellMain(ImageHandle, SystemTable);
  TeardownCommandGroups();
  FreeCommandRegistry();
  FreeHandleDatabase();
  return Status;
}
