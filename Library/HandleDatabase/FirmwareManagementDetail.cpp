// The FirmwareManagement detail: the package and each firmware image the
// device reports. The descriptors' size, count and version come from the
// driver and are checked against the buffer it filled.
#include <Library/HandleDatabase/Internal.h>
#include <Library/Support/Memory.h>
#include <Protocol/FirmwareManagement.h>
#include <Strings/HandleDatabaseStrings.h>

#include <cstddef>

namespace {

// Image information larger than this is not believed.
constexpr UINTN MaxImageInfoBytes = 1 << 20;

// Pairs one attribute bit with the text printed when it is set. Each name begins with a blank, so
// that several can be appended in a row without a separator.
struct AttributeName {
  UINT64 Bit;
  const CHAR16 *Name;
};
constexpr AttributeName AttributeNames[] = {
    {IMAGE_ATTRIBUTE_IMAGE_UPDATABLE, u" IMAGE_ATTRIBUTE_IMAGE_UPDATABLE"},
    {IMAGE_ATTRIBUTE_RESET_REQUIRED, u" IMAGE_ATTRIBUTE_RESET_REQUIRED"},
    {IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED, u" IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED"},
    {IMAGE_ATTRIBUTE_IN_USE, u" IMAGE_ATTRIBUTE_IN_USE"},
    {IMAGE_ATTRIBUTE_UEFI_IMAGE, u" IMAGE_ATTRIBUTE_UEFI_IMAGE"},
};

// The bytes a descriptor of each version holds at least.
UINTN DescriptorBytes(UINT32 Version) {
  // Each size runs to the end of the last field that is read for that version. With 8-byte
  // pointers this gives 112 bytes for version 3 and later, 92 for version 2 and 88 for anything
  // lower.
  if (Version >= 3) return offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, HardwareInstance) + sizeof(UINT64);
  if (Version == 2) return offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LowestSupportedImageVersion) + sizeof(UINT32);
  return offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Compatibilities) + sizeof(UINT64);
}

// The name pointers in a descriptor may be null, and the messages are to get a string in every
// case.
const CHAR16 *OrEmpty(const CHAR16 *Text) { return Text != nullptr ? Text : u""; }

// Writes one image in three steps: the fields common to all versions, the names of the attributes
// that are set, and a tail chosen by Version. The tail must not show fields the version lacks,
// since they would appear as zeros that the driver never reported.
CHAR16 *AppendImage(CHAR16 *Text, UINTN Number, const EFI_FIRMWARE_IMAGE_DESCRIPTOR &D, UINT32 Version) {
  Text =
      AppendMessage(Text, STR_FMP_IMAGE_HEAD, Number, D.ImageIndex, &D.ImageTypeId, D.ImageId, OrEmpty(D.ImageIdName),
                    D.Version, OrEmpty(D.VersionName), D.Size, D.AttributesSupported, D.AttributesSetting);
  // Stays false if no bit from the table is set, and the text then says so. Bits without a row do
  // not count here; they show only in the raw value above.
  bool Any = false;
  for (const AttributeName &A : AttributeNames)
    if (Text != nullptr && (D.AttributesSetting & A.Bit) != 0) {
      Text = AppendText(Text, u"%s", A.Name);
      Any = true;
    }
  if (Text != nullptr && !Any) Text = AppendMessage(Text, STR_FMP_ATTRIBUTE_NONE);
  if (Text == nullptr) return nullptr;
  if (Version >= 3)
    return AppendMessage(Text, STR_FMP_IMAGE_TAIL_V3, D.Compatibilities, D.LowestSupportedImageVersion,
                         D.LastAttemptVersion, D.LastAttemptStatus, D.HardwareInstance);
  if (Version == 2) return AppendMessage(Text, STR_FMP_IMAGE_TAIL_V2, D.Compatibilities, D.LowestSupportedImageVersion);
  return AppendMessage(Text, STR_FMP_IMAGE_TAIL_V1, D.Compatibilities);
}

}  // namespace

CHAR16 *FirmwareManagementDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL *>(GetProtocol(Handle, &gEfiFirmwareManagementProtocolGuid));
  if (Fmp == nullptr) return nullptr;
  UINTN Size = 0;
  UINT32 Version = 0, PackageVersion = 0;
  UINT8 Count = 0;
  UINTN DescriptorSize = 0;
  CHAR16 *PackageName = nullptr;
  // The first call passes no buffer and a size of 0 to learn how much is needed. The expected
  // answer is EFI_BUFFER_TOO_SMALL, so any other status, even success, ends the detail. Sizes
  // above 1 MiB are refused before anything is allocated.
  if (Fmp->GetImageInfo(Fmp, &Size, nullptr, &Version, &Count, &DescriptorSize, &PackageVersion, &PackageName) !=
          EFI_BUFFER_TOO_SMALL ||
      Size == 0 || Size > MaxImageInfoBytes)
    return nullptr;
  PoolPtr<UINT8> Info(static_cast<UINT8 *>(AllocateZeroPool(Size)));
  if (!Info) return nullptr;
  // A separate variable goes to the second call, so that the size the driver reports back can be
  // compared with what was really allocated.
  UINTN Filled = Size;
  EFI_STATUS Status = Fmp->GetImageInfo(Fmp, &Filled, reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(Info.Get()),
                                        &Version, &Count, &DescriptorSize, &PackageVersion, &PackageName);
  // Owned from here on, so the early return below releases the package name as well.
  PoolPtr<CHAR16> Package(PackageName);
  // The second call may change the version, count and descriptor size, so they are judged only
  // now. A descriptor size below the version's minimum would let the copy of the last descriptor
  // reach beyond its own slot.
  if (Status != EFI_SUCCESS || Filled > Size || DescriptorSize < DescriptorBytes(Version) ||
      (UINTN)Count * DescriptorSize > Filled)
    return nullptr;
  CHAR16 *Text = AppendMessage(nullptr, STR_FMP_HEADER, Filled, Version, Count, DescriptorSize, PackageVersion,
                               OrEmpty(Package.Get()));
  bool Unique = true;
  for (UINTN I = 0; Text != nullptr && I < Count; ++I) {
    // Only the fields of the reported version are copied; the rest stay zero.
    EFI_FIRMWARE_IMAGE_DESCRIPTOR D{};
    // Descriptors lie DescriptorSize bytes apart, not sizeof apart, because a driver may use a
    // shorter or longer layout than this structure. With a size of 96, image 2 starts at byte 192.
    CopyMem(&D, Info.Get() + I * DescriptorSize, DescriptorBytes(Version));
    // Each image is compared with those before it, so every pair is checked once. Count is a
    // UINT8, which keeps this to 32385 comparisons at most. The identifier is copied out because
    // the buffer position need not be aligned.
    for (UINTN J = 0; J < I; ++J) {
      UINT64 Other;
      CopyMem(&Other, Info.Get() + J * DescriptorSize + offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageId),
              sizeof(Other));
      if (Other == D.ImageId) Unique = false;
    }
    Text = AppendImage(Text, I, D, Version);
  }
  // Said once, after the last image, however many identifiers repeat.
  if (Text != nullptr && !Unique) Text = AppendMessage(Text, STR_FMP_NOT_UNIQUE);
  return Text;
}
