// The HII database protocol: package lists checked and copied in, found by
// handle, type and GUID, exported, updated and removed, with package
// notifications and the keyboard layouts that keyboard packages carry.
#include <algorithm>
#include <map>

#include "Hii.h"
#include "Machine.h"

namespace Hosted::Hii {
namespace {

// --- State ---------------------------------------------------------------------

// HII handles and notification handles are numbers in their own ranges,
// never reused (not even by the next machine of a test run): a stale handle
// is refused, never followed.
constexpr uintptr_t ListHandleBase = 0x4B0000000000ull;
constexpr uintptr_t NotifyHandleBase = 0x4B8000000000ull;
constexpr uintptr_t HandleStep = 0x10;
UINT64 NextList = 1;
UINT64 NextNotify = 1;

struct Listener {
  UINT8 Type;
  bool ByGuid;  // only for EFI_HII_PACKAGE_TYPE_GUID
  EFI_GUID Guid;
  EFI_HII_DATABASE_NOTIFY Function;
  EFI_HII_DATABASE_NOTIFY_TYPE Kinds;
};

std::map<UINT64, PackageList> Lists;
std::map<UINT64, Listener> Listeners;
// The layout SetKeyboardLayout chose, if any.
bool HaveCurrentLayout = false;
EFI_GUID CurrentLayout{};
EFI_HANDLE TheProtocolHandle = nullptr;

// Nothing a driver registers is this large; the bound keeps a lying length
// from making the database copy gigabytes.
constexpr UINT32 MaxPackageListLength = 64u << 20;
constexpr EFI_HII_DATABASE_NOTIFY_TYPE AllNotifyKinds =
    EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK | EFI_HII_DATABASE_NOTIFY_EXPORT_PACK |
    EFI_HII_DATABASE_NOTIFY_ADD_PACK;

EFI_HII_HANDLE ListHandle(UINT64 Number) { return (EFI_HII_HANDLE)(ListHandleBase + Number * HandleStep); }

// The number behind a handle of a range, or 0 when it is not one of its handles.
UINT64 NumberOf(const void *Handle, uintptr_t Base) {
  uintptr_t V = (uintptr_t)Handle;
  if (V <= Base || V - Base >= 0x8000000000ull || (V - Base) % HandleStep != 0) return 0;
  return (V - Base) / HandleStep;
}

// The GUID of a GUID package (the 16 bytes after its header).
bool PackageGuid(const std::vector<UINT8> &Package, EFI_GUID &Guid) {
  return PackageType(Package) == EFI_HII_PACKAGE_TYPE_GUID && Bytes(Package).Read(PackageHeaderSize, Guid);
}

// --- Keyboard layouts -----------------------------------------------------------

// A keyboard package is a layout count and that many layouts, each starting
// with its own 16-bit length, its GUID, the offset of its description
// strings and its key descriptors (16 bytes each).
constexpr size_t LayoutFixedSize = 2 + 16 + 4 + 1;
constexpr size_t KeyDescriptorSize = 16;

struct Layout {
  Bytes Data;  // the whole layout, LayoutLength bytes
  EFI_GUID Guid;
};

bool ReadLayouts(Bytes Package, std::vector<Layout> *Out) {
  UINT16 Count = 0;
  if (!Package.Read(PackageHeaderSize, Count)) return false;
  size_t Offset = PackageHeaderSize + 2;
  for (UINT16 N = 0; N < Count; ++N) {
    UINT16 Length = 0;
    UINT8 Descriptors = 0;
    EFI_GUID Guid;
    if (!Package.Read(Offset, Length) || Length < LayoutFixedSize || !Package.Has(Offset, Length)) return false;
    Package.Read(Offset + 2, Guid);
    Package.Read(Offset + LayoutFixedSize - 1, Descriptors);
    if (LayoutFixedSize + Descriptors * KeyDescriptorSize > Length) return false;
    if (Out != nullptr) Out->push_back({Package.Slice(Offset, Length), Guid});
    Offset += Length;
  }
  return true;
}

// Every layout in the database, in package-list order.
std::vector<Layout> AllLayouts() {
  std::vector<Layout> Result;
  for (auto &[Number, List] : Lists)
    for (const Package &P : List.Packages)
      if (PackageType(*P) == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) ReadLayouts(Bytes(*P), &Result);
  return Result;
}

// --- Checking package lists --------------------------------------------------------

// Type-specific rules for the packages the firmware itself reads.
bool IsValidPackage(UINT8 Type, Bytes Package) {
  switch (Type) {
    case EFI_HII_PACKAGE_TYPE_ALL:
      return false;  // not a type a package can have
    case EFI_HII_PACKAGE_TYPE_GUID:
      return Package.Size() >= PackageHeaderSize + sizeof(EFI_GUID);
    case EFI_HII_PACKAGE_STRINGS:
      return IsValidStringPackage(Package);
    case EFI_HII_PACKAGE_KEYBOARD_LAYOUT:
      return ReadLayouts(Package, nullptr);
    default:
      return true;
  }
}

// Copies the packages of a list after checking it: the list's length, each
// package's length inside it, the rules of each known type, and an end
// package that ends the list exactly. False when anything is wrong.
bool ReadPackageList(const EFI_HII_PACKAGE_LIST_HEADER *Header, EFI_GUID &Guid, std::vector<Package> &Packages) {
  EFI_HII_PACKAGE_LIST_HEADER Fixed;
  std::memcpy(&Fixed, Header, sizeof(Fixed));
  if (Fixed.PackageLength < sizeof(Fixed) + PackageHeaderSize || Fixed.PackageLength > MaxPackageListLength)
    return false;
  Bytes List(Header, Fixed.PackageLength);
  for (size_t Offset = sizeof(Fixed);;) {
    UINT32 Word = 0;
    if (!List.Read(Offset, Word)) return false;
    UINT32 Length = Word & MaxPackageLength;
    UINT8 Type = (UINT8)(Word >> 24);
    if (Length < PackageHeaderSize || !List.Has(Offset, Length)) return false;
    if (Type == EFI_HII_PACKAGE_END) {
      if (Length != PackageHeaderSize || Offset + Length != List.Size()) return false;
      break;
    }
    // The copy is checked, not the caller's bytes: what is kept is what was
    // checked, and a checker that overran its package would meet the end of
    // the copy rather than the next package.
    const UINT8 *Start = List.Data() + Offset;
    auto Copy = std::make_shared<const std::vector<UINT8>>(Start, Start + Length);
    if (!IsValidPackage(Type, Bytes(*Copy))) return false;
    Packages.push_back(std::move(Copy));
    Offset += Length;
  }
  Guid = Fixed.PackageListGuid;
  return true;
}

// The device path of a driver handle as a device path package, or null when
// the handle has none (or a malformed one).
Package DevicePathPackage(EFI_HANDLE Driver) {
  auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(FindProtocol(Driver, gEfiDevicePathProtocolGuid));
  if (Path == nullptr) return nullptr;
  size_t Size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path;; Node = NextDevicePathNode(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || (Size += Length) > 0x10000) return nullptr;
    if (IsDevicePathEnd(Node)) break;
  }
  auto Data = std::make_shared<std::vector<UINT8>>(PackageHeaderSize + Size);
  UINT32 Word = PackageHeader((UINT32)Data->size(), EFI_HII_PACKAGE_DEVICE_PATH);
  std::memcpy(Data->data(), &Word, sizeof(Word));
  std::memcpy(Data->data() + PackageHeaderSize, Path, Size);
  return Data;
}

// --- Notifications ------------------------------------------------------------------

// Calls every listener for the package's type. Listeners are looked up again
// before each call: one may unregister another (or itself) meanwhile.
void Notify(EFI_HII_HANDLE Handle, const Package &P, EFI_HII_DATABASE_NOTIFY_TYPE Kind) {
  UINT8 Type = PackageType(*P);
  EFI_GUID Guid{};
  bool HasGuid = PackageGuid(*P, Guid);
  std::vector<UINT64> Matching;
  for (auto &[Number, L] : Listeners)
    if ((L.Kinds & Kind) && (L.Type == EFI_HII_PACKAGE_TYPE_ALL || L.Type == Type) &&
        (!L.ByGuid || (HasGuid && CompareGuid(&L.Guid, &Guid))))
      Matching.push_back(Number);
  for (UINT64 Number : Matching) {
    auto It = Listeners.find(Number);
    if (It == Listeners.end()) continue;
    It->second.Function(Type, HasGuid ? &Guid : nullptr, reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(P->data()),
                        Handle, Kind);
  }
}

void NotifyAll(EFI_HII_HANDLE Handle, const std::vector<Package> &Packages, EFI_HII_DATABASE_NOTIFY_TYPE Kind) {
  for (const Package &P : Packages) Notify(Handle, P, Kind);
}

// Whether an old package gives way to a new one in UpdatePackageList: the
// same type, and for GUID packages the same GUID.
bool Replaces(const Package &New, const Package &Old) {
  if (PackageType(*New) != PackageType(*Old)) return false;
  EFI_GUID A, B;
  return !PackageGuid(*New, A) || (PackageGuid(*Old, B) && CompareGuid(&A, &B));
}

// An exported list: header, packages, end package.
size_t ExportedSize(const PackageList &L) {
  size_t Size = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + PackageHeaderSize;
  for (const Package &P : L.Packages) Size += P->size();
  return Size;
}

UINT8 *Export(const PackageList &L, UINT8 *Out) {
  EFI_HII_PACKAGE_LIST_HEADER Header{L.Guid, (UINT32)ExportedSize(L)};
  std::memcpy(Out, &Header, sizeof(Header));
  Out += sizeof(Header);
  for (const Package &P : L.Packages) Out = std::copy(P->begin(), P->end(), Out);
  UINT32 End = PackageHeader(PackageHeaderSize, EFI_HII_PACKAGE_END);
  std::memcpy(Out, &End, sizeof(End));
  return Out + sizeof(End);
}

// --- Protocol members (called by other images) -----------------------------------------

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  if (PackageList == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  Hii::PackageList L;
  if (!ReadPackageList(PackageList, L.Guid, L.Packages)) return EFI_INVALID_PARAMETER;
  L.Driver = DriverHandle;
  // The driver's device path travels with its packages, as a package of its own.
  bool HasPath = std::any_of(L.Packages.begin(), L.Packages.end(),
                             [](const Package &P) { return PackageType(*P) == EFI_HII_PACKAGE_DEVICE_PATH; });
  if (!HasPath && DriverHandle != nullptr)
    if (Package Path = DevicePathPackage(DriverHandle)) L.Packages.push_back(Path);
  UINT64 Number = NextList++;
  std::vector<Package> Added = L.Packages;
  Lists.emplace(Number, std::move(L));
  *Handle = ListHandle(Number);
  NotifyAll(*Handle, Added, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  auto It = Lists.find(NumberOf(Handle, ListHandleBase));
  if (It == Lists.end()) return EFI_NOT_FOUND;
  std::vector<Package> Removed = std::move(It->second.Packages);
  Lists.erase(It);
  NotifyAll(Handle, Removed, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  if (PackageList == nullptr) return EFI_INVALID_PARAMETER;
  Hii::PackageList *L = FindPackageList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  EFI_GUID Guid;
  std::vector<Package> Added;
  if (!ReadPackageList(PackageList, Guid, Added)) return EFI_INVALID_PARAMETER;
  std::vector<Package> Kept, Removed;
  for (const Package &Old : L->Packages) {
    bool Replaced = std::any_of(Added.begin(), Added.end(), [&](const Package &New) { return Replaces(New, Old); });
    (Replaced ? Removed : Kept).push_back(Old);
  }
  Kept.insert(Kept.end(), Added.begin(), Added.end());
  L->Packages = std::move(Kept);
  NotifyAll(Handle, Removed, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  NotifyAll(Handle, Added, EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8 PackageType, const EFI_GUID *PackageGuid,
                                   UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle) {
  if (HandleBufferLength == nullptr || (*HandleBufferLength > 0 && Handle == nullptr)) return EFI_INVALID_PARAMETER;
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> Found;
  for (auto &[Number, L] : Lists) {
    bool Match = PackageType == EFI_HII_PACKAGE_TYPE_ALL ||
                 std::any_of(L.Packages.begin(), L.Packages.end(), [&](const Package &P) {
                   EFI_GUID Guid;
                   return Hii::PackageType(*P) == PackageType &&
                          (PackageGuid == nullptr || (Hii::PackageGuid(*P, Guid) && CompareGuid(&Guid, PackageGuid)));
                 });
    if (Match) Found.push_back(ListHandle(Number));
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HII_HANDLE);
  if (*HandleBufferLength < Needed) {
    *HandleBufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Handle, Found.data(), Needed);
  *HandleBufferLength = Needed;
  return EFI_SUCCESS;
}

// A null handle exports every package list, one after another.
EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  if (BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<EFI_HII_HANDLE, const Hii::PackageList *>> Chosen;
  if (Handle != nullptr) {
    const Hii::PackageList *L = FindPackageList(Handle);
    if (L == nullptr) return EFI_NOT_FOUND;
    Chosen.push_back({Handle, L});
  } else {
    for (auto &[Number, L] : Lists) Chosen.push_back({ListHandle(Number), &L});
  }
  UINTN Needed = 0;
  for (auto &[H, L] : Chosen) Needed += ExportedSize(*L);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *Out = reinterpret_cast<UINT8 *>(Buffer);
  std::vector<std::pair<EFI_HII_HANDLE, std::vector<Package>>> Exported;
  for (auto &[H, L] : Chosen) {
    Out = Export(*L, Out);
    Exported.push_back({H, L->Packages});
  }
  *BufferSize = Needed;
  for (auto &[H, Packages] : Exported) NotifyAll(H, Packages, EFI_HII_DATABASE_NOTIFY_EXPORT_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8 PackageType,
                                        const EFI_GUID *PackageGuid, EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                        EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE *NotifyHandle) {
  if (PackageNotifyFn == nullptr || NotifyHandle == nullptr) return EFI_INVALID_PARAMETER;
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  if (NotifyType == 0 || (NotifyType & ~AllNotifyKinds) != 0) return EFI_INVALID_PARAMETER;
  UINT64 Number = NextNotify++;
  Listeners[Number] = {PackageType, PackageGuid != nullptr, PackageGuid ? *PackageGuid : EFI_GUID{}, PackageNotifyFn,
                       NotifyType};
  *NotifyHandle = (EFI_HANDLE)(NotifyHandleBase + Number * HandleStep);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE NotificationHandle) {
  return Listeners.erase(NumberOf(NotificationHandle, NotifyHandleBase)) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The GUIDs of the layouts in the database, each once; the length is in bytes.
EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *KeyGuidBufferLength,
                                      EFI_GUID *KeyGuidBuffer) {
  if (KeyGuidBufferLength == nullptr || (*KeyGuidBufferLength > 0 && KeyGuidBuffer == nullptr))
    return EFI_INVALID_PARAMETER;
  std::vector<EFI_GUID> Guids;
  for (const Layout &L : AllLayouts())
    if (std::none_of(Guids.begin(), Guids.end(), [&](const EFI_GUID &G) { return CompareGuid(&G, &L.Guid); }))
      Guids.push_back(L.Guid);
  if (Guids.empty()) return EFI_NOT_FOUND;
  // The length is 16 bits wide: more layouts than it can count are not listed.
  Guids.resize(std::min<size_t>(Guids.size(), 0xFFFF / sizeof(EFI_GUID)));
  UINT16 Needed = (UINT16)(Guids.size() * sizeof(EFI_GUID));
  if (*KeyGuidBufferLength < Needed) {
    *KeyGuidBufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(KeyGuidBuffer, Guids.data(), Needed);
  *KeyGuidBufferLength = Needed;
  return EFI_SUCCESS;
}

// A null KeyGuid asks for the layout SetKeyboardLayout made current.
EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *KeyGuid,
                                    UINT16 *KeyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout) {
  if (KeyboardLayoutLength == nullptr || (*KeyboardLayoutLength > 0 && KeyboardLayout == nullptr))
    return EFI_INVALID_PARAMETER;
  if (KeyGuid == nullptr && !HaveCurrentLayout) return EFI_NOT_FOUND;
  const EFI_GUID &Wanted = KeyGuid ? *KeyGuid : CurrentLayout;
  for (const Layout &L : AllLayouts()) {
    if (!CompareGuid(&L.Guid, &Wanted)) continue;
    UINT16 Needed = (UINT16)L.Data.Size();
    if (*KeyboardLayoutLength < Needed) {
      *KeyboardLayoutLength = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(KeyboardLayout, L.Data.Data(), Needed);
    *KeyboardLayoutLength = Needed;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Consumers of the layout learn of the change through this event group.
EFI_GUID SetKeyboardLayoutEventGroup = {0x14982A4F, 0xB0ED, 0x45B8, {0xA8, 0x11, 0x5A, 0x7A, 0x9B, 0xC2, 0x32, 0xDF}};
VOID EFIAPI NoNotify(EFI_EVENT, VOID *) {}

EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, EFI_GUID *KeyGuid) {
  if (KeyGuid == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<Layout> Layouts = AllLayouts();
  if (std::none_of(Layouts.begin(), Layouts.end(), [&](const Layout &L) { return CompareGuid(&L.Guid, KeyGuid); }))
    return EFI_NOT_FOUND;
  CurrentLayout = *KeyGuid;
  HaveCurrentLayout = true;
  EFI_EVENT Event = nullptr;
  if (BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NoNotify, nullptr, &SetKeyboardLayoutEventGroup,
                                    &Event) == EFI_SUCCESS) {
    BootServices()->SignalEvent(Event);
    BootServices()->CloseEvent(Event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE PackageListHandle,
                                       EFI_HANDLE *DriverHandle) {
  if (DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  const Hii::PackageList *L = FindPackageList(PackageListHandle);
  if (L == nullptr) return EFI_INVALID_PARAMETER;
  if (L->Driver == nullptr) return EFI_NOT_FOUND;
  *DriverHandle = L->Driver;
  return EFI_SUCCESS;
}

// --- Installation ---------------------------------------------------------------

EFI_HII_DATABASE_PROTOCOL TheDatabase = {NewPackageList,          RemovePackageList,   UpdatePackageList,
                                         ListPackageLists,        ExportPackageLists,  RegisterPackageNotify,
                                         UnregisterPackageNotify, FindKeyboardLayouts, GetKeyboardLayout,
                                         SetKeyboardLayout,       GetPackageListHandle};

EFI_STATUS InstallDatabase(Machine &) {
  TheProtocolHandle = nullptr;
  return BootServices()->InstallProtocolInterface(&TheProtocolHandle, &gEfiHiiDatabaseProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, &TheDatabase);
}

void ShutdownDatabase() {
  if (TheProtocolHandle != nullptr)
    BootServices()->UninstallProtocolInterface(TheProtocolHandle, &gEfiHiiDatabaseProtocolGuid, &TheDatabase);
  TheProtocolHandle = nullptr;
  Lists.clear();
  Listeners.clear();
  HaveCurrentLayout = false;
}

}  // namespace

PackageList *FindPackageList(EFI_HII_HANDLE Handle) {
  auto It = Lists.find(NumberOf(Handle, ListHandleBase));
  return It == Lists.end() ? nullptr : &It->second;
}

void AddPackage(EFI_HII_HANDLE Handle, std::vector<UINT8> Bytes) {
  PackageList *L = FindPackageList(Handle);
  if (L == nullptr) return;
  Package P = std::make_shared<const std::vector<UINT8>>(std::move(Bytes));
  L->Packages.push_back(P);
  Notify(Handle, P, EFI_HII_DATABASE_NOTIFY_ADD_PACK);
}

EFI_HANDLE &ProtocolHandle() { return TheProtocolHandle; }

// The string protocol (order 4) joins the database on its handle.
HOSTED_COMPONENT(HiiDatabase, "HII database", 3, InstallDatabase, ShutdownDatabase);

}  // namespace Hosted::Hii
