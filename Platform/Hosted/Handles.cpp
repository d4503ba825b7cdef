// The handle database: handles and their protocol interfaces, open records
// with the rules of every open attribute, protocol-notify registrations and
// the location services.
#include <algorithm>
#include <cstring>

#include "Firmware.h"

namespace Hosted {

// Keeps the table of handles and the interfaces on them, and answers the boot services that
// install, open, close and locate protocols. A call turns its opaque handle into a record, then a
// GUID into an interface, and works on the open records stored there. Installing also queues the
// handle on matching notify registrations and signals their events, and locating by registration
// key drains those queues. Removing or replacing an interface, or opening it exclusively, first
// asks drivers to disconnect; that can change the tables, so records are looked up again
// afterwards. All of this lives in process-wide tables that start empty and are cleared at
// shutdown, while the handle counter runs on.
EFI_STATUS DisconnectControllerInternal(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child);  // Driver.cpp
EFI_STATUS ConnectControllerInternal(EFI_HANDLE Controller, EFI_HANDLE *Drivers, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                     bool Recursive);  // Driver.cpp

namespace {

// One use of an interface. Agent, Controller and Attributes together identify the record;
// OpenProtocol raises OpenCount when the same three values come again instead of adding a second
// record.
struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct Interface {
  // The GUID is kept in a stable heap cell: ProtocolsPerHandle hands out
  // pointers to it.
  std::unique_ptr<EFI_GUID> Guid;
  // Stored as given, so null is accepted. Uninstall and reinstall compare it with the caller's
  // pointer to make sure the right interface is meant.
  void *Pointer;
  std::vector<OpenRecord> Opens;
};

struct HandleRecord {
  std::vector<Interface> Interfaces;  // in installation order
};

// The heap address of this object is the key handed to the caller, so it must stay in one place
// for as long as the registration lives.
struct Registration {
  EFI_GUID Guid;
  EFI_EVENT Event;
  std::vector<EFI_HANDLE> Pending;  // handles installed since the last query
};

// Handles are numbers, never reused: a stale handle is refused, never followed.
std::map<UINT64, HandleRecord> &Handles() {
  // A function-local static is built on first use, so the table is ready even for code that runs
  // during static initialization.
  static std::map<UINT64, HandleRecord> Table;
  return Table;
}
std::vector<std::unique_ptr<Registration>> &Registrations() {
  static std::vector<std::unique_ptr<Registration>> Table;
  return Table;
}
// Starts at 1, which leaves 0 free for HandleNumber to mean "no such handle".
UINT64 NextHandle = 1;
const uintptr_t HandleBase = 0x4A0000000000ull;
EFI_HANDLE TheFirmwareImage = nullptr;

// Number 3 becomes 0x4A0000000030. FindHandle and NumberOf undo this arithmetic, so the base and
// the 0x10 step must agree in all three.
EFI_HANDLE ToHandle(UINT64 Number) { return (EFI_HANDLE)(HandleBase + Number * 0x10); }

// Checks the value before using it: anything below the base, null included, or off the 0x10 step
// is refused, then the number must still be in the table. 0x4A0000000030 looks up number 3, while
// 0x4A0000000035 is rejected. The returned pointer survives changes to other handles, because map
// elements do not move, but not the erasure of this one.
HandleRecord *FindHandle(EFI_HANDLE Handle) {
  uintptr_t V = (uintptr_t)Handle;
  if (V < HandleBase || (V - HandleBase) % 0x10 != 0) return nullptr;
  auto It = Handles().find((V - HandleBase) / 0x10);
  return It == Handles().end() ? nullptr : &It->second;
}

// Does no checking of its own; callers confirm the handle with FindHandle first.
UINT64 NumberOf(EFI_HANDLE Handle) { return ((uintptr_t)Handle - HandleBase) / 0x10; }

// Accepts a null record so that calls can be chained directly onto FindHandle. The result points
// into a vector and goes stale as soon as an interface is added to or removed from that handle.
Interface *FindInterface(HandleRecord *H, const EFI_GUID *Guid) {
  if (H == nullptr || Guid == nullptr) return nullptr;
  for (Interface &I : H->Interfaces)
    if (CompareGuid(I.Guid.get(), Guid)) return &I;
  return nullptr;
}

void NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  for (auto &R : Registrations())
    if (CompareGuid(&R->Guid, Guid)) {
      // Queued before the signal, so a notify function that runs at once already finds the handle
      // under its registration key.
      R->Pending.push_back(Handle);
      BootServices()->SignalEvent(R->Event);
    }
}

// A handle exists only while it carries an interface. Its entries are also removed from the notify
// queues, so no registration keeps a handle that is gone.
void DeleteHandleIfEmpty(EFI_HANDLE Handle) {
  HandleRecord *H = FindHandle(Handle);
  if (H != nullptr && H->Interfaces.empty()) {
    Handles().erase(NumberOf(Handle));
    for (auto &R : Registrations())
      R->Pending.erase(std::remove(R->Pending.begin(), R->Pending.end(), Handle), R->Pending.end());
  }
}

const EFI_DEVICE_PATH_PROTOCOL *DevicePathOf(EFI_HANDLE Handle) {
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(FindProtocol(Handle, gEfiDevicePathProtocolGuid));
}

// The size of a device path up to and including its end node, or 0 when it
// is malformed (a node shorter than its header, or longer than 64 KiB in all).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  size_t Size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path;;) {
    UINT16 Length = DevicePathNodeLength(Node);
    // A length below the header size would let the walk stand still or step into the middle of a
    // header; a zero length would loop forever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    Size += Length;
    // Bounds the walk over a path that lacks an end node. A total of exactly 0x10000 bytes is
    // still accepted.
    if (Size > 0x10000) return 0;
    // Only the end of the entire path stops here; an end-of-instance node is counted and the walk
    // goes on, so the size covers multi-instance paths.
    if (IsDevicePathEnd(Node)) return Size;
    Node = NextDevicePathNode(Node);
  }
}

// --- Installation ------------------------------------------------------------

EFI_STATUS InstallOne(EFI_HANDLE *Handle, EFI_GUID *Protocol, void *Pointer) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = nullptr;
  if (*Handle != nullptr) {
    H = FindHandle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    // A handle holds at most one interface per GUID. The lookups that stop at the first match and
    // the erase by GUID rely on this.
    if (FindInterface(H, Protocol) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    // A null handle asks for a new one. The number is used up even if the handle is removed again
    // shortly afterwards.
    UINT64 Number = NextHandle++;
    H = &Handles()[Number];
    *Handle = ToHandle(Number);
  }
  Interface I;
  I.Guid = std::make_unique<EFI_GUID>(*Protocol);
  I.Pointer = Pointer;
  H->Interfaces.push_back(std::move(I));
  // Comes last, since signalled code may query the handle and must find the interface in place.
  NotifyInstalled(*Handle, Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                           VOID *Pointer) {
  if (Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return InstallOne(Handle, Protocol, Pointer);
}

// Detaches every agent from an interface so it can go: drivers are asked to
// stop; the other open records are simply dropped. Gives EFI_ACCESS_DENIED
// (after reconnecting what was stopped) when a driver refuses.
EFI_STATUS ReleaseOpens(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  // The agents are copied out first because disconnecting a driver can change the list being read.
  // Duplicates are skipped: one agent can hold both a by-driver and a by-driver-exclusive record,
  // yet should be asked to stop once.
  std::vector<EFI_HANDLE> Drivers;
  if (Interface *I = FindInterface(FindHandle(Handle), Protocol))
    for (const OpenRecord &R : I->Opens)
      if ((R.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
          std::find(Drivers.begin(), Drivers.end(), R.Agent) == Drivers.end())
        Drivers.push_back(R.Agent);
  bool Failed = false;
  for (EFI_HANDLE Driver : Drivers)
    if (EFI_ERROR(DisconnectControllerInternal(Handle, Driver, nullptr))) Failed = true;
  // Looked up afresh, as the disconnects may have altered or removed the interface and the earlier
  // pointer cannot be relied on.
  Interface *I = FindInterface(FindHandle(Handle), Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  if (!Failed) {
    // Only the informal opens are dropped here. Records by child controller or with the exclusive
    // attribute stay, and if one is still present after the disconnects the release is refused
    // below.
    I->Opens.erase(std::remove_if(I->Opens.begin(), I->Opens.end(),
                                  [](const OpenRecord &R) {
                                    return (R.Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                                                            EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                                                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
                                  }),
                   I->Opens.end());
  }
  if (Failed || !I->Opens.empty()) {
    // Drivers that did stop get a chance to start again, since the interface stays.
    ConnectControllerInternal(Handle, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Pointer) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  Interface *I = FindInterface(H, Protocol);
  // The caller must name the pointer that is installed now; a matching GUID with another pointer
  // counts as not found.
  if (I == nullptr || I->Pointer != Pointer) return EFI_NOT_FOUND;
  EFI_STATUS Status = ReleaseOpens(Handle, Protocol);
  if (EFI_ERROR(Status)) return Status;
  // ReleaseOpens may have run driver code, so neither the record nor the interface pointer from
  // before is used again.
  H = FindHandle(Handle);
  if (H == nullptr) return EFI_NOT_FOUND;
  auto &List = H->Interfaces;
  List.erase(std::remove_if(List.begin(), List.end(), [&](const Interface &X) { return CompareGuid(X.Guid.get(), Protocol); }),
             List.end());
  DeleteHandleIfEmpty(Handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldPointer,
                                             VOID *NewPointer) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  Interface *I = FindInterface(H, Protocol);
  if (I == nullptr || I->Pointer != OldPointer) return EFI_NOT_FOUND;
  EFI_STATUS Status = ReleaseOpens(Handle, Protocol);
  if (EFI_ERROR(Status)) return Status;
  I = FindInterface(FindHandle(Handle), Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  // Replaced in place, so the handle and the interface's position in the list stay the same. This
  // happens before the notification and the reconnect, so both see the new pointer.
  I->Pointer = NewPointer;
  NotifyInstalled(Handle, Protocol);
  // Drivers that were stopped get the chance to manage the new interface.
  ConnectControllerInternal(Handle, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

// The variadic members read (GUID, interface) pairs ended by a null GUID.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<EFI_GUID *, void *>> Pairs;
  // The Microsoft form of the variadic list is needed because EFIAPI functions use that calling
  // convention, whatever the host compiler's default is.
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  for (;;) {
    // The GUID is read on its own first, because the terminating null has no interface pointer
    // after it.
    EFI_GUID *Guid = __builtin_va_arg(Args, EFI_GUID *);
    if (Guid == nullptr || Pairs.size() > 256) break;
    void *Pointer = __builtin_va_arg(Args, void *);
    Pairs.push_back({Guid, Pointer});
  }
  __builtin_ms_va_end(Args);
  // A device path already installed elsewhere makes the whole call fail.
  for (auto &[Guid, Pointer] : Pairs)
    if (CompareGuid(Guid, &gEfiDevicePathProtocolGuid) && Pointer != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pointer);
      EFI_HANDLE Existing = nullptr;
      // Only a full match counts, shown by nothing but the end node remaining. A new path that
      // extends an installed one by a further node leaves that node in Remaining and may be
      // installed.
      if (BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Existing) == EFI_SUCCESS &&
          IsDevicePathEnd(Remaining))
        return EFI_ALREADY_STARTED;
    }
  EFI_HANDLE Original = *Handle;
  // Counts the pairs installed so far. If the third of four fails, Done is 2 and exactly pairs 0
  // and 1 are taken back.
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    Status = InstallOne(Handle, Pairs[Done].first, Pairs[Done].second);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // When the call began with a null handle, removing the last installed pair deletes the new
    // handle too, and the caller's variable returns to null.
    for (size_t I = 0; I < Done; ++I) UninstallProtocolInterface(*Handle, Pairs[I].first, Pairs[I].second);
    *Handle = Original;
  }
  return Status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  std::vector<std::pair<EFI_GUID *, void *>> Pairs;
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  for (;;) {
    EFI_GUID *Guid = __builtin_va_arg(Args, EFI_GUID *);
    if (Guid == nullptr || Pairs.size() > 256) break;
    void *Pointer = __builtin_va_arg(Args, void *);
    Pairs.push_back({Guid, Pointer});
  }
  __builtin_ms_va_end(Args);
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    // Each removal follows the full single-interface rules, so a driver that refuses to stop ends
    // the loop here.
    Status = UninstallProtocolInterface(Handle, Pairs[Done].first, Pairs[Done].second);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // Put back what was taken away; the handle may have vanished with the
    // last interface, in which case a new one carries them.
    EFI_HANDLE Target = FindHandle(Handle) ? Handle : nullptr;
    // Restored interfaces go to the end of the handle's list, so their order can differ from
    // before, and their notify events are signalled again.
    for (size_t I = 0; I < Done; ++I) InstallOne(&Target, Pairs[I].first, Pairs[I].second);
    // The caller gets this one code whatever made the single removal fail.
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// --- Opening -------------------------------------------------------------------

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Pointer, EFI_HANDLE Agent,
                               EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test open only asks whether the protocol is present, so it alone may come without an output
  // pointer.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Pointer == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // Matches the whole attribute value, not single bits. By-driver with exclusive is the only
  // combination accepted; any other mix falls to the default.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // Controller is the child here, and a handle cannot be its own child.
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr || Handle == Controller)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Cleared before the lookup so that a caller who ignores an unsupported or denied result holds
  // null and not an old value.
  if (Pointer != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Pointer = nullptr;
  Interface *I = FindInterface(H, Protocol);
  if (I == nullptr) return EFI_UNSUPPORTED;

  bool ByDriver = (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  bool Exclusive = (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
  // Only by-driver and exclusive opens can conflict; the other kinds are granted even while an
  // exclusive record exists.
  if (ByDriver || Exclusive) {
    for (const OpenRecord &R : I->Opens) {
      bool OtherExclusive = (R.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
      bool OtherByDriver = (R.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      // An existing exclusive record blocks any new by-driver or exclusive open. An existing plain
      // by-driver record matters here only to another by-driver open.
      if (OtherExclusive || (ByDriver && OtherByDriver)) {
        if (R.Agent == Agent && R.Attributes == Attributes) {
          // Already started is an error code, yet the caller still receives the interface.
          if (Pointer != nullptr) *Pointer = I->Pointer;
          return EFI_ALREADY_STARTED;
        }
        // A plain by-driver open is denied when another driver holds the interface. With the
        // exclusive bit it passes this point, because the holder is asked to let go below.
        if (OtherExclusive || !Exclusive) return EFI_ACCESS_DENIED;
      }
    }
    if (Exclusive) {
      // An exclusive open first asks drivers that hold the interface to let go.
      std::vector<EFI_HANDLE> Holders;
      // Collected first, since disconnecting changes the list of opens. The agent's own by-driver
      // record is no obstacle.
      for (const OpenRecord &R : I->Opens)
        if ((R.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && R.Agent != Agent) Holders.push_back(R.Agent);
      for (EFI_HANDLE Driver : Holders) DisconnectControllerInternal(Handle, Driver, nullptr);
      I = FindInterface(FindHandle(Handle), Protocol);
      if (I == nullptr) return EFI_UNSUPPORTED;
      // The results of the disconnects are not consulted; what decides is whether another agent's
      // by-driver record is still there.
      for (const OpenRecord &R : I->Opens)
        if ((R.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && R.Agent != Agent) return EFI_ACCESS_DENIED;
    }
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    bool Counted = false;
    // Two HandleProtocol calls for the same interface leave one record with an OpenCount of 2.
    // Test opens skip this block and leave no trace.
    for (OpenRecord &R : I->Opens)
      if (R.Agent == Agent && R.Controller == Controller && R.Attributes == Attributes) {
        ++R.OpenCount;
        Counted = true;
        break;
      }
    if (!Counted) I->Opens.push_back({Agent, Controller, Attributes, 1});
    *Pointer = I->Pointer;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Pointer) {
  // Recorded under the firmware's image with no controller, so closing it takes that same agent
  // and a null controller.
  return OpenProtocol(Handle, Protocol, Pointer, TheFirmwareImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  if (Protocol == nullptr || FindHandle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  Interface *I = FindInterface(H, Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  size_t Before = I->Opens.size();
  // Takes out every record of this agent and controller whatever its attributes or OpenCount, so a
  // single close ends an interface that was opened several times.
  I->Opens.erase(std::remove_if(I->Opens.begin(), I->Opens.end(),
                                [&](const OpenRecord &R) { return R.Agent == Agent && R.Controller == Controller; }),
                 I->Opens.end());
  return I->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Hands out a snapshot in pool memory that the caller must free; later opens and closes do not
// show in it.
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) return EFI_INVALID_PARAMETER;
  Interface *I = FindInterface(FindHandle(Handle), Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  size_t Count = I->Opens.size();
  // Room for at least one entry is requested, so an interface without opens still yields a buffer,
  // with a count of 0.
  auto *Entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      PoolAllocate(std::max<size_t>(Count, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (Entries == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t N = 0; N < Count; ++N) {
    const OpenRecord &R = I->Opens[N];
    Entries[N] = {R.Agent, R.Controller, R.Attributes, R.OpenCount};
  }
  *EntryBuffer = Entries;
  *EntryCount = Count;
  return EFI_SUCCESS;
}

// The caller frees the array but not the GUIDs: those belong to the database and last only until
// their interface is removed.
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  size_t Count = H->Interfaces.size();
  auto **Buffer = static_cast<EFI_GUID **>(PoolAllocate(std::max<size_t>(Count, 1) * sizeof(EFI_GUID *)));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t N = 0; N < Count; ++N) Buffer[N] = H->Interfaces[N].Guid.get();
  *ProtocolBuffer = Buffer;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

// --- Location ------------------------------------------------------------------

Registration *FindRegistration(void *Key) {
  for (auto &R : Registrations())
    if (R.get() == Key) return R.get();
  return nullptr;
}

EFI_STATUS CollectHandles(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, void *SearchKey,
                          std::vector<EFI_HANDLE> &Result) {
  switch (SearchType) {
    // The leading colons pick the UEFI enumerator; unqualified, the name would find the Hosted
    // function of the same name.
    case ::AllHandles:
      // The map is ordered by number and numbers only grow, so handles come out in creation order.
      for (auto &[Number, H] : Handles()) Result.push_back(ToHandle(Number));
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (auto &[Number, H] : Handles())
        if (FindInterface(&H, Protocol)) Result.push_back(ToHandle(Number));
      break;
    case ByRegisterNotify: {
      Registration *R = FindRegistration(SearchKey);
      if (R == nullptr) return EFI_INVALID_PARAMETER;
      // Each call returns the next handle installed since the registration.
      while (!R->Pending.empty()) {
        EFI_HANDLE Next = R->Pending.front();
        // Taken off the queue before the check, so entries whose interface has since been removed
        // are discarded on the way to the next live one. At most one handle is returned per call.
        R->Pending.erase(R->Pending.begin());
        if (FindInterface(FindHandle(Next), &R->Guid)) {
          Result.push_back(Next);
          break;
        }
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Result.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                               UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  if (SearchType == ByRegisterNotify) {
    // Peek without consuming when the buffer is too small.
    Registration *R = FindRegistration(SearchKey);
    if (R == nullptr) return EFI_INVALID_PARAMETER;
    // Has to be settled before CollectHandles, which would take the handle off the queue although
    // the caller has no room for it.
    if (*BufferSize < sizeof(EFI_HANDLE)) {
      bool Any = false;
      // Pending entries may have lost the protocol since they were queued, so each is checked;
      // without a live one the answer is not found and no size is reported.
      for (EFI_HANDLE H : R->Pending) Any |= FindInterface(FindHandle(H), &R->Guid) != nullptr;
      if (!Any) return EFI_NOT_FOUND;
      *BufferSize = sizeof(EFI_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  EFI_STATUS Status = CollectHandles(SearchType, Protocol, SearchKey, Found);
  if (EFI_ERROR(Status)) return Status;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // With 8-byte handles, three matches need 24 bytes; a 16-byte buffer gets 24 back in BufferSize
  // and no partial list.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only after the size, so a caller can pass a null buffer with size 0 to learn how much
  // is needed.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                     UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = CollectHandles(SearchType, Protocol, SearchKey, Found);
  if (EFI_ERROR(Status)) return Status;
  // Found cannot be empty here, because CollectHandles reports an empty result as an error. The
  // caller frees the array from the pool.
  auto *Result = static_cast<EFI_HANDLE *>(PoolAllocate(Found.size() * sizeof(EFI_HANDLE)));
  if (Result == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Result, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = Result;
  *NoHandles = Found.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *RegistrationKey, VOID **Pointer) {
  if (Protocol == nullptr || Pointer == nullptr) return EFI_INVALID_PARAMETER;
  *Pointer = nullptr;
  if (RegistrationKey != nullptr) {
    std::vector<EFI_HANDLE> Found;
    // Every failure, an unknown key included, is reported as not found. A success uses up one
    // entry of the registration's queue.
    if (EFI_ERROR(CollectHandles(ByRegisterNotify, Protocol, RegistrationKey, Found))) return EFI_NOT_FOUND;
    *Pointer = FindInterface(FindHandle(Found[0]), Protocol)->Pointer;
    return EFI_SUCCESS;
  }
  // Without a key the oldest handle carrying the protocol wins.
  for (auto &[Number, H] : Handles())
    if (Interface *I = FindInterface(&H, Protocol)) {
      *Pointer = I->Pointer;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **RegistrationOut) {
  if (Protocol == nullptr || RegistrationOut == nullptr || !IsValidEvent(Event)) return EFI_INVALID_PARAMETER;
  // Allocated on its own so that its address, the caller's key, holds when the vector of
  // registrations grows. Handles that already carry the protocol are not queued; only later
  // installs are.
  auto R = std::make_unique<Registration>();
  R->Guid = *Protocol;
  R->Event = Event;
  *RegistrationOut = R.get();
  Registrations().push_back(std::move(R));
  return EFI_SUCCESS;
}

// Finds the handle with the protocol whose device path is the longest prefix
// of the given one, ending at a node boundary, and moves the caller's
// pointer past that prefix.
EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL *Given = *DevicePath;
  size_t GivenSize = DevicePathSize(Given);
  // The walks below trust the node lengths, so a malformed path must be turned away first.
  if (GivenSize == 0) return EFI_INVALID_PARAMETER;
  // The comparable part of a path stops at its first end node of either kind.
  auto PrefixSize = [](const EFI_DEVICE_PATH_PROTOCOL *Path) {
    size_t Size = 0;
    for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEndType(Node); Node = NextDevicePathNode(Node))
      Size += DevicePathNodeLength(Node);
    return Size;
  };
  size_t GivenPrefix = PrefixSize(Given);
  EFI_HANDLE Best = nullptr;
  size_t BestSize = 0;
  for (auto &[Number, H] : Handles()) {
    if (FindInterface(&H, Protocol) == nullptr) continue;
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOf(ToHandle(Number));
    // A handle can carry the protocol without a device path, or with a malformed one; neither can
    // take part in the match.
    if (Path == nullptr || DevicePathSize(Path) == 0) continue;
    size_t Size = PrefixSize(Path);
    // Comparing lengths first keeps the byte comparison inside the given path.
    if (Size > GivenPrefix || std::memcmp(Path, Given, Size) != 0) continue;
    // The prefix must end on a node boundary of the given path.
    size_t Offset = 0;
    const EFI_DEVICE_PATH_PROTOCOL *Node = Given;
    while (Offset < Size) {
      Offset += DevicePathNodeLength(Node);
      Node = NextDevicePathNode(Node);
    }
    // Equal bytes are not enough: the prefix must also end where one of the caller's nodes ends,
    // or the returned pointer would land inside a node.
    if (Offset != Size) continue;
    // The null test lets a path with only an end node, size 0, match as a last resort. For given
    // nodes of 12, 6 and 8 bytes, a handle matching 18 bytes beats one matching 12, and the
    // caller's pointer moves on by 18 to the last node. On a tie the older handle stays.
    if (Best == nullptr || Size > BestSize) {
      Best = ToHandle(Number);
      BestSize = Size;
    }
  }
  if (Best == nullptr) return EFI_NOT_FOUND;
  // Checked only once a match exists, so a null Device without any match yields not found.
  if (Device == nullptr) return EFI_INVALID_PARAMETER;
  *Device = Best;
  *DevicePath = (EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Given + BestSize);
  return EFI_SUCCESS;
}

// The functions above become reachable for images only through these table entries. Firmware code
// here also goes through the table for LocateDevicePath.
EFI_STATUS InstallHandles(Machine &) {
  EFI_BOOT_SERVICES *BS = BootServices();
  BS->InstallProtocolInterface = InstallProtocolInterface;
  BS->ReinstallProtocolInterface = ReinstallProtocolInterface;
  BS->UninstallProtocolInterface = UninstallProtocolInterface;
  BS->HandleProtocol = HandleProtocol;
  BS->RegisterProtocolNotify = RegisterProtocolNotify;
  BS->LocateHandle = LocateHandle;
  BS->LocateDevicePath = LocateDevicePath;
  BS->OpenProtocol = OpenProtocol;
  BS->CloseProtocol = CloseProtocol;
  BS->OpenProtocolInformation = OpenProtocolInformation;
  BS->ProtocolsPerHandle = ProtocolsPerHandle;
  BS->LocateHandleBuffer = LocateHandleBuffer;
  BS->LocateProtocol = LocateProtocol;
  BS->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  BS->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  return EFI_SUCCESS;
}

}  // namespace

bool IsValidHandle(EFI_HANDLE Handle) { return FindHandle(Handle) != nullptr; }

std::vector<EFI_HANDLE> AllHandles() {
  std::vector<EFI_HANDLE> Result;
  for (auto &[Number, H] : Handles()) Result.push_back(ToHandle(Number));
  return Result;
}

// Gives 0 for a handle that is not live, a number no handle can have.
UINT64 HandleNumber(EFI_HANDLE Handle) { return FindHandle(Handle) ? NumberOf(Handle) : 0; }

// Leaves no open record, so this use does not hold up a later uninstall. Null can mean a missing
// protocol or one installed with a null pointer.
void *FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  Interface *I = FindInterface(FindHandle(Handle), &Guid);
  return I ? I->Pointer : nullptr;
}

EFI_HANDLE FirmwareImageHandle() { return TheFirmwareImage; }
// Until this is called the agent is null, and HandleProtocol records its opens under null.
void SetFirmwareImageHandle(EFI_HANDLE Handle) { TheFirmwareImage = Handle; }

// Drops the registrations tied to a closed event, so that later installs do not signal it. Their
// keys stop being valid at the same time.
void OnEventClosed(EFI_EVENT Event) {
  auto &List = Registrations();
  List.erase(std::remove_if(List.begin(), List.end(), [&](const auto &R) { return R->Event == Event; }), List.end());
}

// A machine that stops takes its handles with it; numbers are still never
// reused, so a handle kept from an earlier machine stays invalid.
void ShutdownHandles() {
  // NextHandle is left alone on purpose: starting again at 1 would make handles from the earlier
  // run look valid.
  Handles().clear();
  Registrations().clear();
}

// Components with a lower order install first, so 0 puts these services ahead of those with a
// higher number that need to install protocols.
HOSTED_COMPONENT(Handles, "handles", 0, InstallHandles, ShutdownHandles);

}  // namespace Hosted
