// uefi-shell: the shell on the hosted firmware. Reads the firmware's options
// (the ones with two dashes), builds the machine from its description,
// starts the shell as a loaded image whose load options are the rest of the
// command line, and turns the shell's status into the process's exit code.
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "Firmware.h"
#include "Image.h"
#include "Machine.h"
#include <Application/Shell/Entry.h>

namespace {

// Splits the command line into settings main uses itself, changes to the machine description, and
// words for the shell. The changes are applied only after the description has parsed, and the
// components then read the result before unused keys are checked. The shell runs inside
// StartImage, with its option text held in a local of main that must live until that call returns.
// Components are shut down before the leak report, so that what they release is not counted.
const char Usage[] = R"(usage: uefi-shell [firmware options] [--] [shell options and command]

Runs the UEFI shell on a simulated machine. Options with two dashes are the
firmware's; everything else (and everything after --) is the shell's own
command line, such as  -nostartup -exit "echo hi".

Firmware options:
  --machine FILE       machine description (default: the built-in machine,
                       which maps the current directory as a file system)
  --fs DIR             add a host directory as a file system (repeatable)
  --shell-efi FILE     the shell was loaded from FILE (a Shell.efi): its
                       directory becomes a read-only volume holding the
                       shell's image, which the shell starts again for
                       other images' Execute
  --disk FILE          add a disk image as a SATA disk (repeatable); its
                       partitions and FAT file systems appear as on a real
                       machine (a [disk] section says more: attach, ...)
  --var-store FILE     keep non-volatile variables in FILE (default: memory)
  --reset-record FILE  when the machine resets, write its type, status and
                       reset string to FILE as one line
  --clock MODE         virtual (Stall and timers take no real time) or real;
                       default: real when standard input is a terminal
  --console MODEL      terminal, plain (line-oriented text) or screen (a
                       character grid for tests); default: terminal when
                       standard input and output are terminals, else plain
  --columns N, --rows N  console size
  --keys TEXT          keys for the console to type (see README.md)
  --screen-dump FILE   with --console screen: write the screen grid at exit
  --leak-check         report pool memory still allocated at exit
  --fail-alloc N       make the Nth pool or page allocation fail
  --fail-alloc-after N make every allocation after the Nth fail
  --allocations FILE   write the numbers of the first and the last
                       allocation made while the shell ran to FILE (the
                       range a --fail-alloc sweep covers)
  --help               this text

Exit codes: 0 success; 1-123 the shell's status without its error bit
(an EFI error or the code of exit N; larger values give 123), or the
same for the status given to ResetSystem; 124 memory
was still allocated at exit (with --leak-check); 126 the machine could not
be started (bad option, description or variable store).
)";

// Both lie above the range 1-123 that carries the shell's own status, so a caller can tell them
// apart.
constexpr int ExitLeaks = 124;
constexpr int ExitNoMachine = 126;

// Puts back the quotes the host's shell removed, so that echo hi passed as one argument stays one.
// An empty argument becomes a pair of quotes, as it would otherwise vanish from the joined line.
std::u16string QuoteArgument(const std::string &Argument) {
  std::u16string Text = Hosted::FromUtf8(Argument);
  if (!Text.empty() && Text.find(u' ') == std::u16string::npos && Text.find(u'\t') == std::u16string::npos)
    return Text;
  return u"\"" + Text + u"\"";
}

// What main acts on directly; the other firmware options travel as sections and keys of the
// description.
struct Settings {
  std::string MachineFile;
  std::string ShellEfi;
  std::string AllocationsFile;
  std::vector<std::string> ShellArguments;
  bool LeakCheck = false;
  Hosted::AllocationFailure Failure;
};

// Advances Index past the value, so the caller's loop does not see it as an option. The next word
// is taken whatever it looks like, even with leading dashes.
bool NeedValue(int &Index, int Argc, char **Argv, std::string &Value) {
  if (Index + 1 >= Argc) {
    std::cerr << "uefi-shell: " << Argv[Index] << " needs a value\n";
    return false;
  }
  Value = Argv[++Index];
  return true;
}

// The whole text must be a number, in decimal, 0x hexadecimal or octal with a leading 0. A minus
// sign is refused because strtoull would wrap it to a large value.
bool ParseNumber(const std::string &Text, uint64_t &Value) {
  if (Text.empty() || Text[0] == '-') return false;
  char *End = nullptr;
  Value = std::strtoull(Text.c_str(), &End, 0);
  return End != nullptr && *End == 0;
}

// Firmware options become sections or keys of the machine description, so
// that a description and the command line say things the same way.
bool ParseOptions(int Argc, char **Argv, Settings &S, std::vector<std::pair<std::string, std::map<std::string, std::string>>> &Additions,
                  std::map<std::string, std::map<std::string, std::string>> &Overrides) {
  bool ShellOnly = false;
  for (int I = 1; I < Argc; ++I) {
    std::string A = Argv[I];
    // Anything without two leading dashes goes to the shell, even between firmware options, so
    // -exit --fs dir ls gives the shell -exit and ls.
    if (ShellOnly || A.size() < 2 || A.compare(0, 2, "--") != 0) {
      S.ShellArguments.push_back(A);
      continue;
    }
    std::string V;
    if (A == "--") ShellOnly = true;
    else if (A == "--help") {
      std::cout << Usage;
      // Leaving here is possible because no component has been installed yet.
      std::exit(0);
    } else if (A == "--machine") {
      if (!NeedValue(I, Argc, Argv, S.MachineFile)) return false;
    } else if (A == "--fs") {
      if (!NeedValue(I, Argc, Argv, V)) return false;
      // A repeatable option adds a section each time, so two --fs options give two file systems.
      Additions.push_back({"filesystem", {{"path", V}}});
    } else if (A == "--shell-efi") {
      if (!NeedValue(I, Argc, Argv, S.ShellEfi)) return false;
    } else if (A == "--disk") {
      if (!NeedValue(I, Argc, Argv, V)) return false;
      Additions.push_back({"disk", {{"image", V}}});
    } else if (A == "--var-store") {
      if (!NeedValue(I, Argc, Argv, V)) return false;
      // A single-valued option sets a key in a map, so when it is repeated the last value stands.
      Overrides["variables"]["store"] = V;
    } else if (A == "--reset-record") {
      if (!NeedValue(I, Argc, Argv, V)) return false;
      Overrides["firmware"]["reset-record"] = V;
    } else if (A == "--clock") {
      if (!NeedValue(I, Argc, Argv, V)) return false;
      Overrides["clock"]["mode"] = V;
    } else if (A == "--console") {
      if (!NeedValue(I, Argc, Argv, V)) return false;
      Overrides["console"]["model"] = V;
    } else if (A == "--columns" || A == "--rows") {
      if (!NeedValue(I, Argc, Argv, V)) return false;
      // Dropping the dashes gives the key: --columns sets columns.
      Overrides["console"][A.substr(2)] = V;
    } else if (A == "--keys") {
      if (!NeedValue(I, Argc, Argv, V)) return false;
      Overrides["console"]["keys"] = V;
    } else if (A == "--screen-dump") {
      if (!NeedValue(I, Argc, Argv, V)) return false;
      Overrides["console"]["screen-dump"] = V;
    } else if (A == "--allocations") {
      if (!NeedValue(I, Argc, Argv, S.AllocationsFile)) return false;
    } else if (A == "--leak-check") {
      S.LeakCheck = true;
    } else if (A == "--fail-alloc" || A == "--fail-alloc-after") {
      uint64_t N = 0;
      if (!NeedValue(I, Argc, Argv, V) || !ParseNumber(V, N)) {
        std::cerr << "uefi-shell: " << A << " needs a number\n";
        return false;
      }
      (A == "--fail-alloc" ? S.Failure.FailNth : S.Failure.FailAfter) = N;
    } else {
      std::cerr << "uefi-shell: unknown option " << A << " (see --help)\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int Argc, char **Argv) {
  Settings S;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> Additions;
  std::map<std::string, std::map<std::string, std::string>> Overrides;
  if (!ParseOptions(Argc, Argv, S, Additions, Overrides)) return ExitNoMachine;

  Hosted::Machine M;
  bool Parsed = S.MachineFile.empty() ? M.Parse(Hosted::Machine::DefaultDescription(), "built-in machine")
                                      : M.Load(S.MachineFile);
  // Done before the additions are applied, so the description's own file systems lose their
  // shell-image key and the volume added here is the one that names the image.
  if (Parsed && !S.ShellEfi.empty()) {
    // The shell came from that file: its directory is a read-only volume of
    // its own, so that the shell can start itself again (Execute).
    for (Hosted::MachineSection *F : M.Sections("filesystem"))
      std::erase_if(F->Entries, [](const auto &E) { return E.Key == "shell-image"; });
    // Splits at the last slash: out/Shell.efi gives the directory out and the image \Shell.efi,
    // while a bare name is looked for in the current directory.
    size_t Slash = S.ShellEfi.rfind('/');
    std::string Directory = Slash == std::string::npos ? "." : S.ShellEfi.substr(0, Slash);
    std::string Name = Slash == std::string::npos ? S.ShellEfi : S.ShellEfi.substr(Slash + 1);
    Additions.push_back({"filesystem", {{"path", Directory}, {"read-only", "true"}, {"label", "EFI"},
                                        {"shell-image", "\\" + Name}}});
  }
  if (Parsed) {
    for (auto &[Kind, Keys] : Additions) M.Add(Kind, Keys);
    for (auto &[Kind, Keys] : Overrides) {
      // The keys go to the first section of the kind, which is created when the description has
      // none.
      Hosted::MachineSection *Section = M.First(Kind);
      if (Section == nullptr) Section = &M.Add(Kind, {});
      // Appended after the description's own keys, these win because single-valued lookups take
      // the last entry.
      for (auto &[Key, Value] : Keys) Section->Entries.push_back({Key, Value, 0, false});
    }
  }
  // A description that did not parse installs nothing; the error status leads to the exit below.
  EFI_STATUS Status = Parsed ? Hosted::InstallComponents(M) : EFI_INVALID_PARAMETER;
  // Components mark keys while they install, so an earlier check would report every key as
  // unknown.
  if (Parsed) M.CheckUnused();
  // A bad value lets a component go on with its default, so the error list is tested as well as
  // the status.
  if (!M.Errors.empty() || EFI_ERROR(Status)) {
    for (const auto &E : M.Errors) std::cerr << "uefi-shell: " << E.Text() << "\n";
    Hosted::ShutdownComponents();
    return ExitNoMachine;
  }

  // The shell's load options: its image name, then its own arguments.
  std::u16string Options = u"Shell.efi";
  // The arguments -exit and echo hi give the line Shell.efi -exit "echo hi".
  for (const std::string &A : S.ShellArguments) Options += u" " + QuoteArgument(A);
  Hosted::ImageLocation &From = Hosted::ShellImageLocation();
  std::vector<UINT8> FilePath = Hosted::FilePathNode(From.Path.empty() ? u"\\Shell.efi" : From.Path);
  EFI_HANDLE Image = nullptr;
  Status = Hosted::CreateNativeImage(ShellImageEntry, nullptr, From.Device,
                                     reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data()), EfiLoaderCode,
                                     &Image);
  if (EFI_ERROR(Status)) {
    Hosted::Diagnostic("the shell image could not be created (status 0x%llx)", (unsigned long long)Status);
    Hosted::ShutdownComponents();
    return ExitNoMachine;
  }
  Hosted::ImageRecord *Record = Hosted::FindImageRecord(Image);
  // The record points into Options, so the string must not change or go out of scope before
  // StartImage returns.
  Record->Loaded.LoadOptions = Options.data();
  // The size is in bytes and includes the closing null: Shell.efi alone has 9 characters, so (9 +
  // 1) * 2 = 20.
  Record->Loaded.LoadOptionsSize = (UINT32)((Options.size() + 1) * sizeof(CHAR16));

  // Firmware arms the watchdog before it starts a boot image; the shell
  // switches it off first thing.
  Hosted::BootServices()->SetWatchdogTimer(300, 0, 0, nullptr);
  // Armed only now, so that building the machine is not disturbed. The allocation counter is not
  // reset, so N also counts the requests made during start-up.
  Hosted::SetAllocationFailure(S.Failure);
  // The number the next request will get: after 40 requests it is 41. A --fail-alloc value below
  // it hits nothing.
  UINT64 FirstAllocation = Hosted::AllocationCount() + 1;
  Status = Hosted::BootServices()->StartImage(Image, nullptr, nullptr);
  // Disarmed at once, so that the shutdown work below can allocate again.
  Hosted::SetAllocationFailure({});
  if (!S.AllocationsFile.empty()) {
    if (FILE *Out = std::fopen(S.AllocationsFile.c_str(), "w")) {
      // If the shell made no request, the second number is one less than the first.
      std::fprintf(Out, "%llu %llu\n", (unsigned long long)FirstAllocation,
                   (unsigned long long)Hosted::AllocationCount());
      std::fclose(Out);
    }
  }
  int Code = Hosted::ExitCodeFor(Status);
  Hosted::ShutdownComponents();
  // Runs after the shutdown so that memory the components give back is not listed. A leak replaces
  // the shell's own exit code.
  if (S.LeakCheck && Hosted::ReportLiveAllocations(stderr) != 0) Code = ExitLeaks;
  return Code;
}
