// Driver names: what a driver calls itself in its component-name protocol,
// asked in the language the user would read best.
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>

namespace {

// The original protocol lists three-letter codes, version 2 RFC 4646 ones;
// both are asked with the same choice of language.
const CHAR16 *NameFrom(EFI_HANDLE Driver, EFI_GUID *Protocol, const CHAR8 *Language) {
  EFI_COMPONENT_NAME2_PROTOCOL *Names = nullptr;
  if (gBS->OpenProtocol(Driver, Protocol, reinterpret_cast<void **>(&Names), gImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS ||
      Names == nullptr)
    return nullptr;
  PoolPtr<CHAR8> Best(PickProtocolLanguage(Names->SupportedLanguages, Language));
  CHAR16 *Name = nullptr;
  if (!Best || Names->GetDriverName(Names, Best.Get(), &Name) != EFI_SUCCESS) return nullptr;
  return Name;
}

}  // namespace

CHAR8 *PickProtocolLanguage(const CHAR8 *Supported, const CHAR8 *Language) {
  if (Supported == nullptr || *Supported == 0) return nullptr;
  PoolPtr<CHAR8> Platform(PlatformLanguage());
  return PickBestLanguage(Supported, false, {Language, Platform.Get(), Supported});
}

const CHAR16 *DriverDisplayName(EFI_HANDLE Driver, const CHAR8 *Language) {
  if (Driver == nullptr) return nullptr;
  if (const CHAR16 *Name = NameFrom(Driver, &gEfiComponentName2ProtocolGuid, Language)) return Name;
  return NameFrom(Driver, &gEfiComponentNameProtocolGuid, Language);
}
