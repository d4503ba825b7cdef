// Driver-model relationships, derived from the open-protocol records: which
// drivers manage a controller, which children they made, which handles are
// parents. Nothing is kept between questions.
#include <Library/HandleDatabase/HandleDatabase.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Protocol/DriverConfiguration.h>
#include <Protocol/DriverDiagnostics.h>

namespace {

// The bits a protocol gives its handle by itself.
struct ProtocolRole {
  // Points at the global GUID variable; ClassifyHandles compares the contents, not the address.
  EFI_GUID *Guid;
  HandleRoles Role;
};

// Both generations of a driver protocol give the same role, so callers need not know which one a
// driver installed. A handle collects the roles of all its matching protocols.
const ProtocolRole ProtocolRoles[] = {
    {&gEfiLoadedImageProtocolGuid, RoleImage},
    {&gEfiDriverBindingProtocolGuid, RoleDriverBinding},
    {&gEfiDriverConfiguration2ProtocolGuid, RoleConfiguration},
    {&gEfiDriverConfigurationProtocolGuid, RoleConfiguration},
    {&gEfiDriverDiagnostics2ProtocolGuid, RoleDiagnostics},
    {&gEfiDriverDiagnosticsProtocolGuid, RoleDiagnostics},
    {&gEfiComponentName2ProtocolGuid, RoleComponentName},
    {&gEfiComponentNameProtocolGuid, RoleComponentName},
    {&gEfiDevicePathProtocolGuid, RoleDevice},
};

// Position of Handle in the list, or Count when it is not there: such a
// handle is never used to index the role array.
UINTN PositionOf(EFI_HANDLE *Handles, UINTN Count, EFI_HANDLE Handle) {
  if (Handle == nullptr) return Count;
  for (UINTN I = 0; I < Count; ++I)
    if (Handles[I] == Handle) return I;
  return Count;
}

// Turns open records into role bits. Handles and Roles are parallel arrays of Count elements,
// borrowed from ClassifyHandles. Without a Controller it looks for what Driver manages; with one
// it looks for the drivers, children and parents of that controller, and Driver, when given,
// narrows the result. With neither, records add nothing and only ProtocolRoles counts.
struct Classifier {
  EFI_HANDLE Driver;
  EFI_HANDLE Controller;
  EFI_HANDLE *Handles;
  HandleRoles *Roles;
  UINTN Count;

  // Null handles and handles outside the list are ignored, since a record may name either.
  void Give(EFI_HANDLE Handle, HandleRoles Role) {
    UINTN At = PositionOf(Handles, Count, Handle);
    if (At < Count) Roles[At] |= Role;
  }

  // The roles one open record of a protocol on handle H implies.
  void Entry(UINTN H, const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &E) {
    // The bits are tested singly because attributes combine: a driver that opens exclusively has
    // BY_DRIVER and EXCLUSIVE set together.
    bool ByDriver = (E.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    bool ByChild = (E.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
    if (Controller == nullptr) {
      // The null test matters when neither handle was given: a record without an agent would
      // otherwise equal the null Driver.
      if (E.AgentHandle != Driver || Driver == nullptr) return;
      if (ByDriver) {
        Roles[H] |= RoleController | RoleDevice;
        Give(Driver, RoleDeviceDriver);
      }
      // A bus driver's record names itself as agent and the child as controller, so one record
      // describes three handles: H is managed, Driver is a bus driver, and E.ControllerHandle is
      // its child.
      if (ByChild) {
        Roles[H] |= RoleController | RoleDevice;
        Give(Driver, RoleDeviceDriver | RoleBusDriver);
        Give(E.ControllerHandle, RoleChild | RoleDevice);
      }
      return;
    }
    if (Handles[H] == Controller) {
      if (ByDriver && (Driver == nullptr || E.AgentHandle == Driver)) Give(E.AgentHandle, RoleDeviceDriver);
      if (ByChild) {
        if (Driver == nullptr || E.AgentHandle == Driver) Give(E.ControllerHandle, RoleChild | RoleDevice);
        // Given whichever driver was asked about; only the child role above is narrowed by Driver.
        Give(E.AgentHandle, RoleDeviceDriver | RoleBusDriver);
      }
      return;
    }
    // A handle whose protocol a child of the controller opened is its parent.
    if (ByChild && E.ControllerHandle == Controller) Roles[H] |= RoleParent | RoleDevice;
  }
};

}  // namespace

// Takes a snapshot of all handles and returns it with a parallel array of roles; the caller frees
// both. The outputs are filled only at the end, so after a failure they are zero and null.
// Example: driver D opens controller C both for itself and for child K. Asked with a null Driver
// and C, the answer marks D as device and bus driver, K as child and C as controller.
EFI_STATUS ClassifyHandles(EFI_HANDLE Driver, EFI_HANDLE Controller, UINTN *Count, EFI_HANDLE **Handles,
                           HandleRoles **Roles) {
  if (Count == nullptr || Handles == nullptr || Roles == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Handles = nullptr;
  *Roles = nullptr;
  PoolPtr<EFI_HANDLE> List;
  UINTN HandleCount = 0;
  TRY(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, List.Out()));
  // Roles are gathered with |=, which relies on every element starting at zero.
  PoolPtr<HandleRoles> RoleList(AllocateArray<HandleRoles>(HandleCount));
  if (!RoleList) return EFI_OUT_OF_RESOURCES;
  Classifier C{Driver, Controller, List.Get(), RoleList.Get(), HandleCount};
  for (UINTN H = 0; H < HandleCount; ++H) {
    PoolPtr<EFI_GUID *> Protocols;
    UINTN ProtocolCount = 0;
    // A handle that cannot be queried, perhaps because it went away after the snapshot, keeps its
    // place so that both arrays stay aligned.
    if (gBS->ProtocolsPerHandle(List[H], Protocols.Out(), &ProtocolCount) != EFI_SUCCESS) continue;
    for (UINTN P = 0; P < ProtocolCount; ++P) {
      for (const ProtocolRole &R : ProtocolRoles)
        if (CompareGuid(Protocols[P], R.Guid)) RoleList[H] |= R.Role;
      PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Entries;
      UINTN EntryCount = 0;
      if (gBS->OpenProtocolInformation(List[H], Protocols[P], Entries.Out(), &EntryCount) != EFI_SUCCESS) continue;
      // The controller in question is one whether or not anything opened it.
      if (Controller != nullptr && List[H] == Controller) RoleList[H] |= RoleController | RoleDevice;
      // One record can add roles to handles before or after H, so no element is final until the
      // outer loop has ended.
      for (UINTN E = 0; E < EntryCount; ++E) C.Entry(H, Entries[E]);
    }
  }
  *Count = HandleCount;
  *Handles = List.Release();
  *Roles = RoleList.Release();
  return EFI_SUCCESS;
}

// A handle matches when it has all the bits of Mask, not just one, so a Mask of zero matches every
// handle. Handles may be null when only the number is wanted.
EFI_STATUS HandlesByRelationship(EFI_HANDLE Driver, EFI_HANDLE Controller, HandleRoles Mask, UINTN *Count,
                                 EFI_HANDLE **Handles) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  if (Handles != nullptr) *Handles = nullptr;
  // Children are credited to a particular driver, so asking for them without one is refused.
  if ((Mask & RoleChild) != 0 && Driver == nullptr) return EFI_INVALID_PARAMETER;
  UINTN All = 0;
  PoolPtr<EFI_HANDLE> List;
  PoolPtr<HandleRoles> Roles;
  TRY(ClassifyHandles(Driver, Controller, &All, List.Out(), Roles.Out()));
  UINTN Matches = 0;
  for (UINTN I = 0; I < All; ++I)
    if ((Roles[I] & Mask) == Mask) ++Matches;
  if (Matches == 0) return EFI_NOT_FOUND;
  if (Handles != nullptr) {
    // The slot beyond the matches is not included in *Count.
    PoolPtr<EFI_HANDLE> Result(AllocateArray<EFI_HANDLE>(Matches + 1));
    if (!Result) return EFI_OUT_OF_RESOURCES;
    UINTN Out = 0;
    for (UINTN I = 0; I < All; ++I)
      if ((Roles[I] & Mask) == Mask) Result[Out++] = List[I];
    *Handles = Result.Release();
  }
  *Count = Matches;
  return EFI_SUCCESS;
}

// Works in two stages because a question about children needs a driver: first the drivers managing
// Controller, then the children each of them made. When drivers exist but none has children, the
// result is success with a count of zero and a null list.
EFI_STATUS ChildrenOfController(EFI_HANDLE Controller, UINTN *Count, EFI_HANDLE **Children) {
  if (Count == nullptr || Children == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Children = nullptr;
  UINTN DriverCount = 0;
  PoolPtr<EFI_HANDLE> Drivers;
  TRY(HandlesByRelationship(nullptr, Controller, DriversOfController, &DriverCount, Drivers.Out()));
  EFI_HANDLE *Result = nullptr;
  UINTN Found = 0;
  for (UINTN D = 0; D < DriverCount; ++D) {
    UINTN ChildCount = 0;
    PoolPtr<EFI_HANDLE> Made;
    if (HandlesByRelationship(Drivers[D], Controller, ChildrenOfDriver, &ChildCount, Made.Out()) != EFI_SUCCESS)
      continue;
    for (UINTN C = 0; C < ChildCount; ++C) {
      // Two drivers may have made the same child; it is listed once.
      if (PositionOf(Result, Found, Made[C]) < Found) continue;
      // One more slot than the children, for the terminating null.
      UINTN OldBytes = Result == nullptr ? 0 : (Found + 1) * sizeof(EFI_HANDLE);
      // With Found at 0 this allocates two slots; with Found at 1 it grows two slots to three.
      auto *Grown = static_cast<EFI_HANDLE *>(ReallocatePool(OldBytes, (Found + 2) * sizeof(EFI_HANDLE), Result));
      if (Grown == nullptr) {
        // A failed reallocation leaves the old array in place, so it has to be freed here.
        FreePool(Result);
        return EFI_OUT_OF_RESOURCES;
      }
      Result = Grown;
      Result[Found++] = Made[C];
    }
  }
  *Count = Found;
  *Children = Result;
  return EFI_SUCCESS;
}

// Protocols ends with a null pointer, and so does the returned array, which the caller frees. Null
// stands for no handles as well as for failure.
EFI_HANDLE *HandlesWithAnyProtocol(const EFI_GUID *const *Protocols) {
  if (Protocols == nullptr) return nullptr;
  // First the sizes, so that one array holds every list.
  UINTN Total = 0;
  for (const EFI_GUID *const *P = Protocols; *P != nullptr; ++P) {
    UINTN Size = 0;
    // Asked without a buffer, LocateHandle reports the bytes it needs: 24 bytes are three handles
    // of eight. A protocol nobody carries gives another status and adds nothing.
    if (gBS->LocateHandle(ByProtocol, const_cast<EFI_GUID *>(*P), nullptr, &Size, nullptr) == EFI_BUFFER_TOO_SMALL &&
        !AddSize(Total, Size / sizeof(EFI_HANDLE), &Total))
      return nullptr;
  }
  if (Total == 0) return nullptr;
  PoolPtr<EFI_HANDLE> Result(AllocateArray<EFI_HANDLE>(Total + 1));
  if (!Result) return nullptr;
  UINTN Used = 0;
  for (const EFI_GUID *const *P = Protocols; *P != nullptr; ++P) {
    // Offers only the space still free, so a list that grew since it was counted cannot overrun
    // the array. With Total 5 and Used 3, two slots remain.
    UINTN Size = (Total - Used) * sizeof(EFI_HANDLE);
    if (gBS->LocateHandle(ByProtocol, const_cast<EFI_GUID *>(*P), nullptr, &Size, Result.Get() + Used) != EFI_SUCCESS)
      continue;  // none, or more than were counted: taken as none
    Used += Size / sizeof(EFI_HANDLE);
  }
  // Each handle once, in the order first found.
  UINTN Kept = 0;
  // Compacts in place: Kept never passes I, so no unread handle is overwritten. A, B, A, C becomes
  // A, B, C.
  for (UINTN I = 0; I < Used; ++I)
    if (PositionOf(Result.Get(), Kept, Result[I]) == Kept) Result[Kept++] = Result[I];
  if (Kept == 0) return nullptr;
  Result[Kept] = nullptr;
  return Result.Release();
}
