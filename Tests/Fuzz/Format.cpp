// The format engine and PrintMarked with arbitrary formats and arguments.
// The input gives the argument slots, then the format. A slot a conversion
// may read as a pointer (%s %a %g %t) must point at memory: every slot here
// is null or points at a buffer of this target that is at least as large as
// a GUID and an EFI_TIME and ends in a null of both widths, so whatever
// conversion reads it stays inside. Numbers are tried separately: the same
// format with every pointer conversion letter turned into 'd', over slots
// that are arbitrary numbers.
//
// Input: a count byte (slots, at most 16), per slot a kind byte (0 null,
// else a buffer) and for buffers a length byte and that many bytes; then the
// numbers (8 bytes each), a byte choosing the buffer sizes, and the rest is
// the format (UTF-8).
#include <Library/Support/Format.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>

#include <vector>

#include "FuzzSupport.h"

namespace {

constexpr size_t MaxSlots = 16;

// Standard output for PrintMarked: a shell protocol whose WriteFile takes
// everything, checking only that it was given a sane length (PrintMarked
// formats into buffers of 16,000 bytes).
EFI_STATUS EFIAPI WriteDiscard(SHELL_FILE_HANDLE, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0) || *BufferSize > 16000)
    Fuzz::Finding("PrintMarked wrote %zu bytes at once", BufferSize ? (size_t)*BufferSize : (size_t)0);
  return EFI_SUCCESS;
}

struct Slots {
  std::vector<std::vector<UINT8>> Buffers;
  UINT64 Values[MaxSlots] = {};
  UINTN Count = 0;
  FormatArgs Args() const { return FormatArgs{Values, Count}; }
};

void ReadPointerSlots(Fuzz::Input &In, Slots &S) {
  S.Count = In.Byte() % (MaxSlots + 1);
  S.Buffers.reserve(S.Count);
  for (UINTN I = 0; I < S.Count; ++I) {
    if (In.Byte() == 0) continue;
    std::string Bytes = In.Bytes(In.Byte());
    // Room for a GUID or an EFI_TIME, then two zero bytes (a null of either width) on an even offset.
    size_t Size = std::max<size_t>(Bytes.size(), 16);
    Size += Size % 2;
    std::vector<UINT8> &B = S.Buffers.emplace_back(Size + 2, 0);
    std::copy(Bytes.begin(), Bytes.end(), B.begin());
    S.Values[I] = (UINT64)(uintptr_t)B.data();
  }
}

std::u16string WithoutPointerConversions(std::u16string Format) {
  for (char16_t &C : Format)
    if (C == u's' || C == u'S' || C == u'a' || C == u'g' || C == u't') C = u'd';
  return Format;
}

void Exercise(const std::u16string &Format, const FormatArgs &Args, UINT8 SizeChoice) {
  const CHAR16 *F = Format.c_str();
  UINTN Length = FormattedLengthArgs(F, Args);
  // A buffer of exactly the length, and one cut short.
  for (UINTN Characters : {Length + 1, (UINTN)(SizeChoice % 8)}) {
    if (Characters > (1u << 16)) continue;
    std::vector<CHAR16> Buffer(Characters + 1, 0xAAAA);
    UINTN Written = FormatToBufferArgs(Buffer.data(), Characters * sizeof(CHAR16), F, Args);
    if (Buffer[Characters] != 0xAAAA) Fuzz::Finding("FormatToBuffer wrote past its buffer");
    if (Characters >= 2 && Written >= Characters) Fuzz::Finding("FormatToBuffer left no room for the terminator");
    if (Characters >= 2 && Buffer[Written] != 0) Fuzz::Finding("FormatToBuffer did not terminate");
    if (Characters == Length + 1 && Length < MaxTextLength && Written != Length)
      Fuzz::Finding("FormattedLength says %zu, FormatToBuffer wrote %zu", (size_t)Length, (size_t)Written);
  }
  std::string Ascii;
  // Characters outside ASCII become '.', never another letter (which could
  // turn into a pointer conversion).
  for (char16_t C : Format) Ascii += C != 0 && C < 0x80 ? (char)C : '.';
  CHAR8 AsciiBuffer[200];
  FormatAsciiToBufferArgs(AsciiBuffer, sizeof(AsciiBuffer), Ascii.c_str(), Args);
  if (CHAR16 *Appended = FormatAppendArgs(u"head ", F, Args)) FreePool(Appended);
  PrintMarkedArgs(-1, -1, F, Args);
  PrintMarkedArgs((INT32)(SizeChoice % 90), (INT32)(SizeChoice % 30), F, Args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::SharedMachine();
  static EFI_SHELL_PROTOCOL Shell{};
  static EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Shell.WriteFile = WriteDiscard;
  gShell = &Shell;
  gShellParameters = &Parameters;

  Fuzz::Input In(Data, Size);
  Slots Pointers;
  ReadPointerSlots(In, Pointers);
  Slots Numbers;
  Numbers.Count = MaxSlots;
  for (UINT64 &V : Numbers.Values) V = In.Number(8);
  UINT8 SizeChoice = In.Byte();
  std::u16string Format = Fuzz::Text(In.Rest());

  size_t Before = Fuzz::LiveAllocations();
  Exercise(Format, Pointers.Args(), SizeChoice);
  Exercise(WithoutPointerConversions(Format), Numbers.Args(), SizeChoice);
  Fuzz::CheckNoLeak(Before, "the format engine");
  return 0;
}
