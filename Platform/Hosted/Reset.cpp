// ResetSystem and the end of a run.
#include <unistd.h>

#include "Firmware.h"

namespace Hosted {

[[noreturn]] void EndRun(const PowerOff &Reason) {
  static const char *const Names[] = {"cold reset", "warm reset", "shutdown", "platform-specific reset"};
  if (Reason.Type < 0) Diagnostic("machine stopped: %s", Reason.Data.c_str());
  else Diagnostic("ResetSystem: %s, status 0x%llx", Reason.Type < 4 ? Names[Reason.Type] : "reset",
                  (unsigned long long)Reason.Status);
  ShutdownComponents();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace Hosted
