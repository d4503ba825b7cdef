// The console logger in front of the firmware's console output: scroll-back
// of the last screens, the Ctrl-S halt and output paging.
#pragma once

#include <Uefi.h>

EFI_STATUS InstallConsoleLogger(EFI_HANDLE ImageHandle);
void RemoveConsoleLogger(EFI_HANDLE ImageHandle);
// Every prompt re-enables output and restarts the page count.
void ConsoleLoggerAtPrompt();
