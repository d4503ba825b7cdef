// Formats a million mixed conversions with the shell's format engine and
// the same values with snprintf, and prints both rates.
#include <Library/Support/Format.h>

#include <chrono>
#include <cstdio>

// Times two loops one after the other over the same counter values, each reusing its own stack
// buffer. Both add their return values to one sink, which also decides the exit status.
int main(int Argc, char **Argv) {
  long Count = Argc > 1 ? std::atol(Argv[1]) : 1000000;
  CHAR16 Wide[256];
  char Narrow[256];
  EFI_GUID Guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Volatile makes every addition a real store, so the compiler cannot discard the formatting
  // results as unused.
  volatile UINTN Sink = 0;

  auto Start = std::chrono::steady_clock::now();
  for (long I = 0; I < Count; ++I)
    Sink = Sink + FormatToBuffer(Wide, sizeof(Wide), u"%d %5x %-8s|%08lX %,d %c %g", (INT32)I, (UINT32)I * 7, u"name",
                                 (UINT64)I << 20, (INT32)(I * 13), u'z', &Guid);
  double Engine = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

  Start = std::chrono::steady_clock::now();
  // The GUID, a single %g above, takes eleven conversions here, one for each field or byte.
  for (long I = 0; I < Count; ++I)
    Sink = Sink + std::snprintf(Narrow, sizeof(Narrow),
                                "%d %5X %-8s|%08lX %'d %c %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (int)I,
                                (unsigned)I * 7, "name", (unsigned long)I << 20, (int)(I * 13), 'z', Guid.Data1,
                                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  double Libc = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

  std::printf("%ld formats of 7 mixed conversions each:\n", Count);
  std::printf("  FormatToBuffer  %8.3f s  %10.0f formats/s\n", Engine, Count / Engine);
  std::printf("  snprintf        %8.3f s  %10.0f formats/s\n", Libc, Count / Libc);
  // Above 1 means the engine is slower: 0.6 s against 0.3 s prints 2.00.
  std::printf("  ratio (time)    %8.2f x\n", Engine / Libc);
  // Exits with 0 once the sink is nonzero; a count of 0 runs neither loop and exits with 1.
  return Sink == 0;
}
