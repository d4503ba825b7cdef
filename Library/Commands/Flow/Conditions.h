// The condition language of if, shared by the if command and its tests.
#pragma once

#include <Library/Commands/Flow/Flow.h>

// The words of an if line and the marks its flags set.
struct IfWords {
  CHAR16 *const *Argv;
  UINTN Argc;
  bool CaseInsensitive;  // /i: texts compare without regard to case
  bool StringCompare;    // /s: numbers compare as texts too
};

// Compares Keyword, without regard to case, with the first characters of
// the fragment; on a match the fragment moves past them and past blanks.
bool MatchWordPrefix(const CHAR16 **Fragment, const CHAR16 *Keyword);
// The shell's number rule: an optional '-', then decimal digits, or
// hexadecimal digits with or without 0x.
bool IsNumberRule(const CHAR16 *Text);
// Evaluates the condition made of Argv[First] to Argv[End - 1]; false
// (after printing why) when it cannot be read.
bool EvaluateCondition(const IfWords &Words, UINTN First, UINTN End, bool *Value);
