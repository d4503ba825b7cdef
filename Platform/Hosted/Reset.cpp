// ResetSystem and the end of a run. A reset is reported on stderr and, when
// the description says "[firmware] reset-record = FILE" (or --reset-record
// FILE), written to FILE as one line:
//   type=cold|warm|shutdown|platform status=0x... data=<the reset string>
// so that tests can see how and why a run ended. The process then exits with
// the code the reset status maps to (ExitCodeFor).
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Firmware.h"
#include "Machine.h"

namespace Hosted {
namespace {

std::string RecordPath;

const char *TypeName(int Type) {
  static const char *const Names[] = {"cold", "warm", "shutdown", "platform"};
  return Type >= 0 && Type < 4 ? Names[Type] : "cold";
}

// The reset data is a null-terminated UCS-2 string, possibly followed by
// binary data (a GUID for a platform-specific reset); only the string is
// kept, and nothing past DataSize is read. Data need not be aligned.
std::string ResetText(UINTN DataSize, const VOID *Data) {
  if (Data == nullptr) return "";
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  std::u16string Text;
  for (UINTN I = 0; I + 1 < DataSize; I += sizeof(CHAR16)) {
    CHAR16 C;
    std::memcpy(&C, Bytes + I, sizeof C);
    if (C == 0) break;
    Text += C;
  }
  return ToUtf8(Text.c_str(), Text.size());
}

// Keeps the record one line whatever the string holds.
std::string OneLine(const std::string &Text) {
  std::string Out;
  for (unsigned char C : Text) {
    if (C == '\\')
      Out += "\\\\";
    else if (C == '\n')
      Out += "\\n";
    else if (C == '\t')
      Out += "\\t";
    else if (C < 0x20 || C == 0x7F) {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02x", C);
      Out += Escape;
    } else {
      Out += (char)C;
    }
  }
  return Out;
}

void WriteRecord(const PowerOff &Reason) {
  FILE *Out = std::fopen(RecordPath.c_str(), "w");
  bool Good = Out != nullptr;
  if (Good) {
    Good = std::fprintf(Out, "type=%s status=0x%llx data=%s\n", TypeName(Reason.Type),
                        (unsigned long long)Reason.Status, OneLine(Reason.Data).c_str()) > 0;
    Good = std::fclose(Out) == 0 && Good;
  }
  if (!Good) Diagnostic("the reset record %s could not be written: %s", RecordPath.c_str(), std::strerror(errno));
}

// --- Runtime services (called by images through the table) ------------------

VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  // A type this machine does not know resets it the hardest way it can.
  int Type = (UINT32)ResetType <= EfiResetPlatformSpecific ? (int)ResetType : EfiResetCold;
  EndRun({Type, ResetStatus, ResetText(DataSize, ResetData)});
}

EFI_STATUS InstallReset(Machine &M) {
  RecordPath.clear();
  if (MachineSection *Firmware = M.First("firmware")) {
    std::string Path = Firmware->String("reset-record");
    if (!Path.empty()) RecordPath = M.ResolvePath(Path);
  }
  RuntimeServices()->ResetSystem = ResetSystem;
  return EFI_SUCCESS;
}

void ShutdownReset() { RecordPath.clear(); }

}  // namespace

int ExitCodeFor(EFI_STATUS Status) {
  UINT64 Value = Status & ~MAX_BIT;
  return Value > 123 ? 123 : (int)Value;
}

[[noreturn]] void EndRun(const PowerOff &Reason) {
  // The end of the input is the ordinary end of `uefi-shell < script`: the
  // machine powers off without comment.
  if (Reason.Type >= 0) {
    Diagnostic("ResetSystem(%s), status 0x%llx%s%s", TypeName(Reason.Type), (unsigned long long)Reason.Status,
               Reason.Data.empty() ? "" : ": ", OneLine(Reason.Data).c_str());
    if (!RecordPath.empty()) WriteRecord(Reason);
  }
  // Shutting the components down is what persists the machine's state.
  ShutdownComponents();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(ExitCodeFor(Reason.Status));
}

HOSTED_COMPONENT(Reset, "reset", 0, InstallReset, ShutdownReset);

}  // namespace Hosted
