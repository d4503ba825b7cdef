// Disks made from image files: one handle per [disk] section with the block
// I/O protocol and a device path shaped like the bus the disk hangs off. The
// drivers of the storage stack (disk I/O, partitions, FAT) bind to it when
// the disk is connected, which happens as soon as it is made.
//
// Keys of [disk]:
//   image = FILE          the image (relative to the description's directory,
//                         or to the current directory for --disk)
//   attach = KIND         sata (default), usb, cdrom, floppy, nvme or scsi
//   controller = DEV,FN   the PCI device and function of the controller
//   block-size = N        512 by default, 2048 for cdrom; a power of two
//   read-only = BOOL      default: true for cdrom
//   removable = BOOL      default: true for usb, cdrom and floppy
//   media-present = BOOL  false: a removable drive with no medium (no image)
//   fail-reads-after = N  the first N block reads succeed, later ones fail
//   fail-writes-after = N the same for writes (both with EFI_DEVICE_ERROR)
//   shell-image = PATH    the shell was loaded from PATH (such as
//                         \EFI\BOOT\BOOTX64.EFI) on the disk's first file system
// and the numbers of the bus node, which default to the count of earlier
// disks attached the same way:
//   sata    PciRoot(0x0)/Pci(0x1F,0x2)/Sata(port,multiplier,lun)
//           port, multiplier (default 0xFFFF: none), lun (0)
//   usb     PciRoot(0x0)/Pci(0x14,0x0)/USB(port,interface)
//           port, interface (0), usb-subclass (6; 2 CD, which makes the
//           defaults 2048-byte blocks and read-only; 4 or 5 floppy),
//           usb-vendor, usb-product; the handle also has EFI_USB_IO_PROTOCOL
//   cdrom   PciRoot(0x0)/Pci(0x1F,0x1)/Ata(channel,drive,0x0)
//           channel (1: secondary), drive (0: master, 1: slave)
//   floppy  PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0604,unit)
//           unit
//   nvme    PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(namespace,eui)
//           namespace (from 1), eui (a 64-bit number, 0)
//   scsi    PciRoot(0x0)/Pci(0x3,0x0)/Scsi(target,lun)
//           target, lun (0)
// Partitions and file systems then add their own nodes below these.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "Machine.h"
#include "Storage.h"

namespace Hosted {
namespace {

struct Disk {
  EFI_HANDLE Handle = nullptr;
  std::string Kind;
  std::string Path;
  int Fd = -1;
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  std::vector<UINT8> DevicePath;
  bool HasUsbIo = false;
  bool HoldsShellImage = false;
  UINT64 ReadsLeft = UINT64_MAX;  // successful reads still allowed
  UINT64 WritesLeft = UINT64_MAX;
};

std::vector<std::unique_ptr<Disk>> &Disks() {
  static std::vector<std::unique_ptr<Disk>> List;
  return List;
}

Disk *DiskOf(EFI_BLOCK_IO_PROTOCOL *This) {
  for (auto &D : Disks())
    if (&D->BlockIo == This) return D.get();
  return nullptr;
}

Disk *DiskOf(EFI_HANDLE Handle) {
  for (auto &D : Disks())
    if (Handle != nullptr && D->Handle == Handle) return D.get();
  return nullptr;
}

// --- Device paths ---------------------------------------------------------------

void AppendNode(std::vector<UINT8> &Path, const void *Node, size_t Size) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Node);
  Path.insert(Path.end(), Bytes, Bytes + Size);
}

template <class T>
T MakeNode(UINT8 Type, UINT8 SubType) {
  T Node{};
  Node.Header.Type = Type;
  Node.Header.SubType = SubType;
  SetDevicePathNodeLength(&Node.Header, sizeof(T));
  return Node;
}

// The keys of the bus node of one kind of attachment; Index is the number
// of disks attached the same way before this one.
using BusNode = void (*)(MachineSection &S, UINT64 Index, std::vector<UINT8> &Path);

UINT16 Number16(MachineSection &S, const char *Key, UINT64 Default) {
  UINT64 V = S.Number(Key, Default);
  if (V > 0xFFFF) S.Error(Key, std::string("'") + Key + "' is at most 0xFFFF");
  return (UINT16)V;
}
UINT8 Number8(MachineSection &S, const char *Key, UINT64 Default) {
  UINT64 V = S.Number(Key, Default);
  if (V > 0xFF) S.Error(Key, std::string("'") + Key + "' is at most 0xFF");
  return (UINT8)V;
}

void SataNode(MachineSection &S, UINT64 Index, std::vector<UINT8> &Path) {
  auto N = MakeNode<SATA_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SATA_DP);
  N.HBAPortNumber = Number16(S, "port", Index);
  N.PortMultiplierPortNumber = Number16(S, "multiplier", 0xFFFF);
  N.Lun = Number16(S, "lun", 0);
  AppendNode(Path, &N, sizeof N);
}

void UsbNode(MachineSection &S, UINT64 Index, std::vector<UINT8> &Path) {
  auto N = MakeNode<USB_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_DP);
  N.ParentPortNumber = Number8(S, "port", Index);
  N.InterfaceNumber = Number8(S, "interface", 0);
  AppendNode(Path, &N, sizeof N);
}

void AtapiNode(MachineSection &S, UINT64 Index, std::vector<UINT8> &Path) {
  auto N = MakeNode<ATAPI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP);
  // The first two drives go to the secondary channel, where CD drives usually are.
  N.PrimarySecondary = Number8(S, "channel", Index < 2 ? 1 : 0);
  N.SlaveMaster = Number8(S, "drive", Index % 2);
  if (N.PrimarySecondary > 1 || N.SlaveMaster > 1) S.Error("channel", "'channel' and 'drive' are 0 or 1");
  AppendNode(Path, &N, sizeof N);
}

void FloppyNode(MachineSection &S, UINT64 Index, std::vector<UINT8> &Path) {
  auto N = MakeNode<ACPI_HID_DEVICE_PATH>(ACPI_DEVICE_PATH, ACPI_DP);
  N.HID = EISA_PNP_ID(0x0604);
  N.UID = (UINT32)S.Number("unit", Index);
  AppendNode(Path, &N, sizeof N);
}

void NvmeNode(MachineSection &S, UINT64 Index, std::vector<UINT8> &Path) {
  auto N = MakeNode<NVME_NAMESPACE_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP);
  UINT64 Namespace = S.Number("namespace", Index + 1);
  if (Namespace == 0 || Namespace > 0xFFFFFFFE) S.Error("namespace", "'namespace' is 1 to 0xFFFFFFFE");
  N.NamespaceId = (UINT32)Namespace;
  N.NamespaceUuid = S.Number("eui", 0);
  AppendNode(Path, &N, sizeof N);
}

void ScsiNode(MachineSection &S, UINT64 Index, std::vector<UINT8> &Path) {
  auto N = MakeNode<SCSI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SCSI_DP);
  N.Pun = Number16(S, "target", Index);
  N.Lun = Number16(S, "lun", 0);
  AppendNode(Path, &N, sizeof N);
}

struct AttachKind {
  const char *Name;
  UINT8 Device, Function;  // the controller's PCI address unless 'controller' says otherwise
  UINT32 BlockSize;
  bool Removable, ReadOnly;
  BusNode Node;
};
constexpr AttachKind AttachKinds[] = {
    {"sata", 0x1F, 0x2, 512, false, false, SataNode},  {"usb", 0x14, 0x0, 512, true, false, UsbNode},
    {"cdrom", 0x1F, 0x1, 2048, true, true, AtapiNode}, {"floppy", 0x1F, 0x0, 512, true, false, FloppyNode},
    {"nvme", 0x1D, 0x0, 512, false, false, NvmeNode},  {"scsi", 0x03, 0x0, 512, false, false, ScsiNode},
};

// "DEV,FN" with numbers in any base strtoul reads (0x1F,0x2 or 31,2).
bool ParseController(const std::string &Text, UINT8 &Device, UINT8 &Function) {
  size_t Comma = Text.find(',');
  if (Comma == std::string::npos) return false;
  auto Part = [](const std::string &P, unsigned Limit, UINT8 &Out) {
    size_t Start = P.find_first_not_of(' '), End = P.find_last_not_of(' ');
    if (Start == std::string::npos) return false;
    std::string T = P.substr(Start, End - Start + 1);
    char *Stop = nullptr;
    errno = 0;
    unsigned long V = std::strtoul(T.c_str(), &Stop, 0);
    if (errno != 0 || *Stop != 0 || T[0] == '-' || V > Limit) return false;
    Out = (UINT8)V;
    return true;
  };
  return Part(Text.substr(0, Comma), 0x1F, Device) && Part(Text.substr(Comma + 1), 7, Function);
}

std::vector<UINT8> BuildDevicePath(MachineSection &S, const AttachKind &Kind, UINT64 Index) {
  std::vector<UINT8> Path;
  auto Root = MakeNode<ACPI_HID_DEVICE_PATH>(ACPI_DEVICE_PATH, ACPI_DP);
  Root.HID = EISA_PNP_ID(0x0A03);
  Root.UID = 0;
  AppendNode(Path, &Root, sizeof Root);
  auto Pci = MakeNode<PCI_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_PCI_DP);
  Pci.Device = Kind.Device;
  Pci.Function = Kind.Function;
  if (auto Text = S.OptionalString("controller"); Text && !ParseController(*Text, Pci.Device, Pci.Function))
    S.Error("controller", "'controller' is the PCI device and function, such as 0x1F,0x2");
  AppendNode(Path, &Pci, sizeof Pci);
  Kind.Node(S, Index, Path);
  EFI_DEVICE_PATH_PROTOCOL End;
  SetDevicePathEndNode(&End);
  AppendNode(Path, &End, sizeof End);
  return Path;
}

// --- The medium --------------------------------------------------------------

// Opens an image for a disk and sizes the medium after it; false with Error set.
bool OpenImage(Disk &D, const std::string &Path, std::string &Error) {
  int Fd = open(Path.c_str(), (D.Media.ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (Fd < 0) {
    Error = "the image '" + Path + "' cannot be opened" + (D.Media.ReadOnly ? "" : " for writing") + " (" +
            std::strerror(errno) + ")";
    return false;
  }
  struct stat Info;
  if (fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode) || (UINT64)Info.st_size < D.Media.BlockSize) {
    Error = "the image '" + Path + "' is not a regular file of at least one block";
    close(Fd);
    return false;
  }
  if (D.Fd >= 0) close(D.Fd);
  D.Fd = Fd;
  D.Path = Path;
  // A partial block at the end of the file is not part of the medium.
  D.Media.LastBlock = (UINT64)Info.st_size / D.Media.BlockSize - 1;
  D.Media.MediaPresent = TRUE;
  return true;
}

// The checks every block transfer makes, in the order the status codes rank.
EFI_STATUS CheckTransfer(Disk *D, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, const VOID *Buffer) {
  if (D == nullptr) return EFI_INVALID_PARAMETER;
  if (!D->Media.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != D->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (BufferSize % D->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (D->Media.IoAlign > 1 && (uintptr_t)Buffer % D->Media.IoAlign != 0) return EFI_INVALID_PARAMETER;
  UINT64 Blocks = BufferSize / D->Media.BlockSize;
  if (Lba > D->Media.LastBlock || Blocks > D->Media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Whole transfers or nothing: short reads and interruptions are retried;
// end of file (an image that shrank under us) is a device error.
template <class Io, class Buffer>
bool Transfer(Io Call, int Fd, Buffer *Data, size_t Size, off_t Offset) {
  while (Size > 0) {
    ssize_t Done = Call(Fd, Data, Size, Offset);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) return false;
    Data += Done;
    Size -= (size_t)Done;
    Offset += Done;
  }
  return true;
}

// --- Called by other images through the block I/O table --------------------------

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  return DiskOf(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  Disk *D = DiskOf(This);
  EFI_STATUS Status = CheckTransfer(D, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(Status) || BufferSize == 0) return Status;
  if (D->ReadsLeft == 0) return EFI_DEVICE_ERROR;
  if (D->ReadsLeft != UINT64_MAX) --D->ReadsLeft;
  return Transfer(pread, D->Fd, static_cast<UINT8 *>(Buffer), BufferSize, (off_t)(Lba * D->Media.BlockSize))
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              VOID *Buffer) {
  Disk *D = DiskOf(This);
  if (D != nullptr && D->Media.MediaPresent && MediaId == D->Media.MediaId && D->Media.ReadOnly)
    return EFI_WRITE_PROTECTED;
  EFI_STATUS Status = CheckTransfer(D, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(Status) || BufferSize == 0) return Status;
  if (D->WritesLeft == 0) return EFI_DEVICE_ERROR;
  if (D->WritesLeft != UINT64_MAX) --D->WritesLeft;
  return Transfer(pwrite, D->Fd, static_cast<const UINT8 *>(Buffer), BufferSize, (off_t)(Lba * D->Media.BlockSize))
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  Disk *D = DiskOf(This);
  if (D == nullptr) return EFI_INVALID_PARAMETER;
  if (!D->Media.MediaPresent) return EFI_NO_MEDIA;
  if (D->Media.ReadOnly) return EFI_SUCCESS;
  return fsync(D->Fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// --- Making and removing disks ------------------------------------------------------

const AttachKind *FindKind(const std::string &Name) {
  for (const AttachKind &K : AttachKinds)
    if (Name == K.Name) return &K;
  return nullptr;
}

UINT64 CountAttached(const std::string &Kind) {
  UINT64 N = 0;
  for (auto &D : Disks()) N += D->Kind == Kind;
  return N;
}

UINT32 BlockSizeOf(MachineSection &S, UINT32 Default) {
  UINT64 Size = S.Number("block-size", Default);
  if (Size < 512 || Size > 65536 || (Size & (Size - 1)) != 0) {
    S.Error("block-size", "'block-size' is a power of two from 512 to 65536");
    return Default;
  }
  return (UINT32)Size;
}

UsbIdentity UsbIdentityOf(MachineSection &S) {
  UsbIdentity Id;
  Id.SubClass = Number8(S, "usb-subclass", USB_MASS_STORE_SCSI);
  Id.VendorId = Number16(S, "usb-vendor", Id.VendorId);
  Id.ProductId = Number16(S, "usb-product", Id.ProductId);
  Id.InterfaceNumber = Number8(S, "interface", 0);
  Id.Serial = FromUtf8(std::to_string(1000000000000000ull + CountAttached("usb")));
  return Id;
}

// Reads a [disk] section into a new disk; null with the errors recorded in
// the section when it does not describe one.
std::unique_ptr<Disk> DescribeDisk(MachineSection &S, const std::string &BaseDirectory) {
  std::string KindName = S.String("attach", "sata");
  const AttachKind *Kind = FindKind(KindName);
  if (Kind == nullptr) {
    S.Error("attach", "'attach' is sata, usb, cdrom, floppy, nvme or scsi, not '" + KindName + "'");
    for (auto &E : S.Entries) E.Used = true;  // the other keys depend on it: no more errors about them
    return nullptr;
  }
  auto D = std::make_unique<Disk>();
  D->Kind = Kind->Name;
  D->Media.MediaId = 1;
  // A USB CD drive has the block size and write protection of a CD.
  bool UsbCd = D->Kind == "usb" && S.Has("usb-subclass") && S.Number("usb-subclass") == USB_MASS_STORE_8020I;
  D->Media.BlockSize = BlockSizeOf(S, UsbCd ? 2048 : Kind->BlockSize);
  D->Media.ReadOnly = S.Boolean("read-only", Kind->ReadOnly || UsbCd);
  D->Media.RemovableMedia = S.Boolean("removable", Kind->Removable);
  D->Media.IoAlign = 0;
  D->Media.LogicalBlocksPerPhysicalBlock = 1;
  bool Present = S.Boolean("media-present", true);
  UINT64 Reads = S.Number("fail-reads-after", UINT64_MAX), Writes = S.Number("fail-writes-after", UINT64_MAX);
  D->ReadsLeft = Reads;
  D->WritesLeft = Writes;
  D->DevicePath = BuildDevicePath(S, *Kind, CountAttached(Kind->Name));
  std::optional<std::string> Image = S.OptionalString("image");
  size_t ErrorsBefore = S.Errors ? S.Errors->size() : 0;
  if (Present) {
    if (!Image || Image->empty()) {
      S.Error("image", "[disk] needs an 'image' (or media-present = false)");
      return nullptr;
    }
    std::string Path = (*Image)[0] == '/' || BaseDirectory.empty() ? *Image : BaseDirectory + "/" + *Image;
    std::string Error;
    if (!OpenImage(*D, Path, Error)) {
      S.Error("image", Error);
      return nullptr;
    }
  } else if (Image) {
    S.Error("image", "a disk without its medium has no 'image'");
  } else if (!D->Media.RemovableMedia) {
    S.Error("media-present", "only a removable disk can be without its medium");
  }
  if (S.Errors && S.Errors->size() != ErrorsBefore) return nullptr;
  return D;
}

EFI_STATUS InstallDisk(std::unique_ptr<Disk> D, MachineSection &S, EFI_HANDLE *Handle) {
  D->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &D->Media, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  Disk *Raw = D.get();
  Disks().push_back(std::move(D));
  EFI_STATUS Status = BootServices()->InstallMultipleProtocolInterfaces(
      &Raw->Handle, &gEfiDevicePathProtocolGuid, Raw->DevicePath.data(), &gEfiBlockIoProtocolGuid, &Raw->BlockIo,
      nullptr);
  if (!EFI_ERROR(Status) && Raw->Kind == "usb") {
    Status = InstallUsbIo(Raw->Handle, UsbIdentityOf(S));
    Raw->HasUsbIo = !EFI_ERROR(Status);
  }
  if (EFI_ERROR(Status)) {
    S.Error("attach", "the disk could not be installed (status " + std::to_string(Status & ~MAX_BIT) +
                          "; is another disk attached at the same place?)");
    if (Raw->Handle != nullptr)
      BootServices()->UninstallMultipleProtocolInterfaces(Raw->Handle, &gEfiDevicePathProtocolGuid,
                                                          Raw->DevicePath.data(), &gEfiBlockIoProtocolGuid,
                                                          &Raw->BlockIo, nullptr);
    if (Raw->Fd >= 0) close(Raw->Fd);
    Disks().pop_back();
    return Status;
  }
  *Handle = Raw->Handle;
  BootServices()->ConnectController(Raw->Handle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

void RemoveDisk(Disk &D) {
  EFI_BOOT_SERVICES *BS = BootServices();
  if (D.HoldsShellImage) ShellImageLocation() = {};
  if (IsValidHandle(D.Handle)) {
    BS->DisconnectController(D.Handle, nullptr, nullptr);
    if (D.HasUsbIo) RemoveUsbIo(D.Handle);
    BS->UninstallMultipleProtocolInterfaces(D.Handle, &gEfiDevicePathProtocolGuid, D.DevicePath.data(),
                                            &gEfiBlockIoProtocolGuid, &D.BlockIo, nullptr);
  }
  if (D.Fd >= 0) {
    if (!D.Media.ReadOnly) fsync(D.Fd);
    close(D.Fd);
    D.Fd = -1;
  }
}

// The bytes of a device path before its end node, or 0 when it is malformed.
size_t NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  size_t Size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *N = Path; !IsDevicePathEndType(N); N = NextDevicePathNode(N)) {
    if (DevicePathNodeLength(N) < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Size > 0x10000) return 0;
    Size += DevicePathNodeLength(N);
  }
  return Size;
}

// The first file system below the disk, in the order the handles were made.
EFI_HANDLE FirstFileSystemOn(const Disk &D) {
  size_t Prefix = D.DevicePath.size() - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (EFI_HANDLE H : AllHandles()) {
    auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(FindProtocol(H, gEfiDevicePathProtocolGuid));
    if (Path == nullptr || FindProtocol(H, gEfiSimpleFileSystemProtocolGuid) == nullptr) continue;
    if (NodeBytes(Path) >= Prefix && std::memcmp(Path, D.DevicePath.data(), Prefix) == 0) return H;
  }
  return nullptr;
}

void ClaimShellImage(MachineSection &S, Disk &D) {
  std::optional<std::string> Path = S.OptionalString("shell-image");
  if (!Path) return;
  if (Path->empty() || (*Path)[0] != '\\')
    S.Error("shell-image", "'shell-image' is a path from the volume's root, such as \\EFI\\BOOT\\BOOTX64.EFI");
  else if (ShellImageLocation().Device != nullptr)
    S.Error("shell-image", "the shell image is already on another file system");
  else if (EFI_HANDLE Fs = FirstFileSystemOn(D); Fs == nullptr)
    S.Error("shell-image", "the disk has no file system to hold the shell image");
  else {
    ShellImageLocation() = {Fs, FromUtf8(*Path)};
    D.HoldsShellImage = true;
  }
}

EFI_STATUS InstallDisks(Machine &M) {
  for (MachineSection *S : M.Sections("disk")) {
    // Sections from the command line (--disk) name images as the user sees them.
    std::string Base = S->Line == 0 || M.Directory == "." ? "" : M.Directory;
    std::unique_ptr<Disk> D = DescribeDisk(*S, Base);
    EFI_HANDLE Handle = nullptr;
    if (D != nullptr && !EFI_ERROR(InstallDisk(std::move(D), *S, &Handle))) ClaimShellImage(*S, *DiskOf(Handle));
  }
  return EFI_SUCCESS;
}

void ShutdownDisks() {
  // The newest first, so that nothing refers to a disk that is already gone.
  while (!Disks().empty()) {
    RemoveDisk(*Disks().back());
    Disks().pop_back();
  }
}

}  // namespace

EFI_STATUS AttachDisk(const std::map<std::string, std::string> &Keys, EFI_HANDLE *Handle, std::string *Error) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<MachineError> Errors;
  MachineSection S;
  S.Kind = "disk";
  S.File = "attached disk";
  S.Errors = &Errors;
  for (const auto &[Key, Value] : Keys) S.Entries.push_back({Key, Value, 0, false});
  std::unique_ptr<Disk> D = DescribeDisk(S, "");
  for (const auto &E : S.Entries)
    if (!E.Used) Errors.push_back({S.File, 0, "unknown key '" + E.Key + "' in [disk]"});
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (D != nullptr && Errors.empty()) Status = InstallDisk(std::move(D), S, Handle);
  if (Error != nullptr) {
    Error->clear();
    for (const auto &E : Errors) *Error += (Error->empty() ? "" : "\n") + E.Message;
  }
  return Status;
}

EFI_STATUS DetachDisk(EFI_HANDLE Handle) {
  Disk *D = DiskOf(Handle);
  if (D == nullptr) return EFI_NOT_FOUND;
  RemoveDisk(*D);
  std::erase_if(Disks(), [&](const std::unique_ptr<Disk> &P) { return P.get() == D; });
  return EFI_SUCCESS;
}

EFI_STATUS ChangeMedia(EFI_HANDLE Handle, const std::string &Image) {
  Disk *D = DiskOf(Handle);
  if (D == nullptr) return EFI_NOT_FOUND;
  if (!Image.empty()) {
    std::string Error;
    if (!OpenImage(*D, Image, Error)) {
      Diagnostic("%s", Error.c_str());
      return EFI_NOT_FOUND;
    }
  } else {
    if (D->Fd >= 0) close(D->Fd);
    D->Fd = -1;
    D->Media.MediaPresent = FALSE;
    D->Media.LastBlock = 0;
  }
  ++D->Media.MediaId;
  // What was built from the old medium is torn down and built again.
  return BootServices()->ReinstallProtocolInterface(D->Handle, &gEfiBlockIoProtocolGuid, &D->BlockIo, &D->BlockIo);
}

EFI_STATUS SetDiskFaults(EFI_HANDLE Handle, UINT64 Reads, UINT64 Writes) {
  Disk *D = DiskOf(Handle);
  if (D == nullptr) return EFI_NOT_FOUND;
  D->ReadsLeft = Reads;
  D->WritesLeft = Writes;
  return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> DiskHandles() {
  std::vector<EFI_HANDLE> Handles;
  for (auto &D : Disks()) Handles.push_back(D->Handle);
  return Handles;
}

HOSTED_COMPONENT(BlockDevices, "disks", DiskOrder, InstallDisks, ShutdownDisks);

}  // namespace Hosted
