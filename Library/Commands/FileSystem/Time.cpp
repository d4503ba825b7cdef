// time: shows the time of the real-time clock with its zone and daylight
// state, or sets the time, the zone (-tz) and the daylight state (-d).
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/FileSystemStrings.h>

namespace {

constexpr INT64 WidestZone = 1440;  // minutes either side of UTC

// The daylight states a clock can report, by their value.
constexpr EFI_STRING_ID DaylightMessages[] = {MSG_TIME_DST_NONE, MSG_TIME_DST_AFFECTED, MSG_TIME_DST_ADJUSTED,
                                              MSG_TIME_DST_BOTH};

SHELL_STATUS ShowTime(const EFI_TIME &Time, bool WithDaylight) {
  if (Time.TimeZone == EFI_UNSPECIFIED_TIMEZONE) {
    PrintMsg(MSG_TIME_LOCAL, FileSystemPackage, Time.Hour, Time.Minute, Time.Second);
  } else {
    ZoneOffset Offset = ZoneOffsetOf(Time.TimeZone);
    PrintMsg(MSG_TIME_ZONED, FileSystemPackage, Time.Hour, Time.Minute, Time.Second, Offset.Sign, Offset.Hours,
             Offset.Minutes);
  }
  if (!WithDaylight) {
    PrintMsg(MSG_TIME_LINE_END, FileSystemPackage);
    return SHELL_SUCCESS;
  }
  if (Time.Daylight < sizeof(DaylightMessages) / sizeof(DaylightMessages[0])) {
    PrintMsg(DaylightMessages[Time.Daylight], FileSystemPackage);
    return SHELL_SUCCESS;
  }
  PrintMsg(MSG_TIME_DST_BAD, FileSystemPackage, u"time", u"gRT->GetTime", u"TheTime.Daylight", Time.Daylight);
  return SHELL_DEVICE_ERROR;
}

// "-tz": "_local", or minutes east of UTC with an optional sign; stored
// negated, as EFI_TIME counts the minutes from local time to UTC.
bool ReadZone(const CHAR16 *Text, INT16 *Zone) {
  if (StriColl(Text, u"_local") == 0) {
    *Zone = EFI_UNSPECIFIED_TIMEZONE;
    return true;
  }
  bool Negative = Text[0] == u'-';
  const CHAR16 *Digits = (Text[0] == u'-' || Text[0] == u'+') ? Text + 1 : Text;
  UINT64 Magnitude = 0;
  if (TextToNumber(Digits, &Magnitude, FALSE, FALSE) != EFI_SUCCESS) return false;
  if (!Negative && Magnitude == EFI_UNSPECIFIED_TIMEZONE) {
    *Zone = EFI_UNSPECIFIED_TIMEZONE;
    return true;
  }
  if (Magnitude > (UINT64)WidestZone) return false;
  INT64 Minutes = Negative ? -(INT64)Magnitude : (INT64)Magnitude;
  *Zone = (INT16)-Minutes;
  return true;
}

// "-d": the daylight bits; 2 (in daylight time but not affected by it) is
// not a state a clock can be in.
bool ReadDaylight(const CHAR16 *Text, UINT8 *Daylight) {
  UINT64 Value = 0;
  if (Text[0] == u'-' || TextToNumber(Text, &Value, FALSE, FALSE) != EFI_SUCCESS) return false;
  if (Value != 0 && Value != EFI_TIME_ADJUST_DAYLIGHT && Value != (EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT))
    return false;
  *Daylight = (UINT8)Value;
  return true;
}

// hh:mm[:ss] with every field in range; false leaves Time as it was.
bool ReadClockTime(const CHAR16 *Text, EFI_TIME *Time) {
  if (!IsTimeLikeText(Text, u':', 1, 2, false)) return false;
  UINT64 Fields[3] = {0, 0, 0};
  UINTN Count = 0;
  if (!SplitTimeFields(Text, u':', Fields, 3, &Count)) return false;
  if (Fields[0] > 23 || Fields[1] > 59 || Fields[2] > 59) return false;
  Time->Hour = (UINT8)Fields[0];
  Time->Minute = (UINT8)Fields[1];
  Time->Second = (UINT8)Fields[2];
  return true;
}

SHELL_STATUS BadValue(const CHAR16 *Value, const CHAR16 *Flag) {
  PrintMsg(MSG_FS_BAD_VALUE, FileSystemPackage, u"time", Value, Flag);
  return SHELL_INVALID_PARAMETER;
}

// Every change is checked before any of it reaches the clock.
SHELL_STATUS SetTime(EFI_TIME Time, const ParsedArgs *Arguments) {
  if (ArgsHasFlag(Arguments, u"-tz")) {
    const CHAR16 *Zone = ArgsGetValue(Arguments, u"-tz");
    if (Zone == nullptr) {
      PrintMsg(MSG_FS_MISSING_VALUE, FileSystemPackage, u"time", u"-tz");
      return SHELL_INVALID_PARAMETER;
    }
    if (!ReadZone(Zone, &Time.TimeZone)) return BadValue(Zone, u"-tz");
  }
  const CHAR16 *Daylight = ArgsGetValue(Arguments, u"-d");
  if (Daylight != nullptr && !ReadDaylight(Daylight, &Time.Daylight)) return BadValue(Daylight, u"-d");
  const CHAR16 *Text = ArgsGetPositional(Arguments, 1);
  // Without a time argument the refusal names what was given instead.
  const CHAR16 *Named = Text != nullptr ? Text : Daylight != nullptr ? Daylight : ArgsGetValue(Arguments, u"-tz");
  if ((Text != nullptr && !ReadClockTime(Text, &Time)) || EFI_ERROR(gRT->SetTime(&Time))) {
    PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"time", Named);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS TimeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {
      {u"-d", OptionTakesValue}, {u"-tz", OptionTakesValue}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"time", Options, &Arguments, &Failure, TRUE)) return Failure;
  if (ArgsHasFlag(Arguments.Package, u"-?")) return SHELL_SUCCESS;
  EFI_TIME Time;
  if (!ReadClock(u"time", &Time)) return SHELL_DEVICE_ERROR;
  if (ArgsPositionalCount(Arguments.Package) > 2) {
    PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"time");
    return SHELL_INVALID_PARAMETER;
  }
  bool Setting = ArgsGetPositional(Arguments.Package, 1) != nullptr ||
                 ArgsGetValue(Arguments.Package, u"-d") != nullptr || ArgsHasFlag(Arguments.Package, u"-tz");
  if (Setting) return SetTime(Time, Arguments.Package);
  return ShowTime(Time, ArgsHasFlag(Arguments.Package, u"-d"));
}
