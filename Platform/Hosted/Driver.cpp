// ConnectController and DisconnectController: the driver model's binding
// rules over the driver-binding protocols found in the handle database.
#include <Protocol/BusSpecificDriverOverride.h>

#include <algorithm>

#include "Firmware.h"

namespace Hosted {

EFI_STATUS ConnectControllerInternal(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive);
EFI_STATUS DisconnectControllerInternal(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child);

namespace {

struct Binding {
  EFI_HANDLE Handle;  // the handle carrying the driver-binding protocol
  EFI_DRIVER_BINDING_PROTOCOL *Protocol;
};

std::vector<Binding> AllBindings() {
  std::vector<Binding> Result;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (BootServices()->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Count, &Handles) !=
      EFI_SUCCESS)
    return Result;
  for (UINTN I = 0; I < Count; ++I)
    if (auto *P = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(FindProtocol(Handles[I], gEfiDriverBindingProtocolGuid)))
      Result.push_back({Handles[I], P});
  PoolFree(Handles);
  return Result;
}

// Every open record on every protocol of a handle.
template <class Visit>
void ForEachOpen(EFI_HANDLE Handle, Visit &&Fn) {
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (BootServices()->ProtocolsPerHandle(Handle, &Protocols, &Count) != EFI_SUCCESS) return;
  for (UINTN P = 0; P < Count; ++P) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN N = 0;
    if (BootServices()->OpenProtocolInformation(Handle, Protocols[P], &Entries, &N) != EFI_SUCCESS) continue;
    for (UINTN E = 0; E < N; ++E) Fn(Entries[E]);
    PoolFree(Entries);
  }
  PoolFree(Protocols);
}

std::vector<EFI_HANDLE> ManagingDrivers(EFI_HANDLE Controller) {
  std::vector<EFI_HANDLE> Drivers;
  ForEachOpen(Controller, [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &E) {
    if ((E.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
        std::find(Drivers.begin(), Drivers.end(), E.AgentHandle) == Drivers.end())
      Drivers.push_back(E.AgentHandle);
  });
  return Drivers;
}

std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE Driver) {
  std::vector<EFI_HANDLE> Children;
  ForEachOpen(Controller, [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &E) {
    if ((E.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (Driver == nullptr || E.AgentHandle == Driver) &&
        std::find(Children.begin(), Children.end(), E.ControllerHandle) == Children.end())
      Children.push_back(E.ControllerHandle);
  });
  return Children;
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  return ConnectControllerInternal(Controller, DriverImageHandle, RemainingDevicePath, Recursive);
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle) {
  return DisconnectControllerInternal(Controller, DriverImageHandle, ChildHandle);
}

EFI_STATUS InstallDriverSupport(Machine &) {
  BootServices()->ConnectController = ConnectController;
  BootServices()->DisconnectController = DisconnectController;
  return EFI_SUCCESS;
}

// The drivers to try, in the order of the driver model: the caller's list
// first (in its order), then the drivers the controller's bus names for it
// (its bus-specific driver override, an option ROM's driver for instance),
// then every other driver, highest version first.
std::vector<Binding> ConnectOrder(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle) {
  std::vector<Binding> Bindings = AllBindings();
  std::vector<Binding> Ordered;
  auto Listed = [&](const Binding &B) {
    return std::any_of(Ordered.begin(), Ordered.end(), [&](const Binding &O) { return O.Handle == B.Handle; });
  };
  auto AddImage = [&](EFI_HANDLE Image) {
    for (const Binding &B : Bindings)
      if ((B.Protocol->ImageHandle == Image || B.Handle == Image) && !Listed(B)) Ordered.push_back(B);
  };
  if (DriverImageHandle != nullptr)
    for (EFI_HANDLE *H = DriverImageHandle; *H != nullptr && Ordered.size() < Bindings.size(); ++H) AddImage(*H);
  auto *Override = static_cast<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *>(
      FindProtocol(Controller, gEfiBusSpecificDriverOverrideProtocolGuid));
  EFI_HANDLE Image = nullptr;
  // A bus driver that never stops naming drivers is not followed forever.
  for (size_t N = 0; Override != nullptr && N < 256; ++N) {
    if (Override->GetDriver(Override, &Image) != EFI_SUCCESS || Image == nullptr) break;
    AddImage(Image);
  }
  std::vector<Binding> Rest;
  for (const Binding &B : Bindings)
    if (!Listed(B)) Rest.push_back(B);
  std::stable_sort(Rest.begin(), Rest.end(),
                   [](const Binding &A, const Binding &B) { return A.Protocol->Version > B.Protocol->Version; });
  Ordered.insert(Ordered.end(), Rest.begin(), Rest.end());
  return Ordered;
}

}  // namespace

// After a driver starts, the search begins again from the top of the order:
// the started driver may have produced what another one needs on the same
// controller (a disk I/O protocol for the partition driver, for example).
// Every driver is started at most once per call. The status is the
// controller's own: EFI_NOT_FOUND when no driver started on it, even when
// a recursive call connected some of its children.
EFI_STATUS ConnectControllerInternal(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive) {
  if (!IsValidHandle(Controller)) return EFI_INVALID_PARAMETER;
  std::vector<Binding> Ordered = ConnectOrder(Controller, DriverImageHandle);
  std::vector<bool> Tried(Ordered.size(), false);
  bool Started = false;
  for (bool Again = true; Again;) {
    Again = false;
    for (size_t I = 0; I < Ordered.size(); ++I) {
      if (!IsValidHandle(Controller)) return EFI_INVALID_PARAMETER;
      const Binding &B = Ordered[I];
      if (Tried[I] || !IsValidHandle(B.Handle)) continue;  // a driver that went away meanwhile
      if (FindProtocol(B.Handle, gEfiDriverBindingProtocolGuid) != B.Protocol) continue;
      if (B.Protocol->Supported(B.Protocol, Controller, Remaining) != EFI_SUCCESS) continue;
      Tried[I] = true;
      if (B.Protocol->Start(B.Protocol, Controller, Remaining) == EFI_SUCCESS) Started = true;
      Again = true;
      break;
    }
  }
  if (Recursive && IsValidHandle(Controller))
    for (EFI_HANDLE Child : ChildrenOf(Controller, nullptr)) ConnectControllerInternal(Child, nullptr, nullptr, true);
  if (Started) return EFI_SUCCESS;
  return Remaining != nullptr && IsDevicePathEnd(Remaining) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// A driver named by its image handle stands for every binding that image
// installed; the agent of the open records is the binding's handle.
EFI_STATUS DisconnectControllerInternal(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  if (!IsValidHandle(Controller)) return EFI_INVALID_PARAMETER;
  if (Driver != nullptr && !IsValidHandle(Driver)) return EFI_INVALID_PARAMETER;
  if (Child != nullptr && !IsValidHandle(Child)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Drivers = ManagingDrivers(Controller);
  if (Driver != nullptr) {
    std::vector<EFI_HANDLE> Chosen;
    for (EFI_HANDLE D : Drivers) {
      auto *P = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(FindProtocol(D, gEfiDriverBindingProtocolGuid));
      if (D == Driver || (P != nullptr && P->ImageHandle == Driver)) Chosen.push_back(D);
    }
    Drivers = Chosen;
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (EFI_HANDLE D : Drivers) {
    // Stopping one driver can stop another (a driver whose protocol goes
    // away takes the drivers above it along), so each is looked at afresh.
    if (!IsValidHandle(Controller)) break;
    std::vector<EFI_HANDLE> Now = ManagingDrivers(Controller);
    if (std::find(Now.begin(), Now.end(), D) == Now.end()) continue;
    auto *Protocol = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(FindProtocol(D, gEfiDriverBindingProtocolGuid));
    if (Protocol == nullptr) continue;
    std::vector<EFI_HANDLE> Children = ChildrenOf(Controller, D);
    bool AllChildren = true;
    if (Child != nullptr) {
      if (std::find(Children.begin(), Children.end(), Child) == Children.end()) continue;
      AllChildren = Children.size() == 1;
      Children = {Child};
    }
    // Children lose their own drivers before their parent's driver stops them.
    for (EFI_HANDLE C : Children)
      if (IsValidHandle(C)) DisconnectControllerInternal(C, nullptr, nullptr);
    Children.erase(std::remove_if(Children.begin(), Children.end(), [](EFI_HANDLE C) { return !IsValidHandle(C); }),
                   Children.end());
    if (!Children.empty() && Protocol->Stop(Protocol, Controller, Children.size(), Children.data()) != EFI_SUCCESS) {
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    if (AllChildren && IsValidHandle(Controller) && ChildrenOf(Controller, D).empty()) {
      Now = ManagingDrivers(Controller);
      if (std::find(Now.begin(), Now.end(), D) != Now.end() &&
          Protocol->Stop(Protocol, Controller, 0, nullptr) != EFI_SUCCESS)
        Result = EFI_DEVICE_ERROR;
    }
  }
  return Result;
}

HOSTED_COMPONENT(DriverSupport, "driver support", 1, InstallDriverSupport, nullptr);

}  // namespace Hosted
