// Times device paths to text and back against a loop that only copies
// them, and SortFileList over many file names; bench/devicepath-sort.py
// runs it and sets the figures against sort -f.
//
//   bench-devicepath [--count N] [--names FILE]
//
// Prints "name = nanoseconds" lines; --names writes the sorted names' input
// (one a line) for the script's sort -f.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/Globals.h>
#include <Library/Support/List.h>
#include <Library/Support/Sort.h>
#include <Library/Support/Text.h>
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Machine.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// The raw string opens with a line break, so the text StartMachine parses begins with an empty
// line.
const char *const Description = R"(
[firmware]
vendor = Bench Firmware
[console]
model = screen
[clock]
mode = virtual
)";

// Stands in as the entry point that CreateNativeImage takes; StartMachine wants only the image
// handle that comes back.
EFI_STATUS EFIAPI NeverStarted(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

// The steps depend on one another: the description is parsed before the components are installed,
// and the image handle must exist before SetFirmwareTables can take it. The first step that fails
// ends the start with false.
bool StartMachine(Hosted::Machine &M) {
  if (!M.Parse(Description, "bench machine") || Hosted::InstallComponents(M) != EFI_SUCCESS) return false;
  EFI_HANDLE Image = nullptr;
  if (Hosted::CreateNativeImage(NeverStarted, nullptr, nullptr, nullptr, EfiLoaderCode, &Image) != EFI_SUCCESS)
    return false;
  SetFirmwareTables(Image, Hosted::SystemTable());
  return true;
}

// Takes the body as a template argument so that a lambda is called directly. The steady clock
// never steps back, so a change of the system time cannot distort a figure.
template <class Body>
long long Nanoseconds(Body &&Run) {
  auto Start = std::chrono::steady_clock::now();
  Run();
  return (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Start)
      .count();
}

// Turns each char into one char16_t without decoding, which is right only for ASCII text such as
// MakePaths builds.
std::u16string Widen(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

// Paths of the shapes firmware hands out: disks, USB sticks, network boot.
std::vector<EFI_DEVICE_PATH_PROTOCOL *> MakePaths(size_t Count) {
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Paths;
  char Text[512];
  // The index picks the shape and fills in the numbers, so the same Count gives the same paths.
  // Index 3, for example, gives PciRoot(0x3)/Pci(0x3,0x3)/Sata(0x3,...) and partition 4 with start
  // 0x800 and size 0x100003.
  for (size_t I = 0; I < Count; ++I) {
    switch (I % 3) {
      case 0:
        std::snprintf(Text, sizeof(Text),
                      "PciRoot(0x%zx)/Pci(0x%zx,0x%zx)/Sata(0x%zx,0xFFFF,0x0)/"
                      "HD(%zu,GPT,%08zX-1234-5678-9ABC-DEF012345678,0x800,0x%zx)/\\EFI\\BOOT\\F%zu.EFI",
                      I % 4, I % 32, I % 8, I % 6, I % 4 + 1, I, 0x100000 + I, I);
        break;
      case 1:
        std::snprintf(Text, sizeof(Text),
                      "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x%zx,0x0)/UsbMassStorage(0x781,0x%zx,0x6,0x50)", I % 16,
                      I % 0x10000);
        break;
      default:
        // The mask keeps the index to eight hex digits, which with 5254 make the twelve of a
        // six-byte MAC address. Index 257 gives 525400000101 and the address 10.0.1.1.
        std::snprintf(Text, sizeof(Text),
                      "PciRoot(0x0)/Pci(0x3,0x0)/MAC(5254%08zX,0x1)/IPv4(10.0.%zu.%zu,TCP,Static,10.0.0.2,10.0.0.1,"
                      "255.255.0.0)/Uri(http://boot.example/%zu.efi)",
                      I & 0xFFFFFFFF, I / 256 % 256, I % 256, I);
        break;
    }
    // A text that does not parse leaves a null here, which main looks for before it uses the
    // paths. The caller frees each path with FreePool.
    Paths.push_back(DevicePathFromTextForm(Widen(Text).c_str()));
  }
  return Paths;
}

// Names like a large directory's: mixed case, some alike but for case.
std::vector<std::u16string> MakeNames(size_t Count) {
  // The fixed seed makes every run sort the same names.
  std::mt19937 Random(1);
  const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  std::vector<std::u16string> Names;
  for (size_t I = 0; I < Count; ++I) {
    if (I % 10 == 9) {  // every tenth repeats an earlier name in other case
      // The first twin comes at index 9, when nine names exist, so the remainder is never taken by
      // zero. The swap below covers the suffix too: "aB3x.txt" becomes "Ab3X.TXT".
      std::u16string Twin = Names[Random() % Names.size()];
      for (char16_t &C : Twin)
        if (C < 128 && std::isalpha((int)C))
          C = (char16_t)(std::isupper((int)C) ? std::tolower((int)C) : std::toupper((int)C));
      Names.push_back(Twin);
      continue;
    }
    std::u16string Name;
    // Gives 4 to 15 characters before the suffix; the "- 1" below keeps the array's closing null
    // out of the draw.
    size_t Length = 4 + Random() % 12;
    for (size_t K = 0; K < Length; ++K) Name += (char16_t)Letters[Random() % (sizeof(Letters) - 1)];
    Names.push_back(Name + u".txt");
  }
  return Names;
}

}  // namespace

int main(int argc, char **argv) {
  size_t Count = 100000;
  const char *NamesFile = nullptr;
  // Options are read in pairs, so a last option without a value is ignored, as is a pair with an
  // unknown name.
  for (int I = 1; I + 1 < argc; I += 2) {
    if (std::strcmp(argv[I], "--count") == 0)
      Count = std::strtoul(argv[I + 1], nullptr, 10);
    else if (std::strcmp(argv[I], "--names") == 0)
      NamesFile = argv[I + 1];
  }
  Hosted::Machine M;
  if (!StartMachine(M)) {
    std::fprintf(stderr, "bench-devicepath: the machine did not start\n");
    return 1;
  }

  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Paths = MakePaths(Count);
  if (std::count(Paths.begin(), Paths.end(), nullptr) != 0) {
    std::fprintf(stderr, "bench-devicepath: a generated path did not parse\n");
    return 1;
  }
  // The texts the copy loop copies, so both loops allocate alike.
  std::vector<CHAR16 *> Texts;
  // Made outside the timed bodies, so the copy loop's figure holds no conversion.
  for (auto *P : Paths) Texts.push_back(DevicePathAsText(P, false, false));

  size_t Mismatches = 0;
  long long Convert = Nanoseconds([&] {
    for (auto *P : Paths) {
      CHAR16 *Text = DevicePathAsText(P, false, false);
      EFI_DEVICE_PATH_PROTOCOL *Back = DevicePathFromTextForm(Text);
      // Compares sizes only, not bytes. The copy loop makes the same check and the same two frees,
      // so these weigh on both figures alike.
      if (Back == nullptr || GetDevicePathSize(Back) != GetDevicePathSize(P)) ++Mismatches;
      FreePool(Back);
      FreePool(Text);
    }
  });
  long long Copy = Nanoseconds([&] {
    for (size_t I = 0; I < Paths.size(); ++I) {
      CHAR16 *Text = StrDup(Texts[I]);
      EFI_DEVICE_PATH_PROTOCOL *Back = DuplicateDevicePath(Paths[I]);
      if (Back == nullptr || GetDevicePathSize(Back) != GetDevicePathSize(Paths[I])) ++Mismatches;
      FreePool(Back);
      FreePool(Text);
    }
  });

  std::vector<std::u16string> Names = MakeNames(Count);
  if (NamesFile != nullptr) {
    FILE *Out = std::fopen(NamesFile, "w");
    if (Out == nullptr) return 1;
    // Written in the order they were made, before the sort below, so the script's sort starts from
    // the same input.
    for (const auto &N : Names) std::fprintf(Out, "%s\n", Hosted::ToUtf8(N.c_str()).c_str());
    std::fclose(Out);
  }
  // The list links point into these elements and the file names into the strings of Names, so
  // neither container may change size while the list is in use.
  std::deque<EFI_SHELL_FILE_INFO> Entries(Names.size());
  // Head only anchors the circular list and carries no name; the check after the sort walks from
  // its link and does not visit it as an entry.
  EFI_SHELL_FILE_INFO Head{};
  InitializeListHead(&Head.Link);
  for (size_t I = 0; I < Names.size(); ++I) {
    Entries[I].FileName = Entries[I].FullName = Names[I].c_str();
    InsertTailList(&Head.Link, &Entries[I].Link);
  }
  EFI_SHELL_FILE_INFO *List = &Head;
  EFI_STATUS Status = EFI_SUCCESS;
  // Nanoseconds returns only the time, so the sort's status leaves through the captured variable
  // and is judged at the end.
  long long Sort = Nanoseconds([&] { Status = SortFileList(&List, nullptr, FileListSortByFileName); });
  // The result must be in order, or the figure means nothing.
  const CHAR16 *Previous = nullptr;
  for (EFI_SHELL_FILE_INFO *E : RECORDS(&Head.Link, EFI_SHELL_FILE_INFO, Link)) {
    // Comparing neighbours is enough to prove the whole order. Only a result above zero counts as
    // wrong, so names that compare equal may stand in either order.
    if (Previous != nullptr && StriColl(Previous, E->FileName) > 0) ++Mismatches;
    Previous = E->FileName;
  }

  // Printed before the verdict, so the figures appear even when the exit code is 1.
  std::printf("paths = %zu\nconvert_ns = %lld\ncopy_ns = %lld\nnames = %zu\nsort_file_list_ns = %lld\n", Count, Convert,
              Copy, Names.size(), Sort);
  for (auto *P : Paths) FreePool(P);
  for (auto *T : Texts) FreePool(T);
  FreeCommandRegistry();
  Hosted::ShutdownComponents();
  // Mismatches adds up wrong conversions, wrong copies and names out of order; a failed sort
  // status fails the run even when that count is zero.
  if (Mismatches != 0 || Status != EFI_SUCCESS) {
    std::fprintf(stderr, "bench-devicepath: %zu result(s) wrong\n", Mismatches);
    return 1;
  }
  return 0;
}
