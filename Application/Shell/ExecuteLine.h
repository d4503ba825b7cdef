// The pieces of command-line processing other parts of the core call.
#pragma once

#include <Uefi.h>

enum CommandWordKind { WordIsBuiltin = 0, WordIsScript = 1, WordIsImage = 2, WordIsMapChange = 3, WordIsUnknown = 4 };

// Replaces the line by its expanded form: alias, variables, loop variables,
// undefined variables removed, "^%" resolved, "-?" turned into help.
EFI_STATUS ExpandLine(CHAR16 **Line);
CommandWordKind ClassifyCommandWord(const CHAR16 *Word);
bool IsFlowOnlyCommand(const CHAR16 *Word);
// Runs a classified, redirected line; Report is cleared when a failure must
// not be reported as an error status.
EFI_STATUS RunClassifiedLine(CommandWordKind Kind, const CHAR16 *Word, const CHAR16 *Line, EFI_STATUS *CommandStatus,
                             bool *Report);
// Deletes cwd and forgets the current mapping when cwd names a directory
// that is gone.
void DropVanishedCurrentDirectory();
