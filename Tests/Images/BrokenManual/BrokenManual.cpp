// An application whose built-in manual is broken: Resource.rc gives it an
// "HII" resource whose package list claims a string package longer than the
// list itself, which the HII database must refuse.
#include <Library/Support/Globals.h>
#include <Platform/Efi/ImageMain.h>

EFI_STATUS EFIAPI ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"BrokenManual ran\r\n"));
  return EFI_SUCCESS;
}
