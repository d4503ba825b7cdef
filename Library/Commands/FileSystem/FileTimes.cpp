// File times shown in the local time zone. Zone offsets reach a day either
// way, so the carry runs through days, months and years with signed
// arithmetic: an unsigned intermediate would wrap before the correction.
#include <Library/Commands/FileSystem/FileSystem.h>

namespace {

constexpr INT16 UnspecifiedZone = 2047;

bool IsLeapYear(INT32 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Floor division and its remainder (0 <= remainder < divisor).
INT32 FloorDivide(INT32 Value, INT32 Divisor, INT32 *Remainder) {
  INT32 Quotient = Value / Divisor;
  INT32 Rest = Value % Divisor;
  if (Rest < 0) {
    Rest += Divisor;
    --Quotient;
  }
  *Remainder = Rest;
  return Quotient;
}

}  // namespace

INT32 DaysInMonth(INT32 Year, INT32 Month) {
  static constexpr UINT8 Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

void ConvertTimeToZone(EFI_TIME *Time, INT16 Zone) {
  if (Time == nullptr || Zone == UnspecifiedZone || Time->TimeZone == UnspecifiedZone) return;
  if (Time->Month < 1 || Time->Month > 12) return;
  INT32 Minute = 0, Hour = 0;
  INT32 CarryHours = FloorDivide((INT32)Time->Minute + (INT32)Time->TimeZone - (INT32)Zone, 60, &Minute);
  INT32 CarryDays = FloorDivide((INT32)Time->Hour + CarryHours, 24, &Hour);
  INT32 Year = Time->Year, Month = Time->Month;
  // A day of 0 on input is taken as the first, so the walk below stays bounded.
  INT32 Day = (Time->Day < 1 ? 1 : (Time->Day > DaysInMonth(Year, Month) ? DaysInMonth(Year, Month) : Time->Day)) +
              CarryDays;
  while (Day < 1) {
    if (--Month < 1) {
      Month = 12;
      --Year;
    }
    Day += DaysInMonth(Year, Month);
  }
  while (Day > DaysInMonth(Year, Month)) {
    Day -= DaysInMonth(Year, Month);
    if (++Month > 12) {
      Month = 1;
      ++Year;
    }
  }
  if (Year < 0 || Year > 0xFFFF) return;  // beyond what EFI_TIME holds: leave the time as it was
  Time->Year = (UINT16)Year;
  Time->Month = (UINT8)Month;
  Time->Day = (UINT8)Day;
  Time->Hour = (UINT8)Hour;
  Time->Minute = (UINT8)Minute;
  Time->TimeZone = Zone;
}
