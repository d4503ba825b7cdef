// Numbers typed on command lines, and (with the option parser) every
// command's options.
#pragma once

#include <Uefi.h>

// Whether Text reads as a number: decimal, or hexadecimal with 0x or when
// HexOnly; EndAtBlank stops at a blank; ColonIsDigit accepts ':'.
bool IsNumberText(const CHAR16 *Text, BOOLEAN HexOnly, BOOLEAN EndAtBlank, BOOLEAN ColonIsDigit);
// Converts a parameter to an unsigned 64-bit number. A leading '-' is
// refused (EFI_INVALID_PARAMETER); more than 64 bits is EFI_DEVICE_ERROR.
EFI_STATUS TextToNumber(const CHAR16 *Text, UINT64 *Value, BOOLEAN HexOnly, BOOLEAN EndAtBlank);
// The number, or all bits set when the text is not one.
UINT64 TextToNumberOrMax(const CHAR16 *Text);
