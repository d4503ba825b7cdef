// The storage stack on mutated disk images: the input's bytes are a disk
// (padded to whole 512-byte blocks), attached as a SATA disk so that the
// partition and FAT drivers bind to it. Every file system found is walked
// (directories, file contents, volume information), then written: a file
// created, extended and read back, a directory made, the first file found
// deleted. Walks are bounded so that a directory loop the driver misses is
// a finding, not a hang.
#include <Guid/FileInfo.h>
#include <Platform/Hosted/Firmware.h>
#include <Protocol/SimpleFileSystem.h>

#include <fstream>
#include <vector>

#include "FuzzSupport.h"

namespace {

// The root is depth 0 and a child is entered while its parent's depth is below 8, so directories
// at depths 0 to 8 are read.
constexpr int MaxDepth = 8;
constexpr size_t MaxEntries = 256;
constexpr size_t MaxReadBytes = 1 << 20;

// One Walk is passed by reference through the whole recursion, so the entry and byte limits cover
// a volume's entire tree, not each directory.
struct Walk {
  size_t Entries = 0;
  size_t ReadBytes = 0;
  std::u16string FirstFile;
};

// Asks twice: a null buffer with size 0 must give EFI_BUFFER_TOO_SMALL and the needed size, then
// the real call fills it. Any other answer, or a size above 64 KiB, gives an empty vector.
std::vector<UINT8> Info(EFI_FILE_PROTOCOL *File, EFI_GUID &Type) {
  UINTN Size = 0;
  if (File->GetInfo(File, &Type, &Size, nullptr) != EFI_BUFFER_TOO_SMALL || Size > (1u << 16)) return {};
  std::vector<UINT8> Buffer(Size);
  if (File->GetInfo(File, &Type, &Size, Buffer.data()) != EFI_SUCCESS) return {};
  return Buffer;
}

// The budget is tested after each read, so a file met once it is spent still gets one read. With
// full 4096-byte reads, 256 of them reach the limit exactly and the 257th stops the loop.
void ReadContent(EFI_FILE_PROTOCOL *File, Walk &W) {
  UINT8 Buffer[4096];
  for (;;) {
    UINTN Size = sizeof(Buffer);
    if (File->Read(File, &Size, Buffer) != EFI_SUCCESS || Size == 0) return;
    if (Size > sizeof(Buffer)) Fuzz::Finding("Read says it read more than the buffer");
    W.ReadBytes += Size;
    if (W.ReadBytes > MaxReadBytes) return;
  }
}

void WalkDirectory(EFI_FILE_PROTOCOL *Directory, int Depth, Walk &W) {
  std::vector<UINT8> Buffer(1024);
  for (;;) {
    UINTN Size = Buffer.size();
    EFI_STATUS Status = Directory->Read(Directory, &Size, Buffer.data());
    // A read refused for size does not advance the directory, so the retry gets the same entry. A
    // demand above 64 KiB falls through to the return below.
    if (Status == EFI_BUFFER_TOO_SMALL && Size <= (1u << 16)) {
      Buffer.resize(Size);
      continue;
    }
    if (Status != EFI_SUCCESS || Size == 0) return;
    // Checked before the cast: the fixed fields and at least one name character must lie inside
    // the buffer.
    if (Size < offsetof(EFI_FILE_INFO, FileName) + sizeof(CHAR16) || Size > Buffer.size())
      Fuzz::Finding("a directory entry of %zu bytes", (size_t)Size);
    // The count stays above the limit, so each outer level also returns at its next entry, after
    // closing its child.
    if (++W.Entries > MaxEntries) return;
    auto *Entry = reinterpret_cast<EFI_FILE_INFO *>(Buffer.data());
    // The name is bounded by the entry's size, then cut at the first null if there is one.
    size_t NameChars = (Size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16);
    std::u16string Name(Entry->FileName, NameChars);
    Name = Name.substr(0, Name.find(u'\0'));
    // Following the dot entries would lead back into this directory or its parent.
    if (Name == u"." || Name == u".." || Name.empty()) continue;
    EFI_FILE_PROTOCOL *Child = nullptr;
    if (Directory->Open(Directory, &Child, Name.data(), EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) continue;
    Info(Child, gEfiFileInfoGuid);
    // Entry still points into this level's Buffer; the recursion has a buffer of its own.
    if (Entry->Attribute & EFI_FILE_DIRECTORY) {
      if (Depth < MaxDepth) WalkDirectory(Child, Depth + 1, W);
    } else {
      // Only a root-level name is kept, because Write opens it relative to the root.
      if (W.FirstFile.empty() && Depth == 0) W.FirstFile = Name;
      ReadContent(Child, W);
    }
    Child->Close(Child);
  }
}

void Write(EFI_FILE_PROTOCOL *Root, const Walk &W) {
  EFI_FILE_PROTOCOL *File = nullptr;
  CHAR16 NewName[] = u"NEWFILE.TXT";
  if (Root->Open(Root, &File, NewName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0) ==
      EFI_SUCCESS) {
    // More than ReadContent's buffer holds: if all 5000 bytes are stored, they come back as 4096
    // and then 904.
    std::vector<UINT8> Bytes(5000, 'x');
    UINTN Size = Bytes.size();
    File->Write(File, &Size, Bytes.data());
    // Writing leaves the position at the end of the data, where a read would find nothing.
    File->SetPosition(File, 0);
    // A fresh Walk, so bytes already counted for the volume do not shorten this read.
    Walk Again;
    ReadContent(File, Again);
    File->Flush(File);
    File->Close(File);
  }
  EFI_FILE_PROTOCOL *Directory = nullptr;
  CHAR16 DirName[] = u"NEWDIR";
  if (Root->Open(Root, &Directory, DirName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                 EFI_FILE_DIRECTORY) == EFI_SUCCESS)
    Directory->Close(Directory);
  if (!W.FirstFile.empty()) {
    std::u16string Name = W.FirstFile;
    EFI_FILE_PROTOCOL *Victim = nullptr;
    // Delete closes the handle whatever its result, so no Close follows.
    if (Root->Open(Root, &Victim, Name.data(), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0) == EFI_SUCCESS)
      Victim->Delete(Victim);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string Image = Fuzz::ScratchDirectory() + "/disk.img";
  {
    std::vector<char> Bytes(Data, Data + Size);
    // Rounds up to whole blocks: 513 bytes become 1024, 512 stay 512, and an empty input still
    // gets one block.
    Bytes.resize((Bytes.size() + 511) / 512 * 512 + (Bytes.empty() ? 512 : 0), 0);
    // The temporary stream closes at the end of this statement, so the image is complete before
    // the machine opens it.
    std::ofstream(Image, std::ios::binary | std::ios::trunc).write(Bytes.data(), (std::streamsize)Bytes.size());
  }
  Fuzz::Machine Machine("[disk]\nimage = " + Image + "\n");
  EFI_BOOT_SERVICES *BS = Hosted::BootServices();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (BS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return 0;
  for (UINTN I = 0; I < Count; ++I) {
    void *Interface = nullptr;
    if (BS->HandleProtocol(Handles[I], &gEfiSimpleFileSystemProtocolGuid, &Interface) != EFI_SUCCESS) continue;
    auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
    EFI_FILE_PROTOCOL *Root = nullptr;
    if (FileSystem->OpenVolume(FileSystem, &Root) != EFI_SUCCESS) continue;
    Info(Root, gEfiFileSystemInfoGuid);
    Info(Root, gEfiFileSystemVolumeLabelInfoIdGuid);
    Walk W;
    WalkDirectory(Root, 0, W);
    Write(Root, W);
    Root->Close(Root);
  }
  BS->FreePool(Handles);
  return 0;
}
