// for and endfor: loops over a list of items or a counted range. The state
// of a running loop hangs on its for line; endfor only jumps back to it.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/Flow/Flow.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Options.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FlowStrings.h>

namespace {

constexpr LineSearch CheckClosed = {SearchDirection::Forward, u"endfor", u"for", TRUE, TRUE, FALSE};
constexpr LineSearch LeaveLoop = {SearchDirection::Forward, u"endfor", u"for", TRUE, FALSE, FALSE};
constexpr LineSearch BackToHead = {SearchDirection::Backward, u"for", u"endfor", FALSE, FALSE, FALSE};

// A range number has at most this many characters, a leading '-' not counted.
constexpr UINTN RangeNumberDigits = 6;

struct ForLoopState : LoopStateBase {
  INT64 RangeValue;
  INT64 RangeLimit;
  INT64 RangeStep;  // 0 marks a set loop: a run loop never has a step of 0
  CHAR16 *VariableName;
  CHAR16 *SetText;  // set loops: the item list, each item a blank and a quoted text
  UINTN SetCursor;  // set loops: where the next item begins
  BOOLEAN OwnsVariable;
};

void DestroyForLoopState(LoopStateBase *Base) {
  auto *State = static_cast<ForLoopState *>(Base);
  FreePool(State->VariableName);
  FreePool(State->SetText);
  FreePool(State);
}

ForLoopState *NewLoopState(const CHAR16 *Name, CHAR16 *SetText) {
  PoolPtr<CHAR16> Text(SetText);
  auto *State = static_cast<ForLoopState *>(AllocateZeroPool(sizeof(ForLoopState)));
  if (State == nullptr) return nullptr;
  State->Destroy = DestroyForLoopState;
  State->VariableName = StrDup(Name);
  State->SetText = Text.Release();
  if (State->VariableName == nullptr) {
    DestroyForLoopState(State);
    return nullptr;
  }
  return State;
}

bool IsIndexVariable(const CHAR16 *Word) {
  CHAR16 Letter = Word[0] == u'%' ? Word[1] : 0;
  bool IsLetter = (Letter >= u'A' && Letter <= u'Z') || (Letter >= u'a' && Letter <= u'z');
  return IsLetter && Word[2] == 0;
}

bool IsPattern(const CHAR16 *Word) {
  for (const CHAR16 *C = Word; *C != 0; ++C)
    if (*C == u'*' || *C == u'?' || *C == u'[' || *C == u']') return true;
  return false;
}

void AppendQuoted(StringBuilder &List, const CHAR16 *Item) { List.Append(u" \"").Append(Item).Append(u'"'); }

// The item list of a set loop: every item after a blank, in double quotes;
// patterns stand for the files they match, or for themselves.
CHAR16 *BuildItemList(CHAR16 *const *Words, UINTN Count) {
  StringBuilder List;
  for (UINTN I = 0; I < Count; ++I) {
    const CHAR16 *Word = Words[I];
    UINTN Length = StrLen(Word);
    if (IsPattern(Word)) {
      EFI_SHELL_FILE_INFO *Files = nullptr;
      if (OpenFilesByPattern(Word, EFI_FILE_MODE_READ, &Files) == EFI_SUCCESS && Files != nullptr &&
          !IsListEmpty(&Files->Link)) {
        for (EFI_SHELL_FILE_INFO *File : RECORDS(&Files->Link, EFI_SHELL_FILE_INFO, Link))
          AppendQuoted(List, File->FullName);
      } else {
        AppendQuoted(List, Word);
      }
      if (Files != nullptr) gShell->FreeFileList(&Files);
    } else if (Length >= 2 && Word[0] == u'"' && Word[Length - 1] == u'"') {
      List.Append(u' ').Append(Word);
    } else {
      AppendQuoted(List, Word);
    }
  }
  return List.Take();
}

// One number of a range at Text[*Position], up to the next blank: an
// optional '-', a decimal digit first, at most six characters.
bool ReadRangeNumber(StringView Text, UINTN *Position, INT64 *Value) {
  UINTN Start = *Position;
  bool Negative = Text[Start] == u'-';
  if (Negative) ++Start;
  if (!(Text[Start] >= u'0' && Text[Start] <= u'9')) return false;
  UINTN End = Text.Find(u' ', Start);
  if (End - Start > RangeNumberDigits) return false;
  CHAR16 Digits[RangeNumberDigits + 1];
  CopyMem(Digits, Text.Data + Start, (End - Start) * sizeof(CHAR16));
  Digits[End - Start] = 0;
  UINT64 Magnitude = 0;
  if (TextToNumber(Digits, &Magnitude, FALSE, FALSE) != EFI_SUCCESS) return false;
  *Value = Negative ? -(INT64)Magnitude : (INT64)Magnitude;
  *Position = End;
  return true;
}

void SkipBlanks(StringView Text, UINTN *Position) {
  while (*Position < Text.Length && Text[*Position] == u' ') ++*Position;
}

struct Range {
  INT64 Start;
  INT64 End;
  INT64 Step;
};

// Parses "(start end [step])". On failure Shown is how much of the text
// the message quotes: all of it, or once the ')' was accepted the part before it.
bool ParseRange(StringView Text, Range *Result, UINTN *Shown) {
  *Shown = Text.Length;
  UINTN Close = Text.Find(u')');
  if (Text[0] != u'(' || Close == Text.Length) return false;
  for (UINTN I = Close + 1; I < Text.Length; ++I)
    if (Text[I] != u' ') return false;
  *Shown = Close;
  StringView Body = Text.Sub(0, Close);
  UINTN Position = 1;
  SkipBlanks(Body, &Position);
  if (!ReadRangeNumber(Body, &Position, &Result->Start)) return false;
  if (Body[Position] != u' ') return false;
  SkipBlanks(Body, &Position);
  if (Position == Body.Length || !ReadRangeNumber(Body, &Position, &Result->End)) return false;
  Result->Step = Result->Start < Result->End ? 1 : -1;
  SkipBlanks(Body, &Position);
  if (Position < Body.Length) {
    if (!ReadRangeNumber(Body, &Position, &Result->Step)) return false;
    // Nothing may follow the step, not even a blank before the ')'.
    if (Position < Body.Length) return false;
  }
  // A step of 0 would never reach the end (and would look like a set loop).
  return Result->Step != 0;
}

SHELL_STATUS PrintIncorrectArgument(StringView Shown, const RunningScript *Script) {
  PoolPtr<CHAR16> Text(Shown.Dup());
  if (!Text) return SHELL_OUT_OF_RESOURCES;
  PrintMsg(MSG_FLOW_ARGUMENT_INCORRECT, FlowPackage, Text.Get(), CurrentLineNumber(Script));
  return SHELL_INVALID_PARAMETER;
}

SHELL_STATUS StartRunLoop(RunningScript *Script, const CHAR16 *Variable, CHAR16 *const *Words, UINTN Count,
                          ForLoopState **State) {
  StringBuilder Joined;
  for (UINTN I = 0; I < Count; ++I) {
    if (I + 1 < Count && StrChr(Words[I], u')') != nullptr) return SHELL_INVALID_PARAMETER;
    if (I > 0) Joined.Append(u' ');
    Joined.Append(Words[I]);
  }
  if (Joined.Failed()) return SHELL_OUT_OF_RESOURCES;
  Range Parsed = {};
  UINTN Shown = 0;
  if (!ParseRange(Joined.View(), &Parsed, &Shown)) return PrintIncorrectArgument(Joined.View().Sub(0, Shown), Script);
  *State = NewLoopState(Variable, nullptr);
  if (*State == nullptr) return SHELL_OUT_OF_RESOURCES;
  (*State)->RangeValue = Parsed.Start;
  (*State)->RangeLimit = Parsed.End;
  (*State)->RangeStep = Parsed.Step;
  return SHELL_SUCCESS;
}

// The first run of a for line: checks, then the loop state on the line.
SHELL_STATUS StartLoop(RunningScript *Script, CHAR16 *const *Argv, UINTN Argc) {
  if (!FindMatchingLine(CheckClosed, nullptr, Script)) {
    PrintMsg(MSG_FLOW_NO_MATCH, FlowPackage, u"EndFor", u"For", CurrentLineNumber(Script));
    return SHELL_DEVICE_ERROR;
  }
  const CHAR16 *Variable = Argv[1];
  if (!IsIndexVariable(Variable)) {
    PrintMsg(MSG_FOR_INDEX_VARIABLE, FlowPackage, Variable);
    return SHELL_INVALID_PARAMETER;
  }
  ForLoopState *State = nullptr;
  if (StriColl(Argv[2], u"in") == 0) {
    CHAR16 *List = BuildItemList(Argv + 3, Argc - 3);
    if (List == nullptr) return SHELL_OUT_OF_RESOURCES;
    State = NewLoopState(Variable, List);
    if (State == nullptr) return SHELL_OUT_OF_RESOURCES;
  } else if (StriColl(Argv[2], u"run") == 0) {
    SHELL_STATUS Status = StartRunLoop(Script, Variable, Argv + 3, Argc - 3, &State);
    if (Status != SHELL_SUCCESS) return Status;
  } else {
    PrintMsg(MSG_FLOW_ARGUMENT_INCORRECT, FlowPackage, Argv[2], CurrentLineNumber(Script));
    return SHELL_INVALID_PARAMETER;
  }
  State->OwnsVariable = IsLoopVariableDefined(Variable, &Script->LoopVariables) ? FALSE : TRUE;
  Script->CurrentLine->LoopState = State;
  return SHELL_SUCCESS;
}

// Detaches and frees the state and goes on after the matching endfor.
SHELL_STATUS EndLoop(RunningScript *Script, ScriptLine *Line, ForLoopState *State) {
  Line->LoopState = nullptr;
  SHELL_STATUS Status = SHELL_SUCCESS;
  if (!FindMatchingLine(LeaveLoop, nullptr, Script)) {
    PrintMsg(MSG_FLOW_NO_MATCH, FlowPackage, u"EndFor", u"For", CurrentLineNumber(Script));
    Status = SHELL_DEVICE_ERROR;
  }
  if (State->OwnsVariable) RemoveLoopVariable(State->VariableName, &Script->LoopVariables);
  DestroyForLoopState(State);
  return Status;
}

// Set loops: the next item of the list, or the end of the loop.
SHELL_STATUS NextItem(RunningScript *Script, ScriptLine *Line, ForLoopState *State) {
  StringView Text(State->SetText);
  UINTN Cursor = State->SetCursor;
  if (Cursor >= Text.Length) return EndLoop(Script, Line, State);
  if (Text[Cursor] == u' ') ++Cursor;
  if (Text[Cursor] == u'"') ++Cursor;
  StringView Item = Text.Sub(Cursor);
  Item = Item.Sub(0, Item.Find(StringView(u"\" \"")));
  while (!Item.Empty() && Item[Item.Length - 1] == u'"') Item = Item.Sub(0, Item.Length - 1);
  PoolPtr<CHAR16> Value(Item.Dup());
  if (!Value || SetLoopVariable(State->VariableName, Value.Get(), &Script->LoopVariables) != EFI_SUCCESS)
    return SHELL_OUT_OF_RESOURCES;
  Cursor += Item.Length;
  if (Text[Cursor] == u'"') ++Cursor;
  State->SetCursor = Cursor;
  return SHELL_SUCCESS;
}

// Run loops: step on (unless the loop starts or was reached from the line
// above), set the variable, and end once the value passed the limit.
SHELL_STATUS NextValue(RunningScript *Script, ScriptLine *Line, ForLoopState *State, bool Step) {
  if (Step) State->RangeValue += State->RangeStep;
  CHAR16 Text[24];
  FormatToBuffer(Text, sizeof(Text), u"%Ld", State->RangeValue);
  if (SetLoopVariable(State->VariableName, Text, &Script->LoopVariables) != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
  bool Passed = State->RangeStep > 0 ? State->RangeValue > State->RangeLimit : State->RangeValue < State->RangeLimit;
  return Passed ? EndLoop(Script, Line, State) : SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS ForCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  RunningScript *Script = ScriptOrComplain(u"for");
  if (Script == nullptr) return SHELL_UNSUPPORTED;
  CHAR16 *const *Argv = gShellParameters->Argv;
  UINTN Argc = gShellParameters->Argc;
  if (Argc < 4) {
    PrintMsg(MSG_FLOW_TOO_FEW, FlowPackage, u"for");
    return SHELL_INVALID_PARAMETER;
  }
  ScriptLine *Line = Script->CurrentLine;
  if (Line == nullptr) return SHELL_UNSUPPORTED;
  bool FirstEntry = Line->LoopState == nullptr;
  if (FirstEntry) {
    SHELL_STATUS Status = StartLoop(Script, Argv, Argc);
    if (Status != SHELL_SUCCESS) return Status;
  }
  auto *State = static_cast<ForLoopState *>(Line->LoopState);
  // Reached from the line above (not by a jump): a set loop starts over.
  bool InOrder = Line->EnteredInOrder;
  if (InOrder) {
    State->SetCursor = 0;
    Line->EnteredInOrder = FALSE;
  }
  if (State->RangeStep == 0) return NextItem(Script, Line, State);
  return NextValue(Script, Line, State, !FirstEntry && !InOrder);
}

SHELL_STATUS EndForCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  RunningScript *Script = ScriptOrComplain(u"endfor");
  if (Script == nullptr) return SHELL_UNSUPPORTED;
  if (gShellParameters->Argc > 1) {
    PrintMsg(MSG_FLOW_TOO_MANY, FlowPackage, u"endfor");
    return SHELL_INVALID_PARAMETER;
  }
  if (!FindMatchingLine(BackToHead, nullptr, Script)) {
    PrintMsg(MSG_FLOW_NO_MATCH, FlowPackage, u"For", u"EndFor", CurrentLineNumber(Script));
    return SHELL_NOT_FOUND;
  }
  return SHELL_SUCCESS;
}
