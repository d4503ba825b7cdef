// The replay driver: runs a fuzz target over files without libFuzzer, so
// that every build's test run replays the kept corpus and every crash input
// found so far. Arguments are files or directories (every regular file in
// them, in name order); a directory that does not exist is skipped, so a
// target without crash inputs needs no empty directory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *Argc, char ***Argv);

namespace {

std::vector<std::filesystem::path> InputsOf(const std::filesystem::path &Path) {
  std::error_code Error;
  if (!std::filesystem::is_directory(Path, Error)) {
    if (std::filesystem::is_regular_file(Path, Error)) return {Path};
    return {};
  }
  std::vector<std::filesystem::path> Files;
  for (const auto &Entry : std::filesystem::directory_iterator(Path, Error))
    if (Entry.is_regular_file(Error) && Entry.path().filename().string()[0] != '.') Files.push_back(Entry.path());
  std::sort(Files.begin(), Files.end());
  return Files;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&Argc, &Argv);
  size_t Count = 0;
  for (int I = 1; I < Argc; ++I)
    for (const auto &File : InputsOf(Argv[I])) {
      std::ifstream In(File, std::ios::binary);
      std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      // The name goes out first, so that a crash says which input it was.
      std::fprintf(stderr, "replay %s\n", File.c_str());
      LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
      ++Count;
    }
  std::printf("%zu input(s) replayed\n", Count);
  return 0;
}
