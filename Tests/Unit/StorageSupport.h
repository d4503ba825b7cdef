// Helpers for the storage tests: disk images made at test time with the
// FAT tools (mkfs.fat, mtools, fsck.fat) and Tools/MakeDisk.py, and a few
// short ways into the firmware's block, file-system and file protocols.
#pragma once

#include <Uefi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/TempDir.h"

namespace Storage {

// True when every tool the image-making helpers use is installed.
bool ToolsPresent();
#define REQUIRE_STORAGE_TOOLS() \
  if (!::Storage::ToolsPresent()) GTEST_SKIP() << "mkfs.fat, mtools, fsck.fat or python3 is missing"

// Runs a shell command (mtools run without their geometry check); gives the
// exit code and, when asked, what it wrote to stdout and stderr.
int Run(const std::string &Command, std::string *Output = nullptr);
std::string Quote(const std::string &Text);
// Runs a command that must succeed, failing the test otherwise.
void MustRun(const std::string &Command);

// A FAT image of KiB kibibytes made by mkfs.fat with the given FAT size
// (12, 16 or 32) and further mkfs.fat options. FAT16 and FAT32 get one
// sector per cluster unless the options say otherwise (FAT32 needs at
// least 33 MiB then).
void MakeFat(const std::string &Path, unsigned KiB, int Bits, const std::string &Options = "");
// A partitioned disk around partition images (Tools/MakeDisk.py); returns
// the partitions' byte offsets.
std::vector<UINT64> MakeDisk(const std::string &Out, const std::vector<std::string> &Parts,
                             const std::string &Options = "");
// fsck.fat -n on an image (or a partition of it, at Offset); the exit code
// and the report.
int CheckFat(const std::string &Image, UINT64 Offset, std::string *Report);

// Whole images in and out, fast (TempDir's helpers read a byte at a time),
// and a few bytes of one in place.
std::string ReadImage(const std::string &Path);
void WriteImage(const std::string &Path, const std::string &Bytes);
std::string ReadBytes(const std::string &Path, UINT64 Offset, size_t Size);
void WriteBytes(const std::string &Path, UINT64 Offset, const std::string &Bytes);

// A machine description with the minimal test machine and the sections given.
std::string Machine(const std::string &Sections);

// Device paths as text, in the standard notation, for the nodes the storage
// stack makes (others come out as Node(type,subtype)).
std::string PathText(const EFI_DEVICE_PATH_PROTOCOL *Path);
std::string PathOf(EFI_HANDLE Handle);
std::vector<EFI_HANDLE> HandlesWith(EFI_GUID &Protocol);
// The device paths of every handle with the protocol, sorted.
std::vector<std::string> PathsWith(EFI_GUID &Protocol);
// The handle whose device path reads so, or null.
EFI_HANDLE HandleAt(const std::string &Text);
EFI_BOOT_SERVICES *Boot();
template <class T>
T *ProtocolOn(EFI_HANDLE Handle, EFI_GUID &Guid) {
  void *Interface = nullptr;
  if (Boot()->HandleProtocol(Handle, &Guid, &Interface) != EFI_SUCCESS) return nullptr;
  return static_cast<T *>(Interface);
}

// A file handle that closes itself.
class File {
 public:
  File() = default;
  explicit File(EFI_FILE_PROTOCOL *F) : F_(F) {}
  File(File &&O) noexcept : F_(O.F_) { O.F_ = nullptr; }
  File &operator=(File &&O) noexcept;
  ~File() { Close(); }
  EFI_FILE_PROTOCOL *operator->() const { return F_; }
  EFI_FILE_PROTOCOL *Get() const { return F_; }
  EFI_FILE_PROTOCOL **Out() {
    Close();
    return &F_;
  }
  // For Delete, which closes the handle itself.
  EFI_FILE_PROTOCOL *Release() {
    EFI_FILE_PROTOCOL *F = F_;
    F_ = nullptr;
    return F;
  }
  void Close();
  explicit operator bool() const { return F_ != nullptr; }

 private:
  EFI_FILE_PROTOCOL *F_ = nullptr;
};

// The root of the file system on a handle (a failed test when there is none).
File OpenRoot(EFI_HANDLE Handle);
EFI_STATUS Open(const File &From, const std::u16string &Path, UINT64 Mode, File &Out, UINT64 Attributes = 0);
// The whole content of a file from its current position.
std::string ReadAll(const File &F);
EFI_STATUS WriteAll(const File &F, const std::string &Bytes);
// An information record (EFI_FILE_INFO and so on) of a handle.
std::vector<UINT8> Info(const File &F, EFI_GUID &Type);
EFI_FILE_INFO *FileInfo(std::vector<UINT8> &Record);
std::u16string NameOf(const std::vector<UINT8> &FileInfoRecord);

// One entry of a directory listing.
struct Listed {
  std::u16string Name;
  UINT64 Attribute;
  UINT64 Size;
  EFI_TIME Modified;
};
// The listing of an open directory from its start, through Read, "." and
// ".." included, in the directory's order.
std::vector<Listed> List(const File &Dir);

std::string Utf8(const std::u16string &Text);

}  // namespace Storage
