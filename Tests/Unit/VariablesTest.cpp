// The variable services of the hosted firmware: the attribute and size rules
// of SetVariable, GetVariable and GetNextVariableName, storage accounting,
// the store file (persistence, damaged files kept aside, atomic replacement)
// and the [variables] description keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Guid/HardwareErrorVariable.h>
#include <Platform/Hosted/Firmware.h>
#include <Platform/Hosted/Machine.h>

#include "Support/Description.h"
#include "Support/TempDir.h"
#include "Support/TestMachine.h"

namespace {

// Calls the variable services as an EFI program would and checks the store file behind them. A
// [variables] fragment starts a machine, small wrappers set, read and enumerate variables on it,
// and starting again with the same store stands for a reboot. Store files are also composed byte
// by byte, so the reader is checked against the layout and not just against the writer.
// Descriptions expected to fail are installed apart from TestMachine and yield their error text. A
// derived fixture makes store writes fail and checks that the variables stay as they were.
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 AW = EFI_VARIABLE_APPEND_WRITE;
// Four bytes each for attributes, name size and data size, then 16 for the GUID, as Record lays
// them out. Name and data bytes are counted on top of it.
constexpr UINT32 RecordHeader = 28;  // the per-variable cost in the store

const EFI_GUID Shell = gShellVariableGuid;
const EFI_GUID Alias = gShellAliasGuid;
const EFI_GUID Global = gEfiGlobalVariableGuid;
const EFI_GUID HwErr = gEfiHardwareErrorVariableGuid;

const std::string Base = TestMachine::Minimal;

EFI_RUNTIME_SERVICES *Rt() { return Hosted::RuntimeServices(); }

std::string WithVariables(const std::string &Keys) { return TestMachine::WithKeys(Base, "variables", Keys); }

// Calling it again replaces the running machine. Non-volatile variables survive that only when
// Keys names a store file.
void Start(const std::string &Keys = "") { TestMachine::Start(WithVariables(Keys)); }

// "test machine:N: " for the line on which Text stands in the description.
std::string At(const std::string &Description, const std::string &Text) {
  // The line number is looked up in the same description that is parsed, so the expected text
  // stays right when the minimal machine gains or loses lines.
  return "test machine:" + std::to_string(TestMachine::LineOf(Description, Text)) + ": ";
}

// Name and Guid are copies because the service takes pointers to non-const. Empty data goes in as
// a null pointer with size 0, which deletes the variable, or changes nothing when the append bit
// is set. The size is that of the string without a terminator, so "abc" stores three bytes.
EFI_STATUS Set(std::u16string Name, EFI_GUID Guid, UINT32 Attributes, std::string Data) {
  return Rt()->SetVariable(Name.data(), &Guid, Attributes, Data.size(), Data.empty() ? nullptr : Data.data());
}

// When the variable cannot be read, only Status means anything; the other fields stay 0 and empty.
struct Value {
  EFI_STATUS Status;
  UINT32 Attributes = 0;
  std::string Data;
};

// Asks twice: first with size 0 and no buffer to learn the size, then with a buffer of that size.
// For "abc" the first call answers EFI_BUFFER_TOO_SMALL with 3. Other answers, such as
// EFI_NOT_FOUND, are handed back at once. An existing variable cannot succeed on the first call,
// since a write that would leave it empty deletes it.
Value Get(std::u16string Name, EFI_GUID Guid) {
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = Rt()->GetVariable(Name.data(), &Guid, &Attributes, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return {Status, 0, ""};
  std::string Data(Size, '\0');
  Status = Rt()->GetVariable(Name.data(), &Guid, &Attributes, &Size, Data.data());
  return {Status, Attributes, Data};
}

// Short vendor names keep the expected lists readable. A GUID outside these four becomes "other",
// so such vendors cannot be told apart in a list.
std::string Label(const EFI_GUID &Guid) {
  if (CompareGuid(&Guid, &Shell)) return "shell";
  if (CompareGuid(&Guid, &Alias)) return "alias";
  if (CompareGuid(&Guid, &Global)) return "global";
  if (CompareGuid(&Guid, &HwErr)) return "hwerr";
  return "other";
}

// Every variable as "Name@vendor", in enumeration order.
std::vector<std::string> Names() {
  std::vector<std::string> Result;
  // An empty name asks for the first variable. After that, the name and GUID returned by one call
  // are the position for the next, so both buffers live outside the loop.
  CHAR16 Name[512] = {0};
  EFI_GUID Guid{};
  for (;;) {
    // Set again in each round, because the call replaces it with the size of the name it returned;
    // otherwise a longer name after a short one would not fit.
    UINTN Size = sizeof(Name);
    EFI_STATUS Status = Rt()->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_NOT_FOUND) break;
    EXPECT_EQ(Status, EFI_SUCCESS);
    // Another error would leave name and GUID in place and the loop would repeat the same call
    // forever.
    if (Status != EFI_SUCCESS) break;
    // The size is in bytes and includes the terminator: "A" gives 4.
    EXPECT_EQ(Size, (std::u16string(Name).size() + 1) * 2);
    Result.push_back(Hosted::ToUtf8(Name) + "@" + Label(Guid));
  }
  return Result;
}

// The variables a machine creates by itself when no [variables] key changes them, in the order it
// creates them.
const std::vector<std::string> Preset = {"PlatformLang@global", "PlatformLangCodes@global"};

// For variables set after the start, which follow the preset ones. Variables loaded from a store
// file come before them, so tests with a store write out the full list.
std::vector<std::string> PresetAnd(std::vector<std::string> More) {
  std::vector<std::string> All = Preset;
  All.insert(All.end(), More.begin(), More.end());
  return All;
}

// Installs a description outside TestMachine and returns its errors, for
// descriptions that must not start.
std::string DescriptionErrors(const std::string &Description) {
  // Ends a machine still running from TestMachine before other components are installed by hand.
  TestMachine::Stop();
  Hosted::Machine M;
  EXPECT_TRUE(M.Parse(Description, "test machine"));
  Hosted::InstallComponents(M);
  // Keys that no component took are reported here, such as 'colour', so this has to follow the
  // install.
  M.CheckUnused();
  Hosted::ShutdownComponents();
  std::string Text;
  for (const auto &E : M.Errors) Text += E.Text() + "\n";
  return Text;
}

// Attributes choose the storage class, volatile or non-volatile, whose free bytes are returned.
UINT64 Remaining(UINT32 Attributes) {
  UINT64 Maximum = 0, Left = 0, Largest = 0;
  EXPECT_EQ(Rt()->QueryVariableInfo(Attributes, &Maximum, &Left, &Largest), EFI_SUCCESS);
  return Left;
}

class VariablesTest : public ::testing::Test {
 protected:
  void TearDown() override { TestMachine::Stop(); }
};

// --- SetVariable -------------------------------------------------------------

TEST_F(VariablesTest, SetVariableValidatesNameAttributesAndData) {
  // Expected also decides what must be found afterwards: the written data after a success, nothing
  // after a refusal. Bit 0x80 is a known but unsupported kind of authentication and gives
  // EFI_UNSUPPORTED, while 0x100 has no meaning here and gives EFI_INVALID_PARAMETER.
  struct Case {
    const char *What;
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    std::string Data;
    EFI_STATUS Expected;
  } Cases[] = {
      {"boot-service variable", u"Plain", Shell, BS, "x", EFI_SUCCESS},
      {"non-volatile runtime variable", u"Kept", Shell, NV | BS | RT, "x", EFI_SUCCESS},
      {"empty name", u"", Shell, BS, "x", EFI_INVALID_PARAMETER},
      {"runtime without boot-service access", u"Rt", Shell, RT, "x", EFI_INVALID_PARAMETER},
      {"non-volatile runtime without boot-service", u"Rt", Shell, NV | RT, "x", EFI_INVALID_PARAMETER},
      {"authenticated write", u"Auth", Shell, NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "x", EFI_UNSUPPORTED},
      {"time-based authenticated write", u"Auth", Shell, NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
       "x", EFI_UNSUPPORTED},
      {"enhanced authenticated access", u"Auth", Shell, NV | BS | 0x80, "x", EFI_UNSUPPORTED},
      {"unknown attribute bit", u"Odd", Shell, BS | 0x100, "x", EFI_INVALID_PARAMETER},
      {"hardware error record", u"HwErrRec0001", HwErr, HR | NV | BS | RT, "x", EFI_SUCCESS},
      {"hardware error record outside its GUID", u"HwErrRec0001", Shell, HR | NV | BS | RT, "x", EFI_INVALID_PARAMETER},
      {"volatile hardware error record", u"HwErrRec0001", HwErr, HR | BS | RT, "x", EFI_INVALID_PARAMETER},
      {"deleting what does not exist (attributes 0)", u"Missing", Shell, 0, "x", EFI_NOT_FOUND},
      {"deleting what does not exist (size 0)", u"Missing", Shell, BS, "", EFI_NOT_FOUND},
      {"appending nothing to nothing", u"Missing", Shell, BS | AW, "", EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // A new machine for each row, since names such as HwErrRec0001 and Rt come back in later rows
    // and must not exist yet.
    Start();
    EXPECT_EQ(Set(C.Name, C.Guid, C.Attributes, C.Data), C.Expected);
    Value After = Get(C.Name, C.Guid);
    // Success with empty data is the row that appends nothing to a missing variable: the call
    // succeeds, yet no variable may appear.
    if (C.Expected == EFI_SUCCESS && !C.Data.empty()) {
      EXPECT_EQ(After.Status, EFI_SUCCESS);
      EXPECT_EQ(After.Attributes, C.Attributes & ~AW);
      EXPECT_EQ(After.Data, C.Data);
    } else {
      EXPECT_EQ(After.Status, EFI_NOT_FOUND);
    }
  }
}

TEST_F(VariablesTest, SetVariableRejectsNullPointers) {
  Start();
  EFI_GUID Guid = Shell;
  CHAR16 Name[] = u"Name";
  char Data[] = "x";
  EXPECT_EQ(Rt()->SetVariable(nullptr, &Guid, BS, 1, Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->SetVariable(Name, nullptr, BS, 1, Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->SetVariable(Name, &Guid, BS, 1, nullptr), EFI_INVALID_PARAMETER);
  // None of the refused calls may have created the variable on the way to its error.
  EXPECT_EQ(Get(u"Name", Shell).Status, EFI_NOT_FOUND);
}

// What each write does to an existing non-volatile variable "abc".
TEST_F(VariablesTest, WritesToAnExistingVariable) {
  // An existing variable keeps the attributes it was made with. A write has to repeat them, apart
  // from the append bit, even when size 0 makes it a delete. Attributes of 0 are the exception:
  // they delete the variable whatever data comes along.
  struct Case {
    const char *What;
    UINT32 Attributes;
    std::string Data;
    EFI_STATUS Expected;
    std::optional<std::string> After;  // nullopt: deleted
  } Cases[] = {
      {"replace", NV | BS, "xyz", EFI_SUCCESS, "xyz"},
      {"replace with the same data", NV | BS, "abc", EFI_SUCCESS, "abc"},
      {"append", NV | BS | AW, "de", EFI_SUCCESS, "abcde"},
      {"append nothing", NV | BS | AW, "", EFI_SUCCESS, "abc"},
      {"delete by attributes 0", 0, "", EFI_SUCCESS, std::nullopt},
      {"delete by attributes 0 with data", 0, "zz", EFI_SUCCESS, std::nullopt},
      {"delete by size 0", NV | BS, "", EFI_SUCCESS, std::nullopt},
      {"make volatile", BS, "xyz", EFI_INVALID_PARAMETER, "abc"},
      {"add runtime access", NV | BS | RT, "xyz", EFI_INVALID_PARAMETER, "abc"},
      {"append with other attributes", BS | AW, "de", EFI_INVALID_PARAMETER, "abc"},
      {"delete by size 0 with other attributes", NV | BS | RT, "", EFI_INVALID_PARAMETER, "abc"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Start();
    // Every row begins with the same non-volatile "abc" on a new machine, as several rows delete
    // or change it.
    ASSERT_EQ(Set(u"Existing", Shell, NV | BS, "abc"), EFI_SUCCESS);
    EXPECT_EQ(Set(u"Existing", Shell, C.Attributes, C.Data), C.Expected);
    Value After = Get(u"Existing", Shell);
    if (C.After) {
      EXPECT_EQ(After.Status, EFI_SUCCESS);
      // Holds for the refused rows too: a write with other attributes changes neither the data nor
      // the attributes.
      EXPECT_EQ(After.Attributes, NV | BS);
      EXPECT_EQ(After.Data, *C.After);
    } else {
      EXPECT_EQ(After.Status, EFI_NOT_FOUND);
    }
  }
}

TEST_F(VariablesTest, AppendCreatesAMissingVariableAndKeepsGrowingIt) {
  Start();
  // The first append finds no variable and creates it. The later ones pass the same attributes,
  // and the append bit does not count as a difference from the stored BS.
  EXPECT_EQ(Set(u"Log", Shell, BS | AW, "one;"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Log", Shell, BS | AW, "two;"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Log", Shell, BS | AW, "three;"), EFI_SUCCESS);
  Value Log = Get(u"Log", Shell);
  EXPECT_EQ(Log.Data, "one;two;three;");
  EXPECT_EQ(Log.Attributes, BS) << "the append bit is a way of writing, not an attribute";
}

// --- GetVariable -------------------------------------------------------------

TEST_F(VariablesTest, GetVariableReportsSizesAndAttributes) {
  Start();
  ASSERT_EQ(Set(u"Five", Shell, BS | RT, "12345"), EFI_SUCCESS);
  EFI_GUID Guid = Shell;
  CHAR16 Name[] = u"Five";
  char Buffer[16] = {};
  UINT32 Attributes = 0;

  // Too small: the needed size and the attributes come back all the same.
  UINTN Size = 4;
  EXPECT_EQ(Rt()->GetVariable(Name, &Guid, &Attributes, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Attributes, BS | RT);
  EXPECT_EQ(Buffer[0], 0) << "nothing is copied into a buffer that is too small";
  // Size 0 with no buffer is the usual way to ask for the size, so the null pointer is no error
  // here.
  Size = 0;
  EXPECT_EQ(Rt()->GetVariable(Name, &Guid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);

  // Big enough: the data and its exact size.
  Size = sizeof(Buffer);
  Attributes = 0;
  EXPECT_EQ(Rt()->GetVariable(Name, &Guid, &Attributes, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, Size), "12345");
  EXPECT_EQ(Attributes, BS | RT);
  // The exact size is the smallest that succeeds; 4 was refused above.
  Size = 5;
  EXPECT_EQ(Rt()->GetVariable(Name, &Guid, nullptr, &Size, Buffer), EFI_SUCCESS) << "attributes are optional";

  // A size that is enough with no buffer to put the data in.
  Size = sizeof(Buffer);
  // A null buffer is tolerated only while the size is too small. Once the data would fit, the
  // missing buffer is an error.
  EXPECT_EQ(Rt()->GetVariable(Name, &Guid, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetVariable(nullptr, &Guid, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetVariable(Name, nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetVariable(Name, &Guid, nullptr, nullptr, Buffer), EFI_INVALID_PARAMETER);

  // The name and the GUID together identify a variable.
  EXPECT_EQ(Get(u"Five", Alias).Status, EFI_NOT_FOUND);
  // Names are compared with case, so "five" is not "Five".
  EXPECT_EQ(Get(u"five", Shell).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"", Shell).Status, EFI_NOT_FOUND);
}

// --- GetNextVariableName ---------------------------------------------------------

TEST_F(VariablesTest, EnumerationIsInCreationOrderAndStable) {
  Start();
  ASSERT_EQ(Set(u"A", Shell, BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"B", Shell, NV | BS, "2"), EFI_SUCCESS);
  // The same name under another vendor is a variable of its own, with its own place in the order.
  ASSERT_EQ(Set(u"A", Alias, BS, "3"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"C", Shell, BS | RT, "4"), EFI_SUCCESS);
  std::vector<std::string> Expected = PresetAnd({"A@shell", "B@shell", "A@alias", "C@shell"});
  EXPECT_EQ(Names(), Expected);
  EXPECT_EQ(Names(), Expected) << "a second pass sees the same order";

  // An update keeps the place; a deleted and recreated variable is new.
  ASSERT_EQ(Set(u"B", Shell, NV | BS, "changed"), EFI_SUCCESS);
  EXPECT_EQ(Names(), Expected);
  // Deleting "A" of the shell vendor and setting it again moves it behind "C", while the alias
  // vendor's "A" keeps its place.
  ASSERT_EQ(Set(u"A", Shell, 0, ""), EFI_SUCCESS);
  ASSERT_EQ(Set(u"A", Shell, BS, "again"), EFI_SUCCESS);
  EXPECT_EQ(Names(), PresetAnd({"B@shell", "A@alias", "C@shell", "A@shell"}));
}

TEST_F(VariablesTest, GetNextVariableNameRules) {
  Start();
  CHAR16 Name[64] = {0};
  EFI_GUID Guid = Shell;

  // Too small for the first name: its size in bytes, and the GUID untouched.
  UINTN Size = 4;
  EXPECT_EQ(Rt()->GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  // Twelve characters and the terminator, two bytes each: 26.
  EXPECT_EQ(Size, sizeof(u"PlatformLang"));
  EXPECT_TRUE(CompareGuid(&Guid, &Shell));
  EXPECT_EQ(Name[0], 0);

  // Name is still empty after the refused call, so this starts from the beginning again and
  // returns the first variable.
  Size = sizeof(Name);
  ASSERT_EQ(Rt()->GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"PlatformLang");
  EXPECT_TRUE(CompareGuid(&Guid, &Global));

  // The given name must end within the given size.
  Size = 8;
  EXPECT_EQ(Rt()->GetNextVariableName(&Size, Name, &Guid), EFI_INVALID_PARAMETER);

  // A name and GUID that are not a variable cannot be continued from.
  struct Pair {
    // One pair has an unknown name, one a known name under the wrong vendor, and one differs only
    // in case.
    std::u16string Name;
    EFI_GUID Guid;
  } NotVariables[] = {{u"Nothing", Global}, {u"PlatformLang", Shell}, {u"platformlang", Global}};
  for (Pair &P : NotVariables) {
    std::u16string Copy = P.Name;
    // Pads the name with nulls to 63 characters. With the string's own terminator that makes 64
    // characters, the 128 bytes passed as the size.
    Copy.resize(63);
    Size = 128;
    EXPECT_EQ(Rt()->GetNextVariableName(&Size, Copy.data(), &P.Guid), EFI_INVALID_PARAMETER)
        << Hosted::ToUtf8(P.Name.c_str());
  }

  // After the last one: not found.
  std::u16string Last = u"PlatformLangCodes";
  // Padded in the same way. PlatformLangCodes is the second and last preset variable, so nothing
  // follows it on this machine.
  Last.resize(63);
  Guid = Global;
  Size = 128;
  EXPECT_EQ(Rt()->GetNextVariableName(&Size, Last.data(), &Guid), EFI_NOT_FOUND);

  EXPECT_EQ(Rt()->GetNextVariableName(nullptr, Name, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetNextVariableName(&Size, nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetNextVariableName(&Size, Name, nullptr), EFI_INVALID_PARAMETER);
}

// --- Limits and QueryVariableInfo ------------------------------------------------

TEST_F(VariablesTest, MaxSizeBoundsNameAndDataTogether) {
  // The limit covers the name with its terminator plus the data; the 28 bytes of record header are
  // not part of it.
  Start("max-size = 64\n");
  // "Ab" takes 6 bytes with its terminator, leaving 58 for data.
  EXPECT_EQ(Set(u"Ab", Shell, BS, std::string(58, 'x')), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Ab", Shell, BS, std::string(59, 'x')), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"Ab", Shell).Data, std::string(58, 'x')) << "a refused write changes nothing";
  // The limit applies to the result of an append, not to the piece added: 6 + 58 + 1 is 65.
  EXPECT_EQ(Set(u"Ab", Shell, BS | AW, "y"), EFI_INVALID_PARAMETER) << "appending past the limit";
  EXPECT_EQ(Get(u"Ab", Shell).Data.size(), 58u);
  // Forty characters and a terminator take 82 bytes, more than the limit before any data is
  // counted.
  EXPECT_EQ(Set(std::u16string(40, u'n'), Shell, BS, "x"), EFI_INVALID_PARAMETER) << "a name too long alone";
  // Deleting is not held to the size limit, so the same long name is simply not found.
  EXPECT_EQ(Set(std::u16string(40, u'n'), Shell, 0, ""), EFI_NOT_FOUND);
  UINT64 Maximum = 0, Left = 0, Largest = 0;
  EXPECT_EQ(Rt()->QueryVariableInfo(BS, &Maximum, &Left, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Largest, 64u);
}

TEST_F(VariablesTest, CapacityIsPerStorageClass) {
  // Room for three variables of 94 bytes, 282 in all. The remaining 18 bytes are too few for a
  // fourth.
  Start("capacity = 300\n");
  // Each variable "Vn" with 60 bytes of data costs 28 + 6 + 60 = 94 bytes.
  std::string Data(60, 'd');
  EXPECT_EQ(Remaining(NV | BS), 300u);
  EXPECT_EQ(Set(u"V1", Shell, NV | BS, Data), EFI_SUCCESS);
  EXPECT_EQ(Remaining(NV | BS), 300u - 94);
  EXPECT_EQ(Remaining(NV | BS | RT), 300u - 94) << "runtime access is the same class";
  EXPECT_EQ(Set(u"V2", Shell, NV | BS, Data), EFI_SUCCESS);
  EXPECT_EQ(Set(u"V3", Shell, NV | BS, Data), EFI_SUCCESS);
  EXPECT_EQ(Remaining(NV | BS), 300u - 3 * 94);
  EXPECT_EQ(Set(u"V4", Shell, NV | BS, Data), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(u"V4", Shell).Status, EFI_NOT_FOUND);
  // Rewriting counts the space the old value gives back.
  EXPECT_EQ(Set(u"V3", Shell, NV | BS, std::string(60, 'e')), EFI_SUCCESS);
  // The old record is counted as given back. With 60 + 18 = 78 bytes of data, V3 costs 28 + 6 + 78
  // = 112, and 94 + 94 + 112 fills the 300 exactly.
  EXPECT_EQ(Set(u"V3", Shell, NV | BS, std::string(60 + 300 - 3 * 94, 'e')), EFI_SUCCESS);
  EXPECT_EQ(Remaining(NV | BS), 0u);
  // With the store full to the last byte, growing a variable by one byte is refused as well.
  EXPECT_EQ(Set(u"V3", Shell, NV | BS | AW, "e"), EFI_OUT_OF_RESOURCES);
  // The volatile class has its own space; the preset PlatformLang variables
  // use some of it.
  UINT64 VolatileLeft = Remaining(BS);
  // In numbers: 300 - 56 - 26 - 6 - 36 - 6 = 170. The language strings count their terminators,
  // and 170 leaves room for the 94 bytes of the volatile V4 below.
  EXPECT_EQ(VolatileLeft, 300u - 2 * RecordHeader - sizeof(u"PlatformLang") - sizeof("en-US") -
                              sizeof(u"PlatformLangCodes") - sizeof("en-US"));
  EXPECT_EQ(Set(u"V4", Shell, BS, Data), EFI_SUCCESS);
  // Deleting gives the space back.
  EXPECT_EQ(Set(u"V1", Shell, 0, ""), EFI_SUCCESS);
  EXPECT_EQ(Remaining(NV | BS), 94u);
}

TEST_F(VariablesTest, QueryVariableInfoChecksAttributes) {
  Start();
  // The same attribute rules as for writing: runtime access needs boot-service access, and a
  // hardware error record needs to be non-volatile. The append bit is accepted, as it does not
  // choose a storage class.
  struct Case {
    UINT32 Attributes;
    EFI_STATUS Expected;
  } Cases[] = {
      {BS, EFI_SUCCESS},
      {NV | BS, EFI_SUCCESS},
      {NV | BS | RT, EFI_SUCCESS},
      {NV | BS | RT | HR, EFI_SUCCESS},
      {BS | AW, EFI_SUCCESS},
      {0, EFI_INVALID_PARAMETER},
      {NV, EFI_INVALID_PARAMETER},
      {RT, EFI_INVALID_PARAMETER},
      {NV | RT, EFI_INVALID_PARAMETER},
      {BS | RT | HR, EFI_INVALID_PARAMETER},
      {0x100 | BS, EFI_INVALID_PARAMETER},
      {NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      {NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    UINT64 Maximum = 0, Left = 0, Largest = 0;
    EXPECT_EQ(Rt()->QueryVariableInfo(C.Attributes, &Maximum, &Left, &Largest), C.Expected)
        << "attributes 0x" << std::hex << C.Attributes;
    // The three numbers are checked only after a success. Left may be below Maximum, because the
    // preset language variables already take some volatile space.
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Maximum, 1024u * 1024) << "the default capacity";
      EXPECT_LE(Left, Maximum);
      EXPECT_EQ(Largest, 64u * 1024) << "the default max-size";
    }
  }
  UINT64 Value = 0;
  EXPECT_EQ(Rt()->QueryVariableInfo(BS, nullptr, &Value, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->QueryVariableInfo(BS, &Value, nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->QueryVariableInfo(BS, &Value, &Value, nullptr), EFI_INVALID_PARAMETER);
}

// --- Preset and preloaded variables --------------------------------------------

TEST_F(VariablesTest, PlatformLanguageComesFromTheDescription) {
  // Without a key of its own, the list of codes follows the language: fr-FR alone gives fr-FR for
  // both. An empty value suppresses the variable.
  struct Case {
    std::string Keys;
    std::optional<std::string> Lang, Codes;  // nullopt: absent
  } Cases[] = {
      {"", "en-US", "en-US"},
      {"platform-lang = fr-FR\n", "fr-FR", "fr-FR"},
      {"platform-lang = fr-FR\nplatform-lang-codes = en-US;fr-FR\n", "fr-FR", "en-US;fr-FR"},
      {"platform-lang =\nplatform-lang-codes =\n", std::nullopt, std::nullopt},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Keys);
    Start(C.Keys);
    Value Lang = Get(u"PlatformLang", Global), Codes = Get(u"PlatformLangCodes", Global);
    // Pointers let one loop body check both variables without copying them, so Want is
    // dereferenced once for the optional and once more for the string.
    for (auto [Got, Want] : {std::pair{&Lang, &C.Lang}, std::pair{&Codes, &C.Codes}}) {
      if (!*Want) {
        EXPECT_EQ(Got->Status, EFI_NOT_FOUND);
        continue;
      }
      EXPECT_EQ(Got->Status, EFI_SUCCESS);
      EXPECT_EQ(Got->Data, **Want + std::string(1, '\0')) << "an ASCII string with its terminator";
      EXPECT_EQ(Got->Attributes, BS | RT);
    }
  }
}

TEST_F(VariablesTest, SetLinesPreloadVariables) {
  // Only the first three commas separate fields; the rest of the line is the value, so the
  // greeting keeps its own comma. Plain text is stored as UCS-2 and hex: as the bytes given.
  // Attributes are names joined by plus signs or a number, such as 0x6 for bs+rt.
  Start(
      "set = Greeting,shell,bs,héllo, world\n"
      "set = Bytes,12345678-9abc-def0-1122-334455667788,nv+bs+rt,hex:00ff10\n"
      "set = Numbered,alias,0x6,x\n"
      "set = PlatformLang,global,bs+rt,hex:64652d444500\n");
  Value Greeting = Get(u"Greeting", Shell);
  EXPECT_EQ(Greeting.Attributes, BS);
  // Twelve characters of two bytes each. The é is a single UCS-2 unit although it takes two bytes
  // in the UTF-8 description.
  EXPECT_EQ(Greeting.Data, std::string((const char *)u"h\u00e9llo, world", 24)) << "UCS-2 without a terminator";
  // The first three groups of the written GUID are numbers, while the last eight bytes stand in
  // the order written.
  EFI_GUID Vendor = {0x12345678, 0x9abc, 0xdef0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
  Value Bytes = Get(u"Bytes", Vendor);
  EXPECT_EQ(Bytes.Attributes, NV | BS | RT);
  EXPECT_EQ(Bytes.Data, std::string("\x00\xff\x10", 3));
  EXPECT_EQ(Get(u"Numbered", Alias).Attributes, BS | RT);
  // The length of 6 matters: the terminator is part of the value, as it is for the preset
  // variables.
  EXPECT_EQ(Get(u"PlatformLang", Global).Data, std::string("de-DE\0", 6)) << "a set line overrides the preset";
}

TEST_F(VariablesTest, BadVariablesKeysAreDescriptionErrors) {
  // Error is a part of the expected message; an empty one means the description must give no error
  // at all. Only the first row spells out the line number, taken from the same description.
  struct Case {
    std::string Keys;
    std::string Error;
  } Cases[] = {
      {"set = Name,shell,bs\n", At(WithVariables("set = Name,shell,bs\n"), "set = ") +
                                    "'set = Name,shell,bs': written Name,Vendor,Attributes,Value"},
      {"set = ,shell,bs,x\n", "the name is empty"},
      {"set = Name,nowhere,bs,x\n", "the vendor is global, shell, alias or a GUID"},
      {"set = Name,1234-5678,bs,x\n", "the vendor is global, shell, alias or a GUID"},
      {"set = Name,shell,bs+xx,x\n", "the attributes are a number or nv, bs, rt, hr"},
      {"set = Name,shell,bs,hex:abc\n", "hex: needs pairs of hexadecimal digits"},
      {"set = Name,shell,bs,\n", "the value is empty"},
      {"set = Name,shell,rt,x\n", "these attributes are not valid"},
      {"set = Name,shell,0x16,x\n", "authenticated variables are not supported"},
      {"max-size = 16\nset = Name,shell,bs,far too long a value\n", "larger than [variables] max-size"},
      {"fail-writes = true\nset = Name,shell,nv+bs,x\n", ""},  // failure injection starts after preloading
      {"max-size = 0\n", "max-size is between"},
      {"capacity = 99999999999\n", "capacity is between"},
      {"fail-writes = maybe\n", "'fail-writes' is true or false"},
      {"colour = blue\n", "unknown key 'colour' in [variables]"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Keys);
    std::string Errors = DescriptionErrors(WithVariables(C.Keys));
    if (C.Error.empty())
      EXPECT_EQ(Errors, "");
    else
      EXPECT_NE(Errors.find(C.Error), std::string::npos) << Errors;
  }
}

// --- The store file ------------------------------------------------------------

std::string StoreKeys(const TempDir &Dir) { return "store = " + Dir / "vars.bin" + "\n"; }

TEST_F(VariablesTest, NonVolatileVariablesSurviveARestart) {
  TempDir Dir;
  Start(StoreKeys(Dir));
  ASSERT_EQ(Set(u"Volatile", Shell, BS, "gone after the run"), EFI_SUCCESS);
  // The store path is already set, but a volatile write does not touch the disk.
  EXPECT_EQ(Dir.Names(), std::vector<std::string>{}) << "no store file until something non-volatile changes";
  ASSERT_EQ(Set(u"First", Shell, NV | BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Second", Alias, NV | BS | RT, std::string("a\0b", 3)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Third", Shell, NV | BS, "3"), EFI_SUCCESS);
  // Appending rewrites the value where it stands, so First stays ahead of Second in the file and
  // in the list after the restart.
  ASSERT_EQ(Set(u"First", Shell, NV | BS | AW, "+more"), EFI_SUCCESS);
  // Only the deletion reaches the next run; Third must not come back from the file.
  ASSERT_EQ(Set(u"Third", Shell, 0, ""), EFI_SUCCESS);
  ASSERT_EQ(Set(u"HwErrRec0000", HwErr, HR | NV | BS | RT, "record"), EFI_SUCCESS);
  TestMachine::Stop();
  EXPECT_EQ(Dir.Names(), std::vector<std::string>{"vars.bin"}) << "no temporary file is left behind";

  // A second machine on the same file. What it knows of the earlier variables can only come from
  // the store.
  Start(StoreKeys(Dir));
  // What the store held comes first, then what the machine sets up.
  EXPECT_EQ(Names(), std::vector<std::string>({"First@shell", "Second@alias", "HwErrRec0000@hwerr",
                                               "PlatformLang@global", "PlatformLangCodes@global"}));
  Value First = Get(u"First", Shell), Second = Get(u"Second", Alias), Record = Get(u"HwErrRec0000", HwErr);
  EXPECT_EQ(First.Data, "1+more");
  EXPECT_EQ(First.Attributes, NV | BS);
  // The null in the middle must survive: data is stored with its length and does not end at a
  // null.
  EXPECT_EQ(Second.Data, std::string("a\0b", 3));
  EXPECT_EQ(Second.Attributes, NV | BS | RT);
  EXPECT_EQ(Record.Attributes, HR | NV | BS | RT);
  EXPECT_EQ(Get(u"Volatile", Shell).Status, EFI_NOT_FOUND);
}

// A store named through a symbolic link: the changes reach the file the link
// points to, and the link stays a link (renaming the new file over the link
// would have left the file it names behind, unchanged).
TEST_F(VariablesTest, StoreReachedThroughALinkIsWrittenWhereItPoints) {
  TempDir Dir;
  mkdir((Dir / "real").c_str(), 0755);
  std::string Real = Dir / "real/vars.bin", Link = Dir / "link.bin";
  Start("store = " + Real + "\n");
  ASSERT_EQ(Set(u"First", Shell, NV | BS, "1"), EFI_SUCCESS);
  TestMachine::Stop();
  // The target is relative to the directory of the link, not to the working directory of the test,
  // so resolving it has to start from there.
  ASSERT_EQ(symlink("real/vars.bin", Link.c_str()), 0);
  Start("store = " + Link + "\n");
  EXPECT_EQ(Get(u"First", Shell).Data, "1");
  ASSERT_EQ(Set(u"Second", Shell, NV | BS, "2"), EFI_SUCCESS);
  TestMachine::Stop();
  struct stat St;
  // lstat looks at the link itself; stat would follow it and report a regular file even while the
  // link is intact.
  ASSERT_EQ(lstat(Link.c_str(), &St), 0);
  EXPECT_TRUE(S_ISLNK(St.st_mode));
  // Opened by its real name, so finding Second here shows that the write through the link reached
  // this file.
  Start("store = " + Real + "\n");
  EXPECT_EQ(Get(u"First", Shell).Data, "1");
  EXPECT_EQ(Get(u"Second", Shell).Data, "2");
  EXPECT_EQ(Dir.Names(), std::vector<std::string>({"link.bin", "real"}));
  TestMachine::Stop();

  // A link to a store not made yet: the first write makes it where the link
  // points, and the link stays.
  std::string Fresh = Dir / "real/fresh.bin", FreshLink = Dir / "fresh-link.bin";
  // The target does not exist yet, but its directory does, which is enough for a store. A link
  // into a missing directory is a description error.
  ASSERT_EQ(symlink("real/fresh.bin", FreshLink.c_str()), 0);
  Start("store = " + FreshLink + "\n");
  ASSERT_EQ(Set(u"Third", Shell, NV | BS, "3"), EFI_SUCCESS);
  TestMachine::Stop();
  ASSERT_EQ(lstat(FreshLink.c_str(), &St), 0);
  EXPECT_TRUE(S_ISLNK(St.st_mode));
  Start("store = " + Fresh + "\n");
  EXPECT_EQ(Get(u"Third", Shell).Data, "3");
}

TEST_F(VariablesTest, StoreWithoutAFileLivesForTheRunOnly) {
  Start();
  ASSERT_EQ(Set(u"Kept", Shell, NV | BS, "1"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Kept", Shell).Data, "1");
  // With no store key there is nothing to carry the non-volatile variable over, and the new
  // machine starts without it.
  Start();
  EXPECT_EQ(Get(u"Kept", Shell).Status, EFI_NOT_FOUND);
}

// Store files built by hand after the documented layout.
std::string Le(UINT64 Value, int Bytes) {
  std::string Out;
  // Lowest byte first, whatever the byte order of the host: Le(0x102, 4) gives 02 01 00 00.
  for (int I = 0; I < Bytes; ++I) Out += (char)(Value >> (8 * I));
  return Out;
}

// Sixteen bytes: the three numbers in little-endian order, then the last eight bytes as they
// stand.
std::string GuidBytes(const EFI_GUID &G) {
  return Le(G.Data1, 4) + Le(G.Data2, 2) + Le(G.Data3, 2) + std::string((const char *)G.Data4, 8);
}

// A record; NameBytes counts the name's characters as given (add the terminator yourself).
std::string Record(UINT32 Attributes, const std::u16string &Name, const std::string &Data, EFI_GUID Guid = Shell,
                   std::optional<UINT32> NameSize = {}, std::optional<UINT32> DataSize = {}) {
  // Two bytes per character, copied as they lie in memory. Nulls are counted like other
  // characters, which allows names with a null inside or none at the end.
  std::string NameBytes((const char *)Name.data(), Name.size() * 2);
  // NameSize and DataSize replace only the sizes written in the header, not the bytes that follow,
  // so a record can claim more than it holds. Boot with "on" normally takes 28 + 10 + 2 = 40
  // bytes.
  return Le(Attributes, 4) + Le(NameSize.value_or((UINT32)NameBytes.size()), 4) +
         Le(DataSize.value_or((UINT32)Data.size()), 4) + GuidBytes(Guid) + NameBytes + Data;
}

std::string StoreFile(const std::string &Records, UINT32 Count, UINT32 Version = 1) {
  // The header is 32 bytes: magic at 0, version at 8, record count at 12, size of the records at
  // 16, checksum at 24 and a zero word at 28.
  std::string File = "HOSTVARS" + Le(Version, 4) + Le(Count, 4) + Le(Records.size(), 8) + Le(0, 4) + Le(0, 4) + Records;
  // The checksum covers the header and the records while its own field is still 0, so it has to be
  // computed before it is put in place. A wrong count, version or record passed in therefore still
  // gets a matching checksum.
  std::string Crc = Le(Hosted::Crc32(File.data(), File.size()), 4);
  return File.replace(24, 4, Crc);
}

// Record does not add a terminator, so it is part of the name here: five characters, 10 bytes.
const std::u16string Boot = std::u16string(u"Boot") + u'\0';

TEST_F(VariablesTest, StoreWrittenAfterTheDocumentedLayoutIsRead) {
  TempDir Dir;
  TempDir::Write(
      Dir / "vars.bin",
      StoreFile(Record(NV | BS | RT, Boot, "on") + Record(NV | BS, std::u16string(u"Z") + u'\0', "z", Alias), 2));
  Start(StoreKeys(Dir));
  EXPECT_EQ(Names(),
            std::vector<std::string>({"Boot@shell", "Z@alias", "PlatformLang@global", "PlatformLangCodes@global"}));
  EXPECT_EQ(Get(u"Boot", Shell).Data, "on");
  EXPECT_EQ(Get(u"Boot", Shell).Attributes, NV | BS | RT);

  // And what the firmware writes is that layout again, byte for byte.
  std::string Before = TempDir::Read(Dir / "vars.bin");
  // Two real changes force the file to be written again. Z was the last record and returns to the
  // end when it is recreated, so the order, and with it the bytes, can match.
  ASSERT_EQ(Set(u"Z", Alias, 0, ""), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Z", Alias, NV | BS, "z"), EFI_SUCCESS);
  EXPECT_EQ(TempDir::Read(Dir / "vars.bin"), Before);
}

TEST_F(VariablesTest, DamagedStoreIsKeptAsideAndReported) {
  std::string Good = StoreFile(Record(NV | BS, Boot, "on"), 1);
  std::string Flipped = Good;
  // Byte 40 lies in the first record, 8 bytes after the 32-byte header, in its data size. The
  // checksum is expected to catch this before the records are decoded.
  Flipped[40] ^= 0x01;
  // The rows up to the flipped bit fail on the size, the magic or the checksum. The later ones go
  // through StoreFile, so their checksum fits and the fault in the version, the count or a record
  // has to be found by itself. For example, a data size of 3 for two bytes runs past the end.
  struct Case {
    const char *What;
    std::string Content;
    const char *Reason;
  } Cases[] = {
      {"empty file", "", "too short for a store header"},
      {"something else", "this is not a variable store at all, just text", "bad magic"},
      {"truncated", Good.substr(0, Good.size() - 1), "size does not match"},
      {"one bit flipped", Flipped, "checksum mismatch"},
      {"a newer format", StoreFile(Record(NV | BS, Boot, "on"), 1, 2), "format version 2 is unknown"},
      {"name running past the end", StoreFile(Record(NV | BS, Boot, "on", Shell, 0x7FFFFFF0), 1),
       "record 1: a record runs past the end"},
      {"data running past the end", StoreFile(Record(NV | BS, Boot, "on", Shell, {}, 3), 1), "runs past the end"},
      {"odd name size", StoreFile(Record(NV | BS, Boot, "on", Shell, 9), 1), "impossible name or data size"},
      {"no data", StoreFile(Record(NV | BS, Boot, ""), 1), "impossible name or data size"},
      {"empty name", StoreFile(Record(NV | BS, std::u16string(1, u'\0'), "x"), 1), "impossible name or data size"},
      {"unterminated name", StoreFile(Record(NV | BS, u"Boot", "on"), 1), "not terminated"},
      {"null inside the name", StoreFile(Record(NV | BS, std::u16string(u"Bo\0t\0", 5), "on"), 1), "embedded null"},
      {"volatile record", StoreFile(Record(BS, Boot, "on"), 1), "invalid attributes"},
      {"runtime without boot-service", StoreFile(Record(NV | RT, Boot, "on"), 1), "invalid attributes"},
      {"authenticated record", StoreFile(Record(NV | BS | 0x20, Boot, "on"), 1), "invalid attributes"},
      {"repeated variable", StoreFile(Record(NV | BS, Boot, "1") + Record(NV | BS, Boot, "2"), 2),
       "record 2 repeats a variable"},
      {"more records claimed", StoreFile(Record(NV | BS, Boot, "on"), 2), "record 2: a record header is cut short"},
      {"fewer records claimed", StoreFile(Record(NV | BS, Boot, "on"), 0), "bytes after the last record"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    TempDir Dir;
    std::string Path = Dir / "vars.bin";
    TempDir::Write(Path, C.Content);
    testing::internal::CaptureStderr();
    // A damaged store does not keep the machine from starting. It is reported on standard error,
    // which is why the output is captured around the start.
    Start(StoreKeys(Dir));
    std::string Said = testing::internal::GetCapturedStderr();
    EXPECT_NE(Said.find("variable store " + Path + " is damaged"), std::string::npos) << Said;
    EXPECT_NE(Said.find(C.Reason), std::string::npos) << Said;
    EXPECT_NE(Said.find("kept as " + Path + ".corrupt"), std::string::npos) << Said;
    // The file has been moved away, and no new vars.bin exists until a non-volatile variable is
    // written.
    EXPECT_EQ(Dir.Names(), std::vector<std::string>{"vars.bin.corrupt"});
    EXPECT_EQ(TempDir::Read(Path + ".corrupt"), C.Content) << "kept as it was";
    EXPECT_EQ(Names(), Preset) << "the machine starts with an empty store";
  }
}

// Damage that keeps the checksum right reaches the record decoder; whatever
// it is, the store is either read or kept aside, and never read out of bounds.
TEST_F(VariablesTest, RandomDamageBehindAGoodChecksumIsHandled) {
  std::string Records = Record(NV | BS | RT, Boot, "on") +
                        Record(NV | BS, std::u16string(u"Second") + u'\0', "22", Alias) +
                        Record(HR | NV | BS | RT, std::u16string(u"HwErrRec0001") + u'\0', std::string(40, 'e'), HwErr);
  // A fixed seed gives the same damage in every run, so a failing round can be repeated.
  std::mt19937 Random(1234);
  TempDir Dir;
  std::string Path = Dir / "vars.bin";
  int Loaded = 0, KeptAside = 0;
  for (int Round = 0; Round < 300; ++Round) {
    std::string Damaged = Records;
    // Replaces one to three bytes. A round may hit the same byte twice or write the value already
    // there, so some stores stay readable.
    for (int Flips = 1 + Random() % 3; Flips > 0; --Flips) Damaged[Random() % Damaged.size()] = (char)Random();
    // Three is the true number of records. About one round in eight takes a number from 0 to 4
    // instead, to try wrong counts as well.
    UINT32 Count = Random() % 8 == 0 ? Random() % 5 : 3;
    TempDir::Write(Path, StoreFile(Damaged, Count));
    testing::internal::CaptureStderr();
    Start(StoreKeys(Dir));
    std::string Said = testing::internal::GetCapturedStderr();
    if (Said.find("is damaged") != std::string::npos) {
      ++KeptAside;
      ASSERT_EQ(Dir.Names(), std::vector<std::string>{"vars.bin.corrupt"}) << Said;
      // Frees the name for later rounds; otherwise the next damaged store would get a numbered
      // suffix and the directory check would fail.
      unlink((Path + ".corrupt").c_str());
    } else {
      ++Loaded;
      ASSERT_EQ(Dir.Names(), std::vector<std::string>{"vars.bin"});
    }
    // Whatever was loaded, enumeration has to run to its end and list at least as many variables
    // as an empty store gives.
    EXPECT_GE(Names().size(), Preset.size());
  }
  // Both outcomes must occur at least once; if not, the rounds would have tried only one of the
  // two paths.
  EXPECT_GT(Loaded, 0);
  EXPECT_GT(KeptAside, 0);
}

TEST_F(VariablesTest, DamagedStoresNeverOverwriteEarlierOnes) {
  TempDir Dir;
  std::string Path = Dir / "vars.bin";
  for (const char *Junk : {"first junk", "second junk", "third junk"}) {
    // The previous file was moved aside by the last start, so this creates a new one. The kept
    // copies get the suffixes .corrupt, .corrupt.1 and .corrupt.2 in turn.
    TempDir::Write(Path, Junk);
    testing::internal::CaptureStderr();
    Start(StoreKeys(Dir));
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(Dir.Names(), std::vector<std::string>({"vars.bin.corrupt", "vars.bin.corrupt.1", "vars.bin.corrupt.2"}));
  EXPECT_EQ(TempDir::Read(Path + ".corrupt"), "first junk");
  EXPECT_EQ(TempDir::Read(Path + ".corrupt.2"), "third junk");
  // The store starts over and works.
  ASSERT_EQ(Set(u"Fresh", Shell, NV | BS, "1"), EFI_SUCCESS);
  // Fresh can only be read here if the write above made a valid new store under the original name.
  Start(StoreKeys(Dir));
  EXPECT_EQ(Get(u"Fresh", Shell).Data, "1");
}

TEST_F(VariablesTest, UnusableStorePathsAreDescriptionErrors) {
  TempDir Dir;
  mkdir((Dir / "a-directory").c_str(), 0755);
  // Not a valid store either, but with a capacity of 500 it must be refused for its size and stay
  // in place, not be moved aside as damaged.
  TempDir::Write(Dir / "big.bin", std::string(1000, 'x'));
  // A valid store whose one variable takes 10 + 100 bytes, more than the max-size of 64 used with
  // it.
  TempDir::Write(Dir / "large-variable.bin", StoreFile(Record(NV | BS, Boot, std::string(100, 'v')), 1));
  // Here the directory that the link points into is missing, and the expected message names the
  // target's path, not the link's.
  ASSERT_EQ(symlink("missing/vars.bin", (Dir / "dangling.bin").c_str()), 0);
  struct Case {
    std::string Keys;
    std::string Error;
  } Cases[] = {
      {"store = " + Dir / "a-directory", "the variable store " + Dir / "a-directory" + " is a directory"},
      {"store = " + Dir / "missing/vars.bin", "the directory of the variable store " + Dir / "missing/vars.bin"},
      {"store = /dev/null", "the variable store /dev/null is not a regular file"},
      {"store = " + Dir / "big.bin" + "\ncapacity = 500",
       "the variable store " + Dir / "big.bin" + " is larger than [variables] capacity allows"},
      {"store = " + Dir / "large-variable.bin" + "\nmax-size = 64",
       "the variable store " + Dir / "large-variable.bin" + " holds a variable larger than [variables] max-size"},
      {"store = " + Dir / "dangling.bin",
       "the directory of the variable store " + Dir / "missing/vars.bin" + " does not exist"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Keys);
    std::string Description = WithVariables(C.Keys + "\n");
    std::string Errors = DescriptionErrors(Description);
    // The error belongs to the store line, even in the rows where a second key sets the limit that
    // was exceeded.
    EXPECT_NE(Errors.find(At(Description, "store = ") + C.Error), std::string::npos) << Errors;
  }
  EXPECT_EQ(Dir.Names(), std::vector<std::string>({"a-directory", "big.bin", "dangling.bin", "large-variable.bin"}))
      << "a store the description cannot use is left alone";
}

TEST_F(VariablesTest, UnreadableStoreIsADescriptionError) {
  TempDir Dir;
  std::string Path = Dir / "vars.bin";
  TempDir::Write(Path, StoreFile(Record(NV | BS, Boot, "on"), 1));
  chmod(Path.c_str(), 0);
  // A user such as root can read the file in spite of its mode, and the error would not occur, so
  // the test is skipped.
  if (access(Path.c_str(), R_OK) == 0) GTEST_SKIP() << "permissions do not bind this user";
  std::string Errors = DescriptionErrors(WithVariables("store = " + Path + "\n"));
  EXPECT_NE(Errors.find("cannot read the variable store " + Path + ": Permission denied"), std::string::npos) << Errors;
}

// The write of a non-volatile change fails: the caller learns it, the file
// and the variables stay as they were.
class FailedWrite : public VariablesTest {
 protected:
  // Leaves a running machine with one variable on disk and keeps the bytes of the file, so tests
  // can show that a failed write did not touch it.
  void SetUp() override {
    Start(StoreKeys(Dir));
    ASSERT_EQ(Set(u"Old", Shell, NV | BS, "old value"), EFI_SUCCESS);
    Before = TempDir::Read(Path);
  }
  // Call it once, as the last check on a machine: it sets Scratch, which would show up in the list
  // of names the second time.
  void ExpectNothingChanged(const std::vector<std::string> &Files = {"vars.bin"}) {
    EXPECT_EQ(Get(u"Old", Shell).Data, "old value");
    EXPECT_EQ(Get(u"New", Shell).Status, EFI_NOT_FOUND);
    std::vector<std::string> All = Names();
    // Sorted because the place of Old varies: after the preset variables when it was set during
    // the run, before them when it was loaded from the store.
    std::sort(All.begin(), All.end());
    EXPECT_EQ(All, std::vector<std::string>({"Old@shell", "PlatformLang@global", "PlatformLangCodes@global"}));
    EXPECT_EQ(Dir.Names(), Files) << "no temporary file is left behind";
    // Volatile variables do not depend on the store.
    EXPECT_EQ(Set(u"Scratch", Shell, BS, "x"), EFI_SUCCESS);
  }
  // Tries the four kinds of change: create, replace, append and delete. A delete must fail too,
  // since the file would otherwise still hold the variable at the next start. The messages are
  // kept in Said for the calling test.
  void ExpectFailures() {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Set(u"New", Shell, NV | BS, std::string(4096, 'n')), EFI_DEVICE_ERROR);
    EXPECT_EQ(Set(u"Old", Shell, NV | BS, "other value"), EFI_DEVICE_ERROR);
    EXPECT_EQ(Set(u"Old", Shell, NV | BS | AW, "more"), EFI_DEVICE_ERROR);
    EXPECT_EQ(Set(u"Old", Shell, 0, ""), EFI_DEVICE_ERROR);
    Said = testing::internal::GetCapturedStderr();
  }
  // Declared before Path, which is built from it; members are initialized in this order.
  TempDir Dir;
  std::string Path = Dir / "vars.bin";
  std::string Before;
  std::string Said;
};

TEST_F(FailedWrite, WhenTheDiskIsFull) {
  // A file size limit makes the write of the temporary file fail part way,
  // as a full disk would.
  struct rlimit Saved;
  getrlimit(RLIMIT_FSIZE, &Saved);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write returns an error, which is what this test needs.
  auto OldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit Small = Saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. It leaves room
  // for 64 bytes more than the old file, far less than the 4096 bytes of the new variable.
  Small.rlim_cur = Before.size() + 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  EXPECT_EQ(Set(u"New", Shell, NV | BS, std::string(4096, 'n')), EFI_DEVICE_ERROR);
  // The limit holds for the whole process, so it is lifted right after the write, before other
  // files are written.
  setrlimit(RLIMIT_FSIZE, &Saved);
  signal(SIGXFSZ, OldHandler);
  EXPECT_EQ(TempDir::Read(Path), Before);
  ExpectNothingChanged();
  // The failed write must also leave a file that a new machine can load.
  Start(StoreKeys(Dir));
  EXPECT_EQ(Get(u"Old", Shell).Data, "old value");
}

TEST_F(FailedWrite, WhenTheStoreBecameADirectory) {
  // The machine has already loaded its store; only now does a directory take the place of the
  // file, and renaming a file over a directory fails.
  ASSERT_EQ(unlink(Path.c_str()), 0);
  ASSERT_EQ(mkdir(Path.c_str(), 0755), 0);
  ExpectFailures();
  EXPECT_NE(Said.find("variable store " + Path + " could not be written (renaming: Is a directory)"), std::string::npos)
      << Said;
  // The name vars.bin is still in the directory listing, now as the directory made above. The old
  // file is gone, so its bytes are not compared here.
  ExpectNothingChanged();
}

TEST_F(FailedWrite, WhenTheDirectoryIsReadOnly) {
  // The store file itself stays writable. What fails is creating the temporary file beside it,
  // which needs write permission on the directory.
  chmod(Dir.Path().c_str(), 0555);
  // Permission bits do not hold back a user such as root, and the writes would succeed, so the
  // test is skipped.
  if (access(Dir.Path().c_str(), W_OK) == 0) GTEST_SKIP() << "permissions do not bind this user";
  ExpectFailures();
  EXPECT_NE(Said.find("creating a temporary file: Permission denied"), std::string::npos) << Said;
  EXPECT_EQ(TempDir::Read(Path), Before);
  ExpectNothingChanged();
}

TEST_F(FailedWrite, WhenTheDescriptionInjectsFailures) {
  // Starts again on the file written by SetUp. Reading it still works, so Old is there, and only
  // the writes that follow fail.
  Start(StoreKeys(Dir) + "fail-writes = true\n");
  ExpectFailures();
  EXPECT_EQ(TempDir::Read(Path), Before);
  ExpectNothingChanged();
}

TEST_F(FailedWrite, InjectedFailuresWithoutAFile) {
  // Failing writes are reported even with no store file behind them. Old is given in hex because
  // plain text would be stored with two bytes per character and would not equal "old value". The
  // vars.bin still found in the directory is the one SetUp wrote.
  Start("fail-writes = true\nset = Old,shell,nv+bs,hex:6f6c642076616c7565\n");
  ExpectFailures();
  ExpectNothingChanged();
}

}  // namespace
