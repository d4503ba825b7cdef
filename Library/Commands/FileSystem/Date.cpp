// date: shows the date of the real-time clock, or sets it.
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/FileSystemStrings.h>

namespace {

constexpr UINT64 FirstYear = 1900;  // the range EFI_TIME allows
constexpr UINT64 LastYear = 9999;

// Two-digit years: 98 and 99 are the last century's, 0 to 97 this one's.
UINT64 FullYear(UINT64 Year) {
  if (Year > 99) return Year;
  return Year >= 98 ? 1900 + Year : 2000 + Year;
}

// mm/dd/[yy]yy into Time; false (Time untouched) when any field is out of
// range, so that a refused date never reaches the clock.
bool ReadDate(const CHAR16 *Text, EFI_TIME *Time) {
  if (!IsTimeLikeText(Text, u'/', 2, 2, false)) return false;
  UINT64 Fields[3];
  UINTN Count = 0;
  if (!SplitTimeFields(Text, u'/', Fields, 3, &Count) || Count != 3) return false;
  UINT64 Month = Fields[0], Day = Fields[1], Year = FullYear(Fields[2]);
  if (Month < 1 || Month > 12 || Year < FirstYear || Year > LastYear) return false;
  if (Day < 1 || Day > (UINT64)DaysInMonth((INT32)Year, (INT32)Month)) return false;
  Time->Month = (UINT8)Month;
  Time->Day = (UINT8)Day;
  Time->Year = (UINT16)Year;
  return true;
}

SHELL_STATUS SetDate(const CHAR16 *Text) {
  EFI_TIME Time;
  if (!ReadClock(u"date", &Time)) return SHELL_DEVICE_ERROR;
  if (!ReadDate(Text, &Time) || EFI_ERROR(gRT->SetTime(&Time))) {
    PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"date", Text);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS ShowDate(bool StandardFormat) {
  EFI_TIME Time;
  if (!ReadClock(u"date", &Time)) return SHELL_DEVICE_ERROR;
  if (StandardFormat) {
    PrintStandardFormatHeader(u"date");
    PrintMsg(MSG_DATE_SFO, FileSystemPackage, Time.Day, Time.Month, Time.Year);
  } else {
    PrintMsg(MSG_DATE_LINE, FileSystemPackage, Time.Month, Time.Day, Time.Year);
  }
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS DateCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {{u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"date", Options, &Arguments, &Failure)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  if (ArgsPositionalCount(Arguments.Package) > 2) {
    PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"date");
    return SHELL_INVALID_PARAMETER;
  }
  if (const CHAR16 *Text = ArgsGetPositional(Arguments.Package, 1)) return SetDate(Text);
  return ShowDate(ArgsHasFlag(Arguments.Package, u"-sfo"));
}
