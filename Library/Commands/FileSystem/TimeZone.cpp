// timezone: shows the zone of the real-time clock (with -f, the places in
// it), lists the known zones (-l), or sets the zone (-s hh:mm).
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/FileSystemStrings.h>

namespace {

// Ties each zone value the clock can store to a message, and uses that one table for listing, for
// looking up the clock's zone and for deciding which zones may be set. The command function
// settles flag conflicts first, then hands over to exactly one of setting, listing or showing.
// Setting parses the text, reads the clock, replaces only the zone and writes the whole time back.
struct KnownZone {
  INT16 TimeZone;  // as EFI_TIME stores it: the negated offset from UTC
  EFI_STRING_ID Description;
};

// The zones the shell knows, west to east, then local time.
constexpr KnownZone KnownZones[] = {
    {720, MSG_TZ_M1200},  {660, MSG_TZ_M1100},  {600, MSG_TZ_M1000},  {540, MSG_TZ_M0900},
    {480, MSG_TZ_M0800},  {420, MSG_TZ_M0700},  {360, MSG_TZ_M0600},  {300, MSG_TZ_M0500},
    {270, MSG_TZ_M0430},  {240, MSG_TZ_M0400},  {210, MSG_TZ_M0330},  {180, MSG_TZ_M0300},
    {120, MSG_TZ_M0200},  {60, MSG_TZ_M0100},   {0, MSG_TZ_UTC},      {-60, MSG_TZ_P0100},
    {-120, MSG_TZ_P0200}, {-180, MSG_TZ_P0300}, {-210, MSG_TZ_P0330}, {-240, MSG_TZ_P0400},
    {-270, MSG_TZ_P0430}, {-300, MSG_TZ_P0500}, {-330, MSG_TZ_P0530}, {-345, MSG_TZ_P0545},
    {-360, MSG_TZ_P0600}, {-390, MSG_TZ_P0630}, {-420, MSG_TZ_P0700}, {-480, MSG_TZ_P0800},
    {-540, MSG_TZ_P0900}, {-570, MSG_TZ_P0930}, {-600, MSG_TZ_P1000}, {-660, MSG_TZ_P1100},
    {-720, MSG_TZ_P1200}, {-780, MSG_TZ_P1300}, {-840, MSG_TZ_P1400}, {EFI_UNSPECIFIED_TIMEZONE, MSG_TZ_LOCAL_TIME},
};

// Returns a pointer into the constant table, so there is nothing to free, or null when no entry
// has this value. Callers rely on that null: ReadZone refuses the text, and ShowZone falls back to
// the bare offset.
const KnownZone *FindZone(INT64 TimeZone) {
  for (const KnownZone &Zone : KnownZones)
    if (Zone.TimeZone == TimeZone) return &Zone;
  return nullptr;
}

// hh:mm, or -hh:mm west of UTC, as the stored value; false unless the
// result is one of the known zones. Minutes past 59 are not minutes.
bool ReadZone(const CHAR16 *Text, INT16 *TimeZone) {
  if (StriColl(Text, u"_local") == 0) {
    *TimeZone = EFI_UNSPECIFIED_TIMEZONE;
    return true;
  }
  if (!IsTimeLikeText(Text, u':', 1, 1, true)) return false;
  UINT64 Fields[2];
  UINTN Count = 0;
  if (!SplitTimeFields(Text, u':', Fields, 2, &Count) || Count != 2) return false;
  UINT64 Hours = Fields[0], Minutes = Fields[1];
  if (Hours > 24 || Minutes > 59) return false;
  // The sign is taken from the text because the parsed fields are unsigned. Stored values run
  // opposite to the offset typed: "05:30" starts as -300 and "-04:30" as 240.
  INT64 Value = Text[0] == u'-' ? 60 * (INT64)Hours : -60 * (INT64)Hours;
  // Minutes move the value further from zero, in the direction the hours took: -300 becomes -330
  // for "05:30", and 240 becomes 270 for "-04:30".
  Value = Value < 0 ? Value - (INT64)Minutes : Value + (INT64)Minutes;
  // The table has the last word on what is accepted. "24:00" passes the range check above but
  // gives -1440, and "05:15" gives -315; neither has an entry, so both are refused.
  const KnownZone *Zone = FindZone(Value);
  // Local time is chosen by name; no offset stands for it.
  if (Zone == nullptr || Zone->TimeZone == EFI_UNSPECIFIED_TIMEZONE) return false;
  *TimeZone = Zone->TimeZone;
  return true;
}

SHELL_STATUS SetZone(const CHAR16 *Text) {
  EFI_TIME Time;
  INT16 TimeZone = 0;
  // The text is parsed first, so a bad zone is refused without reading the clock. Time is filled
  // only when ReadClock succeeds, which is why it is touched only under Good.
  bool Good = ReadZone(Text, &TimeZone) && ReadClock(u"timezone", &Time);
  if (Good) {
    // Only the zone changes; hour and minute go back as they were read, with no conversion to the
    // new zone.
    Time.TimeZone = TimeZone;
    Good = !EFI_ERROR(gRT->SetTime(&Time));
  }
  if (!Good) {
    PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"timezone", Text);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

void ListZones() {
  // Table order is the order of the output, so moving an entry moves its line.
  for (const KnownZone &Zone : KnownZones) PrintMsg(Zone.Description, FileSystemPackage);
}

SHELL_STATUS ShowZone(bool Full) {
  EFI_TIME Time;
  if (!ReadClock(u"timezone", &Time)) return SHELL_DEVICE_ERROR;
  // The table also holds the unspecified zone, so with -f a clock on local time prints that
  // entry's description and never reaches the local time branch below.
  const KnownZone *Zone = FindZone(Time.TimeZone);
  if (Full && Zone != nullptr) {
    PrintMsg(Zone->Description, FileSystemPackage);
    return SHELL_SUCCESS;
  }
  if (Time.TimeZone == EFI_UNSPECIFIED_TIMEZONE) {
    PrintMsg(MSG_TZ_LOCAL, FileSystemPackage);
    return SHELL_SUCCESS;
  }
  ZoneOffset Offset = ZoneOffsetOf(Time.TimeZone);
  PrintMsg(MSG_TZ_UTC_LINE, FileSystemPackage, Offset.Sign, Offset.Hours, Offset.Minutes);
  // With -f this point is reached only when the lookup found nothing, so the offset just printed
  // is followed by a note that no description exists.
  if (Full) PrintMsg(MSG_TZ_NO_INFO, FileSystemPackage);
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS TimeZoneCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const OptionSpec Options[] = {
      {u"-s", OptionTakesTime}, {u"-l", OptionFlag}, {u"-f", OptionFlag}, {nullptr, OptionTableEnd}};
  ParsedArgsOwner Arguments;
  SHELL_STATUS Failure = SHELL_SUCCESS;
  if (!ParseFileSystemArguments(u"timezone", Options, &Arguments, &Failure, TRUE)) return Failure;
  const ParsedArgs *Package = Arguments.Package;
  if (ArgsHasFlag(Package, u"-?")) return SHELL_SUCCESS;
  // The command word counts as one, so any further positional word is too many.
  if (ArgsPositionalCount(Package) > 1) {
    PrintMsg(MSG_FS_TOO_MANY, FileSystemPackage, u"timezone");
    return SHELL_INVALID_PARAMETER;
  }
  bool List = ArgsHasFlag(Package, u"-l"), Full = ArgsHasFlag(Package, u"-f");
  if (ArgsHasFlag(Package, u"-s")) {
    if (List || Full) {
      PrintMsg(MSG_FS_INVALID_ARG, FileSystemPackage, u"timezone", u"-l or -f");
      return SHELL_INVALID_PARAMETER;
    }
    const CHAR16 *Text = ArgsGetValue(Package, u"-s");
    if (Text == nullptr) {
      PrintMsg(MSG_FS_MISSING_VALUE, FileSystemPackage, u"timezone", u"-s");
      return SHELL_INVALID_PARAMETER;
    }
    return SetZone(Text);
  }
  // When -l and -f are given together the list is printed and -f has no effect.
  if (List) {
    ListZones();
    return SHELL_SUCCESS;
  }
  return ShowZone(Full);
}
