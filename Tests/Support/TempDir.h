// A scratch directory for one test, removed with everything in it when the
// test ends (permissions a test took away are given back first).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Makes a uniquely named directory under the system's temporary path on construction and deletes
// the whole tree on destruction; in between, operator/ builds paths inside it and the static Read
// and Write move whole files. The instance members work from Path_, which stays empty when the
// directory could not be made, and the destructor then touches nothing. Copying is disabled
// because two owners would delete the same tree.
class TempDir {
 public:
  TempDir() {
    std::string Template = (std::filesystem::temp_directory_path() / "uefi-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so Template is the real path only after success.
    if (mkdtemp(Template.data()) != nullptr) Path_ = Template;
  }
  ~TempDir() {
    if (Path_.empty()) return;
    std::error_code Ignored;
    // Owner access is added to an entry before increment descends into it, so a locked
    // subdirectory can still be entered.
    for (auto It = std::filesystem::recursive_directory_iterator(Path_, Ignored);
         It != std::filesystem::recursive_directory_iterator(); It.increment(Ignored))
      std::filesystem::permissions(It->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   Ignored);
    std::filesystem::permissions(Path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, Ignored);
    std::filesystem::remove_all(Path_, Ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &Path() const { return Path_; }
  std::string operator/(const std::string &Name) const { return Path_ + "/" + Name; }

  // The names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> Result;
    std::error_code Ignored;
    for (const auto &E : std::filesystem::directory_iterator(Path_, Ignored))
      Result.push_back(E.path().filename().string());
    std::sort(Result.begin(), Result.end());
    return Result;
  }

  static std::string Read(const std::string &File) {
    std::ifstream In(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string &File, const std::string &Bytes) {
    std::ofstream(File, std::ios::binary | std::ios::trunc) << Bytes;
  }

 private:
  std::string Path_;
};
