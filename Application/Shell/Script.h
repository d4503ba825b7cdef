// Scripts: the record of a running script that flow commands read and move.
#pragma once

#include <Library/Support/List.h>
#include <Uefi.h>

// What a flow command keeps on a line (the state of a for loop); it knows
// how to free itself.
struct LoopStateBase {
  void (*Destroy)(LoopStateBase *State);
};

struct ScriptLine {
  LIST_ENTRY Link;
  UINTN LineNumber;
  CHAR16 *Text;
  LoopStateBase *LoopState;
  BOOLEAN EnteredInOrder;
};

struct LoopVariable {
  LIST_ENTRY Link;
  CHAR16 *Name;  // such as %a
  CHAR16 *Value;
};

struct RunningScript {
  LIST_ENTRY Link;
  CHAR16 *ScriptName;
  CHAR16 **Parameters;
  UINTN ParameterCount;
  LIST_ENTRY Lines;
  ScriptLine *CurrentLine;
  LIST_ENTRY LoopVariables;
};

extern BOOLEAN EchoOn;

RunningScript *GetRunningScript();
void PushScript(RunningScript *Script);
void PopScript();
void FreeLoopState(ScriptLine *Line);
EFI_STATUS ExecuteScript(const CHAR16 *Path, const CHAR16 *CommandLine, EFI_SHELL_PARAMETERS_PROTOCOL *Parameters);
