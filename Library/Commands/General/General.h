// The general command group: commands and what they share.
#pragma once

#include <Library/Support/Options.h>
#include <Uefi.h>

extern EFI_HII_HANDLE GeneralPackage;

// Set-up of the group: its string package and its commands.
EFI_HII_HANDLE SetupGeneralCommands(EFI_HANDLE ImageHandle);

SHELL_STATUS EchoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Parses the running command's arguments; on failure reports an unknown
// flag (with the command's name) and gives the status to return.
bool ParseGeneralArguments(const CHAR16 *Command, const OptionSpec *Table, BOOLEAN NumbersAreValues,
                           ParsedArgsOwner *Arguments, SHELL_STATUS *Failure);
