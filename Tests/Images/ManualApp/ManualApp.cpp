// An application whose manual is built into its image: Manual.txt becomes
// the package list of its "HII" resource. Run, it only says so; help finds
// its page without starting it.
#include <Library/Support/Globals.h>
#include <Platform/Efi/ImageMain.h>

EFI_STATUS EFIAPI ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"ManualApp ran\r\n"));
  return EFI_SUCCESS;
}
