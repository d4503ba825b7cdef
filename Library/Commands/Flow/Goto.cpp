// goto: continues the script at a label line.
#include <Library/Commands/Flow/Flow.h>
#include <Library/Support/Messages.h>
#include <Strings/FlowStrings.h>

namespace {

// Labels inside a for block that begins after the goto are skipped; an
// endfor of a loop around the goto does not hide later labels.
constexpr LineSearch FindLabel = {SearchDirection::Forward, u"endfor", u"for", FALSE, FALSE, TRUE};

}  // namespace

SHELL_STATUS GotoCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  RunningScript *Script = ScriptOrComplain(u"Goto");
  if (Script == nullptr) return SHELL_UNSUPPORTED;
  static const OptionSpec Options[] = {{nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFlowArguments(u"goto", Options, &Arguments, &Failure)) return Failure;
  const CHAR16 *Target = SinglePositional(u"goto", Arguments.Package, &Failure);
  if (Target == nullptr) return Failure;
  StringBuilder Label;
  Label.Append(u':').Append(Target);
  if (Label.Failed()) return SHELL_OUT_OF_RESOURCES;
  if (!FindMatchingLine(FindLabel, Label.Text(), Script)) {
    PrintMsg(MSG_FLOW_NO_MATCH, FlowPackage, Label.Text(), u"Goto", CurrentLineNumber(Script));
    return SHELL_NOT_FOUND;
  }
  return SHELL_SUCCESS;
}
