// cls: clears the console, optionally in new colours, or reports the
// console's colours in standard format.
#include <Library/Commands/General/General.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/Text.h>
#include <Strings/GeneralStrings.h>

namespace {

constexpr UINTN MaxBackground = 7;   // the attribute has three bits for it
constexpr UINTN MaxForeground = 15;  // and four for the text colour

SHELL_STATUS InvalidColour(const CHAR16 *Word) {
  PrintMsg(MSG_GEN_INVALID_ARGUMENT, GeneralPackage, u"cls", Word);
  return SHELL_INVALID_PARAMETER;
}

// A background is one digit; a foreground one or two characters that begin
// with a digit and read as a number (so 1a is 26 and too large).
bool ReadColour(const CHAR16 *Word, UINTN MaxLength, UINTN Max, UINTN *Colour) {
  UINTN Length = StrLen(Word);
  if (Length == 0 || Length > MaxLength || Word[0] < u'0' || Word[0] > u'9') return false;
  UINT64 Value = 0;
  if (TextToNumber(Word, &Value, FALSE, FALSE) != EFI_SUCCESS || Value > Max) return false;
  *Colour = (UINTN)Value;
  return true;
}

SHELL_STATUS ReportAttributes() {
  INT32 Attribute = gST->ConOut->Mode->Attribute;
  PrintMsg(MSG_GEN_SFO_HEADER, GeneralPackage, u"cls");
  PrintMsg(MSG_CLS_ATTRIBUTES, GeneralPackage, Attribute, Attribute & 0x0F, (Attribute >> 4) & 0x07);
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS ClsCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseGeneralArguments(u"cls", Options, FALSE, &Arguments, &Failure)) return Failure;
  const ParsedArgs *Parsed = Arguments.Package;
  if (ArgsHasFlag(Parsed, u"-?")) return SHELL_SUCCESS;
  UINTN Words = ArgsPositionalCount(Parsed) - 1;
  if (ArgsHasFlag(Parsed, u"-sfo") ? Words > 0 : Words > 2) {
    PrintMsg(MSG_GEN_TOO_MANY, GeneralPackage, u"cls");
    return SHELL_INVALID_PARAMETER;
  }
  if (ArgsHasFlag(Parsed, u"-sfo")) return ReportAttributes();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  if (Words > 0) {
    const CHAR16 *BackgroundWord = ArgsGetPositional(Parsed, 1);
    const CHAR16 *ForegroundWord = ArgsGetPositional(Parsed, 2);
    UINTN Background = 0;
    UINTN Foreground = (UINTN)Out->Mode->Attribute & 0x0F;
    if (!ReadColour(BackgroundWord, 1, MaxBackground, &Background)) return InvalidColour(BackgroundWord);
    if (ForegroundWord != nullptr && !ReadColour(ForegroundWord, 2, MaxForeground, &Foreground))
      return InvalidColour(ForegroundWord);
    Out->SetAttribute(Out, EFI_TEXT_ATTR(Foreground, Background));
  }
  Out->ClearScreen(Out);
  return SHELL_SUCCESS;
}
