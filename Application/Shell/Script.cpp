// Running scripts: loading the lines, %0-%9, echo, '@', labels, nesting, and
// ending on an error, a Ctrl-C or an exit.
#include <Application/Shell/Arguments.h>
#include <Application/Shell/Environment.h>
#include <Application/Shell/Script.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/ShellStrings.h>

BOOLEAN EchoOn = TRUE;

namespace {

LIST_ENTRY ScriptStack = {&ScriptStack, &ScriptStack};
constexpr UINTN WorkCharacters = 8000;  // 16,000-byte work buffers
// Scripts that run scripts nest on the stack (and hold two work buffers
// each): a script that runs itself must end with a message, not with the
// stack running out. A few hundred bytes of stack a level on a 1 MiB stack
// would allow more, but deeper nesting is a loop gone wrong.
constexpr UINTN MaxScriptDepth = 64;

UINTN ScriptDepth() {
  UINTN Depth = 0;
  for (LIST_ENTRY *Node = ScriptStack.ForwardLink; Node != &ScriptStack; Node = Node->ForwardLink) ++Depth;
  return Depth;
}

}  // namespace

void FreeLoopState(ScriptLine *Line) {
  if (Line->LoopState != nullptr) Line->LoopState->Destroy(Line->LoopState);
  Line->LoopState = nullptr;
}

namespace {

void FreeLines(RunningScript *Script) {
  for (ScriptLine *Line : RECORDS(&Script->Lines, ScriptLine, Link)) {
    RemoveEntryList(&Line->Link);
    FreePool(Line->Text);
    FreeLoopState(Line);
    FreePool(Line);
  }
}

void DestroyScript(RunningScript *Script) {
  // The array may be missing when memory ran out while the record was made.
  for (UINTN I = 0; Script->Parameters != nullptr && I < Script->ParameterCount; ++I) FreePool(Script->Parameters[I]);
  FreePool(Script->Parameters);
  FreeLines(Script);
  for (LoopVariable *V : RECORDS(&Script->LoopVariables, LoopVariable, Link)) {
    RemoveEntryList(&V->Link);
    FreePool(V->Name);
    FreePool(V->Value);
    FreePool(V);
  }
  FreePool(Script->ScriptName);
  FreePool(Script);
}

// Replaces every occurrence of Pattern in Text (Capacity characters, in
// place through a second buffer); the caret is not looked at. A result too
// long for the buffer is cut where it stops fitting, as an overlong line is:
// keeping the text as it was would leave the reference for the empty
// replacement below, and the parameter would run as an empty word.
void ReplaceAll(CHAR16 *Text, CHAR16 *Scratch, const CHAR16 *Pattern, const CHAR16 *Value) {
  EFI_STATUS Status = ReplaceText(Scratch, WorkCharacters, Text, Pattern, Value);
  if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) StrCpyBounded(Text, WorkCharacters, Scratch);
}

void SubstituteParameters(RunningScript *Script, CHAR16 *Text, CHAR16 *Scratch) {
  if (Script->ParameterCount == 0) return;
  CHAR16 Pattern[3] = {u'%', u'0', 0};
  UINTN Highest = Script->ParameterCount - 1 < 9 ? Script->ParameterCount - 1 : 9;
  for (UINTN I = Highest + 1; I-- != 0;) {
    Pattern[1] = (CHAR16)(u'0' + I);
    // A parameter shifted away is empty, never a missing string.
    const CHAR16 *Value = I < Script->ParameterCount && Script->Parameters[I] != nullptr ? Script->Parameters[I] : u"";
    ReplaceAll(Text, Scratch, Pattern, Value);
  }
  for (CHAR16 D = u'1'; D <= u'9'; ++D) {
    Pattern[1] = D;
    ReplaceAll(Text, Scratch, Pattern, u"\"\"");
  }
}

// Comments and escapes: "^:" loses its caret, "^#" stays, the first other
// '#' ends the text.
void StripComment(CHAR16 *Text) {
  UINTN Out = 0;
  for (UINTN In = 0; Text[In] != 0; ++In) {
    if (Text[In] == u'^' && Text[In + 1] == u':') {
      Text[Out++] = u':';
      ++In;
      continue;
    }
    if (Text[In] == u'^' && Text[In + 1] == u'#') {
      Text[Out++] = Text[In++];
      Text[Out++] = Text[In];
      continue;
    }
    if (Text[In] == u'#') break;
    Text[Out++] = Text[In];
  }
  Text[Out] = 0;
}

void PrintPrompt() {
  const CHAR16 *Cwd = gShell->GetEnv(u"cwd");
  if (Cwd != nullptr && StrLen(Cwd) > 1) PrintMsg(MSG_PROMPT_DIRECTORY, ShellCore.StringPackage, Cwd);
  else PrintMsg(MSG_PROMPT_PLAIN, ShellCore.StringPackage);
}

EFI_STATUS LoadLines(RunningScript *Script, SHELL_FILE_HANDLE File) {
  BOOLEAN Ascii = FALSE;
  UINTN Number = 0;
  for (;;) {
    UINT64 Position = 0, Size = 0;
    if (gShell->GetFilePosition(File, &Position) == EFI_SUCCESS && gShell->GetFileSize(File, &Size) == EFI_SUCCESS &&
        Position >= Size)
      break;
    CHAR16 *Text = ReadFileLineAlloc(File, &Ascii);
    if (Text == nullptr) {
      // A line that could not be read: the end, or no memory.
      if (gShell->GetFilePosition(File, &Position) == EFI_SUCCESS && Position >= Size) break;
      return EFI_OUT_OF_RESOURCES;
    }
    ++Number;
    if (Text[0] == 0 || Text[0] == u'#') {
      FreePool(Text);
      continue;
    }
    auto *Line = static_cast<ScriptLine *>(AllocateZeroPool(sizeof(ScriptLine)));
    if (Line == nullptr) {
      FreePool(Text);
      return EFI_OUT_OF_RESOURCES;
    }
    Line->LineNumber = Number;
    Line->Text = Text;
    InsertTailList(&Script->Lines, &Line->Link);
  }
  return EFI_SUCCESS;
}

// "@echo -off" and "@echo -on" keep the echo they set; blanks after them
// (trailing ones, or those before a comment) do not make another line.
bool IsEchoSwitch(const CHAR16 *Text) {
  static const CHAR16 *const Switches[] = {u"@echo -off", u"@echo -on"};
  for (const CHAR16 *Switch : Switches) {
    if (!StrStartsWith(Text, Switch)) continue;
    const CHAR16 *Rest = Text + StrLen(Switch);
    while (*Rest == u' ' || *Rest == u'\t') ++Rest;
    if (*Rest == 0) return true;
  }
  return false;
}

ScriptLine *NextLine(RunningScript *Script, ScriptLine *Line) {
  LIST_ENTRY *Next = GetNextNode(&Script->Lines, &Line->Link);
  return Next == &Script->Lines ? nullptr : ContainerOf(Next, ScriptLine, Link);
}

// Runs the lines; false when the script must end.
bool RunLine(RunningScript *Script, CHAR16 *Text, CHAR16 *Scratch) {
  // "^:" at the start escapes the colon: the line runs with it, no label.
  CHAR16 *Start = Text;
  while (*Start == u' ' || *Start == u'\t') ++Start;
  bool EscapedColon = Start[0] == u'^' && Start[1] == u':';
  StripComment(Text);
  if (*Text == 0) return true;
  SubstituteParameters(Script, Text, Scratch);
  Start = Text;
  while (*Start == u' ' || *Start == u'\t') ++Start;
  if (*Start == u':' && !EscapedColon) return true;  // a label
  EFI_STATUS Status;
  if (*Start == u'@') {
    BOOLEAN Before = EchoOn;
    EchoOn = FALSE;
    Status = ExecuteLine(Start + 1, nullptr);
    if (!IsEchoSwitch(Start)) EchoOn = Before;
  } else {
    if (EchoOn) {
      PrintPrompt();
      PrintMarked(-1, -1, u"%s\r\n", Start);
    }
    Status = ExecuteLine(Start, nullptr);
  }
  if (ExitRequest.ScriptOnlyExit) {
    CHAR16 Code[24];
    FormatToBuffer(Code, sizeof(Code), u"0x%Lx", ExitRequest.ExitCode);
    StoreEnvVariable(u"lasterror", Code, TRUE);
    RequestExit(FALSE, 0);
    return false;
  }
  if (EFI_ERROR(Status)) return false;
  if (gShell->ExecutionBreak != nullptr && gBS->CheckEvent(gShell->ExecutionBreak) == EFI_SUCCESS) return false;
  return !ExitRequest.Requested;
}

}  // namespace

RunningScript *GetRunningScript() {
  if (IsListEmpty(&ScriptStack)) return nullptr;
  return ContainerOf(GetFirstNode(&ScriptStack), RunningScript, Link);
}

void PushScript(RunningScript *Script) { InsertHeadList(&ScriptStack, &Script->Link); }

void PopScript() {
  RunningScript *Script = GetRunningScript();
  if (Script == nullptr) return;
  RemoveEntryList(&Script->Link);
  DestroyScript(Script);
}

EFI_STATUS ExecuteScript(const CHAR16 *Path, const CHAR16 *CommandLine, EFI_SHELL_PARAMETERS_PROTOCOL *Parameters) {
  if (Path == nullptr || IsFile(Path) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  if (ScriptDepth() >= MaxScriptDepth) {
    PrintMsg(MSG_SCRIPT_TOO_DEEP, ShellCore.StringPackage, MaxScriptDepth, Path);
    return EFI_ABORTED;
  }
  CHAR16 **SavedArgv = Parameters->Argv;
  UINTN SavedArgc = Parameters->Argc;
  Parameters->Argv = nullptr;
  Parameters->Argc = 0;
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status = SplitArguments(CommandLine, TRUE, &Parameters->Argv, &Parameters->Argc);
  if (!EFI_ERROR(Status)) Status = gShell->OpenFileByName(Path, &File, EFI_FILE_MODE_READ);
  if (EFI_ERROR(Status)) {
    RestoreArguments(Parameters, &SavedArgv, &SavedArgc);
    return Status;
  }

  auto *Script = static_cast<RunningScript *>(AllocateZeroPool(sizeof(RunningScript)));
  if (Script != nullptr) {
    InitializeListHead(&Script->Lines);
    InitializeListHead(&Script->LoopVariables);
    Script->ScriptName = StrDup(Path);
    Script->ParameterCount = Parameters->Argc;
    Script->Parameters = AllocateArray<CHAR16 *>(Parameters->Argc == 0 ? 1 : Parameters->Argc);
    if (Script->Parameters != nullptr && Parameters->Argc != 0) {
      Script->Parameters[0] = StrDup(Path);
      for (UINTN I = 1; I < Parameters->Argc && I <= 9; ++I) Script->Parameters[I] = StrDup(Parameters->Argv[I]);
    }
  }
  // A parameter that could not be copied must not run as an empty one.
  bool Copied = Script != nullptr && Script->ScriptName != nullptr && Script->Parameters != nullptr;
  for (UINTN I = 0; Copied && I < Script->ParameterCount && I <= 9; ++I) Copied = Script->Parameters[I] != nullptr;
  Status = Copied ? LoadLines(Script, File) : EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(Status)) {
    if (Script != nullptr) DestroyScript(Script);
    gShell->CloseFile(File);
    RestoreArguments(Parameters, &SavedArgv, &SavedArgc);
    return Status;
  }

  PushScript(Script);
  PoolPtr<CHAR16> Text(AllocateArray<CHAR16>(WorkCharacters));
  PoolPtr<CHAR16> Scratch(AllocateArray<CHAR16>(WorkCharacters));
  BOOLEAN EchoAtStart = EchoOn;
  if (Text && Scratch) {
    Script->CurrentLine =
        IsListEmpty(&Script->Lines) ? nullptr : ContainerOf(GetFirstNode(&Script->Lines), ScriptLine, Link);
    while (Script->CurrentLine != nullptr) {
      ScriptLine *Running = Script->CurrentLine;
      StrCpyBounded(Text.Get(), WorkCharacters, Running->Text);
      LIST_ENTRY Aside;
      InitializeListHead(&Aside);
      MoveBufferList(&ShellCore.BuffersToFree, &Aside);
      bool Continue = RunLine(Script, Text.Get(), Scratch.Get());
      FreeQueuedBuffers(&ShellCore.BuffersToFree);
      MoveBufferList(&Aside, &ShellCore.BuffersToFree);
      if (!Continue) break;
      // A flow command that moved the current line has it run next as it is.
      if (Script->CurrentLine == Running) {
        Script->CurrentLine = NextLine(Script, Running);
        if (Script->CurrentLine != nullptr) Script->CurrentLine->EnteredInOrder = TRUE;
      }
    }
  } else {
    Status = EFI_OUT_OF_RESOURCES;
  }
  PopScript();
  if (GetRunningScript() == nullptr) EchoOn = EchoAtStart;
  gShell->CloseFile(File);
  RestoreArguments(Parameters, &SavedArgv, &SavedArgc);
  return Status;
}
