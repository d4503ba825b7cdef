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

// --- The option parser ---------------------------------------------------------

#include <Library/Support/List.h>

enum OptionKind : UINT32 {
  OptionFlag = 0,        // presence only
  OptionTakesValue = 1,  // the next token
  OptionPositional = 2,  // never in a table: every non-option token
  OptionPrefix = 3,      // the rest of the same token (an entry "-a" matches "-ad")
  OptionTakesTwo = 4,    // the next two tokens, joined with a blank
  OptionTakesRest = 5,   // every token up to the next listed option
  OptionTakesTime = 6,   // the next token, where ':' counts as a digit
  OptionTableEnd = 7,
};

struct OptionSpec {
  const CHAR16 *Name;
  OptionKind Kind;
};

struct ParsedArg {
  LIST_ENTRY Link;
  CHAR16 *Name;  // the token as typed; null for positional items
  OptionKind Kind;
  CHAR16 *Value;
  UINTN Position;  // index among positional items; all bits set for options
};

struct ParsedArgs {
  LIST_ENTRY Items;
};

// Parses the running command's argument vector against a table ended by
// {nullptr, OptionTableEnd}. "-?" and "-b" are always flags. An option-like
// token the table lacks gives EFI_VOLUME_CORRUPTED and a copy of it in
// BadToken (the caller prints it and frees it).
EFI_STATUS ParseCommandArgs(const OptionSpec *Table, ParsedArgs **Package, CHAR16 **BadToken, BOOLEAN PageSwitch,
                            BOOLEAN NumbersAreValues);
// The same over a given vector (the part that does not need the shell).
EFI_STATUS ParseArgumentVector(const OptionSpec *Table, CHAR16 *const *Argv, UINTN Argc, ParsedArgs **Package,
                               CHAR16 **BadToken, BOOLEAN NumbersAreValues);
bool ArgsHasFlag(const ParsedArgs *Package, const CHAR16 *Key);
const CHAR16 *ArgsGetValue(const ParsedArgs *Package, const CHAR16 *Key);
const CHAR16 *ArgsGetPositional(const ParsedArgs *Package, UINTN Index);
UINTN ArgsPositionalCount(const ParsedArgs *Package);
void FreeParsedArgs(ParsedArgs *Package);

// Frees the package when it goes out of scope.
struct ParsedArgsOwner {
  ParsedArgs *Package = nullptr;
  ~ParsedArgsOwner() { FreeParsedArgs(Package); }
};
