// Redirection of a command line's standard files to files and variables.
#pragma once

#include <Uefi.h>

// What a redirection replaced, so that it can be put back.
struct RedirectionSaved {
  SHELL_FILE_HANDLE StdIn, StdOut, StdErr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConInHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE ConOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErrOut;
  EFI_HANDLE StdErrHandle;
  // Set when the line names the same operator twice. Kept apart from the
  // status so that a target that cannot be found is not called redundant.
  bool Redundant;
  // The output targets this redirection opened (watched files), or null.
  SHELL_FILE_HANDLE OpenedOut, OpenedErr;
};

// Cuts the operators off the line and puts the targets in place of the
// parameters instance's and the system table's standard files.
EFI_STATUS ApplyRedirection(CHAR16 *Line, EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, RedirectionSaved *Saved);
// Puts the saved files back; gives the first failure an output target met
// (a write it refused, or its closing), EFI_SUCCESS when there was none.
EFI_STATUS UndoRedirection(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, const RedirectionSaved *Saved);
