// The file commands' shared pieces that a case cannot reach: file times
// moved into another zone, and volume information from a file system
// that does not terminate its label.
#include <Library/Commands/FileSystem/FileSystem.h>
#include <Library/Support/Memory.h>
#include <Support/TestMachine.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

EFI_TIME Time(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, INT16 Zone) {
  EFI_TIME T{};
  T.Year = Year, T.Month = Month, T.Day = Day, T.Hour = Hour, T.Minute = Minute, T.TimeZone = Zone;
  return T;
}

struct ZoneCase {
  EFI_TIME From;
  INT16 Zone;
  EFI_TIME Expected;
};

// EFI_TIME: local = universal - zone, so a larger zone is an earlier clock.
const ZoneCase ZoneCases[] = {
    // Back over the start of March: February has 29 days in leap years only.
    {Time(2024, 3, 1, 0, 30, 0), 60, Time(2024, 2, 29, 23, 30, 60)},
    {Time(2023, 3, 1, 0, 30, 0), 60, Time(2023, 2, 28, 23, 30, 60)},
    {Time(2100, 3, 1, 0, 30, 0), 60, Time(2100, 2, 28, 23, 30, 60)},
    {Time(2000, 3, 1, 0, 30, 0), 60, Time(2000, 2, 29, 23, 30, 60)},
    // Forward over the end of a year, and back over its start.
    {Time(2023, 12, 31, 23, 0, 0), -90, Time(2024, 1, 1, 0, 30, -90)},
    {Time(2024, 1, 1, 0, 0, -60), 0, Time(2023, 12, 31, 23, 0, 0)},
    // The widest offsets: almost two days either way.
    {Time(2024, 1, 1, 0, 0, -1440), 1440, Time(2023, 12, 30, 0, 0, 1440)},
    {Time(2024, 12, 31, 23, 59, 1440), -1440, Time(2025, 1, 2, 23, 59, -1440)},
    // Minutes alone, and no change at all.
    {Time(2024, 5, 6, 7, 8, 0), -7, Time(2024, 5, 6, 7, 15, -7)},
    {Time(2024, 5, 6, 7, 8, 120), 120, Time(2024, 5, 6, 7, 8, 120)},
};

TEST(FileSystemTimes, MovesIntoTheZoneAcrossDaysMonthsAndYears) {
  for (const ZoneCase &C : ZoneCases) {
    EFI_TIME T = C.From;
    ConvertTimeToZone(&T, C.Zone);
    EXPECT_EQ(std::memcmp(&T, &C.Expected, sizeof T), 0)
        << C.From.Year << "-" << +C.From.Month << "-" << +C.From.Day << " " << +C.From.Hour << ":" << +C.From.Minute
        << " zone " << C.From.TimeZone << " into " << C.Zone << " gave " << T.Year << "-" << +T.Month << "-" << +T.Day
        << " " << +T.Hour << ":" << +T.Minute;
  }
}

TEST(FileSystemTimes, LeavesUnspecifiedAndMalformedTimesAlone) {
  const EFI_TIME Kept[] = {Time(2024, 3, 1, 0, 30, 2047), Time(2024, 0, 1, 0, 30, 0), Time(2024, 13, 1, 0, 30, 0)};
  for (const EFI_TIME &K : Kept) {
    EFI_TIME T = K;
    ConvertTimeToZone(&T, 60);
    EXPECT_EQ(std::memcmp(&T, &K, sizeof T), 0);
  }
  EFI_TIME T = Time(2024, 3, 1, 0, 30, 0);
  ConvertTimeToZone(&T, 2047);  // no zone to move into
  EXPECT_EQ(T.Day, 1);
}

// A file handle whose GetInfo hands out a file-system record of a chosen
// size, filled with a label that never ends.
struct FakeVolume {
  EFI_FILE_PROTOCOL Protocol{};
  UINTN RecordSize = 0;
};
FakeVolume Volume;

EFI_STATUS EFIAPI FakeGetInfo(EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN *Size, VOID *Buffer) {
  if (*Size < Volume.RecordSize || Buffer == nullptr) {
    *Size = Volume.RecordSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  std::memset(Bytes, 0, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  for (UINTN I = SIZE_OF_EFI_FILE_SYSTEM_INFO; I + 1 < Volume.RecordSize; I += 2) Bytes[I] = 'L', Bytes[I + 1] = 0;
  reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Bytes)->Size = 0xFFFFFFFF;  // a size field that lies
  *Size = Volume.RecordSize;
  return EFI_SUCCESS;
}

// Pool memory comes from a machine.
class FileSystemVolumeInfo : public ::testing::Test {
 protected:
  void SetUp() override { TestMachine::Start(); }
  void TearDown() override { TestMachine::Stop(); }
};

TEST_F(FileSystemVolumeInfo, LabelEndsWithinTheReturnedRecord) {
  Volume.Protocol.GetInfo = FakeGetInfo;
  for (UINTN LabelCharacters : {0u, 1u, 11u, 300u}) {
    Volume.RecordSize = SIZE_OF_EFI_FILE_SYSTEM_INFO + LabelCharacters * 2;
    UINTN Size = 0;
    PoolPtr<EFI_FILE_SYSTEM_INFO> Info(FileSystemInfoOf(&Volume.Protocol, &Size));
    ASSERT_TRUE(Info) << LabelCharacters;
    EXPECT_EQ(Size, Volume.RecordSize);
    UINTN Length = 0;
    while (Info->VolumeLabel[Length] != 0) ++Length;
    EXPECT_EQ(Length, LabelCharacters);
  }
}

TEST_F(FileSystemVolumeInfo, RefusesRecordsTooShortOrTooLong) {
  Volume.Protocol.GetInfo = FakeGetInfo;
  for (UINTN RecordSize : {(UINTN)0, (UINTN)SIZE_OF_EFI_FILE_SYSTEM_INFO - 1, (UINTN)0x20000}) {
    Volume.RecordSize = RecordSize;
    EXPECT_EQ(FileSystemInfoOf(&Volume.Protocol), nullptr) << RecordSize;
  }
}

}  // namespace
