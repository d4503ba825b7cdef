// The hosted HII database and string protocol on arbitrary package lists:
// NewPackageList, then every language and the first string numbers read
// back, a string set and one added, the list exported and removed. The
// list's own length is set to the buffer's size (NewPackageList has only
// the header to go by, so a caller's list is as long as it says); every
// length inside it is the input's.
#include <Platform/Hosted/Firmware.h>
#include <Protocol/Hii.h>

#include <cstring>
#include <vector>

#include "FuzzSupport.h"

namespace {

template <class T>
T *Locate(EFI_GUID &Guid) {
  void *Interface = nullptr;
  if (Hosted::BootServices()->LocateProtocol(&Guid, nullptr, &Interface) != EFI_SUCCESS)
    Fuzz::Finding("no HII protocol");
  return static_cast<T *>(Interface);
}

std::vector<std::string> Languages(EFI_HII_STRING_PROTOCOL *Strings, EFI_HII_HANDLE Handle) {
  UINTN Size = 0;
  CHAR8 Probe = 0;
  if (Strings->GetLanguages(Strings, Handle, &Probe, &Size) != EFI_BUFFER_TOO_SMALL) return {};
  if (Size > (1u << 20)) Fuzz::Finding("GetLanguages wants %zu bytes", (size_t)Size);
  std::vector<CHAR8> Buffer(Size + 1, 0);
  if (Strings->GetLanguages(Strings, Handle, Buffer.data(), &Size) != EFI_SUCCESS) return {};
  std::vector<std::string> Result;
  std::string All(reinterpret_cast<const char *>(Buffer.data()));
  for (size_t Start = 0; Start <= All.size();) {
    size_t End = All.find(';', Start);
    if (End == std::string::npos) End = All.size();
    Result.push_back(All.substr(Start, End - Start));
    Start = End + 1;
  }
  return Result;
}

void ReadString(EFI_HII_STRING_PROTOCOL *Strings, EFI_HII_HANDLE Handle, const std::string &Language,
                EFI_STRING_ID Id) {
  UINTN Size = 0;
  EFI_STATUS Status = Strings->GetString(Strings, Language.c_str(), Handle, Id, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return;
  if (Size > (1u << 24) || Size % 2 != 0) Fuzz::Finding("GetString wants %zu bytes", (size_t)Size);
  // Exactly the size asked for: a longer write is a sanitizer report.
  std::vector<CHAR16> Buffer(Size / 2);
  Status = Strings->GetString(Strings, Language.c_str(), Handle, Id, Buffer.data(), &Size, nullptr);
  if (Status == EFI_SUCCESS && (Buffer.empty() || Buffer.back() != 0))
    Fuzz::Finding("GetString gave an unterminated string");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::SharedMachine();
  static auto *Database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  static auto *Strings = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);

  std::vector<UINT8> List(Data, Data + Size);
  if (List.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) List.resize(sizeof(EFI_HII_PACKAGE_LIST_HEADER), 0);
  UINT32 Length = (UINT32)List.size();
  std::memcpy(List.data() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &Length, sizeof(Length));

  size_t Before = Fuzz::LiveAllocations();
  EFI_HII_HANDLE Handle = nullptr;
  auto *Header = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data());
  if (Database->NewPackageList(Database, Header, nullptr, &Handle) == EFI_SUCCESS) {
    for (const std::string &Language : Languages(Strings, Handle)) {
      for (EFI_STRING_ID Id = 0; Id < 40; ++Id) ReadString(Strings, Handle, Language, Id);
      ReadString(Strings, Handle, Language, 0xFFFF);
      CHAR16 Text[] = u"replaced";
      Strings->SetString(Strings, Handle, 1, Language.c_str(), Text, nullptr);
      ReadString(Strings, Handle, Language, 1);
      EFI_STRING_ID NewId = 0;
      Strings->NewString(Strings, Handle, &NewId, Language.c_str(), nullptr, Text, nullptr);
      UINTN Secondary = 0;
      CHAR8 Probe = 0;
      Strings->GetSecondaryLanguages(Strings, Handle, Language.c_str(), &Probe, &Secondary);
    }
    UINTN ExportSize = 0;
    if (Database->ExportPackageLists(Database, Handle, &ExportSize, nullptr) == EFI_BUFFER_TOO_SMALL &&
        ExportSize < (1u << 24)) {
      std::vector<UINT8> Export(ExportSize);
      Database->ExportPackageLists(Database, Handle, &ExportSize,
                                   reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Export.data()));
    }
    if (Database->RemovePackageList(Database, Handle) != EFI_SUCCESS) Fuzz::Finding("a new list cannot be removed");
  }
  Fuzz::CheckNoLeak(Before, "the HII database");
  return 0;
}
