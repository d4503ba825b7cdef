// The AdapterInfo detail: every information type an adapter supports, with
// the block of each type this shell knows how to read. Block sizes come from
// the driver and are checked before a field is read.
#include <Library/HandleDatabase/Internal.h>
#include <Library/Support/Memory.h>
#include <Protocol/AdapterInformation.h>
#include <Strings/HandleDatabaseStrings.h>

namespace {

// A driver reporting more types than this is not believed.
constexpr UINTN MaxInformationTypes = 256;

CHAR16 *MediaState(CHAR16 *Text, const void *Block) {
  EFI_ADAPTER_INFO_MEDIA_STATE S;
  // The block is copied into a local so that it need not be aligned for the structure. The copy
  // reads the full structure size without a check of its own; AppendInformation compares the
  // block's size with the table before it calls any of these functions.
  CopyMem(&S, Block, sizeof(S));
  // The state is passed twice because the message takes it as two arguments; dropping one would
  // shift what the format reads.
  return AppendMessage(Text, STR_AIP_MEDIA_STATE, S.MediaState, S.MediaState);
}

CHAR16 *NetworkBoot(CHAR16 *Text, const void *Block) {
  EFI_ADAPTER_INFO_NETWORK_BOOT B;
  CopyMem(&B, Block, sizeof(B));
  return AppendMessage(Text, STR_AIP_NETWORK_BOOT, B.iScsiIpv4BootCapablity, B.iScsiIpv6BootCapablity,
                       B.FCoeBootCapablity, B.OffloadCapability, B.iScsiMpioCapability, B.iScsiIpv4Boot,
                       B.iScsiIpv6Boot, B.FCoeBoot);
}

CHAR16 *SanMacAddress(CHAR16 *Text, const void *Block) {
  EFI_ADAPTER_INFO_SAN_MAC_ADDRESS S;
  CopyMem(&S, Block, sizeof(S));
  // The address field is a 32-byte array, of which just the first six bytes are shown.
  const UINT8 *M = S.SanMacAddress.Addr;
  return AppendMessage(Text, STR_AIP_SAN_MAC, M[0], M[1], M[2], M[3], M[4], M[5]);
}

CHAR16 *UndiIpv6Support(CHAR16 *Text, const void *Block) {
  EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT S;
  CopyMem(&S, Block, sizeof(S));
  return AppendMessage(Text, STR_AIP_UNDI_IPV6, S.Ipv6Support);
}

// Ties an information type to its reader. Size is the smallest block Show may be given, so it must
// match the structure that Show copies.
struct InformationType {
  EFI_GUID *Guid;
  const CHAR16 *Name;
  UINTN Size;
  CHAR16 *(*Show)(CHAR16 *Text, const void *Block);
};
// A new type needs a reader above and a row here; the lookup, the size check and the type's name
// then follow from the row.
const InformationType InformationTypes[] = {
    {&gEfiAdapterInfoMediaStateGuid, u"gEfiAdapterInfoMediaStateGuid", sizeof(EFI_ADAPTER_INFO_MEDIA_STATE),
     MediaState},
    {&gEfiAdapterInfoNetworkBootGuid, u"gEfiAdapterInfoNetworkBootGuid", sizeof(EFI_ADAPTER_INFO_NETWORK_BOOT),
     NetworkBoot},
    {&gEfiAdapterInfoSanMacAddressGuid, u"gEfiAdapterInfoSanMacAddressGuid", sizeof(EFI_ADAPTER_INFO_SAN_MAC_ADDRESS),
     SanMacAddress},
    {&gEfiAdapterInfoUndiIpv6SupportGuid, u"gEfiAdapterInfoUndiIpv6SupportGuid",
     sizeof(EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT), UndiIpv6Support},
};

// Returns a pointer into the static table, so the result is never freed. Null means the type has
// no reader here.
const InformationType *Known(const EFI_GUID *Guid) {
  for (const InformationType &T : InformationTypes)
    if (CompareGuid(T.Guid, Guid)) return &T;
  return nullptr;
}

// The table's own name wins, then the name ProtocolNameOf finds, then a message for unknown names.
// If even that message cannot be had, an empty string is printed rather than a null pointer.
CHAR16 *AppendTypeName(CHAR16 *Text, const EFI_GUID *Guid) {
  if (const InformationType *T = Known(Guid)) return AppendMessage(Text, STR_AIP_TYPE_NAME, T->Name);
  PoolPtr<CHAR16> Name(ProtocolNameOf(Guid, nullptr));
  if (!Name) Name.Reset(HandleMessage(STR_AIP_UNKNOWN_NAME));
  return AppendMessage(Text, STR_AIP_TYPE_NAME, Name ? Name.Get() : u"");
}

CHAR16 *AppendInformation(CHAR16 *Text, EFI_ADAPTER_INFORMATION_PROTOCOL *Adapter, EFI_GUID *Guid) {
  void *Block = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = Adapter->GetInformation(Adapter, Guid, &Block, &Size);
  // Ownership is taken before the status is looked at, so each return below releases the block,
  // including those that never read it.
  PoolPtr<UINT8> Owner(static_cast<UINT8 *>(Block));
  // Success without a block is turned into an error here, because the readers copy from the
  // pointer without testing it.
  if (Status == EFI_SUCCESS && Block == nullptr) Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) return AppendMessage(Text, STR_AIP_NO_INFORMATION, Status);
  const InformationType *T = Known(Guid);
  if (T == nullptr) return AppendMessage(Text, STR_AIP_UNKNOWN_TYPE, Guid);
  // A block longer than the structure is accepted and its tail ignored; a shorter one would make
  // the reader's copy run past its end.
  if (Size < T->Size) return AppendMessage(Text, STR_AIP_NO_INFORMATION, EFI_BAD_BUFFER_SIZE);
  return T->Show(Text, Block);
}

}  // namespace

// Builds one growing text: a heading, then for each type its number and GUID, its name and its
// information. Null comes back when the detail is not verbose, when the handle lacks the protocol,
// or when an append fails.
CHAR16 *AdapterInfoDetail(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Adapter =
      static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL *>(GetProtocol(Handle, &gEfiAdapterInformationProtocolGuid));
  if (Adapter == nullptr) return nullptr;
  EFI_GUID *Types = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = Adapter->GetSupportedTypes(Adapter, &Types, &Count);
  PoolPtr<EFI_GUID> Owner(Types);
  // A null list is an error only if the driver also claims entries. With a count of 0 it passes,
  // and the result is the heading alone.
  if (Status == EFI_SUCCESS && Types == nullptr && Count != 0) Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) return AppendMessage(nullptr, STR_AIP_NO_TYPES, Status);
  if (Count > MaxInformationTypes) Count = MaxInformationTypes;
  CHAR16 *Text = AppendMessage(nullptr, STR_AIP_SUPPORTED);
  // A null Text means an append failed. It is tested before each further append, because passing
  // null would start a new text instead of continuing this one.
  for (UINTN I = 0; Text != nullptr && I < Count; ++I) {
    Text = AppendMessage(Text, STR_AIP_TYPE, I + 1, &Types[I]);
    if (Text != nullptr) Text = AppendTypeName(Text, &Types[I]);
    if (Text != nullptr) Text = AppendInformation(Text, Adapter, &Types[I]);
  }
  return Text;
}
