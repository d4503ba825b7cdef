// A hosted machine inside a unit test: the firmware's services installed
// in-process and the shell's firmware tables bound to it, so that library
// functions can be called directly.
#pragma once

#include <Uefi.h>

#include <string>

namespace TestMachine {

// The smallest description: console on a screen grid, virtual clock, no
// file systems. Tests add sections for what they need.
extern const char *const Minimal;

// Installs the firmware for a description (replacing a running one) and
// gives the shell's libraries an image handle of their own.
void Start(const std::string &Description = Minimal);
void Stop();
EFI_HANDLE ImageHandle();

}  // namespace TestMachine
