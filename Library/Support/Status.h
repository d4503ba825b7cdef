// Status propagation and the mapping between command and firmware statuses.
#pragma once

#include <Uefi.h>

// Returns from the enclosing function when an expression yields an error.
#define TRY(Expression)                              \
  do {                                               \
    EFI_STATUS TryStatus_ = (Expression);            \
    if (EFI_ERROR(TryStatus_)) return TryStatus_;    \
  } while (0)

// A command status becomes a firmware status by setting the top bit.
inline EFI_STATUS ShellStatusToEfi(SHELL_STATUS Status) {
  return Status == SHELL_SUCCESS ? EFI_SUCCESS : ENCODEERROR(Status);
}
inline SHELL_STATUS EfiToShellStatus(EFI_STATUS Status) { return (SHELL_STATUS)(Status & ~MAX_BIT); }
