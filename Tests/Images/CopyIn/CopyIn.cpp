// Copies its standard input to its standard output through the shell
// protocol, the way a filter tool in a pipeline does; the pipeline
// benchmark chains it. A byte-order mark at the start of the input is not
// copied: the output has its own. Ends with the first failure's status.
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Platform/Efi/ImageMain.h>

EFI_STATUS EFIAPI ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  EFI_SHELL_PROTOCOL *Shell = nullptr;
  void *Interface = nullptr;
  if (gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
  if (gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  Shell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
  constexpr UINTN Chunk = 64 * 1024;
  PoolPtr<UINT8> Buffer(static_cast<UINT8 *>(AllocatePool(Chunk)));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  for (bool First = true;; First = false) {
    UINTN Size = Chunk;
    EFI_STATUS Status = Shell->ReadFile(Parameters->StdIn, &Size, Buffer.Get());
    if (EFI_ERROR(Status)) return Status;
    if (Size == 0) return EFI_SUCCESS;
    UINT8 *Data = Buffer.Get();
    if (First && Size >= 2 && Data[0] == 0xFF && Data[1] == 0xFE) {
      Data += 2;
      Size -= 2;
    }
    Status = Shell->WriteFile(Parameters->StdOut, &Size, Data);
    if (EFI_ERROR(Status)) return Status;
  }
}
