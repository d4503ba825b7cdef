// The shell protocol's file services: mappings' current directories and
// opening files by shell path.
#pragma once

#include <Uefi.h>

// Forgets the current mapping and deletes cwd.
void ForgetCurrentDirectory();
