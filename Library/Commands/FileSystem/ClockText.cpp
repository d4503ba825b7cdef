// Dates, times and zone offsets as date, time and timezone read and show
// them: the check that typed text looks like one, its fields as numbers,
// and the clock read with the group's failure message.
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Strings/FileSystemStrings.h>

namespace {

bool IsDigit(CHAR16 C) { return C >= u'0' && C <= u'9'; }

}  // namespace

bool IsTimeLikeText(const CHAR16 *Text, CHAR16 Separator, UINTN MinSeparators, UINTN MaxSeparators, bool MinusAllowed) {
  if (Text == nullptr) return false;
  StringView View(Text);
  if (MinusAllowed && View[0] == u'-') View = View.Sub(1);
  if (!IsDigit(View[0])) return false;
  UINTN Separators = 0;
  for (UINTN I = 0; I < View.Length; ++I) {
    if (View[I] == Separator)
      ++Separators;
    else if (!IsDigit(View[I]))
      return false;
  }
  return Separators >= MinSeparators && Separators <= MaxSeparators;
}

bool SplitTimeFields(const CHAR16 *Text, CHAR16 Separator, UINT64 *Fields, UINTN Capacity, UINTN *Count) {
  if (Text == nullptr || Fields == nullptr || Count == nullptr) return false;
  StringView View(Text);
  if (View[0] == u'-') View = View.Sub(1);
  *Count = 0;
  for (UINTN Start = 0; Start <= View.Length;) {
    UINTN End = View.Find(Separator, Start);
    // "10:" and "1//2020" have an empty part: no number was typed there.
    if (End == Start || *Count == Capacity) return false;
    PoolPtr<CHAR16> Part(View.Sub(Start, End - Start).Dup());
    if (!Part || TextToNumber(Part.Get(), &Fields[*Count], FALSE, FALSE) != EFI_SUCCESS) return false;
    ++*Count;
    Start = End + 1;
  }
  return true;
}

bool ReadClock(const CHAR16 *Command, EFI_TIME *Time) {
  ZeroMem(Time, sizeof(*Time));
  EFI_STATUS Status = gRT->GetTime(Time, nullptr);
  if (EFI_ERROR(Status)) {
    PrintMsg(MSG_FS_UEFI_FUNC_ERR, FileSystemPackage, Command, u"gRT->GetTime", Status);
    return false;
  }
  return true;
}

ZoneOffset ZoneOffsetOf(INT16 TimeZone) {
  // EFI_TIME counts minutes to add to local time to reach UTC, so a
  // positive value is a zone west of Greenwich.
  INT32 Magnitude = TimeZone < 0 ? -(INT32)TimeZone : TimeZone;
  return {TimeZone > 0 ? u"-" : u"+", (UINT32)Magnitude / 60, (UINT32)Magnitude % 60};
}
