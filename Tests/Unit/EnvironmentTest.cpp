// Environment variables, checked against the variable store itself and not
// only the shell's mirror of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <Application/Shell/Environment.h>
#include <Application/Shell/Shell.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>
#include <Platform/Hosted/Firmware.h>

#include "Support/Description.h"
#include "Support/TempDir.h"
#include "Support/TestMachine.h"

namespace {

// Drives the shell's environment functions on a freshly started machine and compares up to three
// views of a variable: the firmware store read through gRT, the EnvList mirror in memory, and what
// the shell's getters return. EnvList is global, so SetUp loads it once the machine runs and
// TearDown frees it. The out-of-memory tests arm a failing allocation, make one call, disarm, and
// then inspect the views. The restart tests use no fixture: they start the machine twice over one
// store file and do their own loading, freeing and stopping.
class EnvironmentTest : public ::testing::Test {
 protected:
  // The list is loaded from the machine that is running, so Start comes first. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    TestMachine::Start();
    ASSERT_EQ(LoadEnvList(&EnvList), EFI_SUCCESS);
  }
  void TearDown() override { FreeEnvList(&EnvList); }

  // The store's view of a shell variable: its value and attributes.
  static bool Stored(const CHAR16 *Name, std::u16string *Value, UINT32 *Attributes) {
    // A zero Size with no buffer asks for the length: an existing variable answers
    // EFI_BUFFER_TOO_SMALL and sets Size. Any other status counts as not stored.
    UINTN Size = 0;
    if (gRT->GetVariable(const_cast<CHAR16 *>(Name), &gShellVariableGuid, Attributes, &Size, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
      return false;
    // Size is in bytes, so "one" gives 6 / 2 + 1 = 4 elements. The spare element keeps the buffer
    // non-empty.
    std::vector<CHAR16> Data(Size / 2 + 1, 0);
    // The ASSERT macros return without a value, so a function returning bool has to use EXPECT.
    EXPECT_EQ(gRT->GetVariable(const_cast<CHAR16 *>(Name), &gShellVariableGuid, Attributes, &Size, Data.data()),
              EFI_SUCCESS);
    *Value = std::u16string(Data.data(), Size / 2);
    return true;
  }
  static std::vector<std::u16string> Names() {
    std::vector<std::u16string> Result;
    PoolPtr<CHAR16> All(GetEnvNames());
    // The names lie one after another, each with its terminator, and an empty name ends the block.
    // For "b" then "a", N advances by 2 each time. A null block yields no names.
    for (const CHAR16 *N = All.Get(); N != nullptr && *N != 0; N += std::u16string(N).size() + 1) Result.push_back(N);
    return Result;
  }
  // The mirror's own record, without the fallback to the store.
  static std::u16string Mirrored(const CHAR16 *Name) {
    for (EnvEntry *E : RECORDS(&EnvList, EnvEntry, Link))
      if (std::u16string(E->Name) == Name) return E->Value;
    return u"<none>";
  }
  // The report's text is discarded; the count it returns is what a leak check compares before and
  // after.
  static size_t LivePoolAllocations() {
    FILE *Sink = std::fopen("/dev/null", "w");
    size_t Count = Hosted::ReportLiveAllocations(Sink);
    std::fclose(Sink);
    return Count;
  }
  static std::u16string Get(const CHAR16 *Name) {
    PoolPtr<CHAR16> Value(GetEnvCopy(Name, nullptr));
    return Value ? std::u16string(Value.Get()) : u"<none>";
  }
};

TEST_F(EnvironmentTest, SetGetAndDelete) {
  ASSERT_EQ(StoreEnvVariable(u"x", u"one", TRUE), EFI_SUCCESS);
  std::u16string Value;
  UINT32 Attributes = 0;
  ASSERT_TRUE(Stored(u"x", &Value, &Attributes));
  EXPECT_EQ(Value, u"one");  // no terminator in the store
  // TRUE asks for a volatile variable, so the non-volatile bit must be absent.
  EXPECT_EQ(Attributes, (UINT32)EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(Get(u"x"), u"one");
  // Names are case-sensitive.
  EXPECT_EQ(Get(u"X"), u"<none>");
  // An empty value deletes the variable, from the store and the names.
  ASSERT_EQ(StoreEnvVariable(u"x", u"", TRUE), EFI_SUCCESS);
  EXPECT_FALSE(Stored(u"x", &Value, &Attributes));
  EXPECT_EQ(Names(), std::vector<std::u16string>{});
}

TEST_F(EnvironmentTest, NamesKeepTheirOrder) {
  for (const CHAR16 *Name : {u"b", u"a", u"c"}) ASSERT_EQ(StoreEnvVariable(Name, u"v", TRUE), EFI_SUCCESS);
  // Changing a value must reuse the existing entry. Removing and appending it would give b, c, a.
  ASSERT_EQ(StoreEnvVariable(u"a", u"changed", TRUE), EFI_SUCCESS);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"b", u"a", u"c"}));
}

TEST_F(EnvironmentTest, ReadOnlyNamesAreRefusedOnlyThroughThePublicSetter) {
  for (const CHAR16 *Name : {u"cwd", u"lasterror", u"profiles", u"uefishellsupport", u"uefishellversion",
                             u"uefiversion", u"nonesting"})
    EXPECT_EQ(SetEnvPublic(Name, u"x", TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetEnvPublic(nullptr, u"x", TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetEnvPublic(u"", u"x", TRUE), EFI_INVALID_PARAMETER);
  // The shell's own update of lasterror does not pass through the public setter's refusal. 14 is
  // written as hexadecimal without padding, 0xE.
  RecordLastError(14);
  EXPECT_EQ(Get(u"lasterror"), u"0xE");
  RecordLastError(0);
  EXPECT_EQ(Get(u"lasterror"), u"0x0");
  EXPECT_EQ(SetEnvPublic(u"LastError", u"x", TRUE), EFI_SUCCESS);  // only the exact name is protected
}

TEST_F(EnvironmentTest, AVariableWrittenBehindTheShellsBackIsSeen) {
  CHAR16 Value[] = u"outside";
  // The seven letters are stored without the array's terminator, the same form the shell's own
  // setter leaves in the store.
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"other"), &gShellVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                             7 * sizeof(CHAR16), Value),
            EFI_SUCCESS);
  // The order of these checks matters: the name is unknown to the mirror until the lookup falls
  // back to the store and adds it.
  EXPECT_EQ(Names(), std::vector<std::u16string>{});
  EXPECT_EQ(Get(u"other"), u"outside");
  EXPECT_EQ(Names(), std::vector<std::u16string>{u"other"});
}

TEST_F(EnvironmentTest, VolatilityFollowsTheLastSet) {
  ASSERT_EQ(StoreEnvVariable(u"keep", u"1", FALSE), EFI_SUCCESS);
  std::u16string Value;
  UINT32 Attributes = 0;
  ASSERT_TRUE(Stored(u"keep", &Value, &Attributes));
  EXPECT_EQ(Attributes, (UINT32)(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
  // Starts as TRUE so that the FALSE expected below can only come from the call.
  BOOLEAN Volatile = TRUE;
  ASSERT_EQ(IsVolatileVariable(u"keep", &Volatile), EFI_SUCCESS);
  EXPECT_FALSE(Volatile);
  ASSERT_EQ(StoreEnvVariable(u"keep", u"2", FALSE), EFI_SUCCESS);
  ASSERT_TRUE(Stored(u"keep", &Value, &Attributes));
  EXPECT_EQ(Attributes & EFI_VARIABLE_NON_VOLATILE, (UINT32)EFI_VARIABLE_NON_VOLATILE);
  // Going from non-volatile to volatile has to change the attributes as well as the value, with no
  // trace of the old bit.
  ASSERT_EQ(StoreEnvVariable(u"keep", u"3", TRUE), EFI_SUCCESS);
  ASSERT_TRUE(Stored(u"keep", &Value, &Attributes));
  EXPECT_EQ(Attributes, (UINT32)EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(Value, u"3");
  // An unknown name is no error and counts as volatile. Volatile was FALSE until here, so the call
  // must have set it.
  ASSERT_EQ(IsVolatileVariable(u"nosuch", &Volatile), EFI_SUCCESS);
  EXPECT_TRUE(Volatile);
}

TEST_F(EnvironmentTest, ReplacedEnvironmentComesBack) {
  ASSERT_EQ(StoreEnvVariable(u"stay", u"kept", FALSE), EFI_SUCCESS);
  ASSERT_EQ(StoreEnvVariable(u"temp", u"t", TRUE), EFI_SUCCESS);
  // A pair splits at its first equals sign: "b==2" becomes b with the value "=2". An entry without
  // one does not make the replacement fail.
  CHAR16 First[] = u"a=1", Second[] = u"b==2", Third[] = u"noequals";
  CHAR16 *Pairs[] = {First, Second, Third, nullptr};
  EnvironmentSnapshot Saved;
  ASSERT_EQ(ReplaceEnvironment(Pairs, &Saved), EFI_SUCCESS);
  std::u16string Value;
  UINT32 Attributes = 0;
  // The old variables leave the store itself, so Saved holds what is needed to bring them back.
  EXPECT_FALSE(Stored(u"stay", &Value, &Attributes));
  ASSERT_TRUE(Stored(u"a", &Value, &Attributes));
  EXPECT_EQ(Value, u"1");
  ASSERT_TRUE(Stored(u"b", &Value, &Attributes));
  EXPECT_EQ(Value, u"=2");
  RestoreEnvironment(&Saved);
  EXPECT_FALSE(Stored(u"a", &Value, &Attributes));
  ASSERT_TRUE(Stored(u"stay", &Value, &Attributes));
  // Restoring has to give each variable its former volatility, not just its value.
  EXPECT_EQ(Attributes & EFI_VARIABLE_NON_VOLATILE, (UINT32)EFI_VARIABLE_NON_VOLATILE);
  ASSERT_TRUE(Stored(u"temp", &Value, &Attributes));
  EXPECT_EQ(Attributes, (UINT32)EFI_VARIABLE_BOOTSERVICE_ACCESS);
}

// Out of memory part way through a set: whatever the store holds afterwards,
// the mirror holds the same (the store's copy is deleted before the mirror
// is updated, so the old value must not stay behind in the mirror).
TEST_F(EnvironmentTest, RunningOutOfMemoryNeverLeavesAStaleValue) {
  bool Succeeded = false;
  // Each round fails a later allocation. Once Nth is beyond the last one a set makes, the set
  // succeeds and the loop ends; the bound stops a set that never does.
  for (UINT64 Nth = 1; Nth < 20 && !Succeeded; ++Nth) {
    ASSERT_EQ(StoreEnvVariable(u"x", u"old", TRUE), EFI_SUCCESS);
    // The count runs on from earlier work, so the target is relative: after 100 allocations, Nth =
    // 3 selects number 103.
    Hosted::SetAllocationFailure({Hosted::AllocationCount() + Nth, 0});
    EFI_STATUS Status = StoreEnvVariable(u"x", u"new", TRUE);
    // Disarmed before the checks, so that their own allocations cannot fail.
    Hosted::SetAllocationFailure({});
    std::u16string Value;
    UINT32 Attributes = 0;
    std::u16string InStore = Stored(u"x", &Value, &Attributes) ? Value : u"<none>";
    // Mirrored is used because Get would fall back to the store and hide a difference.
    EXPECT_EQ(Mirrored(u"x"), InStore) << "allocation " << Nth;
    if (Status == EFI_OUT_OF_RESOURCES) continue;
    ASSERT_EQ(Status, EFI_SUCCESS);
    Succeeded = true;
    EXPECT_EQ(InStore, u"new");
  }
  EXPECT_TRUE(Succeeded);
}

// Out of memory while the pairs are collected: the store is as it was and
// the saved copy of it is not left behind (the callers restore nothing
// after a failed replacement).
TEST_F(EnvironmentTest, RunningOutOfMemoryWhileReplacingChangesNothing) {
  ASSERT_EQ(StoreEnvVariable(u"stay", u"kept", FALSE), EFI_SUCCESS);
  CHAR16 First[] = u"a=1", Second[] = u"b=2";
  CHAR16 *Pairs[] = {First, Second, nullptr};
  // Taken before the first round, so a block leaked in any failed round shows up as a higher
  // count.
  size_t Before = LivePoolAllocations();
  bool Succeeded = false;
  for (UINT64 Nth = 1; Nth < 50 && !Succeeded; ++Nth) {
    EnvironmentSnapshot Saved;
    Hosted::SetAllocationFailure({Hosted::AllocationCount() + Nth, 0});
    EFI_STATUS Status = ReplaceEnvironment(Pairs, &Saved);
    Hosted::SetAllocationFailure({});
    std::u16string Value;
    UINT32 Attributes = 0;
    if (Status == EFI_OUT_OF_RESOURCES) {
      // An inactive snapshot tells the caller that there is nothing to restore.
      EXPECT_FALSE(Saved.Active) << "allocation " << Nth;
      EXPECT_TRUE(Stored(u"stay", &Value, &Attributes)) << "allocation " << Nth;
      EXPECT_FALSE(Stored(u"a", &Value, &Attributes)) << "allocation " << Nth;
      EXPECT_EQ(LivePoolAllocations(), Before) << "allocation " << Nth;
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    Succeeded = true;
    EXPECT_TRUE(Stored(u"a", &Value, &Attributes));
    RestoreEnvironment(&Saved);
    EXPECT_TRUE(Stored(u"stay", &Value, &Attributes));
  }
  EXPECT_TRUE(Succeeded);
}

TEST(EnvironmentRestart, NonVolatileVariablesSurviveARestartWithTheSameStore) {
  TempDir Dir;
  // Both starts use this same text and so the same store file; Dir must outlive them.
  std::string Machine = TestMachine::WithKeys(TestMachine::Minimal, "variables", "store = " + (Dir / "vars") + "\n");
  TestMachine::Start(Machine);
  ASSERT_EQ(LoadEnvList(&EnvList), EFI_SUCCESS);
  ASSERT_EQ(StoreEnvVariable(u"kept", u"across", FALSE), EFI_SUCCESS);
  ASSERT_EQ(StoreEnvVariable(u"lost", u"gone", TRUE), EFI_SUCCESS);
  // The list belongs to the first run and is freed before the next machine starts.
  FreeEnvList(&EnvList);
  TestMachine::Start(Machine);
  ASSERT_EQ(LoadEnvList(&EnvList), EFI_SUCCESS);
  PoolPtr<CHAR16> Kept(GetEnvCopy(u"kept", nullptr));
  ASSERT_TRUE(Kept);
  EXPECT_EQ(std::u16string(Kept.Get()), u"across");
  EXPECT_FALSE(PoolPtr<CHAR16>(GetEnvCopy(u"lost", nullptr)));
  FreeEnvList(&EnvList);
  TestMachine::Stop();
}

// A set the store refuses (full, larger than one variable may be, or of the
// other volatility and then refused) leaves the old value where it was: in
// the mirror, in the store, and in the store file the next run reads.
TEST(EnvironmentRestart, ARefusedSetKeepsTheOldValue) {
  TempDir Dir;
  std::string Machine = TestMachine::WithKeys(TestMachine::Minimal, "variables",
                                              "store = " + (Dir / "vars") + "\ncapacity = 300\nmax-size = 250\n");
  TestMachine::Start(Machine);
  ASSERT_EQ(LoadEnvList(&EnvList), EFI_SUCCESS);
  ASSERT_EQ(StoreEnvVariable(u"keep", u"important", FALSE), EFI_SUCCESS);
  std::u16string Filler(100, u'f');  // 28 + 12 + 200 bytes: the class is nearly full
  ASSERT_EQ(StoreEnvVariable(u"fill", Filler.c_str(), FALSE), EFI_SUCCESS);
  // 150 characters are 300 bytes, above max-size by themselves. 20 characters are 40 bytes, so
  // that set is refused for lack of capacity, with a different status.
  std::u16string Longer(20, u'x'), TooLarge(150, u'y');
  EXPECT_EQ(StoreEnvVariable(u"keep", Longer.c_str(), FALSE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(StoreEnvVariable(u"keep", TooLarge.c_str(), FALSE), EFI_INVALID_PARAMETER);
  // Changing the volatility must not cost the old variable when the new value is refused; the
  // attributes read below are still non-volatile.
  EXPECT_EQ(StoreEnvVariable(u"keep", TooLarge.c_str(), TRUE), EFI_INVALID_PARAMETER);
  UINT32 Attributes = 0;
  PoolPtr<CHAR16> Now(GetEnvCopy(u"keep", &Attributes));
  ASSERT_TRUE(Now);
  EXPECT_EQ(std::u16string(Now.Get()), u"important");
  EXPECT_EQ(Attributes, (UINT32)(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
  // An update that fits keeps the variable's place in the list.
  ASSERT_EQ(StoreEnvVariable(u"keep", u"short", FALSE), EFI_SUCCESS);
  PoolPtr<CHAR16> All(GetEnvNames());
  // The comparison stops at the first terminator, so it checks that "keep" is still the first
  // name, ahead of "fill".
  EXPECT_EQ(std::u16string(All.Get()), u"keep");
  FreeEnvList(&EnvList);

  TestMachine::Start(Machine);
  ASSERT_EQ(LoadEnvList(&EnvList), EFI_SUCCESS);
  // The second run sees the last accepted value, which shows that none of the refused sets reached
  // the file.
  PoolPtr<CHAR16> Kept(GetEnvCopy(u"keep", &Attributes));
  ASSERT_TRUE(Kept);
  EXPECT_EQ(std::u16string(Kept.Get()), u"short");
  EXPECT_EQ(Attributes, (UINT32)(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
  FreeEnvList(&EnvList);
  TestMachine::Stop();
}

}  // namespace
