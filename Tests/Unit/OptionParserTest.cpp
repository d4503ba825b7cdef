// The option parser: kinds, implicit flags, positional items, bad options,
// and reading numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Library/Support/Memory.h>
#include <Library/Support/Options.h>

#include "Support/TestMachine.h"

namespace {

class OptionParserTest : public ::testing::Test {
 protected:
  // The machine is started once for the whole suite, because what differs between these tests is
  // the parser's output, and TearDown frees that.
  static void SetUpTestSuite() { TestMachine::Start(); }
  // Both outputs belong to the fixture. They go back to null after being freed, so a later release
  // finds nothing to free a second time.
  void TearDown() override {
    FreeParsedArgs(Package);
    Package = nullptr;
    FreePool(Bad);
    Bad = nullptr;
  }
  // Parses one command line and leaves the outcome in Package and Bad. The results of the previous
  // call are freed first, so a value pointer taken from Package is dead after the next Parse.
  EFI_STATUS Parse(const OptionSpec *Table, std::vector<std::u16string> Tokens, bool NumbersAreValues = false) {
    Storage = std::move(Tokens);
    Argv.clear();
    // Argv holds writable pointers into Storage, so it is built after the move and stays good
    // until Storage is replaced.
    for (auto &T : Storage) Argv.push_back(T.data());
    FreeParsedArgs(Package);
    Package = nullptr;
    FreePool(Bad);
    Bad = nullptr;
    return ParseArgumentVector(Table, Argv.data(), Argv.size(), &Package, &Bad, NumbersAreValues);
  }
  // A missing value becomes "<null>", which keeps it apart from an empty one and avoids building a
  // string from a null pointer.
  static std::u16string Text(const CHAR16 *Value) { return Value ? std::u16string(Value) : u"<null>"; }

  std::vector<std::u16string> Storage;
  std::vector<CHAR16 *> Argv;
  ParsedArgs *Package = nullptr;
  CHAR16 *Bad = nullptr;
};

// One row for each kind of option the tests use; the row with the null name ends the table.
const OptionSpec Table[] = {
    {u"-sfo", OptionFlag},       {u"-l", OptionTakesValue}, {u"-a", OptionPrefix},     {u"-two", OptionTakesTwo},
    {u"-rest", OptionTakesRest}, {u"-t", OptionTakesTime},  {nullptr, OptionTableEnd},
};
// With no rows before the end mark, whatever option is still accepted must be built into the
// parser.
const OptionSpec Empty[] = {{nullptr, OptionTableEnd}};

TEST_F(OptionParserTest, CommandNameAloneIsPositionalZero) {
  ASSERT_EQ(Parse(Table, {u"ls"}), EFI_SUCCESS);
  EXPECT_EQ(ArgsPositionalCount(Package), 1u);
  EXPECT_EQ(Text(ArgsGetPositional(Package, 0)), u"ls");
  EXPECT_EQ(ArgsGetPositional(Package, 1), nullptr);
  // Package keeps the freed address here. The parse of zero arguments below must set it to null,
  // or TearDown would free the same items again.
  FreeParsedArgs(Package);
  EXPECT_EQ(ParseArgumentVector(Table, nullptr, 0, &Package, &Bad, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Package, nullptr);
}

TEST_F(OptionParserTest, FlagsKeepTheirCaseAndMatchAnyCase) {
  ASSERT_EQ(Parse(Table, {u"ls", u"-SFO", u"x"}), EFI_SUCCESS);
  EXPECT_TRUE(ArgsHasFlag(Package, u"-sfo"));
  EXPECT_EQ(Text(ArgsGetPositional(Package, 1)), u"x");
  // The flag is the second of three items, one step past the first node. Its name is kept as
  // typed, although the table has it in lower case.
  ParsedArg *First = ContainerOf(GetNextNode(&Package->Items, GetFirstNode(&Package->Items)), ParsedArg, Link);
  EXPECT_EQ(Text(First->Name), u"-SFO");
}

// An option whose value is missing still counts as present, with a null value. A listed option is
// not swallowed as a value, so "-l -sfo" gives two flags. Two values are joined by a space, and
// the rest kind collects words until the next option.
TEST_F(OptionParserTest, ValuesAndTheirAbsence) {
  ASSERT_EQ(Parse(Table, {u"c", u"-l"}), EFI_SUCCESS);
  EXPECT_TRUE(ArgsHasFlag(Package, u"-l"));
  EXPECT_EQ(ArgsGetValue(Package, u"-l"), nullptr);
  ASSERT_EQ(Parse(Table, {u"c", u"-l", u"-sfo"}), EFI_SUCCESS);
  EXPECT_EQ(ArgsGetValue(Package, u"-l"), nullptr);
  EXPECT_TRUE(ArgsHasFlag(Package, u"-sfo"));
  ASSERT_EQ(Parse(Table, {u"c", u"-l", u"5", u"p"}), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetValue(Package, u"-L")), u"5");
  EXPECT_EQ(Text(ArgsGetPositional(Package, 1)), u"p");
  ASSERT_EQ(Parse(Table, {u"c", u"-two", u"a", u"b", u"c"}), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetValue(Package, u"-two")), u"a b");
  EXPECT_EQ(Text(ArgsGetPositional(Package, 1)), u"c");
  ASSERT_EQ(Parse(Table, {u"c", u"-rest", u"one", u"two", u"three", u"-sfo"}), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetValue(Package, u"-rest")), u"one two three");
  EXPECT_TRUE(ArgsHasFlag(Package, u"-sfo"));
}

TEST_F(OptionParserTest, NegativeNumbersAsValues) {
  // With NumbersAreValues off, -5 is looked up as an option and no row has it. The failure leaves
  // no package, just the offending word.
  EXPECT_EQ(Parse(Table, {u"c", u"-l", u"-5"}), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Text(Bad), u"-5");
  EXPECT_EQ(Package, nullptr);
  ASSERT_EQ(Parse(Table, {u"c", u"-l", u"-5"}, true), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetValue(Package, u"-l")), u"-5");
  ASSERT_EQ(Parse(Table, {u"c", u"-t", u"-07:00"}, true), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetValue(Package, u"-t")), u"-07:00");
  // Without the time kind a colon is no digit.
  EXPECT_EQ(Parse(Table, {u"c", u"-l", u"-07:00"}, true), EFI_VOLUME_CORRUPTED);
}

TEST_F(OptionParserTest, UnknownOptionsAndEscapedParameters) {
  EXPECT_EQ(Parse(Table, {u"c", u"/x"}), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Text(Bad), u"/x");
  // Parse frees Bad itself, so the pointer must be null once it has been freed by hand.
  FreePool(Bad);
  Bad = nullptr;
  // The caret makes a positional item of a word that would otherwise be an option, and is itself
  // dropped.
  ASSERT_EQ(Parse(Table, {u"c", u"^/x", u"^-y"}), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetPositional(Package, 1)), u"/x");
  EXPECT_EQ(Text(ArgsGetPositional(Package, 2)), u"-y");
  // The implicit -b passes without a table row but is case-sensitive, unlike table options: -B is
  // refused.
  ASSERT_EQ(Parse(Empty, {u"c", u"-b"}), EFI_SUCCESS);
  EXPECT_TRUE(ArgsHasFlag(Package, u"-b"));
  EXPECT_EQ(Parse(Empty, {u"c", u"-B"}), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Text(Bad), u"-B");
  FreePool(Bad);
  Bad = nullptr;
  ASSERT_EQ(Parse(Empty, {u"c", u"-?"}), EFI_SUCCESS);
  EXPECT_TRUE(ArgsHasFlag(Package, u"-?"));
}

// The value is whatever follows the prefix in the same word, its case kept. A bare -a yields empty
// text, not null.
TEST_F(OptionParserTest, PrefixOptions) {
  ASSERT_EQ(Parse(Table, {u"c", u"-ad"}), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetValue(Package, u"-a")), u"d");
  ASSERT_EQ(Parse(Table, {u"c", u"-a"}), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetValue(Package, u"-a")), u"");
  ASSERT_EQ(Parse(Table, {u"c", u"-AD"}), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetValue(Package, u"-a")), u"D");
}

TEST_F(OptionParserTest, RepeatedFlagsAreAllKeptAndTheFirstAnswers) {
  ASSERT_EQ(Parse(Table, {u"c", u"-l", u"1", u"-l", u"2"}), EFI_SUCCESS);
  EXPECT_EQ(Text(ArgsGetValue(Package, u"-l")), u"1");
  UINTN Items = 0;
  // Positional items have no name, so this counts the two -l items and leaves "c" out.
  for (ParsedArg *Item : RECORDS(&Package->Items, ParsedArg, Link)) Items += Item->Name != nullptr;
  EXPECT_EQ(Items, 2u);
}

TEST_F(OptionParserTest, TextToNumber) {
  struct NumberCase {
    const CHAR16 *Text;
    BOOLEAN HexOnly;
    EFI_STATUS Status;
    UINT64 Value;
  };
  const NumberCase Cases[] = {
      {u"10", FALSE, EFI_SUCCESS, 10},
      {u"0x10", FALSE, EFI_SUCCESS, 16},
      {u"10", TRUE, EFI_SUCCESS, 16},
      {u"1A", FALSE, EFI_SUCCESS, 26},
      {u"12G", FALSE, EFI_INVALID_PARAMETER, 0},
      {u"18446744073709551615", FALSE, EFI_SUCCESS, ~0ull},
      {u"18446744073709551616", FALSE, EFI_DEVICE_ERROR, 0},
      {u"0xFFFFFFFFFFFFFFFF", FALSE, EFI_SUCCESS, ~0ull},
      {u"0x10000000000000000", FALSE, EFI_DEVICE_ERROR, 0},
      {u"-5", FALSE, EFI_INVALID_PARAMETER, 0},
      {u"-0x5", TRUE, EFI_INVALID_PARAMETER, 0},
      {u"", FALSE, EFI_INVALID_PARAMETER, 0},
      {u"0x", FALSE, EFI_SUCCESS, 0},
      {u"x10", FALSE, EFI_INVALID_PARAMETER, 0},
      {u"007", FALSE, EFI_SUCCESS, 7},
      // Zeros before the x still make it hexadecimal.
      {u"00x10", FALSE, EFI_SUCCESS, 16},
      {u"000X1f", FALSE, EFI_SUCCESS, 31},
      {u"00x10", TRUE, EFI_SUCCESS, 16},
  };
  for (const NumberCase &C : Cases) {
    // The starting value matches no expected result, so a success that forgets to write the number
    // is caught.
    UINT64 Value = 12345;
    EXPECT_EQ(TextToNumber(C.Text, &Value, C.HexOnly, FALSE), C.Status) << std::string(C.Text, C.Text + 0);
    if (C.Status == EFI_SUCCESS) EXPECT_EQ(Value, C.Value);
  }
  EXPECT_EQ(TextToNumberOrMax(u"12"), 12u);
  EXPECT_EQ(TextToNumberOrMax(u"1f"), 0x1Fu);
  // Text that is no number gives all ones, which a caller cannot tell from the largest number.
  // Reading stops at a space, so "00x10 rest" is 16.
  EXPECT_EQ(TextToNumberOrMax(u"zz"), ~0ull);
  EXPECT_EQ(TextToNumberOrMax(u"00x10 rest"), 16u);
}

}  // namespace
