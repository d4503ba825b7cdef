// What the HII database (HiiDatabase.cpp) shares with the HII string
// protocol (HiiString.cpp): the package lists it keeps and bounded reading
// of the untrusted bytes they are made of.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "Firmware.h"

namespace Hosted::Hii {

// A read-only view of untrusted bytes. Every read is checked against the
// end, so a parser built on it cannot leave the buffer it was given.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const void *Data, size_t Size) : Data_(static_cast<const UINT8 *>(Data)), Size_(Data ? Size : 0) {}
  explicit Bytes(const std::vector<UINT8> &V) : Bytes(V.data(), V.size()) {}

  const UINT8 *Data() const { return Data_; }
  size_t Size() const { return Size_; }
  bool Has(size_t Offset, size_t Count) const { return Offset <= Size_ && Count <= Size_ - Offset; }
  // Little-endian values at any alignment; false (Value untouched) when
  // they do not lie inside.
  template <class T>
  bool Read(size_t Offset, T &Value) const {
    if (!Has(Offset, sizeof(T))) return false;
    std::memcpy(&Value, Data_ + Offset, sizeof(T));
    return true;
  }
  // The part [Offset, Offset + Count), or an empty view when it is not inside.
  Bytes Slice(size_t Offset, size_t Count) const { return Has(Offset, Count) ? Bytes(Data_ + Offset, Count) : Bytes(); }

 private:
  const UINT8 *Data_ = nullptr;
  size_t Size_ = 0;
};

// A package header is one 32-bit word: a 24-bit length (the header
// included) and the type in the top byte.
constexpr size_t PackageHeaderSize = 4;
constexpr UINT32 MaxPackageLength = 0xFFFFFF;
inline UINT32 PackageHeader(UINT32 Length, UINT8 Type) { return (Length & MaxPackageLength) | ((UINT32)Type << 24); }
inline UINT8 PackageType(const std::vector<UINT8> &Package) { return Package.size() >= 4 ? Package[3] : 0; }

// Packages are shared so that one handed to a notification function stays
// alive while that function changes or removes its package list.
using Package = std::shared_ptr<const std::vector<UINT8>>;

struct PackageList {
  EFI_GUID Guid{};
  EFI_HANDLE Driver = nullptr;
  std::vector<Package> Packages;  // in order, without the end package
};

// The package list behind a handle, or null for an unknown or removed one.
// The pointer is good until the next database call.
PackageList *FindPackageList(EFI_HII_HANDLE Handle);
// Appends a package to a list and tells the ADD_PACK listeners.
void AddPackage(EFI_HII_HANDLE Handle, std::vector<UINT8> Bytes);
// Whether a string package (its header's length equal to Package's size)
// is well formed: header, language and every string block inside it
// (HiiString.cpp). The database keeps no string package that is not.
bool IsValidStringPackage(Bytes Package);
// The handle that carries the HII protocols.
EFI_HANDLE &ProtocolHandle();

}  // namespace Hosted::Hii
