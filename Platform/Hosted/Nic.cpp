// The network card driver: a device driver for PCI functions of the network
// class. It installs the simple network and adapter information protocols
// on the function's own handle; it makes no children. Frames sent go
// nowhere and none arrive: the card is on a quiet network.
#include <Protocol/AdapterInformation.h>
#include <Protocol/SimpleNetwork.h>

#include <algorithm>
#include <cstring>

#include "Machine.h"
#include "Pci.h"

namespace Hosted {
namespace {

// Gives each PCI function of the network class a simulated interface on which no packet travels.
// Start opens PCI I/O, fills a record and installs its two protocols; Stop takes these steps back.
// Protocol calls find their record from the interface pointer, and the traffic calls also need the
// initialized state. That state goes from stopped through started to initialized, and Shutdown
// leads back to started. The records are the shared state, and installed protocols point into
// them, so they must not move while installed.
struct Nic {
  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};  // first: the protocols lead to their record
  EFI_ADAPTER_INFORMATION_PROTOCOL Aip{};
  // Snp.Mode points here, so a change made by one call is seen at once by every user of the
  // protocol.
  EFI_SIMPLE_NETWORK_MODE Mode{};
  // The key by which Stop and ControllerName find the record.
  EFI_HANDLE Controller = nullptr;
  PciFunctionRecord *Function = nullptr;
  // ControllerName hands out a pointer into this string, so it lasts only as long as the record.
  std::u16string Name;
  void *LastTransmit = nullptr;  // given back by the next GetStatus
};

// Held by pointer so that records keep their addresses when the vector grows or an element is
// erased.
std::vector<std::unique_ptr<Nic>> Nics;
FirmwareDriver Driver;

// Compares addresses with the live records instead of casting, so a pointer that belongs to none
// of them gives null and the caller can return an error.
Nic *NicOf(const void *Protocol) {
  for (auto &N : Nics)
    if (&N->Snp == Protocol || &N->Aip == Protocol) return N.get();
  return nullptr;
}

// --- Called by other images through the simple network protocol ---------------------

EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  Nic *N = NicOf(This);
  if (N == nullptr) return EFI_INVALID_PARAMETER;
  // Starting is possible from the stopped state alone; a started or initialized interface is left
  // as it is.
  if (N->Mode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  N->Mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  Nic *N = NicOf(This);
  if (N == nullptr) return EFI_INVALID_PARAMETER;
  if (N->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  N->Mode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

// The two unnamed arguments ask for extra buffers, which a card without traffic has no use for.
// Calling again when already initialized succeeds and changes nothing.
EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  Nic *N = NicOf(This);
  if (N == nullptr) return EFI_INVALID_PARAMETER;
  if (N->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  N->Mode.State = EfiSimpleNetworkInitialized;
  return EFI_SUCCESS;
}

// The calls that need an initialized interface.
EFI_STATUS Ready(Nic *N) {
  // Handles null first, so that callers can pass the result of NicOf straight in.
  if (N == nullptr) return EFI_INVALID_PARAMETER;
  if (N->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  // What remains is started but not initialized, which has its own error so that a caller can tell
  // it from stopped.
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// There is no hardware to reset, so only the state is checked.
EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) { return Ready(NicOf(This)); }

EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  Nic *N = NicOf(This);
  EFI_STATUS Status = Ready(N);
  // Back to started, not stopped, so Initialize may follow without another Start.
  if (Status == EFI_SUCCESS) N->Mode.State = EfiSimpleNetworkStarted;
  return Status;
}

EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable, BOOLEAN, UINTN,
                                    EFI_MAC_ADDRESS *) {
  Nic *N = NicOf(This);
  // The lines below rely on this leaving the function on an error, since N may be null then.
  TRY_FIRMWARE(Ready(N));
  // One bit outside the mask refuses the whole call and leaves the setting as it was.
  if (((Enable | Disable) & ~N->Mode.ReceiveFilterMask) != 0) return EFI_INVALID_PARAMETER;
  // Disable is applied last, so a bit named in both ends up off: setting 1, Enable 6 and Disable 2
  // give 7, then 5.
  N->Mode.ReceiveFilterSetting = (N->Mode.ReceiveFilterSetting | Enable) & ~Disable;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, EFI_MAC_ADDRESS *New) {
  Nic *N = NicOf(This);
  TRY_FIRMWARE(Ready(N));
  // A reset ignores New, which may then be null.
  if (Reset)
    N->Mode.CurrentAddress = N->Mode.PermanentAddress;
  else if (New == nullptr)
    return EFI_INVALID_PARAMETER;
  else
    N->Mode.CurrentAddress = *New;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN *, EFI_NETWORK_STATISTICS *) {
  // The state is checked first, so a stopped interface answers that it is not started rather than
  // that statistics are unsupported.
  TRY_FIRMWARE(Ready(NicOf(This)));
  return EFI_UNSUPPORTED;
}

// Multicast IPv4 addresses map onto 01-00-5E, IPv6 onto 33-33.
EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6, EFI_IP_ADDRESS *Ip,
                                  EFI_MAC_ADDRESS *Mac) {
  TRY_FIRMWARE(Ready(NicOf(This)));
  if (Ip == nullptr || Mac == nullptr) return EFI_INVALID_PARAMETER;
  *Mac = {};
  // The address type is a union, so the first four of these bytes are also the IPv4 address.
  const UINT8 *A = Ip->v6.Addr;
  if (IPv6) {
    if (A[0] != 0xFF) return EFI_INVALID_PARAMETER;
    // The last four bytes of the address fill the rest: ff02::1 gives 33-33-00-00-00-01.
    UINT8 M[6] = {0x33, 0x33, A[12], A[13], A[14], A[15]};
    std::memcpy(Mac->Addr, M, 6);
  } else {
    // IPv4 multicast addresses start with the bits 1110, that is 224 to 239 in the first byte.
    if ((A[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
    UINT8 M[6] = {0x01, 0x00, 0x5E, (UINT8)(A[1] & 0x7F), A[2], A[3]};
    std::memcpy(Mac->Addr, M, 6);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN, UINTN, VOID *) {
  TRY_FIRMWARE(Ready(NicOf(This)));
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  Nic *N = NicOf(This);
  TRY_FIRMWARE(Ready(N));
  // Read before the buffer is handed back below; the other way round, a call asking for both would
  // see no interrupt.
  if (InterruptStatus != nullptr)
    *InterruptStatus = N->LastTransmit != nullptr ? EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT : 0;
  // Only a caller that takes the buffer clears it; asking for the interrupt status alone leaves it
  // pending.
  if (TxBuf != nullptr) {
    *TxBuf = N->LastTransmit;
    N->LastTransmit = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize, VOID *Buffer,
                              EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *Destination, UINT16 *Protocol) {
  Nic *N = NicOf(This);
  TRY_FIRMWARE(Ready(N));
  if (Buffer == nullptr || BufferSize < HeaderSize) return EFI_INVALID_PARAMETER;
  // A header size other than zero asks the card to build the header, so it must be 14 and come
  // with a destination and a protocol. Zero means the frame already has its header.
  if (HeaderSize != 0 && (HeaderSize != N->Mode.MediaHeaderSize || Destination == nullptr || Protocol == nullptr))
    return EFI_INVALID_PARAMETER;
  // The buffer size includes the header, so the limit is 1500 + 14: 1514 bytes pass and 1515 do
  // not.
  if (BufferSize > N->Mode.MaxPacketSize + N->Mode.MediaHeaderSize) return EFI_BUFFER_TOO_SMALL;
  if (!N->Mode.MediaPresent) return EFI_NOT_READY;
  // The frame is not copied; the caller's own pointer is kept so that GetStatus can return it as
  // finished.
  N->LastTransmit = Buffer;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *, UINTN *, VOID *, EFI_MAC_ADDRESS *,
                             EFI_MAC_ADDRESS *, UINT16 *) {
  TRY_FIRMWARE(Ready(NicOf(This)));
  // The protocol's answer for "no packet waiting", so polling callers simply try again.
  return EFI_NOT_READY;
}

// --- Called by other images through the adapter information protocol ----------------

EFI_GUID *SupportedTypes[] = {&gEfiAdapterInfoMediaStateGuid, &gEfiAdapterInfoNetworkBootGuid,
                              &gEfiAdapterInfoUndiIpv6SupportGuid};

EFI_STATUS EFIAPI AipGetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *This, EFI_GUID *Type, VOID **Block, UINTN *Size) {
  Nic *N = NicOf(This);
  // No state check here: adapter information can be asked for while the interface is stopped.
  if (N == nullptr || Type == nullptr || Block == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Block = nullptr;
  *Size = 0;
  // Hands the caller a pool copy, which the caller must free. If the allocation fails, the outputs
  // keep the null and 0 set above.
  auto Give = [&](const void *Data, size_t Bytes) {
    void *Copy = PoolAllocate(Bytes);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memcpy(Copy, Data, Bytes);
    *Block = Copy;
    *Size = Bytes;
    return EFI_SUCCESS;
  };
  if (CompareGuid(Type, &gEfiAdapterInfoMediaStateGuid)) {
    // The media state is the content of the block, not the result of the call: without a cable the
    // call still succeeds and the block says EFI_NO_MEDIA.
    EFI_ADAPTER_INFO_MEDIA_STATE S{N->Mode.MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA};
    return Give(&S, sizeof(S));
  }
  if (CompareGuid(Type, &gEfiAdapterInfoNetworkBootGuid)) {
    EFI_ADAPTER_INFO_NETWORK_BOOT B{};  // no offload, no iSCSI or FCoE boot
    return Give(&B, sizeof(B));
  }
  if (CompareGuid(Type, &gEfiAdapterInfoUndiIpv6SupportGuid)) {
    EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT S{TRUE};
    return Give(&S, sizeof(S));
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI AipSetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *This, EFI_GUID *Type, VOID *Block, UINTN) {
  if (NicOf(This) == nullptr || Type == nullptr || Block == nullptr) return EFI_INVALID_PARAMETER;
  // Types that can be read are write-protected; any other type is unsupported.
  for (EFI_GUID *Known : SupportedTypes)
    if (CompareGuid(Known, Type)) return EFI_WRITE_PROTECTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI AipGetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *This, EFI_GUID **Types, UINTN *Count) {
  if (NicOf(This) == nullptr || Types == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  constexpr size_t N = sizeof(SupportedTypes) / sizeof(SupportedTypes[0]);
  // The caller gets one pool block holding the GUIDs themselves, not pointers to the driver's
  // table, and frees it with a single call.
  auto *List = static_cast<EFI_GUID *>(PoolAllocate(N * sizeof(EFI_GUID)));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t I = 0; I < N; ++I) List[I] = *SupportedTypes[I];
  *Types = List;
  *Count = N;
  return EFI_SUCCESS;
}

// WaitForPacket is never signalled: nothing ever arrives.
VOID EFIAPI NoPacket(EFI_EVENT, VOID *) {}

// --- The driver binding ----------------------------------------------------------------

// The function behind a controller's PCI I/O, when it is a network card.
PciFunctionRecord *NetworkFunction(EFI_HANDLE Controller) {
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(FindProtocol(Controller, gEfiPciIoProtocolGuid));
  UINT8 Class[3] = {};
  // The three bytes are programming interface, subclass and base class in that order, so the base
  // class is at index 2. A handle without PCI I/O stops at the null test before any read.
  if (PciIo == nullptr || PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, Class) != EFI_SUCCESS ||
      Class[2] != PCI_CLASS_NETWORK)
    return nullptr;
  return PciFunctionOf(PciIo);
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *BS = BootServices();
  void *Interface = nullptr;
  // Opening by driver fails when another driver already holds the function, and that error is
  // passed on.
  TRY_FIRMWARE(BS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface, This->DriverBindingHandle, Controller,
                                EFI_OPEN_PROTOCOL_BY_DRIVER));
  bool Network = NetworkFunction(Controller) != nullptr;
  // This was only a test, so the protocol is closed on either answer; left open, it would stand in
  // the way of Start.
  BS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Network ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *BS = BootServices();
  void *Interface = nullptr;
  // This open stays in force while the driver manages the card; Stop or the error paths below
  // close it.
  TRY_FIRMWARE(BS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface, This->DriverBindingHandle, Controller,
                                EFI_OPEN_PROTOCOL_BY_DRIVER));
  PciFunctionRecord *F = NetworkFunction(Controller);
  // A function marked FailStart passes Supported but fails here with a device error, and the open
  // is undone first.
  if (F == nullptr || F->FailStart) {
    BS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    return F == nullptr ? EFI_UNSUPPORTED : EFI_DEVICE_ERROR;
  }
  auto N = std::make_unique<Nic>();
  N->Controller = Controller;
  N->Function = F;
  // The values follow the order of the protocol's fields. The null is WaitForPacket, filled in
  // once the event exists.
  N->Snp = {EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
            SnpStart,
            SnpStop,
            SnpInitialize,
            SnpReset,
            SnpShutdown,
            SnpReceiveFilters,
            SnpStationAddress,
            SnpStatistics,
            SnpMCastIpToMac,
            SnpNvData,
            SnpGetStatus,
            SnpTransmit,
            SnpReceive,
            nullptr,
            &N->Mode};
  N->Aip = {AipGetInformation, AipSetInformation, AipGetSupportedTypes};
  EFI_SIMPLE_NETWORK_MODE &M = N->Mode;
  M.State = EfiSimpleNetworkStopped;
  M.HwAddressSize = 6;
  // An Ethernet header: two addresses of 6 bytes and a type of 2.
  M.MediaHeaderSize = 14;
  M.MaxPacketSize = 1500;
  M.ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                        EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                        EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  M.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  // Six bytes are copied; the rest of the larger address field stays zero from the record's
  // initialization.
  std::memcpy(M.PermanentAddress.Addr, F->Mac.data(), 6);
  M.CurrentAddress = M.PermanentAddress;
  std::memset(M.BroadcastAddress.Addr, 0xFF, 6);
  M.IfType = 1;  // Ethernet
  M.MacAddressChangeable = TRUE;
  M.MultipleTxSupported = TRUE;
  M.MediaPresentSupported = TRUE;
  // Copied once, so the interface reports the state the function had when the driver started.
  M.MediaPresent = F->MediaPresent ? TRUE : FALSE;
  char Name[64];
  // The text is 13 + 17 = 30 characters, well within the buffer.
  std::snprintf(Name, sizeof(Name), "Network Card %02X:%02X:%02X:%02X:%02X:%02X", F->Mac[0], F->Mac[1], F->Mac[2],
                F->Mac[3], F->Mac[4], F->Mac[5]);
  N->Name = FromUtf8(Name);
  // The event is made before the protocol is installed, so that a client never finds the interface
  // without it.
  EFI_STATUS Status = CreateFirmwareEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, NoPacket, nullptr, &N->Snp.WaitForPacket);
  if (!EFI_ERROR(Status))
    Status = BS->InstallMultipleProtocolInterfaces(&N->Controller, &gEfiSimpleNetworkProtocolGuid, &N->Snp,
                                                   &gEfiAdapterInformationProtocolGuid, &N->Aip, nullptr);
  // Whatever failed, the event and the PCI I/O open are undone here, and the record is freed when
  // N goes out of scope.
  if (EFI_ERROR(Status)) {
    if (N->Snp.WaitForPacket != nullptr) BS->CloseEvent(N->Snp.WaitForPacket);
    BS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  // Moving the owner does not move the record, so the pointers given out at installation stay
  // right.
  Nics.push_back(std::move(N));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  EFI_BOOT_SERVICES *BS = BootServices();
  auto It = std::find_if(Nics.begin(), Nics.end(), [&](const auto &N) { return N->Controller == Controller; });
  if (It == Nics.end()) return EFI_DEVICE_ERROR;
  Nic *N = It->get();
  // Comes first because it can fail while someone still uses a protocol; the event, the open and
  // the record are then all untouched and the card keeps working.
  TRY_FIRMWARE(BS->UninstallMultipleProtocolInterfaces(Controller, &gEfiSimpleNetworkProtocolGuid, &N->Snp,
                                                       &gEfiAdapterInformationProtocolGuid, &N->Aip, nullptr));
  BS->CloseEvent(N->Snp.WaitForPacket);
  BS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  // Frees the record, so N and its event must not be used after this.
  Nics.erase(It);
  return EFI_SUCCESS;
}

const CHAR16 *ControllerName(EFI_HANDLE Controller, EFI_HANDLE Child) {
  // The driver makes no children, so a question about one has no name to give.
  if (Child != nullptr) return nullptr;
  for (auto &N : Nics)
    if (N->Controller == Controller) return N->Name.c_str();
  return nullptr;
}

// Only the newer component-name protocol, as drivers written for the
// current specification have.
constexpr DriverDefinition Definition = {
    u"Hosted Network Card Driver",
    0x10,
    {0x7B1D5B21, 0x4E0C, 0x4C5A, {0x9D, 0x73, 0x2A, 0x61, 0x8E, 0x05, 0xC3, 0x14}},
    Supported,
    Start,
    Stop,
    ControllerName,
    DriverDefinition::Names::Version2Only,
};

EFI_STATUS InstallDriver(Machine &M) {
  // A machine without PCI functions gets no driver at all, and that counts as success.
  if (M.Sections("pci").empty()) return EFI_SUCCESS;
  return StartFirmwareDriver(Driver, Definition);
}

void ShutdownDriver() {
  // The driver goes first because Stop looks up its records; clearing them earlier would leave it
  // nothing to find.
  if (Driver.Image != nullptr) StopFirmwareDriver(Driver);
  Nics.clear();
}

}  // namespace

EFI_HANDLE NicDriverImage() { return Driver.Image; }

HOSTED_COMPONENT(NicDriver, "network card driver", PciDriverOrder, InstallDriver, ShutdownDriver);

}  // namespace Hosted
