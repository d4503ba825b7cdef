// The general command group: commands and what they share.
#pragma once

#include <Library/Support/Options.h>
#include <Uefi.h>

extern EFI_HII_HANDLE GeneralPackage;

// Set-up of the group: its string package and its commands.
EFI_HII_HANDLE SetupGeneralCommands(EFI_HANDLE ImageHandle);

SHELL_STATUS AliasCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS ClsCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EchoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS GetMtcCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS HelpCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS PauseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS TouchCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS TypeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS VerCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Parses the running command's arguments; on failure reports an unknown
// flag (with the command's name) and gives the status to return.
bool ParseGeneralArguments(const CHAR16 *Command, const OptionSpec *Table, BOOLEAN NumbersAreValues,
                           ParsedArgsOwner *Arguments, SHELL_STATUS *Failure);

// Whether the user asked to stop (Ctrl-C); asking clears the request.
bool ExecutionBreakRequested();

// The file list of a pattern, freed with the shell protocol when it goes.
struct FileListOwner {
  EFI_SHELL_FILE_INFO *List = nullptr;
  ~FileListOwner();
};
