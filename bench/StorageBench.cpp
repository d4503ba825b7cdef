// Writes a file through the firmware's file protocol and reads it back: on
// a FAT volume in a disk image, or on a host directory. bench/storage.sh
// runs it and sets the figures against dd on the host.
//
//   bench-storage (--image FILE | --dir DIR) [--mib N] [--chunk-kib N]
//
// Prints "name = value" lines: bytes, write_ns (with the final Flush and
// Close), read_ns; exits with 1 when something fails or the data read back
// is not what was written.
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Machine.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const Base = R"(
[firmware]
vendor = Bench Firmware
[console]
model = screen
[clock]
mode = virtual
)";

struct Options {
  std::string Image, Directory;
  unsigned long long MiB = 256, ChunkKiB = 1024;
};

bool Parse(int Argc, char **Argv, Options &O) {
  for (int I = 1; I + 1 < Argc; I += 2) {
    std::string Key = Argv[I], Value = Argv[I + 1];
    if (Key == "--image")
      O.Image = Value;
    else if (Key == "--dir")
      O.Directory = Value;
    else if (Key == "--mib")
      O.MiB = std::stoull(Value);
    else if (Key == "--chunk-kib")
      O.ChunkKiB = std::stoull(Value);
    else
      return false;
  }
  return (O.Image.empty() != O.Directory.empty()) && O.MiB > 0 && O.ChunkKiB > 0 && Argc % 2 == 1;
}

long long Since(std::chrono::steady_clock::time_point Start) {
  return (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Start)
      .count();
}

bool Check(EFI_STATUS Status, const char *What) {
  if (Status == EFI_SUCCESS) return true;
  std::fprintf(stderr, "bench-storage: %s failed (status 0x%llx)\n", What, (unsigned long long)Status);
  return false;
}

// The content: a pattern that is neither zeros nor the same in every chunk.
void FillChunk(std::vector<UINT8> &Chunk, UINT64 Index) {
  UINT64 X = 0x9E3779B97F4A7C15ull * (Index + 1);
  for (size_t I = 0; I < Chunk.size(); I += 8) {
    X ^= X << 13, X ^= X >> 7, X ^= X << 17;
    std::memcpy(&Chunk[I], &X, std::min<size_t>(8, Chunk.size() - I));
  }
}

bool Run(EFI_FILE_PROTOCOL *Root, const Options &O) {
  CHAR16 Name[] = u"bench.bin";
  EFI_FILE_PROTOCOL *F = nullptr;
  const UINT64 Create = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
  // A file left by an earlier run goes first.
  if (Root->Open(Root, &F, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0) == EFI_SUCCESS) F->Delete(F);
  std::vector<UINT8> Chunk(O.ChunkKiB * 1024), Back(Chunk.size()), Expected(Chunk.size());
  UINT64 Chunks = O.MiB * 1024 / O.ChunkKiB;
  // The chunks are made before the clock starts: only the file protocol is timed.
  std::vector<std::vector<UINT8>> Content(std::min<UINT64>(Chunks, 16), Chunk);
  for (size_t I = 0; I < Content.size(); ++I) FillChunk(Content[I], I);

  auto Start = std::chrono::steady_clock::now();
  if (!Check(Root->Open(Root, &F, Name, Create, 0), "create")) return false;
  for (UINT64 I = 0; I < Chunks; ++I) {
    UINTN Size = Chunk.size();
    if (!Check(F->Write(F, &Size, Content[I % Content.size()].data()), "write")) return false;
  }
  if (!Check(F->Flush(F), "flush") || !Check(F->Close(F), "close")) return false;
  long long WriteNs = Since(Start);

  Start = std::chrono::steady_clock::now();
  if (!Check(Root->Open(Root, &F, Name, EFI_FILE_MODE_READ, 0), "open")) return false;
  UINT64 Total = 0;
  bool Same = true;
  for (UINT64 I = 0;; ++I) {
    UINTN Size = Back.size();
    if (!Check(F->Read(F, &Size, Back.data()), "read")) return false;
    if (Size == 0) break;
    Same &= Size == Back.size() && std::memcmp(Back.data(), Content[I % Content.size()].data(), Size) == 0;
    Total += Size;
  }
  F->Close(F);
  long long ReadNs = Since(Start);

  if (Root->Open(Root, &F, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0) == EFI_SUCCESS) F->Delete(F);
  std::printf("bytes = %llu\nwrite_ns = %lld\nread_ns = %lld\n", (unsigned long long)Total, WriteNs, ReadNs);
  if (!Same || Total != Chunks * Chunk.size()) {
    std::fprintf(stderr, "bench-storage: the data read back differs from what was written\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int Argc, char **Argv) {
  Options O;
  if (!Parse(Argc, Argv, O)) {
    std::fprintf(stderr, "usage: bench-storage (--image FILE | --dir DIR) [--mib N] [--chunk-kib N]\n");
    return 2;
  }
  std::string Description = std::string(Base) + (O.Image.empty() ? "[filesystem]\npath = " + O.Directory + "\n"
                                                                 : "[disk]\nimage = " + O.Image + "\n");
  Hosted::Machine M;
  if (!M.Parse(Description, "bench machine") || Hosted::InstallComponents(M) != EFI_SUCCESS || !M.Errors.empty()) {
    for (const auto &E : M.Errors) std::fprintf(stderr, "bench-storage: %s\n", E.Text().c_str());
    return 1;
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  bool Good = Check(Hosted::BootServices()->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr,
                                                               &Count, &Handles),
                    "finding the file system") &&
              Check(Hosted::BootServices()->HandleProtocol(Handles[0], &gEfiSimpleFileSystemProtocolGuid, (void **)&Fs),
                    "the file system") &&
              Check(Fs->OpenVolume(Fs, &Root), "opening the volume") && Run(Root, O);
  if (Root != nullptr) Root->Close(Root);
  if (Handles != nullptr) Hosted::PoolFree(Handles);
  Hosted::ShutdownComponents();
  return Good ? 0 : 1;
}
