// The PE loader on mutated images: LoadImage from a buffer holding exactly
// the input's bytes, never started; a loaded image is unloaded again.
#include <Platform/Hosted/Firmware.h>

#include <vector>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::Machine &Machine = Fuzz::SharedMachine();
  // An exact copy: the sanitizers see the image's true end.
  std::vector<UINT8> Image(Data, Data + Size);
  size_t Before = Fuzz::LiveAllocations();
  EFI_BOOT_SERVICES *BS = Hosted::BootServices();
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      BS->LoadImage(FALSE, Machine.Image(), nullptr, Image.empty() ? nullptr : Image.data(), Image.size(), &Handle);
  if (Status == EFI_SUCCESS && BS->UnloadImage(Handle) != EFI_SUCCESS)
    Fuzz::Finding("a loaded image cannot be unloaded");
  Fuzz::CheckNoLeak(Before, "the PE loader");
  return 0;
}
