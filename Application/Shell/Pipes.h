// Pipelines: stages run one after the other, each reading the previous
// one's output from memory.
#pragma once

#include <Uefi.h>

bool HasUnquotedPipe(const CHAR16 *Line);
EFI_STATUS RunPipeline(const CHAR16 *Line, SHELL_FILE_HANDLE StageInput);
// The standard input of the innermost pipe stage in progress, or null.
SHELL_FILE_HANDLE CurrentPipeInput();
