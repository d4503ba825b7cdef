// Pipelines: stages run one after the other, each reading the previous
// one's output from a memory file.
#pragma once

#include <Library/Support/List.h>
#include <Uefi.h>

struct PipeStage {
  LIST_ENTRY Link;
  SHELL_FILE_HANDLE StageInput;
  SHELL_FILE_HANDLE StageOutput;
};

// TRUE when the line has a '|' that is neither escaped by '^' nor inside
// double quotes.
bool HasUnquotedPipe(const CHAR16 *Line);
// The first '|' that is neither escaped by '^' nor inside double quotes, or null.
const CHAR16 *FindUnquotedPipe(const CHAR16 *Line);
// Runs "a | b | c" from left to right with one memory file per '|';
// StageInput is what the first stage reads (the enclosing stage's input).
EFI_STATUS RunPipeline(const CHAR16 *Line, SHELL_FILE_HANDLE StageInput);
// The innermost stage in progress, or null.
const PipeStage *CurrentPipeStage();
SHELL_FILE_HANDLE CurrentPipeInput();
