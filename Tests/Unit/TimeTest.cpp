// The real-time clock of the hosted firmware: the start time and clock mode
// from the description, SetTime's validation, and the time advancing with
// the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Machine.h>

#include "Support/Description.h"
#include "Support/TestMachine.h"

namespace {

// Drives the real-time clock through the runtime services. A [clock] fragment becomes a full
// description and starts a machine, stalls and timers let virtual time pass, and the time read
// back is compared as one line of text. A machine has to be started before the service helpers are
// called. The test of bad keys installs its own Machine instead, because those descriptions are
// expected to produce errors.
std::string WithClock(const std::string &Keys) { return TestMachine::WithKeys(TestMachine::Minimal, "clock", Keys); }

EFI_RUNTIME_SERVICES *Rt() { return Hosted::RuntimeServices(); }

// Keys holds whole lines with their newlines. The mode defaults to virtual, so results do not
// depend on how long the test takes on the host.
void StartClock(const std::string &Keys = "", const std::string &Mode = "virtual") {
  TestMachine::Start(WithClock("mode = " + Mode + "\n" + Keys));
}

// A failed ASSERT returns from this helper only; the calling test carries on.
void Stall(UINTN Microseconds) { ASSERT_EQ(Hosted::BootServices()->Stall(Microseconds), EFI_SUCCESS); }

// The defaults give midnight at offset 0, so Make(2020, 1, 1) prints as 2020-01-01
// 00:00:00.000000000 tz=0 dl=0.
EFI_TIME Make(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour = 0, UINT8 Minute = 0, UINT8 Second = 0,
              UINT32 Nanosecond = 0, INT16 TimeZone = 0, UINT8 Daylight = 0) {
  EFI_TIME T{};
  T.Year = Year, T.Month = Month, T.Day = Day, T.Hour = Hour, T.Minute = Minute, T.Second = Second;
  T.Nanosecond = Nanosecond, T.TimeZone = TimeZone, T.Daylight = Daylight;
  return T;
}

// Puts the nine meaningful fields into one string, so a single comparison covers them and a
// mismatch shows the whole time. Nanoseconds are padded to nine digits: 789 prints as .000000789.
std::string Text(const EFI_TIME &T) {
  char Buffer[96];
  std::snprintf(Buffer, sizeof Buffer, "%04u-%02u-%02u %02u:%02u:%02u.%09u tz=%d dl=%u", T.Year, T.Month, T.Day, T.Hour,
                T.Minute, T.Second, T.Nanosecond, T.TimeZone, T.Daylight);
  return Buffer;
}

std::string Now() {
  EFI_TIME T{};
  // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(Rt()->GetTime(&T, nullptr), EFI_SUCCESS);
  return Text(T);
}

class TimeTest : public ::testing::Test {
 protected:
  // The clock mode is shared by the whole process, so it is put back to virtual for the next test
  // even if this one stopped while in real mode.
  void TearDown() override {
    TestMachine::Stop();
    Hosted::UseVirtualClock(true);
  }
};

// The rows step over second, day, year and leap-day borders. 2024 and 2000 have a February 29,
// while 1900 and 2100 go straight to March 1, as a century is a leap year only when 400 divides
// it. Whole years are written as 365 or 366 days of 86400000000 microseconds.
TEST_F(TimeTest, StartTimeAdvancesWithTheVirtualClock) {
  struct Case {
    const char *Start;
    UINT64 Microseconds;
    const char *Expected;
  } Cases[] = {
      {"2024-06-15 08:30:00", 0, "2024-06-15 08:30:00.000000000"},
      {"2024-06-15 08:30:00", 1, "2024-06-15 08:30:00.000001000"},
      {"2024-02-28 23:59:59", 1500000, "2024-02-29 00:00:00.500000000"},
      {"2023-02-28 23:59:59", 1000000, "2023-03-01 00:00:00.000000000"},
      {"1999-12-31 23:59:59", 1000001, "2000-01-01 00:00:00.000001000"},
      {"1900-02-28 12:00:00", 86400000000ull, "1900-03-01 12:00:00.000000000"},
      {"2000-02-28 12:00:00", 86400000000ull, "2000-02-29 12:00:00.000000000"},
      {"2100-02-28 12:00:00", 86400000000ull, "2100-03-01 12:00:00.000000000"},
      {"1969-12-31 23:59:59", 2000000, "1970-01-01 00:00:01.000000000"},
      {"1970-01-01 00:00:00", 365ull * 86400000000ull, "1971-01-01 00:00:00.000000000"},
      {"2024-01-01 00:00:00", 366ull * 86400000000ull, "2025-01-01 00:00:00.000000000"},
      {"9999-12-31 23:59:59", 5000000, "9999-12-31 23:59:59.999999999"},  // the clock stops at its end
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Start);
    StartClock(std::string("start = ") + C.Start + "\n");
    std::string Start = std::string(C.Start) + ".000000000 tz=0 dl=0";
    EXPECT_EQ(Now(), Start);
    EXPECT_EQ(Now(), Start) << "virtual time stands still until something lets it pass";
    Stall(C.Microseconds);
    EXPECT_EQ(Now(), std::string(C.Expected) + " tz=0 dl=0");
  }
}

TEST_F(TimeTest, SetTimeValidatesEveryField) {
  // February 29 of a leap year, so that changing the year alone tests the leap rule. The rows for
  // the year limits also move to January; otherwise 1900 would be refused for its day and not
  // accepted for its year.
  const EFI_TIME Good = Make(2024, 2, 29, 12, 34, 56, 789, 60, EFI_TIME_ADJUST_DAYLIGHT);
  struct Case {
    const char *What;
    // Lambdas without captures convert to plain function pointers, which lets the table hold them.
    void (*Change)(EFI_TIME &);
    bool Valid;
  } Cases[] = {
      {"as it is", [](EFI_TIME &) {}, true},
      {"year 1900", [](EFI_TIME &T) { T.Year = 1900, T.Month = 1; }, true},
      {"year 1899", [](EFI_TIME &T) { T.Year = 1899, T.Month = 1; }, false},
      {"year 9999", [](EFI_TIME &T) { T.Year = 9999, T.Month = 1; }, true},
      {"year 10000", [](EFI_TIME &T) { T.Year = 10000, T.Month = 1; }, false},
      {"month 0", [](EFI_TIME &T) { T.Month = 0; }, false},
      {"month 12", [](EFI_TIME &T) { T.Month = 12; }, true},
      {"month 13", [](EFI_TIME &T) { T.Month = 13; }, false},
      {"day 0", [](EFI_TIME &T) { T.Day = 0; }, false},
      {"February 29 of 2023", [](EFI_TIME &T) { T.Year = 2023; }, false},
      {"February 29 of 1900", [](EFI_TIME &T) { T.Year = 1900; }, false},
      {"February 29 of 2000", [](EFI_TIME &T) { T.Year = 2000; }, true},
      {"February 30", [](EFI_TIME &T) { T.Day = 30; }, false},
      {"April 30", [](EFI_TIME &T) { T.Month = 4, T.Day = 30; }, true},
      {"April 31", [](EFI_TIME &T) { T.Month = 4, T.Day = 31; }, false},
      {"December 31", [](EFI_TIME &T) { T.Month = 12, T.Day = 31; }, true},
      {"December 32", [](EFI_TIME &T) { T.Month = 12, T.Day = 32; }, false},
      {"hour 23", [](EFI_TIME &T) { T.Hour = 23; }, true},
      {"hour 24", [](EFI_TIME &T) { T.Hour = 24; }, false},
      {"minute 60", [](EFI_TIME &T) { T.Minute = 60; }, false},
      {"second 59", [](EFI_TIME &T) { T.Second = 59; }, true},
      {"second 60", [](EFI_TIME &T) { T.Second = 60; }, false},
      {"nanosecond 999999999", [](EFI_TIME &T) { T.Nanosecond = 999999999; }, true},
      {"nanosecond 1000000000", [](EFI_TIME &T) { T.Nanosecond = 1000000000; }, false},
      {"time zone -1440", [](EFI_TIME &T) { T.TimeZone = -1440; }, true},
      {"time zone 1440", [](EFI_TIME &T) { T.TimeZone = 1440; }, true},
      {"time zone -1441", [](EFI_TIME &T) { T.TimeZone = -1441; }, false},
      {"time zone 1441", [](EFI_TIME &T) { T.TimeZone = 1441; }, false},
      {"time zone unspecified", [](EFI_TIME &T) { T.TimeZone = EFI_UNSPECIFIED_TIMEZONE; }, true},
      {"time zone 0x7FE", [](EFI_TIME &T) { T.TimeZone = 0x7FE; }, false},
      {"daylight both bits", [](EFI_TIME &T) { T.Daylight = EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT; }, true},
      {"daylight unknown bit", [](EFI_TIME &T) { T.Daylight = 4; }, false},
  };
  StartClock("start = 2020-01-01 00:00:00\n");
  const std::string Before = "2020-01-01 00:00:00.000000000 tz=0 dl=0";
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Puts the clock back to the time in Before. Without this, a refused row would be compared
    // with whatever an earlier accepted row had set.
    EFI_TIME Reference = Make(2020, 1, 1);
    ASSERT_EQ(Rt()->SetTime(&Reference), EFI_SUCCESS);
    EFI_TIME T = Good;
    C.Change(T);
    EXPECT_EQ(Rt()->SetTime(&T), C.Valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    // An exact match down to the nanosecond works because virtual time does not move between
    // SetTime and GetTime.
    EXPECT_EQ(Now(), C.Valid ? Text(T) : Before) << "a refused time leaves the clock alone";
  }
  EXPECT_EQ(Rt()->SetTime(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TimeTest, SetTimeKeepsZoneAndDaylightAndAdvances) {
  StartClock("start = 2024-01-01 00:00:00\n");
  // 0.9 s plus the 0.2 s stall carries through to the next year and leaves 0.1 s. The offset of
  // -300 is kept as a label and does not shift the hour; the two daylight bits read back as 3.
  EFI_TIME T = Make(1999, 12, 31, 23, 59, 59, 900000000, -300, EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT);
  ASSERT_EQ(Rt()->SetTime(&T), EFI_SUCCESS);
  Stall(200000);
  EXPECT_EQ(Now(), "2000-01-01 00:00:00.100000000 tz=-300 dl=3");
  // Timers advance the same clock the time of day is read from.
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Hosted::BootServices()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  // Timer periods count units of 100 ns, so 30 * 10000000 is 30 seconds.
  ASSERT_EQ(Hosted::BootServices()->SetTimer(Timer, TimerRelative, 30 * 10000000ull), EFI_SUCCESS);
  UINTN Index = 0;
  // Waiting lets virtual time run to the moment the timer is due: 0.1 s becomes 30.1 s.
  ASSERT_EQ(Hosted::BootServices()->WaitForEvent(1, &Timer, &Index), EFI_SUCCESS);
  Hosted::BootServices()->CloseEvent(Timer);
  EXPECT_EQ(Now(), "2000-01-01 00:00:30.100000000 tz=-300 dl=3");
}

TEST_F(TimeTest, GetTimeReportsCapabilities) {
  StartClock();
  EFI_TIME T{};
  EFI_TIME_CAPABILITIES Capabilities{};
  EXPECT_EQ(Rt()->GetTime(&T, &Capabilities), EFI_SUCCESS);
  EXPECT_EQ(Capabilities.Resolution, 1u);
  // Accuracy is in units of 1E-6 parts per million, so this value means 50 ppm.
  EXPECT_EQ(Capabilities.Accuracy, 50000000u);
  // FALSE says that setting the time does not clear the part below a second, which fits the
  // fraction kept by SetTime.
  EXPECT_EQ(Capabilities.SetsToZero, FALSE);
  EXPECT_EQ(Rt()->GetTime(nullptr, &Capabilities), EFI_INVALID_PARAMETER);
  BOOLEAN Enabled = 0, Pending = 0;
  EXPECT_EQ(Rt()->GetWakeupTime(&Enabled, &Pending, &T), EFI_UNSUPPORTED);
  EXPECT_EQ(Rt()->SetWakeupTime(TRUE, &T), EFI_UNSUPPORTED);
}

TEST_F(TimeTest, DefaultStartIsTheHostUtcTime) {
  StartClock();
  EFI_TIME T{};
  ASSERT_EQ(Rt()->GetTime(&T, nullptr), EFI_SUCCESS);
  struct tm Fields = {};
  // struct tm counts years from 1900 and months from 0, hence both subtractions. timegm reads the
  // fields as UTC, whatever the host's own zone.
  Fields.tm_year = T.Year - 1900, Fields.tm_mon = T.Month - 1, Fields.tm_mday = T.Day;
  Fields.tm_hour = T.Hour, Fields.tm_min = T.Minute, Fields.tm_sec = T.Second;
  // Five seconds either way allow for the time between starting the machine and reading the host
  // clock.
  EXPECT_LE(std::llabs((long long)(timegm(&Fields) - std::time(nullptr))), 5);
  EXPECT_EQ(T.TimeZone, 0);
  EXPECT_EQ(T.Daylight, 0);
}

// An unspecified zone reads back as 2047, the value of EFI_UNSPECIFIED_TIMEZONE, and daylight is 0
// when its key is left out.
TEST_F(TimeTest, DescriptionSetsZoneDaylightAndMode) {
  struct Case {
    std::string Keys;
    const char *Expected;
  } Cases[] = {
      {"start = 2024-03-10 01:59:59\ntimezone = -480\ndaylight = 1\n", "2024-03-10 01:59:59.000000000 tz=-480 dl=1"},
      {"start = 2024-03-10 01:59:59\ntimezone = unspecified\n", "2024-03-10 01:59:59.000000000 tz=2047 dl=0"},
      {"start = 2024-03-10 01:59:59\ntimezone = 1440\ndaylight = 3\n", "2024-03-10 01:59:59.000000000 tz=1440 dl=3"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Keys);
    StartClock(C.Keys);
    EXPECT_EQ(Now(), C.Expected);
  }
  StartClock("", "real");
  EXPECT_FALSE(Hosted::VirtualClock());
  // Starting again in virtual mode shows that a new description also switches the mode back.
  StartClock("", "virtual");
  EXPECT_TRUE(Hosted::VirtualClock());
}

TEST_F(TimeTest, BadClockKeysAreDescriptionErrors) {
  struct Case {
    std::string Keys;
    std::string Error;
  } Cases[] = {
      {"mode = sometimes\n",
       "test machine:" + std::to_string(TestMachine::LineOf(WithClock("mode = sometimes\n"), "mode = sometimes")) +
           ": [clock] mode is virtual or real, not 'sometimes'"},
      {"start = 2024-02-30 00:00:00\n", "[clock] start is a valid time written YYYY-MM-DD HH:MM:SS"},
      {"start = 2024-01-01\n", "[clock] start is a valid time"},
      {"start = 2024-01-01 00:00:00 UTC\n", "[clock] start is a valid time"},
      {"start = 1850-01-01 00:00:00\n", "[clock] start is a valid time"},
      {"start = 2024-01-01 24:00:00\n", "[clock] start is a valid time"},
      {"start = 2024-01--1 00:00:00\n", "[clock] start is a valid time"},
      {"timezone = 1441\n", "[clock] timezone is minutes from -1440 to 1440"},
      {"timezone = east\n", "[clock] timezone is minutes"},
      {"timezone = 60m\n", "[clock] timezone is minutes"},
      {"daylight = 4\n", "[clock] daylight is 0 to 3"},
      {"tick = 5\n", "unknown key 'tick' in [clock]"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Keys);
    // The components are installed directly below, so a machine left running by TestMachine is
    // stopped first.
    TestMachine::Stop();
    Hosted::Machine M;
    ASSERT_TRUE(M.Parse(WithClock(C.Keys), "test machine"));
    Hosted::InstallComponents(M);
    // Comes after the install, when the components have taken the keys they know; the 'tick' row
    // expects its key to be reported as unknown.
    M.CheckUnused();
    Hosted::ShutdownComponents();
    std::string Errors;
    for (const auto &E : M.Errors) Errors += E.Text() + "\n";
    EXPECT_NE(Errors.find(C.Error), std::string::npos) << Errors;
  }
}

}  // namespace
