// The command groups: each registers its string package and its commands
// and aliases before the shell starts.
#pragma once

#include <Uefi.h>

struct CommandGroup {
  const CHAR16 *Name;
  // Registers the group; returns its string package (kept for teardown).
  EFI_HII_HANDLE (*Setup)(EFI_HANDLE ImageHandle);
};

// Runs every group's set-up, in the fixed order of the groups.
void SetupCommandGroups(EFI_HANDLE ImageHandle);
// Removes the groups' string packages.
void TeardownCommandGroups();
