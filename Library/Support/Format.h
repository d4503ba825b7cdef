// The format engine: every text the shell shows is produced here. Arguments
// travel in 64-bit slots; the C++ front ends below pack any mix of integers,
// characters and pointers into slots, so no C varargs are involved and a
// conversion with no argument reads zero (a null pointer), never garbage.
#pragma once

#include <Library/Support/Text.h>

#include <type_traits>

struct FormatArgs {
  const UINT64 *Slots = nullptr;
  UINTN Count = 0;
  UINT64 At(UINTN Index) const { return Index < Count ? Slots[Index] : 0; }
};

template <class T>
constexpr UINT64 ToFormatSlot(T Value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return (UINT64)(UINTN)Value;
  } else if constexpr (std::is_enum_v<T>) {
    return (UINT64)(std::underlying_type_t<T>)Value;
  } else {
    static_assert(std::is_integral_v<T>, "format arguments are integers, characters or pointers");
    if constexpr (std::is_signed_v<T>) return (UINT64)(INT64)Value;
    else return (UINT64)Value;
  }
}

template <UINTN N>
struct FormatSlots {
  UINT64 Slots[N == 0 ? 1 : N];
  FormatArgs Args() const { return FormatArgs{Slots, N}; }
};

template <class... A>
FormatSlots<sizeof...(A)> PackFormatArgs(A... Arguments) {
  return FormatSlots<sizeof...(A)>{{ToFormatSlot(Arguments)...}};
}

// Writes at most BufferSize/2 - 1 characters and always terminates (nothing
// at all for a buffer of fewer than 2 bytes); returns the characters written.
UINTN FormatToBufferArgs(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, const FormatArgs &Args);
UINTN FormatAsciiToBufferArgs(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, const FormatArgs &Args);
UINTN FormattedLengthArgs(const CHAR16 *Format, const FormatArgs &Args);
// A new string: a copy of Existing (may be null) followed by the formatted
// text. Existing is not freed. Null when memory runs out.
CHAR16 *FormatAppendArgs(const CHAR16 *Existing, const CHAR16 *Format, const FormatArgs &Args);

template <class... A>
UINTN FormatToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, A... Arguments) {
  return FormatToBufferArgs(Buffer, BufferSize, Format, PackFormatArgs(Arguments...).Args());
}
template <class... A>
UINTN FormatAsciiToBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, A... Arguments) {
  return FormatAsciiToBufferArgs(Buffer, BufferSize, Format, PackFormatArgs(Arguments...).Args());
}
template <class... A>
UINTN FormattedLength(const CHAR16 *Format, A... Arguments) {
  return FormattedLengthArgs(Format, PackFormatArgs(Arguments...).Args());
}
template <class... A>
CHAR16 *FormatAppend(const CHAR16 *Existing, const CHAR16 *Format, A... Arguments) {
  return FormatAppendArgs(Existing, Format, PackFormatArgs(Arguments...).Args());
}
// A newly allocated formatted string.
template <class... A>
CHAR16 *FormatNew(const CHAR16 *Format, A... Arguments) {
  return FormatAppendArgs(nullptr, Format, PackFormatArgs(Arguments...).Args());
}

// The name of a status as "%r" shows it, in a caller's buffer of 16 characters.
void StatusName(EFI_STATUS Status, CHAR16 *Buffer, UINTN Capacity);
