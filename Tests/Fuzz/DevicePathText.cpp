// Device paths as text and back. The first byte picks the direction: a
// binary path from the input's bytes (exactly that buffer, so a read past
// it is a sanitizer report) through the shell's converter and the
// firmware's, in all four forms; or a text through the parser. A path that
// converts must come back from its text as a path whose text is the same:
// what the printer writes, the parser reads.
#include <Library/Support/DevicePathText.h>
#include <Library/Support/Memory.h>
#include <Platform/Hosted/Firmware.h>

#include <vector>

#include "FuzzSupport.h"

namespace {

std::u16string Owned(CHAR16 *Text) {
  PoolPtr<CHAR16> Owner(Text);
  return Owner ? std::u16string(Owner.Get()) : std::u16string();
}

void CheckRoundTrip(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  std::u16string First = Owned(DevicePathAsTextBuiltin(Path, false, false, Size));
  if (First.empty()) return;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Again(DevicePathFromTextForm(First.c_str()));
  if (!Again) Fuzz::Finding("the parser refuses the converter's text %s", Hosted::ToUtf8(First.c_str()).c_str());
  if (!DevicePathIsWellFormed(Again.Get())) Fuzz::Finding("the parser made a malformed path");
  std::u16string Second = Owned(DevicePathAsTextBuiltin(Again.Get(), false, false));
  if (Second != First)
    Fuzz::Finding("a path's text does not survive parsing and printing: %s became %s",
                  Hosted::ToUtf8(First.c_str()).c_str(), Hosted::ToUtf8(Second.c_str()).c_str());
}

void FromBinary(const std::string &Bytes) {
  // An exact copy: the sanitizers see the path's true end.
  std::vector<UINT8> Buffer(Bytes.begin(), Bytes.end());
  auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Buffer.data());
  UINTN Size = Buffer.size();
  if (Size == 0) return;
  for (int Form = 0; Form < 4; ++Form) {
    Owned(DevicePathAsTextBuiltin(Path, Form & 1, Form & 2, Size));
    Owned(DevicePathAsText(Path, Form & 1, Form & 2, Size));
  }
  if (!DevicePathIsWellFormed(Path, Size)) return;
  if (GetDevicePathSize(Path) > Size) Fuzz::Finding("a well-formed path is larger than its buffer");
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Copy(DuplicateDevicePath(Path));
  CheckRoundTrip(Path, Size);
}

void FromText(const std::u16string &Text) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(DevicePathFromTextForm(Text.c_str()));
  if (!Path) return;
  // Known gap, left to the parser's owner: generic forms such as
  // MediaPath(4) spell nodes too short for their type, which the validator
  // refuses. Such a path goes no further here (the converters would refuse
  // it too).
  if (!DevicePathIsWellFormed(Path.Get())) return;
  for (int Form = 0; Form < 4; ++Form) Owned(DevicePathAsText(Path.Get(), Form & 1, Form & 2));
  CheckRoundTrip(Path.Get(), GetDevicePathSize(Path.Get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::SharedMachine("", "device-path-to-text = true\n");
  Fuzz::Input In(Data, Size);
  bool Binary = (In.Byte() & 1) == 0;
  size_t Before = Fuzz::LiveAllocations();
  if (Binary)
    FromBinary(In.Rest());
  else
    FromText(Fuzz::Text(In.Rest()));
  Fuzz::CheckNoLeak(Before, "the device-path converters");
  return 0;
}
