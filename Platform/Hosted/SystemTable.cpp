// The system table and the boot- and runtime-services tables, the CRC32
// service, configuration tables, and the component registry through which
// every other service file fills the tables.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <type_traits>

#include "Firmware.h"
#include "Machine.h"

namespace Hosted {
namespace {

// A member nobody provides answers EFI_UNSUPPORTED instead of crashing the
// caller. The stub is generated from the member's own type.
template <class T>
struct Unsupported;
// The return type picks the answer: nothing for void, nullptr for a pointer, otherwise
// EFI_UNSUPPORTED cast to the type, which also covers a service such as RaiseTPL that returns no
// status.
template <class R, class... A>
struct Unsupported<R(EFIAPI *)(A...)> {
  static R EFIAPI Call(A...) {
    if constexpr (std::is_void_v<R>) return;
    else if constexpr (std::is_pointer_v<R>) return nullptr;
    else return (R)EFI_UNSUPPORTED;
  }
};
// The ellipsis is part of a function's type, so variadic services such as
// InstallMultipleProtocolInterfaces need a specialization of their own.
template <class R, class... A>
struct Unsupported<R(EFIAPI *)(A..., ...)> {
  static R EFIAPI Call(A..., ...) { return (R)EFI_UNSUPPORTED; }
};
// A member that fits neither specialization does not compile, since the primary template has no
// body.
template <class T>
void Stub(T &Member) {
  Member = &Unsupported<T>::Call;
}

// Static objects, so their addresses are fixed for the whole run and can be handed out before the
// tables are filled.
EFI_BOOT_SERVICES TheBootServices;
EFI_RUNTIME_SERVICES TheRuntimeServices;
EFI_SYSTEM_TABLE TheSystemTable;
// Owns the text that FirmwareVendor points into, so it must not change once the table is set up.
std::u16string Vendor;
// The working list; ConfigurationArray is the copy of it that the system table publishes.
std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTables;
EFI_CONFIGURATION_TABLE *ConfigurationArray = nullptr;

// Overwrites the listed members, so it has to run before the components install theirs. A service
// left out here stays null until a component fills it.
void StubAll() {
  EFI_BOOT_SERVICES &B = TheBootServices;
  Stub(B.RaiseTPL), Stub(B.RestoreTPL), Stub(B.AllocatePages), Stub(B.FreePages), Stub(B.GetMemoryMap);
  Stub(B.AllocatePool), Stub(B.FreePool), Stub(B.CreateEvent), Stub(B.SetTimer), Stub(B.WaitForEvent);
  Stub(B.SignalEvent), Stub(B.CloseEvent), Stub(B.CheckEvent), Stub(B.InstallProtocolInterface);
  Stub(B.ReinstallProtocolInterface), Stub(B.UninstallProtocolInterface), Stub(B.HandleProtocol);
  Stub(B.RegisterProtocolNotify), Stub(B.LocateHandle), Stub(B.LocateDevicePath);
  Stub(B.InstallConfigurationTable), Stub(B.LoadImage), Stub(B.StartImage), Stub(B.Exit), Stub(B.UnloadImage);
  Stub(B.ExitBootServices), Stub(B.GetNextMonotonicCount), Stub(B.Stall), Stub(B.SetWatchdogTimer);
  Stub(B.ConnectController), Stub(B.DisconnectController), Stub(B.OpenProtocol), Stub(B.CloseProtocol);
  Stub(B.OpenProtocolInformation), Stub(B.ProtocolsPerHandle), Stub(B.LocateHandleBuffer), Stub(B.LocateProtocol);
  Stub(B.InstallMultipleProtocolInterfaces), Stub(B.UninstallMultipleProtocolInterfaces), Stub(B.CalculateCrc32);
  Stub(B.CopyMem), Stub(B.SetMem), Stub(B.CreateEventEx);
  EFI_RUNTIME_SERVICES &R = TheRuntimeServices;
  Stub(R.GetTime), Stub(R.SetTime), Stub(R.GetWakeupTime), Stub(R.SetWakeupTime), Stub(R.SetVirtualAddressMap);
  Stub(R.ConvertPointer), Stub(R.GetVariable), Stub(R.GetNextVariableName), Stub(R.SetVariable);
  Stub(R.GetNextHighMonotonicCount), Stub(R.ResetSystem), Stub(R.UpdateCapsule), Stub(R.QueryCapsuleCapabilities);
  Stub(R.QueryVariableInfo);
}

const UINT32 *CrcTable() {
  static UINT32 Table[256];
  static bool Ready = false;
  if (!Ready) {
    for (UINT32 I = 0; I < 256; ++I) {
      UINT32 C = I;
      // Shifts out one low bit per round and folds in the reflected CRC-32 polynomial when that
      // bit was 1. Index 0x80 reaches 1 after seven rounds, so its entry is 0xEDB88320.
      for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      Table[I] = C;
    }
    Ready = true;
  }
  return Table;
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  // Crc32 itself would return the seed for zero bytes; the service refuses that case.
  if (Data == nullptr || DataSize == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMemService(VOID *Destination, VOID *Source, UINTN Length) {
  // CopyMem has to cope with overlapping buffers, hence memmove. With Length 0 the pointers are
  // not touched and may be null.
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMemService(VOID *Buffer, UINTN Size, UINT8 Value) {
  // The service takes the size before the value, the reverse of memset.
  if (Size != 0) std::memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  // A GUID is listed once at most: a null Table removes its entry, a known GUID gets the new
  // pointer in place, and an unknown one is appended.
  auto It = std::find_if(ConfigurationTables.begin(), ConfigurationTables.end(),
                         [&](const EFI_CONFIGURATION_TABLE &T) { return CompareGuid(&T.VendorGuid, Guid); });
  if (Table == nullptr) {
    if (It == ConfigurationTables.end()) return EFI_NOT_FOUND;
    ConfigurationTables.erase(It);
  } else if (It != ConfigurationTables.end()) {
    It->VendorTable = Table;
  } else {
    ConfigurationTables.push_back({*Guid, Table});
  }
  // The published array is rebuilt on each change and the old one freed, so a pointer read from
  // the system table earlier does not outlast this call. An empty list is published as null with
  // count 0.
  delete[] ConfigurationArray;
  ConfigurationArray = nullptr;
  if (!ConfigurationTables.empty()) {
    ConfigurationArray = new EFI_CONFIGURATION_TABLE[ConfigurationTables.size()];
    std::copy(ConfigurationTables.begin(), ConfigurationTables.end(), ConfigurationArray);
  }
  TheSystemTable.NumberOfTableEntries = ConfigurationTables.size();
  TheSystemTable.ConfigurationTable = ConfigurationArray;
  // The count and the pointer lie inside the checksummed table, so its CRC is stale until this
  // call.
  UpdateTableCrc(&TheSystemTable.Hdr);
  return EFI_SUCCESS;
}

// Created on first use, so static initializers in other files can register components whatever
// order they run in.
std::vector<Component> &Components() {
  static std::vector<Component> List;
  return List;
}

// The system table's own fields come from the [firmware] section.
EFI_STATUS InstallSystemTable(Machine &M) {
  MachineSection *F = M.First("firmware");
  std::string VendorText = "Hosted Firmware";
  UINT32 Revision = 0x00010000;
  UINT32 SpecRevision = EFI_2_70_SYSTEM_TABLE_REVISION;
  if (F != nullptr) {
    VendorText = F->String("vendor", VendorText);
    Revision = (UINT32)F->Number("revision", Revision);
    // The minor number is read as the decimal places of a version: 2.9
    // is 2.90 (0x0002005A), as the specifications number their revisions.
    std::string Spec = F->String("uefi-revision", "2.70");
    size_t Dot = Spec.find('.');
    // Without a dot the minor part is empty, and Digits refuses it: "2" is an error, and so is
    // "2.3.1", whose minor part would be "3.1".
    std::string MajorText = Spec.substr(0, Dot), MinorText = Dot == std::string::npos ? "" : Spec.substr(Dot + 1);
    auto Digits = [](const std::string &Text) {
      return !Text.empty() && Text.find_first_not_of("0123456789") == std::string::npos;
    };
    // The digit and length tests come before std::stoul, so it can neither throw nor overflow. A
    // refused value leaves SpecRevision at its default. "2.7" gives 0x00020046 just as "2.70"
    // does, while "2.07" has minor number 7.
    if (!Digits(MajorText) || MajorText.size() > 4 || !Digits(MinorText) || MinorText.size() > 2 ||
        std::stoul(MajorText) > 0xFFFF)
      F->Error("uefi-revision", "'uefi-revision' is written major.minor, such as 2.70");
    else
      SpecRevision = ((UINT32)std::stoul(MajorText) << 16) |
                     (UINT32)(std::stoul(MinorText) * (MinorText.size() == 1 ? 10 : 1));
  }
  Vendor = FromUtf8(VendorText);
  TheSystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  TheSystemTable.Hdr.Revision = SpecRevision;
  // UpdateTableCrc checksums as many bytes as HeaderSize says, so it has to be set before the
  // first CRC is taken.
  TheSystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  TheSystemTable.FirmwareVendor = Vendor.data();
  TheSystemTable.FirmwareRevision = Revision;
  TheSystemTable.BootServices = &TheBootServices;
  TheSystemTable.RuntimeServices = &TheRuntimeServices;
  TheBootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  TheBootServices.Hdr.Revision = SpecRevision;
  TheBootServices.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  TheRuntimeServices.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  TheRuntimeServices.Hdr.Revision = SpecRevision;
  TheRuntimeServices.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  // These replace stubs set by StubAll; the other components fill in their own services the same
  // way.
  TheBootServices.CalculateCrc32 = CalculateCrc32;
  TheBootServices.CopyMem = CopyMemService;
  TheBootServices.SetMem = SetMemService;
  TheBootServices.InstallConfigurationTable = InstallConfigurationTable;
  return EFI_SUCCESS;
}

void ShutdownSystemTable() {
  delete[] ConfigurationArray;
  ConfigurationArray = nullptr;
  ConfigurationTables.clear();
}

}  // namespace

EFI_SYSTEM_TABLE *SystemTable() { return &TheSystemTable; }
EFI_BOOT_SERVICES *BootServices() { return &TheBootServices; }
EFI_RUNTIME_SERVICES *RuntimeServices() { return &TheRuntimeServices; }

// Inverting the seed undoes the final inversion of an earlier call, so passing that result as Seed
// continues the CRC over the next piece of data. With seed 0 the text "123456789" gives
// 0xCBF43926.
UINT32 Crc32(const void *Data, size_t Size, UINT32 Seed) {
  const UINT32 *Table = CrcTable();
  UINT32 Crc = ~Seed;
  const UINT8 *P = static_cast<const UINT8 *>(Data);
  for (size_t I = 0; I < Size; ++I) Crc = Table[(Crc ^ P[I]) & 0xFF] ^ (Crc >> 8);
  return ~Crc;
}

void UpdateTableCrc(EFI_TABLE_HEADER *Header) {
  // The field is part of the checksummed bytes and counts as zero, as UEFI defines the header CRC.
  Header->CRC32 = 0;
  Header->CRC32 = Crc32(Header, Header->HeaderSize);
}

void RegisterComponent(Component C) { Components().push_back(std::move(C)); }

EFI_STATUS InstallComponents(Machine &M) {
  StubAll();
  auto &List = Components();
  // Lower orders install first, and the stable sort keeps registration order among equals. The
  // list stays sorted, which ShutdownComponents relies on.
  std::stable_sort(List.begin(), List.end(), [](const Component &A, const Component &B) { return A.Order < B.Order; });
  for (Component &C : List) {
    EFI_STATUS Status = C.Install(M);
    // The first failure ends the setup: later components are not installed and the final CRCs are
    // not computed.
    if (EFI_ERROR(Status)) {
      Diagnostic("%s could not be set up (status 0x%llx)", C.Name, (unsigned long long)Status);
      return Status;
    }
  }
  // The CRCs come last because the Install functions write into the tables they cover.
  UpdateTableCrc(&TheBootServices.Hdr);
  UpdateTableCrc(&TheRuntimeServices.Hdr);
  UpdateTableCrc(&TheSystemTable.Hdr);
  return EFI_SUCCESS;
}

void ShutdownComponents() {
  auto &List = Components();
  // Runs backwards, so a component can still use those installed before it while it shuts down. It
  // does not ask whether Install ran, so a Shutdown must cope with a component that was never set
  // up.
  for (auto It = List.rbegin(); It != List.rend(); ++It)
    if (It->Shutdown) It->Shutdown();
}

void Diagnostic(const char *Format, ...) {
  // Keeps the message behind output already printed when both streams go to the same place.
  std::fflush(stdout);
  std::fputs("uefi-shell: ", stderr);
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
  std::fputc('\n', stderr);
}

// Stops at Length or at a null character, whichever comes first, and encodes each 16-bit unit on
// its own in one to three bytes: 0x20AC becomes E2 82 AC.
std::string ToUtf8(const CHAR16 *Text, size_t Length) {
  std::string Out;
  if (Text == nullptr) return Out;
  for (size_t I = 0; I < Length && Text[I] != 0; ++I) {
    UINT32 C = Text[I];
    if (C < 0x80) {
      Out += (char)C;
    } else if (C < 0x800) {
      Out += (char)(0xC0 | (C >> 6));
      Out += (char)(0x80 | (C & 0x3F));
    } else {
      Out += (char)(0xE0 | (C >> 12));
      Out += (char)(0x80 | ((C >> 6) & 0x3F));
      Out += (char)(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

// Decodes UTF-8 into UCS-2; characters outside the basic plane and broken
// sequences become U+FFFD.
std::u16string FromUtf8(const std::string &Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    unsigned char C = (unsigned char)Text[I];
    UINT32 Code = 0xFFFD;
    size_t Need = 0;
    if (C < 0x80) Code = C, Need = 0;
    else if ((C & 0xE0) == 0xC0) Code = C & 0x1F, Need = 1;
    else if ((C & 0xF0) == 0xE0) Code = C & 0x0F, Need = 2;
    else if ((C & 0xF8) == 0xF0) Code = C & 0x07, Need = 3;
    else Need = 0, Code = 0xFFFD;
    // The lead byte is consumed whatever it is, so the loop advances even on broken input.
    ++I;
    bool Good = true;
    for (size_t K = 0; K < Need; ++K, ++I) {
      // The byte that breaks a sequence is not consumed and starts the next round: C3 41 gives
      // U+FFFD and then "A".
      if (I >= Text.size() || ((unsigned char)Text[I] & 0xC0) != 0x80) {
        Good = false;
        break;
      }
      // Appends six payload bits per continuation byte: C3 A9 starts with 3 and ends as 0xE9.
      Code = (Code << 6) | ((unsigned char)Text[I] & 0x3F);
    }
    // Four-byte sequences are read in full before this test, so one such character gives a single
    // U+FFFD and not four.
    if (!Good || Code > 0xFFFF || (Code >= 0xD800 && Code <= 0xDFFF)) Code = 0xFFFD;
    Out += (char16_t)Code;
  }
  return Out;
}

// Order -1 sorts ahead of components with order 0 and up, so the table's own fields are set before
// those install, and it shuts down after them.
HOSTED_COMPONENT(SystemTable, "system table", -1, InstallSystemTable, ShutdownSystemTable);

}  // namespace Hosted
