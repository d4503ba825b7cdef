// Driver images the machine starts before the shell, as firmware starts the
// drivers of its driver load options: each [driver] section names a PE
// image on the host, which is loaded from its bytes and started.
//
//   [driver]
//   image = DynamicCommand.efi     (relative to the description's directory)
//
// A driver whose start fails is unloaded again and reported; the machine
// still starts, as firmware goes on without a broken driver. Drivers that
// are still resident when the machine stops are unloaded first (their
// Unload handlers take their protocols away).
#include <fstream>
#include <iterator>

#include "Firmware.h"
#include "Machine.h"

namespace Hosted {
namespace {

// The image that loads the drivers: LoadImage wants a parent image, and the
// firmware itself has no loaded image of its own.
EFI_HANDLE Loader = nullptr;
std::vector<EFI_HANDLE> Drivers;

EFI_STATUS EFIAPI LoaderEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

bool ReadHostFile(const std::string &Path, std::vector<UINT8> &Bytes) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  Bytes.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return !In.bad();
}

EFI_STATUS StartDriver(Machine &M, MachineSection &Section) {
  std::string Name = Section.String("image");
  if (Name.empty()) {
    M.Error(Section, "[driver] needs an image");
    return EFI_SUCCESS;
  }
  std::string Path = M.ResolvePath(Name);
  std::vector<UINT8> Bytes;
  if (!ReadHostFile(Path, Bytes)) {
    M.Error(Section, "cannot read the driver image " + Path);
    return EFI_SUCCESS;
  }
  size_t Slash = Name.find_last_of('/');
  std::vector<UINT8> FilePath =
      FilePathNode(u"\\" + FromUtf8(Slash == std::string::npos ? Name : Name.substr(Slash + 1)));
  EFI_HANDLE Image = nullptr;
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_STATUS Status = BS->LoadImage(FALSE, Loader, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data()),
                                    Bytes.data(), Bytes.size(), &Image);
  if (!EFI_ERROR(Status)) Status = BS->StartImage(Image, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    Diagnostic("driver %s did not start (status 0x%llx)", Path.c_str(), (unsigned long long)Status);
    return EFI_SUCCESS;
  }
  Drivers.push_back(Image);
  return EFI_SUCCESS;
}

EFI_STATUS InstallDrivers(Machine &M) {
  std::vector<MachineSection *> Sections = M.Sections("driver");
  if (Sections.empty()) return EFI_SUCCESS;
  EFI_STATUS Status = CreateNativeImage(LoaderEntry, nullptr, nullptr, nullptr, EfiBootServicesCode, &Loader);
  if (EFI_ERROR(Status)) return Status;
  for (MachineSection *Section : Sections) StartDriver(M, *Section);
  return EFI_SUCCESS;
}

void ShutdownDrivers() {
  for (auto It = Drivers.rbegin(); It != Drivers.rend(); ++It) BootServices()->UnloadImage(*It);
  Drivers.clear();
  if (Loader != nullptr) BootServices()->UnloadImage(Loader);
  Loader = nullptr;
}

}  // namespace

HOSTED_COMPONENT(BootDrivers, "boot drivers", 60, InstallDrivers, ShutdownDrivers);

}  // namespace Hosted
