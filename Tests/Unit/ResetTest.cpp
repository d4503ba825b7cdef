// ResetSystem ends the run: the reset is reported, recorded in the
// reset-record file when the description names one, the machine is shut
// down (its variable store persisted) and the process exits with the code
// for the reset status. Each reset runs in a child process.
#include <gtest/gtest.h>

#include <string>

#include <Platform/Hosted/Firmware.h>

#include "Support/Description.h"
#include "Support/TempDir.h"
#include "Support/TestMachine.h"

namespace {

EFI_RUNTIME_SERVICES *Rt() { return Hosted::RuntimeServices(); }

// Gives the raw bytes of the text without a terminator, so that size() can serve directly as a
// byte count for DataSize.
std::string Ucs2(const std::u16string &Text) { return std::string((const char *)Text.data(), Text.size() * 2); }

// There is no SetUp because each test starts the machine itself, with its own description and
// often only inside the child process.
class ResetTest : public ::testing::Test {
 protected:
  void TearDown() override { TestMachine::Stop(); }
  TempDir Dir;
  // Built from Dir, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string Record = Dir / "reset.txt";
};

TEST_F(ResetTest, ResetIsRecordedAndGivesTheExitCode) {
  const std::string Terminated = Ucs2(u"rebooting") + std::string(2, '\0');
  // If decoding ran on past the terminator, these bytes would show up as eight characters U+5A5A
  // in the record.
  const std::string Guid(16, '\x5a');
  struct Case {
    const char *What;
    EFI_RESET_TYPE Type;
    EFI_STATUS Status;
    std::string Data;
    // Kept apart from Data.size() so that a case can claim less or more than there is. 6 bytes of
    // abcdefgh give abc, 7 bytes give 7 / 2 = 3 whole characters, and 64 comes with no data at
    // all.
    UINTN DataSize;
    const char *Line;
    int ExitCode;
  } Cases[] = {
      {"no data", EfiResetCold, EFI_SUCCESS, "", 0, "type=cold status=0x0 data=", 0},
      {"warm with a reason", EfiResetWarm, EFI_SUCCESS, Terminated, Terminated.size(),
       "type=warm status=0x0 data=rebooting", 0},
      {"shutdown after an error", EfiResetShutdown, EFI_DEVICE_ERROR, Terminated, Terminated.size(),
       "type=shutdown status=0x8000000000000007 data=rebooting", 7},
      {"platform reset: the GUID after the string is not text", EfiResetPlatformSpecific, EFI_SUCCESS,
       Terminated + Guid, Terminated.size() + Guid.size(), "type=platform status=0x0 data=rebooting", 0},
      {"a string without its terminator is cut at DataSize", EfiResetCold, EFI_SUCCESS, Ucs2(u"abcdefgh"), 6,
       "type=cold status=0x0 data=abc", 0},
      {"an odd DataSize drops the half character", EfiResetCold, EFI_SUCCESS, Ucs2(u"abcd"), 7,
       "type=cold status=0x0 data=abc", 0},
      {"a size without data", EfiResetCold, EFI_SUCCESS, "", 64, "type=cold status=0x0 data=", 0},
      {"control characters stay on the line", EfiResetWarm, EFI_SUCCESS, Ucs2(u"a\nb\\c\x01\u00e9"), 14,
       "type=warm status=0x0 data=a\\nb\\\\c\\x01\xc3\xa9", 0},
      {"an unknown type is a cold reset", (EFI_RESET_TYPE)9, EFI_SUCCESS, "", 0, "type=cold status=0x0 data=", 0},
      {"a large status code", EfiResetCold, MAX_BIT | 200, "", 0, "type=cold status=0x80000000000000c8 data=", 123},
      {"a warning status", EfiResetCold, 4, "", 0, "type=cold status=0x4 data=", 4},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Without this, a case that wrote no record could pass on the line left by the case before it.
    unlink(Record.c_str());
    std::string Description =
        TestMachine::WithKeys(TestMachine::Minimal, "firmware", "reset-record = " + Record + "\n");
    // The reset ends only the child. Memory changed there is lost to the parent, so the outcome
    // comes back through the exit code, stderr and the record file.
    EXPECT_EXIT(
        {
          TestMachine::Start(Description);
          std::string Data = C.Data;
          Rt()->ResetSystem(C.Type, C.Status, C.DataSize, Data.empty() ? nullptr : Data.data());
        },
        ::testing::ExitedWithCode(C.ExitCode), "ResetSystem\\(");
    // The whole file must be this one line, which is why a line feed in the data has to appear as
    // an escape.
    EXPECT_EQ(TempDir::Read(Record), std::string(C.Line) + "\n");
  }
}

TEST_F(ResetTest, ResetIsReportedOnStderrWithoutARecordFile) {
  CHAR16 Reason[] = u"update installed";
  EXPECT_EXIT(
      {
        TestMachine::Start();
        Rt()->ResetSystem(EfiResetWarm, EFI_SUCCESS, sizeof(Reason), Reason);
      },
      ::testing::ExitedWithCode(0), "ResetSystem\\(warm\\), status 0x0: update installed");
  EXPECT_EQ(Dir.Names(), std::vector<std::string>{});
}

constexpr UINT32 Persistent = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

TEST_F(ResetTest, VariablesOutliveAReset) {
  std::string Description =
      TestMachine::WithKeys(TestMachine::Minimal, "variables", "store = " + Dir / "vars.bin" + "\n");
  std::u16string Name = u"BootNext";
  EFI_GUID Guid = gEfiGlobalVariableGuid;
  UINT16 Data = 1;
  // The reset is reached only if the variable was set. Otherwise the lambda returns without ending
  // the process, and EXPECT_EXIT reports a failure.
  auto SetAndReset = [&] {
    TestMachine::Start(Description);
    if (Rt()->SetVariable(Name.data(), &Guid, Persistent, sizeof(Data), &Data) == EFI_SUCCESS)
      Rt()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  };
  EXPECT_EXIT(SetAndReset(), ::testing::ExitedWithCode(0), "ResetSystem\\(cold\\)");
  // The parent starts its own machine from the same description. It shares no memory with the
  // child, so the value can only have come through the store file.
  TestMachine::Start(Description);
  UINT16 Read = 0;
  UINTN Size = sizeof(Read);
  UINT32 Attributes = 0;
  EXPECT_EQ(Rt()->GetVariable(Name.data(), &Guid, &Attributes, &Size, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read, 1);
  EXPECT_EQ(Attributes, Persistent);
}

// The error bit is dropped and the rest is capped at 123: MAX_BIT | 123 and MAX_BIT | 124 both
// give 123. A warning such as 5 has no error bit and keeps its number.
TEST(ExitCodeFor, MapsStatusesToProcessExitCodes) {
  struct Case {
    EFI_STATUS Status;
    int Code;
  } Cases[] = {{EFI_SUCCESS, 0},
               {EFI_INVALID_PARAMETER, 2},
               {EFI_NOT_FOUND, 14},
               {MAX_BIT | 123, 123},
               {MAX_BIT | 124, 123},
               {~0ull, 123},
               {5, 5}};
  for (const Case &C : Cases) EXPECT_EQ(Hosted::ExitCodeFor(C.Status), C.Code) << std::hex << C.Status;
}

}  // namespace
