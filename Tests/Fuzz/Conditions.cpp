// The condition language of if on arbitrary words: the input is split as a
// command line is and evaluated as the condition of an if, with and without
// /i and /s, in a running shell (reasons for refusal are printed).
#include <Application/Shell/Arguments.h>
#include <Library/Commands/Flow/Conditions.h>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::Machine Machine(Fuzz::ShellSections());
  Fuzz::Input In(Data, Size);
  UINT8 Flags = In.Byte();
  std::u16string Text = Fuzz::Text(In.Rest());
  Fuzz::RunInShell([&] {
    // The words of an if line: "if" first, as the command has them.
    std::u16string Line = u"if " + Text;
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    // A failed split may leave the words it made; they are the caller's.
    if (SplitArguments(Line.c_str(), TRUE, &Argv, &Argc) != EFI_SUCCESS || Argc == 0) {
      FreeArguments(Argv, Argc);
      return;
    }
    IfWords Words{Argv, Argc, (Flags & 1) != 0, (Flags & 2) != 0};
    // Flags' upper bits choose where the condition starts (after "if", as
    // after "if /i"); it runs to the end of the line.
    UINTN First = 1 + (UINTN)(Flags >> 2) % Argc;
    bool Value = false;
    EvaluateCondition(Words, First, Argc, &Value);
    for (UINTN I = 0; I < Argc; ++I) {
      IsNumberRule(Argv[I]);
      const CHAR16 *Fragment = Argv[I];
      MatchWordPrefix(&Fragment, u"not");
    }
    FreeArguments(Argv, Argc);
  });
  return 0;
}
