// The driver-model command group: commands and what they share.
#pragma once

#include <Library/Support/Options.h>
#include <Uefi.h>

extern EFI_HII_HANDLE DriverPackage;

// Set-up of the group: its string package and its commands.
EFI_HII_HANDLE SetupDriverCommands(EFI_HANDLE ImageHandle);

SHELL_STATUS ConnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS DisconnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS ReconnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// True while reconnect runs disconnect and connect on its own arguments
// (connect then accepts the child handle disconnect needed).
extern BOOLEAN ReconnectInProgress;

// Connects the devices a console variable (ConIn, ConOut, ...) names, each
// instance of its device path in turn. EFI_SUCCESS when any instance was
// connected; the variable's own error when it cannot be read; EFI_UNSUPPORTED
// when its value is not a well-formed device path or holds no instance.
EFI_STATUS ConnectConsoleVariable(const CHAR16 *Name);
// The console variables in the order they are always connected.
extern const CHAR16 *const ConsoleVariables[6];

// Parses the running command's arguments; on failure reports an unknown
// flag (with the command's name) and gives the status to return.
bool ParseDriverArguments(const CHAR16 *Command, const OptionSpec *Table, ParsedArgsOwner *Arguments,
                          SHELL_STATUS *Failure);
// The handle a typed handle number names (hexadecimal), or null after the
// bad-handle message naming the text.
EFI_HANDLE HandleFromText(const CHAR16 *Command, const CHAR16 *Text);
// Whether a handle carries the driver-binding protocol.
bool IsDriverHandle(EFI_HANDLE Handle);
