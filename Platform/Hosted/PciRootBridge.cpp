// The PCI root bridge: reads the [pci] sections of the description (see
// Pci.h for the keys), installs the root bridge I/O protocol on a handle
// of its own with the path PciRoot(0x0), and connects it when the machine
// starts. Configuration space is the only address space it decodes.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Machine.h"
#include "Pci.h"

namespace Hosted {
namespace {

// Turns the [pci] sections into function records and serves their configuration bytes through a
// root bridge protocol. InstallRootBridge clears old state, has ReadFunction parse and check each
// section, then installs the protocol and, unless told otherwise, connects the handle. PciRead and
// PciWrite decode an address and end in PciConfigAccess, the one place that bounds and performs
// accesses. Functions is shared with the bus driver, whose children point at its elements, so it
// is filled before the handle is connected and cleared after it is disconnected.
std::vector<PciFunctionRecord> Functions;
// Null while no root bridge is installed, which is also how other files learn that the machine has
// no PCI.
EFI_HANDLE RootHandle = nullptr;
UINT64 Attributes = 0;

#pragma pack(push, 1)
// Packed so that the end node follows the root node directly, as code walking the path by node
// lengths expects.
struct RootPath {
  ACPI_HID_DEVICE_PATH Root;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// Packed for the same reason: the descriptors are read as one byte stream that ends at the end
// tag.
struct Resources {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Bus, Memory, Io;
  EFI_ACPI_END_TAG_DESCRIPTOR End;
};
#pragma pack(pop)
// Static because the handle database keeps its address, and uninstalling needs that same address
// again.
RootPath Path;

constexpr UINT64 SupportedAttributes = EFI_PCI_ATTRIBUTE_IO | EFI_PCI_ATTRIBUTE_MEMORY | EFI_PCI_ATTRIBUTE_BUS_MASTER |
                                       EFI_PCI_ATTRIBUTE_ISA_IO_16 | EFI_PCI_ATTRIBUTE_VGA_IO_16 |
                                       EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

// Both limits are inclusive, hence the 1 added to the length: 0x1000 to 0xFFFF is 0xF000 ports.
EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Window(UINT8 Type, UINT64 Min, UINT64 Max, UINT64 Granularity) {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D{};
  D.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  // The length field does not count the descriptor byte and the two length bytes before the data.
  D.Len = sizeof(D) - 3;
  D.ResType = Type;
  D.AddrSpaceGranularity = Granularity;
  D.AddrRangeMin = Min;
  D.AddrRangeMax = Max;
  D.AddrLen = Max - Min + 1;
  return D;
}

// What the root bridge decodes: every bus number, a 32-bit memory window
// below 4 GiB and the I/O ports above the legacy ones.
Resources Decoded = {Window(ACPI_ADDRESS_SPACE_TYPE_BUS, 0, 0xFF, 0),
                     Window(ACPI_ADDRESS_SPACE_TYPE_MEM, 0x80000000, 0xFEBFFFFF, 32),
                     Window(ACPI_ADDRESS_SPACE_TYPE_IO, 0x1000, 0xFFFF, 0),
                     {ACPI_END_TAG_DESCRIPTOR, 0}};

// Bytes of the header that identify the function and ignore writes.
bool ReadOnlyByte(UINT64 Offset) {
  // That is bytes 0-3 (vendor and device id), 8-0x0B (revision and class code) and 0x0E (header
  // type).
  return Offset < 4 || (Offset >= PCI_REVISION_ID_OFFSET && Offset < 0x0C) || Offset == PCI_HEADER_TYPE_OFFSET;
}

// --- Called by other images through the root bridge I/O protocol --------------------

EFI_STATUS EFIAPI Unsupported5(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                               VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedPoll(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                  UINT64, UINT64, UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}

// Address: register in bits 0-7 (or the extended register in bits 32-63),
// function 8-15, device 16-23, bus 24-31.
EFI_STATUS ConfigOfAddress(bool Write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                           void *Buffer) {
  // A nonzero upper half wins and the low byte is then ignored. 0x1000030000 is register 0x10 of
  // device 3, function 0; 0x00030010 names the same register.
  UINT64 Register = Address >> 32 != 0 ? Address >> 32 : Address & 0xFF;
  UINT8 Function = (Address >> 8) & 0xFF, Device = (Address >> 16) & 0xFF, Bus = (Address >> 24) & 0xFF;
  if (Device > 0x1F || Function > 7) return EFI_INVALID_PARAMETER;
  // No record has the address 0xFF.0xFF, so reads give all ones and writes vanish, while width,
  // alignment and range are still checked as for a present function.
  if (Bus != 0) {
    // No bridges are simulated: every function behind another bus is absent.
    return PciConfigAccess(Write, 0xFF, 0xFF, Register, Width, Count, Buffer);
  }
  return PciConfigAccess(Write, Device, Function, Register, Width, Count, Buffer);
}

EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                          UINT64 Address, UINTN Count, VOID *Buffer) {
  return ConfigOfAddress(false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, UINTN Count, VOID *Buffer) {
  return ConfigOfAddress(true, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI CopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINT64,
                          UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Map(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION, VOID *, UINTN *,
                      EFI_PHYSICAL_ADDRESS *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Unmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID **,
                                 UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
// Succeeds because no writes are buffered: a configuration write is in the record when the call
// returns.
EFI_STATUS EFIAPI Flush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64 *Supports, UINT64 *Current) {
  // Either output may be left out, but a call that asks for neither is an error.
  if (Supports == nullptr && Current == nullptr) return EFI_INVALID_PARAMETER;
  if (Supports != nullptr) *Supports = SupportedAttributes;
  if (Current != nullptr) *Current = Attributes;
  return EFI_SUCCESS;
}

// Replaces the whole mask rather than adding to it, so a caller that wants to keep bits must pass
// them again. Nothing changes when an unsupported bit is present.
EFI_STATUS EFIAPI SetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64 Wanted, UINT64 *, UINT64 *) {
  if ((Wanted & ~SupportedAttributes) != 0) return EFI_UNSUPPORTED;
  Attributes = Wanted;
  return EFI_SUCCESS;
}

// Hands out the shared table itself, not a copy, so callers must neither change nor free it.
EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, VOID **Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  *Out = &Decoded;
  return EFI_SUCCESS;
}

// The parent handle is null here and filled in by InstallRootBridge before the protocol is
// published.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL RootBridge = {nullptr,
                                              UnsupportedPoll,
                                              UnsupportedPoll,
                                              {Unsupported5, Unsupported5},
                                              {Unsupported5, Unsupported5},
                                              {PciRead, PciWrite},
                                              CopyMem,
                                              Map,
                                              Unmap,
                                              AllocateBuffer,
                                              FreeBuffer,
                                              Flush,
                                              GetAttributes,
                                              SetAttributes,
                                              Configuration,
                                              0};

// --- The description ---------------------------------------------------------------

bool ParseHexBytes(const std::string &Text, std::vector<UINT8> &Bytes) {
  // Splits at blanks and appends one byte per token: "86 80 0x02" gives 86, 80, 02, while "8086"
  // fails for having more than two digits. On failure, Bytes keeps the tokens read so far.
  std::istringstream In(Text);
  std::string Token;
  while (In >> Token) {
    if (Token.rfind("0x", 0) == 0 || Token.rfind("0X", 0) == 0) Token = Token.substr(2);
    // The digit check comes before std::stoul, which would throw on text that is not a number. A
    // bare "0x" is empty by now and fails too.
    if (Token.empty() || Token.size() > 2 || Token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    // Keeps the later copy into the fixed-size Config within bounds.
    if (Bytes.size() == PciConfigSize) return false;
    Bytes.push_back((UINT8)std::stoul(Token, nullptr, 16));
  }
  return true;
}

// The lowest byte goes first: 0x8086 in two bytes is stored as 86 80. The caller must keep Offset
// + Size inside Config.
void PutLittleEndian(PciFunctionRecord &F, size_t Offset, UINT64 Value, size_t Size) {
  for (size_t I = 0; I < Size; ++I) F.Config[Offset + I] = (UINT8)(Value >> (8 * I));
}

struct OverrideName {
  const char *Name;
  PciDriverKind Kind;
};
constexpr OverrideName OverrideNames[] = {{"nic", PciDriverKind::Nic}, {"serial", PciDriverKind::Serial}};

bool ParseMac(const std::string &Text, std::array<UINT8, 6> &Mac) {
  unsigned V[6];
  char Tail;
  // The trailing %c catches extra text: a proper address converts exactly 6 items, a seventh means
  // something follows it, and fewer mean a part is missing.
  if (std::sscanf(Text.c_str(), "%x:%x:%x:%x:%x:%x%c", &V[0], &V[1], &V[2], &V[3], &V[4], &V[5], &Tail) != 6)
    return false;
  for (int I = 0; I < 6; ++I) {
    // %x accepts more than two digits, so each part is checked to fit a byte.
    if (V[I] > 0xFF) return false;
    Mac[I] = (UINT8)V[I];
  }
  return true;
}

// Builds the record in layers: zeros, then the bytes of 'config' or 'config-file', then the single
// header fields. The order lets a description start from a dump and change only its ids.
void ReadFunction(Machine &M, MachineSection &S) {
  PciFunctionRecord F;
  UINT64 Device = S.Number("device", 0), Function = S.Number("function", 0);
  if (!S.Has("device")) S.Error("device", "[pci] needs 'device' (0 to 0x1F)");
  if (Device > 0x1F) S.Error("device", "'device' is 0 to 0x1F");
  if (Function > 7) S.Error("function", "'function' is 0 to 7");
  F.Device = (UINT8)Device;
  F.Function = (UINT8)Function;
  std::vector<UINT8> Bytes;
  if (auto Text = S.OptionalString("config"); Text && !ParseHexBytes(*Text, Bytes))
    S.Error("config", "'config' is up to 4096 hexadecimal bytes separated by blanks");
  if (auto File = S.OptionalString("config-file")) {
    // A file that cannot be opened leaves the stream failed without reaching its end, which is
    // what the test below looks for. The iterators read from the buffer and do not alter that
    // state.
    std::ifstream In(M.ResolvePath(*File), std::ios::binary);
    std::vector<char> Raw((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (!In.good() && !In.eof())
      S.Error("config-file", "cannot read '" + *File + "'");
    else if (Raw.size() > PciConfigSize)
      S.Error("config-file", "'" + *File + "' is longer than 4096 bytes");
    else
      Bytes.assign(Raw.begin(), Raw.end());
  }
  // Fits because both sources are limited to PciConfigSize; what they do not cover stays zero.
  std::copy(Bytes.begin(), Bytes.end(), F.Config.begin());
  struct Field {
    const char *Key;
    size_t Offset, Size;
  };
  static constexpr Field Fields[] = {{"vendor-id", PCI_VENDOR_ID_OFFSET, 2},
                                     {"device-id", PCI_DEVICE_ID_OFFSET, 2},
                                     {"revision", PCI_REVISION_ID_OFFSET, 1},
                                     {"class", PCI_CLASSCODE_OFFSET, 3}};
  for (const Field &Fd : Fields)
    if (S.Has(Fd.Key)) {
      UINT64 Value = S.Number(Fd.Key, 0);
      // Tests for bits above the field: a revision of 0x100 shifted right by 8 leaves 1 and is
      // reported, 0xFF leaves 0.
      if (Value >> (8 * Fd.Size) != 0) S.Error(Fd.Key, std::string("'") + Fd.Key + "' does not fit its field");
      PutLittleEndian(F, Fd.Offset, Value, Fd.Size);
    }
  // Checked after the layers are merged, so the id may come from any of them. 0xFFFF is how an
  // absent function reads, and the bus driver would skip it.
  if ((F.Config[0] | F.Config[1] << 8) == 0xFFFF || (F.Config[0] | F.Config[1]) == 0)
    S.Error("vendor-id", "a PCI function needs a vendor id other than 0 and 0xFFFF ('vendor-id' or 'config')");
  if (auto Name = S.OptionalString("driver-override")) {
    bool Known = false;
    for (const OverrideName &O : OverrideNames)
      if (*Name == O.Name) {
        F.Override = O.Kind;
        Known = true;
      }
    if (!Known) S.Error("driver-override", "'driver-override' is nic or serial, not '" + *Name + "'");
  }
  F.FailStart = S.Boolean("fail-start", false);
  if (auto Mac = S.OptionalString("mac"); Mac && !ParseMac(*Mac, F.Mac))
    S.Error("mac", "'mac' is six hexadecimal bytes joined by ':'");
  F.MediaPresent = S.Boolean("media", true);
  if (auto Out = S.OptionalString("serial-output")) F.SerialOutput = M.ResolvePath(*Out);
  // Lookups by address return the first match, so a second record for the same function could not
  // be reached.
  for (const PciFunctionRecord &Other : Functions)
    if (Other.Device == F.Device && Other.Function == F.Function)
      S.Error("device", "two [pci] sections describe the same function");
  // Growing the vector can move the records, so this must happen before anything holds pointers to
  // them.
  Functions.push_back(F);
}

// Also run at the start of an install, so it has to cope with nothing being installed.
void ShutdownRootBridge() {
  if (RootHandle != nullptr && IsValidHandle(RootHandle)) {
    // Comes before the protocols are removed and Functions is cleared, because the drivers above
    // still use both while they stop.
    BootServices()->DisconnectController(RootHandle, nullptr, nullptr);
    BootServices()->UninstallMultipleProtocolInterfaces(RootHandle, &gEfiDevicePathProtocolGuid, &Path,
                                                        &gEfiPciRootBridgeIoProtocolGuid, &RootBridge, nullptr);
  }
  RootHandle = nullptr;
  Functions.clear();
  Attributes = 0;
}

EFI_STATUS InstallRootBridge(Machine &M) {
  // Starts from an empty state, so installing again does not add to the functions of an earlier
  // run.
  ShutdownRootBridge();
  for (MachineSection *S : M.Sections("pci")) ReadFunction(M, *S);
  MachineSection *Root = M.First("pci-root");
  bool Connect = Root == nullptr || Root->Boolean("connect", true);
  // Leaves RootHandle null, so no bridge appears on a machine without functions.
  if (Functions.empty()) return EFI_SUCCESS;
  Path.Root.Header = {ACPI_DEVICE_PATH, ACPI_DP, {0, 0}};
  SetDevicePathNodeLength(&Path.Root.Header, sizeof(Path.Root));
  // PNP0A03 is the standard id of a PCI root bridge; with UID 0 the path reads PciRoot(0x0).
  Path.Root.HID = EISA_PNP_ID(0x0A03);
  Path.Root.UID = 0;
  SetDevicePathEndNode(&Path.End);
  RootBridge.ParentHandle = FirmwareImageHandle();
  // RootHandle is null at this point, so a new handle is created and stored in it.
  EFI_STATUS Status = BootServices()->InstallMultipleProtocolInterfaces(
      &RootHandle, &gEfiDevicePathProtocolGuid, &Path, &gEfiPciRootBridgeIoProtocolGuid, &RootBridge, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // TRUE makes the connect recursive, so the children the bus driver makes get their drivers as
  // well. The status is not used: a bridge that no driver binds to does not fail the install.
  if (Connect) BootServices()->ConnectController(RootHandle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

}  // namespace

std::vector<PciFunctionRecord> &PciFunctions() { return Functions; }

// The pointer is into the vector and lasts only until Functions grows or is cleared.
PciFunctionRecord *FindPciFunction(UINT8 Device, UINT8 Function) {
  for (PciFunctionRecord &F : Functions)
    if (F.Device == Device && F.Function == Function) return &F;
  return nullptr;
}

// The class code is little-endian, so the base class is its last byte: class 0x020000 is stored as
// 00 00 02, giving class 2 and subclass 0.
UINT8 PciClass(const PciFunctionRecord &F) { return F.Config[PCI_CLASSCODE_OFFSET + 2]; }
UINT8 PciSubClass(const PciFunctionRecord &F) { return F.Config[PCI_CLASSCODE_OFFSET + 1]; }
EFI_HANDLE PciRootBridgeHandle() { return RootHandle; }

// Checks the entire access before moving a byte, so a refused call changes nothing. An absent
// function passes through the same checks, and a count of 0 succeeds without touching the buffer.
EFI_STATUS PciConfigAccess(bool Write, UINT8 Device, UINT8 Function, UINT64 Register, UINTN Width, UINTN Count,
                           void *Buffer) {
  if (Width >= EfiPciWidthMaximum || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The low two bits of the width give the size in each of the three groups: width 5, a FIFO
  // width, has 5 & 3 = 1 and moves 2 bytes.
  UINT64 Size = 1ull << (Width & 3);
  bool FixedRegister = Width >= EfiPciWidthFifoUint8 && Width <= EfiPciWidthFifoUint64;
  bool FixedBuffer = Width >= EfiPciWidthFillUint8;
  if (Register % Size != 0) return EFI_INVALID_PARAMETER;
  // A FIFO access stays on one register, so its span is one element whatever the count.
  UINT64 Span = FixedRegister ? Size : 0;
  // A huge count could wrap to a small product and pass the range check, so an overflow is refused
  // here.
  if (!FixedRegister && __builtin_mul_overflow((UINT64)Count, Size, &Span)) return EFI_INVALID_PARAMETER;
  // Register is tested first so that the subtraction cannot wrap. For 4-byte elements at 0xFFC, a
  // count of 1 spans 4 and just fits; a count of 2 spans 8 and is refused.
  if (Register > PciConfigSize || Span > PciConfigSize - Register) return EFI_INVALID_PARAMETER;
  PciFunctionRecord *F = FindPciFunction(Device, Function);
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN N = 0; N < Count; ++N) {
    // Plain widths advance both sides, FIFO only the buffer and fill only the register. A 4-byte
    // fill of 3 at 0x40 writes the same value at 0x40, 0x44 and 0x48.
    UINT64 At = FixedRegister ? Register : Register + N * Size;
    UINT8 *Data = FixedBuffer ? Bytes : Bytes + N * Size;
    // Goes byte by byte so that a write across protected and writable bytes changes only the
    // writable ones: 4 bytes written at 0x0C leave 0x0E as it was.
    for (UINT64 B = 0; B < Size; ++B) {
      if (!Write)
        Data[B] = F != nullptr ? F->Config[At + B] : 0xFF;
      else if (F != nullptr && !ReadOnlyByte(At + B))
        F->Config[At + B] = Data[B];
    }
  }
  return EFI_SUCCESS;
}

HOSTED_COMPONENT(PciRootBridge, "PCI root bridge", PciRootOrder, InstallRootBridge, ShutdownRootBridge);

}  // namespace Hosted
