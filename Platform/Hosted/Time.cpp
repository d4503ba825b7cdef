// The real-time clock (GetTime, SetTime) and the choice between the virtual
// and the real firmware clock. The time of day is a base set at start or by
// SetTime plus the firmware clock's time since then, so that with the virtual
// clock it advances exactly as Stall and timers say.
//
// Description keys of [clock]:
//   mode = virtual|real     default: real when standard input is a terminal
//   start = YYYY-MM-DD HH:MM:SS   the time at start (default: the host's UTC time)
//   timezone = MINUTES      -1440..1440 or "unspecified" (default 0: the
//                           default start is UTC)
//   daylight = BITS         EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT (0)
// Wake-up alarms are not provided; their services answer EFI_UNSUPPORTED.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "Firmware.h"
#include "Machine.h"

namespace Hosted {
namespace {

constexpr UINT64 TicksPerSecond = 10000000;  // the firmware clock counts 100 ns
constexpr UINT32 NanosecondsPerTick = 100;
constexpr INT64 SecondsPerDay = 86400;

struct Clock {
  INT64 BaseSeconds = 0;  // seconds since 1970-01-01 00:00:00 of the time as given
  UINT32 BaseNanoseconds = 0;
  UINT64 BaseTick = 0;  // Now() when the base was set
  INT16 TimeZone = 0;
  UINT8 Daylight = 0;
} Rtc;

// Day counts of the proleptic Gregorian calendar, relative to 1970-01-01.
INT64 DaysFromCivil(INT64 Year, UINT32 Month, UINT32 Day) {
  Year -= Month <= 2;
  INT64 Era = (Year >= 0 ? Year : Year - 399) / 400;
  UINT32 YearOfEra = (UINT32)(Year - Era * 400);
  UINT32 DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
  UINT32 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + (INT64)DayOfEra - 719468;
}

void CivilFromDays(INT64 Days, EFI_TIME &T) {
  Days += 719468;
  INT64 Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  UINT32 DayOfEra = (UINT32)(Days - Era * 146097);
  UINT32 YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  UINT32 DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  UINT32 MonthIndex = (5 * DayOfYear + 2) / 153;
  T.Day = (UINT8)(DayOfYear - (153 * MonthIndex + 2) / 5 + 1);
  T.Month = (UINT8)(MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9);
  T.Year = (UINT16)(YearOfEra + Era * 400 + (T.Month <= 2));
}

bool LeapYear(UINT32 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

UINT32 DaysInMonth(UINT32 Year, UINT32 Month) {
  static const UINT8 Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && LeapYear(Year) ? 29 : Days[Month - 1];
}

bool ValidTime(const EFI_TIME &T) {
  if (T.Year < 1900 || T.Year > 9999 || T.Month < 1 || T.Month > 12) return false;
  if (T.Day < 1 || T.Day > DaysInMonth(T.Year, T.Month)) return false;
  if (T.Hour > 23 || T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999) return false;
  if (T.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (T.TimeZone < -1440 || T.TimeZone > 1440)) return false;
  return (T.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

void SetBase(const EFI_TIME &T) {
  Rtc.BaseSeconds = DaysFromCivil(T.Year, T.Month, T.Day) * SecondsPerDay + T.Hour * 3600 + T.Minute * 60 + T.Second;
  Rtc.BaseNanoseconds = T.Nanosecond;
  Rtc.BaseTick = Now();
  Rtc.TimeZone = T.TimeZone;
  Rtc.Daylight = T.Daylight;
}

EFI_TIME CurrentTime() {
  static const INT64 Last = DaysFromCivil(9999, 12, 31) * SecondsPerDay + SecondsPerDay - 1;
  UINT64 Elapsed = Now() - Rtc.BaseTick;
  UINT64 Nanoseconds = Rtc.BaseNanoseconds + (Elapsed % TicksPerSecond) * NanosecondsPerTick;
  INT64 Seconds = Rtc.BaseSeconds + (INT64)(Elapsed / TicksPerSecond) + (INT64)(Nanoseconds / 1000000000);
  Nanoseconds %= 1000000000;
  // The clock stops at the last moment it can show rather than wrap.
  if (Seconds > Last) Seconds = Last, Nanoseconds = 999999999;
  EFI_TIME T{};
  INT64 Days = Seconds >= 0 ? Seconds / SecondsPerDay : -((-Seconds + SecondsPerDay - 1) / SecondsPerDay);
  INT64 OfDay = Seconds - Days * SecondsPerDay;
  CivilFromDays(Days, T);
  T.Hour = (UINT8)(OfDay / 3600);
  T.Minute = (UINT8)(OfDay / 60 % 60);
  T.Second = (UINT8)(OfDay % 60);
  T.Nanosecond = (UINT32)Nanoseconds;
  T.TimeZone = Rtc.TimeZone;
  T.Daylight = Rtc.Daylight;
  return T;
}

// --- Runtime services (called by images through the table) ------------------

EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  *Time = CurrentTime();
  if (Capabilities != nullptr) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000;  // 50 ppm, counted in units of 10^-6 ppm
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime(EFI_TIME *Time) {
  if (Time == nullptr || !ValidTime(*Time)) return EFI_INVALID_PARAMETER;
  SetBase(*Time);
  return EFI_SUCCESS;
}

// --- Reading the description ---------------------------------------------------

EFI_TIME HostUtcTime() {
  struct timespec Now;
  clock_gettime(CLOCK_REALTIME, &Now);
  struct tm Utc;
  gmtime_r(&Now.tv_sec, &Utc);
  EFI_TIME T{};
  T.Year = (UINT16)(Utc.tm_year + 1900);
  T.Month = (UINT8)(Utc.tm_mon + 1);
  T.Day = (UINT8)Utc.tm_mday;
  T.Hour = (UINT8)Utc.tm_hour;
  T.Minute = (UINT8)Utc.tm_min;
  T.Second = (UINT8)(Utc.tm_sec > 59 ? 59 : Utc.tm_sec);  // a leap second shows as :59
  T.Nanosecond = (UINT32)Now.tv_nsec;
  return T;
}

bool ParseStart(const std::string &Text, EFI_TIME &T) {
  unsigned Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  char Tail = 0;
  if (std::sscanf(Text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &Year, &Month, &Day, &Hour, &Minute, &Second, &Tail) != 6)
    return false;
  // Range checks come later; here only keep the narrowing casts honest.
  for (unsigned Field : {Year, Month, Day, Hour, Minute, Second})
    if (Field > 9999) return false;
  T.Year = (UINT16)Year, T.Month = (UINT8)Month, T.Day = (UINT8)Day;
  T.Hour = (UINT8)Hour, T.Minute = (UINT8)Minute, T.Second = (UINT8)Second;
  return true;
}

bool ParseTimeZone(const std::string &Text, INT16 &Zone) {
  if (Text == "unspecified") {
    Zone = EFI_UNSPECIFIED_TIMEZONE;
    return true;
  }
  char *End = nullptr;
  errno = 0;
  long Value = std::strtol(Text.c_str(), &End, 10);
  if (Text.empty() || errno != 0 || *End != 0 || Value < -1440 || Value > 1440) return false;
  Zone = (INT16)Value;
  return true;
}

EFI_STATUS InstallTime(Machine &M) {
  MachineSection *Section = M.First("clock");
  bool Virtual = !isatty(STDIN_FILENO);
  EFI_TIME Start = HostUtcTime();
  if (Section != nullptr) {
    std::string Mode = Section->String("mode", Virtual ? "virtual" : "real");
    if (Mode != "virtual" && Mode != "real")
      Section->Error("mode", "[clock] mode is virtual or real, not '" + Mode + "'");
    else
      Virtual = Mode == "virtual";
    if (auto Text = Section->OptionalString("start")) {
      EFI_TIME Given{};
      if (!ParseStart(*Text, Given) || !ValidTime(Given))
        Section->Error("start", "[clock] start is a valid time written YYYY-MM-DD HH:MM:SS, not '" + *Text + "'");
      else
        Start = Given;
    }
    if (auto Text = Section->OptionalString("timezone"))
      if (!ParseTimeZone(*Text, Start.TimeZone))
        Section->Error("timezone", "[clock] timezone is minutes from -1440 to 1440 or 'unspecified'");
    UINT64 Daylight = Section->Number("daylight", 0);
    if (Daylight > (EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT))
      Section->Error("daylight", "[clock] daylight is 0 to 3 (bit 0: adjusts, bit 1: in daylight time)");
    else
      Start.Daylight = (UINT8)Daylight;
  }
  // The clock kind first: the base below is a reading of that clock.
  UseVirtualClock(Virtual);
  SetBase(Start);
  RuntimeServices()->GetTime = GetTime;
  RuntimeServices()->SetTime = SetTime;
  return EFI_SUCCESS;
}

}  // namespace

HOSTED_COMPONENT(Time, "time", 0, InstallTime, nullptr);

}  // namespace Hosted
