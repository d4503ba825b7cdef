// The condition language of if: one condition (not, isint, exist(s),
// available, profile, or a comparison of two operands) evaluated from the
// words of the argument vector.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/Flow/Conditions.h>
#include <Library/Support/FileHelpers.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>
#include <Strings/FlowStrings.h>

bool MatchWordPrefix(const CHAR16 **Fragment, const CHAR16 *Keyword) {
  constexpr UINTN Longest = 16;
  UINTN Length = StrLen(Keyword);
  if (Length == 0 || Length > Longest) return false;
  CHAR16 Head[Longest + 1];
  for (UINTN I = 0; I < Length; ++I) {
    if ((*Fragment)[I] == 0) return false;  // shorter than the keyword
    Head[I] = (*Fragment)[I];
  }
  Head[Length] = 0;
  if (StriColl(Head, Keyword) != 0) return false;
  *Fragment += Length;
  while (**Fragment == u' ') ++*Fragment;
  return true;
}

bool IsNumberRule(const CHAR16 *Text) {
  return IsNumberText(Text, FALSE, FALSE, FALSE) || IsNumberText(Text, TRUE, FALSE, FALSE);
}

namespace {

// --- Conditions of one word: keyword(name) ---------------------------------------

bool TestIsInt(const CHAR16 *Name) { return IsNumberRule(Name); }
bool TestExists(const CHAR16 *Name) { return FileExists(Name) == EFI_SUCCESS; }
bool TestAvailable(const CHAR16 *Name) {
  PoolPtr<CHAR16> Found(FindFileInPath(Name));
  return Found.Get() != nullptr;
}

// The name must stand in profiles between two ';' at its first occurrence;
// a match at the very start has nothing before it and does not count.
bool TestProfile(const CHAR16 *Name) {
  const CHAR16 *Profiles = gShell->GetEnv(u"profiles");
  if (Profiles == nullptr || *Name == 0) return false;
  const CHAR16 *Found = StrStr(Profiles, Name);
  if (Found == nullptr || Found == Profiles) return false;
  return Found[-1] == u';' && Found[StrLen(Name)] == u';';
}

struct KeywordForm {
  const CHAR16 *Keyword;
  const CHAR16 *Shown;  // the name its syntax message gives
  bool NameMayFollow;   // "exist name": the name as the next word
  bool (*Test)(const CHAR16 *Name);
};

// Tried in this order: "exists" before "exist", which is its prefix.
constexpr KeywordForm Forms[] = {
    {u"isint", u"isint", false, TestIsInt},       {u"exists", u"exist(s)", true, TestExists},
    {u"exist", u"exist(s)", true, TestExists},    {u"available", u"available", false, TestAvailable},
    {u"profile", u"profile", false, TestProfile},
};

// The text between "(" (where Fragment is) and the ")" that ends the word
// (the fragment is the rest of that word).
CHAR16 *ParenthesizedName(const CHAR16 *Fragment) {
  UINTN Length = StrLen(Fragment);
  if (Length < 2 || Fragment[0] != u'(' || Fragment[Length - 1] != u')') return nullptr;
  return StrnDup(Fragment + 1, Length - 2);
}

bool EvaluateKeywordForm(const KeywordForm &Form, const IfWords &Words, UINTN First, UINTN End, const CHAR16 *Fragment,
                         bool *Value) {
  PoolPtr<CHAR16> Name(ParenthesizedName(Fragment));
  if (!Name && Form.NameMayFollow && *Fragment == 0 && End - First == 2) Name.Reset(StrDup(Words.Argv[First + 1]));
  if (!Name) {
    PrintMsg(MSG_IF_SYNTAX_ANALYZING, FlowPackage, Form.Shown);
    return false;
  }
  *Value = Form.Test(Name.Get());
  return true;
}

// --- Comparisons -----------------------------------------------------------------

// Which outcomes of a comparison make an operator hold.
enum : UINT8 { WhenLess = 1, WhenEqual = 2, WhenGreater = 4 };

struct ComparisonOperator {
  const CHAR16 *Word;
  UINT8 HoldsWhen;
  bool Unsigned;  // numbers compare as unsigned 64-bit values
};

// The first that matches the start of the operator word wins.
constexpr ComparisonOperator Operators[] = {
    {u"gt", WhenGreater, false},
    {u"lt", WhenLess, false},
    {u"eq", WhenEqual, false},
    {u"ne", WhenLess | WhenGreater, false},
    {u"ge", WhenGreater | WhenEqual, false},
    {u"le", WhenLess | WhenEqual, false},
    {u"==", WhenEqual, false},
    {u"ugt", WhenGreater, true},
    {u"ult", WhenLess, true},
    {u"uge", WhenGreater | WhenEqual, true},
    {u"ule", WhenLess | WhenEqual, true},
};

bool Holds(const ComparisonOperator &Operator, INTN Order) {
  return (Operator.HoldsWhen & (Order < 0 ? WhenLess : Order == 0 ? WhenEqual : WhenGreater)) != 0;
}

struct StatusKeyword {
  const CHAR16 *Word;
  UINT64 TopBits;
};

constexpr StatusKeyword StatusKeywords[] = {
    {u"efierror", 1ull << 63},
    {u"pierror", (1ull << 63) | (1ull << 61)},
    {u"oemerror", (1ull << 63) | (1ull << 62)},
};

constexpr UINTN OperandCapacity = 24;  // "0x" and sixteen digits

enum class OperandKind : UINT8 { Word, Status, Error };

// An operand: the word as written, or the status code a keyword such as
// efierror(14) stands for, formatted into Buffer.
OperandKind ReadOperand(const CHAR16 *Word, CHAR16 (&Buffer)[OperandCapacity], const CHAR16 **Text) {
  *Text = Word;
  for (const StatusKeyword &Keyword : StatusKeywords) {
    const CHAR16 *Fragment = Word;
    if (!MatchWordPrefix(&Fragment, Keyword.Word)) continue;
    const CHAR16 *Close = StrChr(Fragment, u')');
    PoolPtr<CHAR16> Number(*Fragment == u'(' && Close != nullptr ? StrnDup(Fragment + 1, (UINTN)(Close - Fragment) - 1)
                                                                 : nullptr);
    UINT64 Value = 0;
    // Decimal when all digits are decimal, else hexadecimal; more than 64
    // bits is as wrong as no number at all.
    if (!Number || !IsNumberRule(Number.Get()) ||
        TextToNumber(Number.Get(), &Value, IsNumberText(Number.Get(), FALSE, FALSE, FALSE) ? FALSE : TRUE, FALSE) !=
            EFI_SUCCESS) {
      PrintMsg(MSG_IF_SYNTAX_ANALYZING, FlowPackage, Keyword.Word);
      return OperandKind::Error;
    }
    FormatToBuffer(Buffer, sizeof(Buffer), u"0x%LX", Value | Keyword.TopBits);
    *Text = Buffer;
    return OperandKind::Status;
  }
  return OperandKind::Word;
}

// The 64-bit value of a numeric operand: an optional '-', then the number.
bool ReadSignedValue(const CHAR16 *Text, UINT64 *Value) {
  bool Negative = *Text == u'-';
  if (TextToNumber(Text + (Negative ? 1 : 0), Value, FALSE, TRUE) != EFI_SUCCESS) {
    PrintMsg(MSG_IF_SYNTAX_ANALYZING, FlowPackage, Text);
    return false;
  }
  if (Negative) *Value = 0 - *Value;
  return true;
}

bool Compare(const IfWords &Words, const CHAR16 *Left, const ComparisonOperator &Operator, const CHAR16 *Right,
             bool *Value) {
  if (Words.StringCompare || !IsNumberRule(Left) || !IsNumberRule(Right)) {
    INTN Order = Words.CaseInsensitive ? StriColl(Left, Right) : StrCmp(Left, Right);
    *Value = Holds(Operator, Order);
    return true;
  }
  UINT64 A = 0, B = 0;
  if (!ReadSignedValue(Left, &A) || !ReadSignedValue(Right, &B)) return false;
  INTN Order = 0;
  if (Operator.Unsigned)
    Order = A > B ? 1 : (A < B ? -1 : 0);
  else
    Order = (INT64)A > (INT64)B ? 1 : ((INT64)A < (INT64)B ? -1 : 0);
  *Value = Holds(Operator, Order);
  return true;
}

bool EvaluateComparison(const IfWords &Words, UINTN First, UINTN End, bool *Value) {
  if (End - First < 3) {
    PrintMsg(MSG_IF_SYNTAX_ANALYZING, FlowPackage, Words.Argv[First]);
    return false;
  }
  CHAR16 LeftBuffer[OperandCapacity], RightBuffer[OperandCapacity];
  const CHAR16 *Left = nullptr, *Right = nullptr;
  OperandKind LeftKind = ReadOperand(Words.Argv[First], LeftBuffer, &Left);
  if (LeftKind == OperandKind::Error) return false;
  if (LeftKind == OperandKind::Word && End - First > 3) {
    PrintMsg(MSG_IF_SYNTAX_AFTER, FlowPackage, Words.Argv[First + 2]);
    return false;
  }
  if (ReadOperand(Words.Argv[First + 2], RightBuffer, &Right) == OperandKind::Error) return false;
  for (const ComparisonOperator &Operator : Operators) {
    const CHAR16 *Fragment = Words.Argv[First + 1];
    if (MatchWordPrefix(&Fragment, Operator.Word)) return Compare(Words, Left, Operator, Right, Value);
  }
  PrintMsg(MSG_IF_NO_OPERATOR, FlowPackage, Words.Argv[First + 1]);
  return false;
}

}  // namespace

bool EvaluateCondition(const IfWords &Words, UINTN First, UINTN End, bool *Value) {
  const CHAR16 *Fragment = First < End ? Words.Argv[First] : nullptr;
  bool Negate = Fragment != nullptr && MatchWordPrefix(&Fragment, u"not");
  if (Negate) ++First;  // the rest of the word that began with "not" is ignored
  // Nothing to evaluate: an operator right after another, or "not" alone.
  if (First >= End) {
    PrintMsg(MSG_IF_SYNTAX_AFTER_WORD, FlowPackage, u"if", Words.Argv[First - 1]);
    return false;
  }
  bool Result = false;
  bool Evaluated = false;
  bool Matched = false;
  for (const KeywordForm &Form : Forms) {
    Fragment = Words.Argv[First];
    if (!MatchWordPrefix(&Fragment, Form.Keyword)) continue;
    Matched = true;
    Evaluated = EvaluateKeywordForm(Form, Words, First, End, Fragment, &Result);
    break;
  }
  if (!Matched) Evaluated = EvaluateComparison(Words, First, End, &Result);
  if (!Evaluated) return false;
  *Value = Negate ? !Result : Result;
  return true;
}
