// if, else and endif: conditional blocks. A true condition leaves the
// script on the if line (the then-lines follow); a false one moves it past
// the block's else or endif. else jumps to the endif; endif only checks.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/Flow/Conditions.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FlowStrings.h>

namespace {

constexpr LineSearch IfCheckClosed = {SearchDirection::Forward, u"endif", u"if", TRUE, TRUE, FALSE};
constexpr LineSearch FindOpeningIf = {SearchDirection::Backward, u"if", u"endif", FALSE, TRUE, FALSE};
constexpr LineSearch FindOnlyElse = {SearchDirection::Backward, u"if", u"else", FALSE, TRUE, FALSE};
constexpr LineSearch ElseToEndif = {SearchDirection::Forward, u"endif", u"if", FALSE, FALSE, FALSE};

enum class Combine : UINT8 { None, Or, And };

// A false outcome goes on after the else at this block's depth, or after
// its endif; EFI_NOT_FOUND (nothing moves) when neither follows.
EFI_STATUS SkipToElseOrEndif(bool Result, RunningScript *Script) {
  if (Result) return EFI_SUCCESS;
  UINTN Depth = 1;
  for (ScriptLine *Line = LineAfter(Script, Script->CurrentLine); Line != nullptr; Line = LineAfter(Script, Line)) {
    StringView Word = FirstWordOf(Line);
    if (WordIs(Word, u"If")) {
      ++Depth;
    } else if (Depth == 1 && WordIs(Word, u"else")) {
      Script->CurrentLine = LineAfter(Script, Line);
      return EFI_SUCCESS;
    } else if (WordIs(Word, u"endif") && --Depth == 0) {
      Script->CurrentLine = LineAfter(Script, Line);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

SHELL_STATUS ApplyOutcome(bool Result, RunningScript *Script, const CHAR16 *Word) {
  if (EFI_ERROR(SkipToElseOrEndif(Result, Script))) {
    PrintMsg(MSG_IF_SYNTAX_AFTER_WORD, FlowPackage, u"if", Word);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

bool IsOperatorWord(const CHAR16 *Word) {
  return StriColl(Word, u"or") == 0 || StriColl(Word, u"and") == 0 || StriColl(Word, u"then") == 0;
}

// Walks the conditions from Word on, combining each with the result so far;
// an or that is already true or an and that is already false decides at once.
SHELL_STATUS EvaluateLine(const IfWords &Words, UINTN Word, RunningScript *Script) {
  bool Accumulated = false;
  bool Evaluated = false;  // a condition was evaluated since the start or the last operator
  Combine Pending = Combine::None;
  while (Word < Words.Argc) {
    if (StriColl(Words.Argv[Word], u"then") == 0) {
      if (Word + 1 < Words.Argc) {
        PrintMsg(MSG_IF_THEN_NOT_LAST, FlowPackage, u"if");
        return SHELL_INVALID_PARAMETER;
      }
      // "if /i then" or "if a == b or then" decides nothing.
      if (!Evaluated) {
        PrintMsg(MSG_IF_SYNTAX_AFTER_WORD, FlowPackage, u"if", Words.Argv[Word - 1]);
        return SHELL_INVALID_PARAMETER;
      }
      return ApplyOutcome(Accumulated, Script, Words.Argv[Word]);
    }
    UINTN End = Word;
    while (End < Words.Argc && !IsOperatorWord(Words.Argv[End])) ++End;
    if (End == Words.Argc) break;
    bool Value = false;
    if (!EvaluateCondition(Words, Word, End, &Value)) return SHELL_INVALID_PARAMETER;
    Accumulated = Pending == Combine::Or    ? (Accumulated || Value)
                  : Pending == Combine::And ? (Accumulated && Value)
                                            : Value;
    Evaluated = true;
    const CHAR16 *Operator = Words.Argv[End];
    bool IsOr = StriColl(Operator, u"or") == 0;
    bool IsAnd = StriColl(Operator, u"and") == 0;
    if ((IsOr && Accumulated) || (IsAnd && !Accumulated)) return ApplyOutcome(Accumulated, Script, Words.Argv[Word]);
    if (IsOr || IsAnd) {
      Pending = IsOr ? Combine::Or : Combine::And;
      Evaluated = false;
      Word = End + 1;
    } else {
      Word = End;  // the "then"
    }
  }
  // No then, or the line ended right after an operator.
  PrintMsg(MSG_FLOW_NO_MATCH, FlowPackage, u"Then", u"If", CurrentLineNumber(Script));
  return SHELL_INVALID_PARAMETER;
}

}  // namespace

SHELL_STATUS IfCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  RunningScript *Script = ScriptOrComplain(u"if");
  if (Script == nullptr) return SHELL_UNSUPPORTED;
  IfWords Words = {gShellParameters->Argv, gShellParameters->Argc, false, false};
  if (Words.Argc < 3) {
    PrintMsg(MSG_FLOW_TOO_FEW, FlowPackage, u"if");
    return SHELL_INVALID_PARAMETER;
  }
  if (!FindMatchingLine(IfCheckClosed, nullptr, Script)) {
    PrintMsg(MSG_FLOW_NO_MATCH, FlowPackage, u"EndIf", u"If", CurrentLineNumber(Script));
    return SHELL_DEVICE_ERROR;
  }
  // The flags stand among the first three words; the condition follows them.
  for (UINTN I = 1; I < Words.Argc && I <= 3; ++I) {
    if (StriColl(Words.Argv[I], u"/i") == 0) Words.CaseInsensitive = true;
    if (StriColl(Words.Argv[I], u"/s") == 0) Words.StringCompare = true;
  }
  UINTN First = 1 + (Words.CaseInsensitive ? 1 : 0) + (Words.StringCompare ? 1 : 0);
  return EvaluateLine(Words, First, Script);
}

SHELL_STATUS ElseCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (gShellParameters->Argc > 1) {
    PrintMsg(MSG_FLOW_TOO_MANY, FlowPackage, u"if");
    return SHELL_INVALID_PARAMETER;
  }
  RunningScript *Script = ScriptOrComplain(u"Else");
  if (Script == nullptr) return SHELL_UNSUPPORTED;
  if (!FindMatchingLine(FindOpeningIf, nullptr, Script) || !FindMatchingLine(FindOnlyElse, nullptr, Script)) {
    PrintMsg(MSG_FLOW_NO_MATCH, FlowPackage, u"If", u"Else", CurrentLineNumber(Script));
    return SHELL_DEVICE_ERROR;
  }
  if (!FindMatchingLine(ElseToEndif, nullptr, Script)) {
    PrintMsg(MSG_FLOW_NO_MATCH, FlowPackage, u"EndIf", u"Else", CurrentLineNumber(Script));
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS EndIfCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (gShellParameters->Argc > 1) {
    PrintMsg(MSG_FLOW_TOO_MANY, FlowPackage, u"if");
    return SHELL_INVALID_PARAMETER;
  }
  RunningScript *Script = ScriptOrComplain(u"Endif");
  if (Script == nullptr) return SHELL_UNSUPPORTED;
  if (!FindMatchingLine(FindOpeningIf, nullptr, Script)) {
    PrintMsg(MSG_FLOW_NO_MATCH, FlowPackage, u"If", u"EndIf", CurrentLineNumber(Script));
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}
