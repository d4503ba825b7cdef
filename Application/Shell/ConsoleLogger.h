// The console logger in front of the firmware's console output: it keeps a
// scroll-back log of the last screens with the colour of every cell, stops
// output while Ctrl-S is in force, and pages output when asked to.
#pragma once

#include <Uefi.h>

EFI_STATUS InstallConsoleLogger(EFI_HANDLE ImageHandle);
// The size of a console's current mode; 80x25 when it tells none.
void ConsoleModeSize(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, UINTN *Columns, UINTN *Rows);
void RemoveConsoleLogger(EFI_HANDLE ImageHandle);
// Every prompt re-enables output and restarts the page count.
void ConsoleLoggerAtPrompt();
// Page Up and Page Down at the prompt: half a screen back (Backward) or
// forward through the log. Gives false when the view did not move.
bool ScrollLog(bool Backward);
// Back to the screen as it is now, when the view is scrolled.
void ShowLiveView();
bool LogIsScrolled();
