// LoadImage: finds the file (the caller's buffer, a file system on the device
// path, or a load-file device), checks it as a PE32+ x86-64 EFI image with
// every offset bounded by the file, maps and relocates it in host memory and
// registers the image record that StartImage runs. An image whose resources
// hold an "HII" entry gets that package list as its
// EFI_HII_PACKAGE_LIST_PROTOCOL.
#include <IndustryStandard/PeImage.h>
#include <Library/Support/Status.h>
#include <Protocol/Hii.h>
#include <Protocol/LoadFile.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "Image.h"

namespace Hosted {
namespace {

// Files and images larger than this are refused before anything is
// allocated: no EFI image comes near it, and a file system that lies about a
// size must not exhaust the host.
constexpr UINT64 MaxImageBytes = 256ull << 20;
// A file-information record with a name longer than any file system allows.
constexpr UINT64 MaxFileInfoBytes = 64 << 10;
// The most sections the format's own loaders accept.
constexpr UINT16 MaxSections = 96;
constexpr UINT32 MaxSectionAlignment = 64 << 10;
constexpr UINT64 PageSize = EFI_PAGE_SIZE;
// File-header flag: the image has no relocations and runs only at ImageBase.
constexpr UINT16 RelocationsStripped = 0x0001;

// A bounded view of untrusted bytes: a read names its offset and is refused
// when any byte of it lies outside. Offsets and lengths come from 32-bit
// fields, so their sums never overflow 64 bits.
struct Span {
  const UINT8 *Data = nullptr;
  UINT64 Size = 0;

  bool Contains(UINT64 Offset, UINT64 Length) const { return Offset <= Size && Length <= Size - Offset; }
  template <class T>
  bool Read(UINT64 Offset, T &Out) const {
    if (!Contains(Offset, sizeof(T))) return false;
    std::memcpy(&Out, Data + Offset, sizeof(T));
    return true;
  }
};

// The memory types an image's subsystem gives its code and data.
struct SubsystemKind {
  UINT16 Subsystem;
  EFI_MEMORY_TYPE Code;
  EFI_MEMORY_TYPE Data;
};
constexpr SubsystemKind SubsystemKinds[] = {
    {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EfiLoaderCode, EfiLoaderData},
    {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, EfiBootServicesCode, EfiBootServicesData},
    {EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, EfiRuntimeServicesCode, EfiRuntimeServicesData},
};

const SubsystemKind *FindSubsystem(UINT16 Subsystem) {
  for (const SubsystemKind &K : SubsystemKinds)
    if (K.Subsystem == Subsystem) return &K;
  return nullptr;
}

// --- Headers -----------------------------------------------------------------

// The headers of a checked image, copied out of the file.
struct PeHeaders {
  EFI_IMAGE_FILE_HEADER File{};
  EFI_IMAGE_OPTIONAL_HEADER64 Optional{};  // directories past NumberOfRvaAndSizes are zero
  std::vector<EFI_IMAGE_SECTION_HEADER> Sections;
};

// The bytes a section covers in memory: its virtual size, or its raw size
// when the linker left the virtual size zero.
UINT64 MappedSize(const EFI_IMAGE_SECTION_HEADER &S) { return S.VirtualSize != 0 ? S.VirtualSize : S.SizeOfRawData; }
bool IsCode(const EFI_IMAGE_SECTION_HEADER &S) {
  return (S.Characteristics & (EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE)) != 0;
}
bool IsPowerOfTwo(UINT32 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

EFI_STATUS ReadOptionalHeader(const Span &File, UINT64 Offset, UINT64 Size, EFI_IMAGE_OPTIONAL_HEADER64 &O) {
  constexpr UINT64 FixedPart = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
  if (Size < FixedPart || !File.Contains(Offset, Size)) return EFI_LOAD_ERROR;
  std::memcpy(&O, File.Data + Offset, std::min<UINT64>(Size, sizeof(O)));
  if (O.Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) return EFI_LOAD_ERROR;
  if (FixedPart + (UINT64)O.NumberOfRvaAndSizes * sizeof(EFI_IMAGE_DATA_DIRECTORY) > Size) return EFI_LOAD_ERROR;
  // Bytes after the directories the image declares are not directories.
  for (UINT32 D = O.NumberOfRvaAndSizes; D < EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES; ++D) O.DataDirectory[D] = {};
  if (!IsPowerOfTwo(O.SectionAlignment) || !IsPowerOfTwo(O.FileAlignment) || O.FileAlignment > O.SectionAlignment ||
      O.SectionAlignment > MaxSectionAlignment)
    return EFI_LOAD_ERROR;
  if (O.SizeOfImage == 0 || O.SizeOfHeaders > O.SizeOfImage || O.SizeOfHeaders > File.Size) return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

// Sections lie after the headers in ascending, disjoint order, inside the
// image, with their raw data inside the file.
EFI_STATUS ReadSections(const Span &File, UINT64 Offset, UINT16 Count, PeHeaders &Pe) {
  const EFI_IMAGE_OPTIONAL_HEADER64 &O = Pe.Optional;
  if (Count == 0 || Count > MaxSections) return EFI_LOAD_ERROR;
  UINT64 TableSize = (UINT64)Count * sizeof(EFI_IMAGE_SECTION_HEADER);
  // The table is part of the headers the image finds at its base.
  if (!File.Contains(Offset, TableSize) || Offset + TableSize > O.SizeOfHeaders) return EFI_LOAD_ERROR;
  UINT64 End = O.SizeOfHeaders;
  for (UINT16 I = 0; I < Count; ++I) {
    EFI_IMAGE_SECTION_HEADER S;
    File.Read(Offset + (UINT64)I * sizeof(S), S);
    UINT64 Size = MappedSize(S);
    if (S.VirtualAddress < End || S.VirtualAddress % O.SectionAlignment != 0 ||
        (UINT64)S.VirtualAddress + Size > O.SizeOfImage)
      return EFI_LOAD_ERROR;
    if (S.SizeOfRawData != 0 && !File.Contains(S.PointerToRawData, S.SizeOfRawData)) return EFI_LOAD_ERROR;
    End = (UINT64)S.VirtualAddress + Size;
    Pe.Sections.push_back(S);
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckEntryAndRelocations(const PeHeaders &Pe) {
  const EFI_IMAGE_OPTIONAL_HEADER64 &O = Pe.Optional;
  // The entry point must be code the image maps, not a header or a gap.
  UINT64 Entry = O.AddressOfEntryPoint;
  bool EntryInCode = std::any_of(Pe.Sections.begin(), Pe.Sections.end(), [&](const EFI_IMAGE_SECTION_HEADER &S) {
    return IsCode(S) && Entry >= S.VirtualAddress && Entry - S.VirtualAddress < MappedSize(S);
  });
  if (!EntryInCode) return EFI_LOAD_ERROR;
  const EFI_IMAGE_DATA_DIRECTORY &Relocations = O.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if ((UINT64)Relocations.VirtualAddress + Relocations.Size > O.SizeOfImage) return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

// Checks everything about the image that can be checked before it is mapped.
// Malformed files give EFI_LOAD_ERROR; sound images this machine cannot run
// (another processor, not an EFI subsystem) give EFI_UNSUPPORTED.
EFI_STATUS ParseHeaders(const Span &File, PeHeaders &Pe) {
  EFI_IMAGE_DOS_HEADER Dos;
  if (!File.Read(0, Dos) || Dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) return EFI_LOAD_ERROR;
  UINT64 Nt = Dos.e_lfanew;
  UINT32 Signature = 0;
  if (!File.Read(Nt, Signature) || Signature != EFI_IMAGE_NT_SIGNATURE) return EFI_LOAD_ERROR;
  if (!File.Read(Nt + sizeof(Signature), Pe.File)) return EFI_LOAD_ERROR;
  // The optional header's layout depends on the processor: an image for
  // another one is not read further.
  if (Pe.File.Machine != EFI_IMAGE_MACHINE_X64) return EFI_UNSUPPORTED;
  UINT64 OptionalOffset = Nt + sizeof(Signature) + sizeof(EFI_IMAGE_FILE_HEADER);
  TRY(ReadOptionalHeader(File, OptionalOffset, Pe.File.SizeOfOptionalHeader, Pe.Optional));
  TRY(ReadSections(File, OptionalOffset + Pe.File.SizeOfOptionalHeader, Pe.File.NumberOfSections, Pe));
  TRY(CheckEntryAndRelocations(Pe));
  if (FindSubsystem(Pe.Optional.Subsystem) == nullptr) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// --- Mapping -------------------------------------------------------------------

// The image's memory: anonymous host pages, aligned as the image asks,
// unmapped when the last owner lets go.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;
  ~Mapping() { Reset(); }

  // Anywhere, aligned to Alignment (a power of two, at least a page).
  bool Allocate(UINT64 Size, UINT64 Alignment) {
    UINT64 Reserve = Size + Alignment - PageSize;
    void *Memory = mmap(nullptr, Reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Memory == MAP_FAILED) return false;
    uintptr_t Start = (uintptr_t)Memory;
    uintptr_t Aligned = (Start + Alignment - 1) & ~(uintptr_t)(Alignment - 1);
    if (Aligned != Start) munmap(Memory, Aligned - Start);
    if (Aligned + Size != Start + Reserve) munmap((void *)(Aligned + Size), Start + Reserve - (Aligned + Size));
    Base_ = (UINT8 *)Aligned;
    Size_ = Size;
    return true;
  }
  // Exactly at Address, or nothing (an image that cannot be relocated).
  bool AllocateAt(UINT64 Address, UINT64 Size) {
    if (Address % PageSize != 0) return false;
    void *Memory = mmap((void *)(uintptr_t)Address, Size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (Memory == MAP_FAILED) return false;
    if ((uintptr_t)Memory != Address) {
      munmap(Memory, Size);
      return false;
    }
    Base_ = (UINT8 *)Memory;
    Size_ = Size;
    return true;
  }
  void Reset() {
    if (Base_ != nullptr) munmap(Base_, Size_);
    Base_ = nullptr;
    Size_ = 0;
  }
  UINT8 *Base() const { return Base_; }
  UINT64 Size() const { return Size_; }

 private:
  UINT8 *Base_ = nullptr;
  UINT64 Size_ = 0;
};

// Applies the base relocations for Delta. Every block and every fixup target
// is checked against the image; a kind of fixup other than the two an x86-64
// image uses makes the image unloadable.
EFI_STATUS Relocate(UINT8 *Base, UINT64 ImageSize, const EFI_IMAGE_DATA_DIRECTORY &Directory, UINT64 Delta) {
  UINT64 Offset = Directory.VirtualAddress;
  UINT64 End = Offset + Directory.Size;
  while (Offset < End) {
    EFI_IMAGE_BASE_RELOCATION Block;
    if (End - Offset < sizeof(Block)) return EFI_LOAD_ERROR;
    std::memcpy(&Block, Base + Offset, sizeof(Block));
    if (Block.SizeOfBlock < sizeof(Block) || Block.SizeOfBlock > End - Offset || Block.SizeOfBlock % 2 != 0)
      return EFI_LOAD_ERROR;
    for (UINT64 At = Offset + sizeof(Block); At < Offset + Block.SizeOfBlock; At += sizeof(UINT16)) {
      UINT16 Fixup;
      std::memcpy(&Fixup, Base + At, sizeof(Fixup));
      UINT64 Target = (UINT64)Block.VirtualAddress + (Fixup & 0xFFF);
      switch (Fixup >> 12) {
        case EFI_IMAGE_REL_BASED_ABSOLUTE:  // padding
          break;
        case EFI_IMAGE_REL_BASED_DIR64: {
          if (Target > ImageSize || ImageSize - Target < sizeof(UINT64)) return EFI_LOAD_ERROR;
          UINT64 Value;
          std::memcpy(&Value, Base + Target, sizeof(Value));
          Value += Delta;
          std::memcpy(Base + Target, &Value, sizeof(Value));
          break;
        }
        default:
          return EFI_LOAD_ERROR;
      }
    }
    Offset += Block.SizeOfBlock;
  }
  return EFI_SUCCESS;
}

// Page protections from the sections: code runs, data is written, a page two
// kinds of section share gets both, and headers and gaps are only read.
EFI_STATUS Protect(const Mapping &Memory, const PeHeaders &Pe) {
  std::vector<int> Pages(Memory.Size() / PageSize, PROT_READ);
  for (const EFI_IMAGE_SECTION_HEADER &S : Pe.Sections) {
    UINT64 Size = MappedSize(S);
    if (Size == 0) continue;
    bool Code = IsCode(S);
    int Access = PROT_READ | (Code ? PROT_EXEC : 0) |
                 (!Code || (S.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0 ? PROT_WRITE : 0);
    for (UINT64 Page = S.VirtualAddress / PageSize; Page <= (S.VirtualAddress + Size - 1) / PageSize; ++Page)
      Pages[Page] |= Access;
  }
  for (size_t Start = 0; Start < Pages.size();) {
    size_t End = Start + 1;
    while (End < Pages.size() && Pages[End] == Pages[Start]) ++End;
    if (mprotect(Memory.Base() + Start * PageSize, (End - Start) * PageSize, Pages[Start]) != 0) {
      Diagnostic("LoadImage: the host refused page protections for an image");
      return EFI_OUT_OF_RESOURCES;
    }
    Start = End;
  }
  return EFI_SUCCESS;
}

// Copies the headers and sections of a checked file into fresh memory
// (zero beyond each section's raw data), relocates and protects it.
EFI_STATUS MapImage(const Span &File, const PeHeaders &Pe, Mapping &Memory) {
  const EFI_IMAGE_OPTIONAL_HEADER64 &O = Pe.Optional;
  if (O.SizeOfImage > MaxImageBytes) return EFI_OUT_OF_RESOURCES;
  UINT64 Size = ((UINT64)O.SizeOfImage + PageSize - 1) & ~(PageSize - 1);
  const EFI_IMAGE_DATA_DIRECTORY &Relocations = O.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (Relocations.Size == 0 && (Pe.File.Characteristics & RelocationsStripped) != 0) {
    if (!Memory.AllocateAt(O.ImageBase, Size)) return EFI_LOAD_ERROR;
  } else if (!Memory.Allocate(Size, std::max<UINT64>(PageSize, O.SectionAlignment))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Base = Memory.Base();
  std::memcpy(Base, File.Data, O.SizeOfHeaders);
  for (const EFI_IMAGE_SECTION_HEADER &S : Pe.Sections) {
    UINT64 Copy = std::min<UINT64>(S.SizeOfRawData, MappedSize(S));
    if (Copy != 0) std::memcpy(Base + S.VirtualAddress, File.Data + S.PointerToRawData, Copy);
  }
  UINT64 Delta = (UINT64)(uintptr_t)Base - O.ImageBase;
  // Relocations are walked even when the image landed at its preferred base,
  // so that a broken table is refused wherever the host puts the image.
  TRY(Relocate(Base, O.SizeOfImage, Relocations, Delta));
  return Protect(Memory, Pe);
}

// --- Resources -------------------------------------------------------------------

// The resource tree is as untrusted as the rest of the file: every entry,
// name and data block is read within the directory the image declares (or,
// for the data, within the image), and the walk down is bounded in depth.
constexpr int MaxResourceDepth = 8;

struct ResourceTree {
  Span Image;      // the mapped image
  Span Directory;  // the directory's bytes

  // The first entry of the directory at Offset, or false when it has none.
  bool FirstEntry(UINT64 Offset, EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY &Entry) const {
    EFI_IMAGE_RESOURCE_DIRECTORY Header;
    if (!Directory.Read(Offset, Header)) return false;
    if ((UINT32)Header.NumberOfNamedEntries + Header.NumberOfIdEntries == 0) return false;
    return Directory.Read(Offset + sizeof(Header), Entry);
  }
  bool NameIs(const EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY &Entry, const char16_t *Wanted) const {
    if ((Entry.Name & EFI_IMAGE_RESOURCE_NAME_IS_STRING) == 0) return false;
    UINT64 Offset = Entry.Name & ~EFI_IMAGE_RESOURCE_NAME_IS_STRING;
    EFI_IMAGE_RESOURCE_DIRECTORY_STRING Name;
    if (!Directory.Read(Offset, Name)) return false;
    std::u16string Want(Wanted);
    if (Name.Length != Want.size()) return false;
    for (size_t I = 0; I < Want.size(); ++I) {
      CHAR16 C;
      if (!Directory.Read(Offset + sizeof(Name) + I * sizeof(CHAR16), C) || C != Want[I]) return false;
    }
    return true;
  }
  // Follows the first entry of each directory down to a data entry.
  bool Data(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY Entry, Span &Out) const {
    for (int Depth = 0; (Entry.OffsetToData & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0; ++Depth)
      if (Depth == MaxResourceDepth || !FirstEntry(Entry.OffsetToData & ~EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY, Entry))
        return false;
    EFI_IMAGE_RESOURCE_DATA_ENTRY Leaf;
    if (!Directory.Read(Entry.OffsetToData, Leaf) || !Image.Contains(Leaf.OffsetToData, Leaf.Size)) return false;
    Out = {Image.Data + Leaf.OffsetToData, Leaf.Size};
    return true;
  }
};

// The package list of the image's "HII" resource, copied, or empty when the
// image has none or its directory or list does not hold together.
std::vector<UINT8> HiiPackageList(const Mapping &Memory, const PeHeaders &Pe) {
  const EFI_IMAGE_DATA_DIRECTORY &Resources = Pe.Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE];
  Span Image{Memory.Base(), Pe.Optional.SizeOfImage};
  if (Resources.Size == 0 || !Image.Contains(Resources.VirtualAddress, Resources.Size)) return {};
  ResourceTree Tree{Image, {Image.Data + Resources.VirtualAddress, Resources.Size}};
  EFI_IMAGE_RESOURCE_DIRECTORY Root;
  if (!Tree.Directory.Read(0, Root)) return {};
  for (UINT32 I = 0; I < Root.NumberOfNamedEntries; ++I) {
    EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY Entry;
    if (!Tree.Directory.Read(sizeof(Root) + (UINT64)I * sizeof(Entry), Entry)) return {};
    if (!Tree.NameIs(Entry, u"HII")) continue;
    Span List;
    if (!Tree.Data(Entry, List)) return {};
    // The list must fit the block it came in; what is inside is the HII
    // database's to judge when someone registers it.
    EFI_HII_PACKAGE_LIST_HEADER Header;
    if (!List.Read(0, Header) || Header.PackageLength < sizeof(Header) || Header.PackageLength > List.Size) return {};
    return std::vector<UINT8>(List.Data, List.Data + Header.PackageLength);
  }
  return {};
}

// --- Finding the file ------------------------------------------------------------

// The file an image comes from and where it was found.
struct FileSource {
  std::vector<UINT8> Bytes;
  EFI_HANDLE Device = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr;  // the path after the device
};

// Sizes a buffer for untrusted contents; false when the host has no memory.
bool Resize(std::vector<UINT8> &Bytes, UINT64 Size) {
  try {
    Bytes.resize(Size);
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// Closes a file of a file system when the loader is done with it.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  ~OpenFile() { Reset(nullptr); }
  void Reset(EFI_FILE_PROTOCOL *File) {
    if (File_ != nullptr && File_->Close != nullptr) File_->Close(File_);
    File_ = File;
  }
  EFI_FILE_PROTOCOL *Get() const { return File_; }

 private:
  EFI_FILE_PROTOCOL *File_ = nullptr;
};

// The names in the file-path nodes that follow the device. Each node is
// read within its own length (a name need not be terminated); any other kind
// of node means the path names no file on this device.
EFI_STATUS FileNames(const EFI_DEVICE_PATH_PROTOCOL *Path, std::vector<std::u16string> &Names) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) return EFI_NOT_FOUND;
    UINT16 Length = DevicePathNodeLength(Node);
    if ((Length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) % sizeof(CHAR16) != 0) return EFI_INVALID_PARAMETER;
    const UINT8 *Text = reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    std::u16string Name;
    for (size_t I = 0; I + sizeof(CHAR16) <= Length - sizeof(EFI_DEVICE_PATH_PROTOCOL); I += sizeof(CHAR16)) {
      CHAR16 C;
      std::memcpy(&C, Text + I, sizeof(C));
      if (C == 0) break;
      Name.push_back(C);
    }
    if (!Name.empty()) Names.push_back(std::move(Name));
  }
  return Names.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS FileSizeOf(EFI_FILE_PROTOCOL *File, UINT64 &Size) {
  if (File->GetInfo == nullptr) return EFI_DEVICE_ERROR;
  std::vector<UINT64> Info(64);  // 512 bytes, aligned for EFI_FILE_INFO
  UINTN InfoSize = Info.size() * sizeof(UINT64);
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    if (InfoSize > MaxFileInfoBytes) return EFI_DEVICE_ERROR;
    Info.resize(InfoSize / sizeof(UINT64) + 1);
    InfoSize = Info.size() * sizeof(UINT64);
    Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data());
  }
  if (EFI_ERROR(Status)) return Status;
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) return EFI_DEVICE_ERROR;
  const auto *FileInfo = reinterpret_cast<const EFI_FILE_INFO *>(Info.data());
  if ((FileInfo->Attribute & EFI_FILE_DIRECTORY) != 0) return EFI_NOT_FOUND;
  Size = FileInfo->FileSize;
  return EFI_SUCCESS;
}

// Reads a whole file, at most MaxImageBytes. A file that ends early is
// taken as it is; the image checks then judge it.
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL *File, std::vector<UINT8> &Bytes) {
  UINT64 Size = 0;
  TRY(FileSizeOf(File, Size));
  if (Size > MaxImageBytes) return EFI_OUT_OF_RESOURCES;
  if (File->Read == nullptr) return EFI_DEVICE_ERROR;
  if (!Resize(Bytes, Size)) return EFI_OUT_OF_RESOURCES;
  UINT64 Done = 0;
  while (Done < Size) {
    UINTN Chunk = Size - Done;
    EFI_STATUS Status = File->Read(File, &Chunk, Bytes.data() + Done);
    if (EFI_ERROR(Status)) return Status;
    if (Chunk > Size - Done) return EFI_DEVICE_ERROR;
    if (Chunk == 0) break;
    Done += Chunk;
  }
  Bytes.resize(Done);
  return EFI_SUCCESS;
}

// The device's file system, then one file-path node after the other, each
// opened relative to the one before.
EFI_STATUS ReadFromFileSystem(EFI_DEVICE_PATH_PROTOCOL *Path, FileSource &Source) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Device = nullptr;
  if (BootServices()->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Device) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  auto *FileSystem =
      static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(FindProtocol(Device, gEfiSimpleFileSystemProtocolGuid));
  if (FileSystem == nullptr || FileSystem->OpenVolume == nullptr) return EFI_NOT_FOUND;
  std::vector<std::u16string> Names;
  TRY(FileNames(Remaining, Names));
  OpenFile Current;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) return Status;
  if (Root == nullptr) return EFI_DEVICE_ERROR;
  Current.Reset(Root);
  for (std::u16string &Name : Names) {
    if (Current.Get()->Open == nullptr) return EFI_DEVICE_ERROR;
    EFI_FILE_PROTOCOL *Next = nullptr;
    Status = Current.Get()->Open(Current.Get(), &Next, Name.data(), EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(Status)) return Status;
    if (Next == nullptr) return EFI_NOT_FOUND;
    Current.Reset(Next);
  }
  TRY(ReadWholeFile(Current.Get(), Source.Bytes));
  Source.Device = Device;
  Source.FilePath = Remaining;
  return EFI_SUCCESS;
}

// A device that produces the file itself: asked for the size first, then
// for the bytes.
EFI_STATUS ReadFromLoadFile(EFI_GUID *Protocol, BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *Path,
                            FileSource &Source) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Device = nullptr;
  if (BootServices()->LocateDevicePath(Protocol, &Remaining, &Device) != EFI_SUCCESS) return EFI_NOT_FOUND;
  auto *Loader = static_cast<EFI_LOAD_FILE_PROTOCOL *>(FindProtocol(Device, *Protocol));
  if (Loader == nullptr || Loader->LoadFile == nullptr) return EFI_NOT_FOUND;
  UINTN Size = 0;
  EFI_STATUS Status = Loader->LoadFile(Loader, Remaining, BootPolicy, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  if (Size > MaxImageBytes) return EFI_OUT_OF_RESOURCES;
  if (!Resize(Source.Bytes, Size)) return EFI_OUT_OF_RESOURCES;
  UINTN Got = Size;
  Status = Loader->LoadFile(Loader, Remaining, BootPolicy, &Got, Source.Bytes.data());
  if (EFI_ERROR(Status)) return Status;
  if (Got > Size) return EFI_DEVICE_ERROR;
  Source.Bytes.resize(Got);
  Source.Device = Device;
  Source.FilePath = Remaining;
  return EFI_SUCCESS;
}

// The ways a device path can lead to a file, in the order firmware tries
// them; the second load-file form never serves boot options.
EFI_STATUS FindFile(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *Path, FileSource &Source) {
  EFI_STATUS Status = ReadFromFileSystem(Path, Source);
  if (Status != EFI_NOT_FOUND) return Status;
  if (!BootPolicy) {
    Status = ReadFromLoadFile(&gEfiLoadFile2ProtocolGuid, FALSE, Path, Source);
    if (Status != EFI_NOT_FOUND) return Status;
  }
  return ReadFromLoadFile(&gEfiLoadFileProtocolGuid, BootPolicy, Path, Source);
}

// Package lists an agent would not give up when their image went.
std::vector<std::shared_ptr<std::vector<UINT8>>> &RetiredPackageLists() {
  static std::vector<std::shared_ptr<std::vector<UINT8>>> Lists;
  return Lists;
}

}  // namespace

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                            VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  if (ImageHandle == nullptr || FindProtocol(ParentImageHandle, gEfiLoadedImageProtocolGuid) == nullptr)
    return EFI_INVALID_PARAMETER;
  if (SourceBuffer == nullptr && DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  // The loader works on its own copy of the path, whose size is known.
  std::vector<UINT8> FullPath = CopyDevicePath(DevicePath);
  if (DevicePath != nullptr && FullPath.empty()) return EFI_INVALID_PARAMETER;
  auto *Path = FullPath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FullPath.data());

  FileSource Source;
  Span File;
  if (SourceBuffer != nullptr) {
    File = {static_cast<const UINT8 *>(SourceBuffer), SourceSize};
    Source.FilePath = Path;
  } else {
    TRY(FindFile(BootPolicy, Path, Source));
    File = {Source.Bytes.data(), Source.Bytes.size()};
  }

  PeHeaders Pe;
  TRY(ParseHeaders(File, Pe));
  auto Memory = std::make_shared<Mapping>();
  TRY(MapImage(File, Pe, *Memory));

  const SubsystemKind *Kind = FindSubsystem(Pe.Optional.Subsystem);
  auto Image = std::make_unique<ImageRecord>();
  Image->Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Memory->Base() + Pe.Optional.AddressOfEntryPoint);
  Image->FilePath = CopyDevicePath(Source.FilePath);
  Image->DevicePath = std::move(FullPath);
  Image->Subsystem = Pe.Optional.Subsystem;
  EFI_LOADED_IMAGE_PROTOCOL &Loaded = Image->Loaded;
  Loaded.ParentHandle = ParentImageHandle;
  Loaded.DeviceHandle = Source.Device;
  Loaded.FilePath =
      Image->FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Image->FilePath.data());
  Loaded.ImageBase = Memory->Base();
  Loaded.ImageSize = Pe.Optional.SizeOfImage;
  Loaded.ImageCodeType = Kind->Code;
  Loaded.ImageDataType = Kind->Data;
  // The package list is a copy, so that an agent that keeps the protocol
  // open past the unload still reads valid memory (it is then kept).
  auto Packages = std::make_shared<std::vector<UINT8>>(HiiPackageList(*Memory, Pe));
  // The record owns the mapping: it goes with an explicit release, or with
  // the record itself when registration fails.
  Image->Release = [Memory, Packages](ImageRecord &Record) {
    if (!Packages->empty() && Record.Handle != nullptr &&
        BootServices()->UninstallProtocolInterface(Record.Handle, &gEfiHiiPackageListProtocolGuid, Packages->data()) !=
            EFI_SUCCESS)
      RetiredPackageLists().push_back(Packages);
    Memory->Reset();
  };
  TRY(RegisterImage(std::move(Image), ImageHandle));
  if (!Packages->empty()) {
    EFI_HANDLE Handle = *ImageHandle;
    if (BootServices()->InstallProtocolInterface(&Handle, &gEfiHiiPackageListProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 Packages->data()) != EFI_SUCCESS)
      Packages->clear();
  }
  return EFI_SUCCESS;
}

}  // namespace Hosted
