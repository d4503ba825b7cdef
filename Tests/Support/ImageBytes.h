// An image file's bytes for tests that take images apart and damage them:
// read from the host, and fields read or written at an offset.
#pragma once

#include <Uefi.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ImageBytes {

using Bytes = std::vector<UINT8>;

inline Bytes ReadHostFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

template <class T>
T Get(const Bytes &B, size_t Offset) {
  T Value;
  std::memcpy(&Value, B.data() + Offset, sizeof(T));
  return Value;
}

template <class T>
void Put(Bytes &B, size_t Offset, T Value) {
  std::memcpy(B.data() + Offset, &Value, sizeof(T));
}

}  // namespace ImageBytes
