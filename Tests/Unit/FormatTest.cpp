// The format engine: conversions, flags, limits and line ends.
#include <gtest/gtest.h>

#include <string>

#include <Library/Support/Format.h>

#include "Support/TestMachine.h"

namespace {

// Checks the format engine by comparing what it writes with fixed texts. Conversions go through
// Format, which renders into a local buffer and returns a string, so one table row is one call
// beside its expected text. Limits are checked on the buffer and length functions directly,
// because there the returned count matters as well. One test machine is started before the first
// case and shared by the whole suite, so a case frees the pool strings it was given.
class FormatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestMachine::Start(); }
};

// The limit handed over is in bytes, 512 here, which leaves room for 255 characters and the
// terminator. The returned string is read up to that terminator, so longer results would arrive
// cut.
template <class... A>
std::u16string Format(const CHAR16 *Spec, A... Arguments) {
  CHAR16 Buffer[256];
  FormatToBuffer(Buffer, sizeof(Buffer), Spec, Arguments...);
  return Buffer;
}

// Cuts each 16-bit unit to one byte, which loses nothing for ASCII texts like those in the table.
std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// Actual is computed while the table is being built, so every row has been formatted before the
// first comparison runs.
struct Case {
  std::u16string Actual;
  const CHAR16 *Expected;
};

TEST_F(FormatTest, ConversionsAndFlags) {
  // The fourth printed group comes from the first two bytes of the last field: 01 23 gives 0123,
  // and the other six follow the dash.
  EFI_GUID Guid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EFI_TIME Time{};
  Time.Year = 2026;
  Time.Month = 12;
  Time.Day = 5;
  Time.Hour = 7;
  Time.Minute = 9;
  // Without a length prefix only the low 32 bits count: 0x100000001 prints as 1 with %d and
  // 4294967297 with %ld. A width covers the commas too, so 1,234 in width 11 gets six blanks. An
  // error status without a name prints its code without the error bit: 34 becomes 00000022.
  const Case Cases[] = {
      {Format(u"%d", -1), u"-1"},
      {Format(u"%x", -1), u"FFFFFFFF"},
      {Format(u"%lx", (INT64)-1), u"FFFFFFFFFFFFFFFF"},
      {Format(u"%Lx", 0x1234ABCDull << 8), u"1234ABCD00"},
      {Format(u"%d", 0x100000001ll), u"1"},
      {Format(u"%ld", 0x100000001ll), u"4294967297"},
      {Format(u"%u", -1), u"4294967295"},
      {Format(u"%5d", 42), u"   42"},
      {Format(u"%-5d|", 42), u"42   |"},
      {Format(u"%05d", 42), u"00042"},
      {Format(u"%05d", -42), u"-0042"},
      {Format(u"%+d %+d", 5, -5), u"+5 -5"},
      {Format(u"% d", 5), u" 5"},
      {Format(u"%,d", 1234567), u"1,234,567"},
      {Format(u"% ,L11d", 1234), u"      1,234"},
      {Format(u"%,d", 999), u"999"},
      {Format(u"%,x", 0x123456), u"123456"},
      {Format(u"%8X", 255), u"000000FF"},
      {Format(u"%x", 255), u"FF"},
      {Format(u"%08x", 255), u"000000FF"},
      // Sign and blank mark hexadecimal numbers too; only %p drops them.
      {Format(u"%+x|% X|%+5x", 255, 255, 255), u"+FF| FF|  +FF"},
      {Format(u"%+p", (void *)0xAB), u"AB"},
      {Format(u"%p", (void *)0xABCDEF), u"ABCDEF"},
      {Format(u"%10p", (void *)0xABCDEF), u"0000ABCDEF"},
      {Format(u"%.0d", 0), u""},
      {Format(u"%.3d", 7), u"007"},
      {Format(u"%*d", 4, 7), u"   7"},
      {Format(u"%.*s", 2, u"abcdef"), u"ab"},
      {Format(u"%.3s", u"abcdef"), u"abc"},
      {Format(u"%-6s|", u"ab"), u"ab    |"},
      {Format(u"%6s|", u"ab"), u"    ab|"},
      {Format(u"%s", (const CHAR16 *)nullptr), u"<null string>"},
      {Format(u"%a", "ascii"), u"ascii"},
      {Format(u"%a", (const CHAR8 *)nullptr), u"<null string>"},
      {Format(u"%c%c", u'h', u'i'), u"hi"},
      {Format(u"%g", &Guid), u"12345678-9ABC-DEF0-0123-456789ABCDEF"},
      {Format(u"%g", (EFI_GUID *)nullptr), u"<null guid>"},
      {Format(u"%t", &Time), u"12/05/2026  07:09"},
      {Format(u"%t", (EFI_TIME *)nullptr), u"<null time>"},
      {Format(u"%r", EFI_NOT_FOUND), u"Not Found"},
      {Format(u"%r", EFI_SUCCESS), u"Success"},
      {Format(u"%r", EFI_WARN_STALE_DATA), u"Warning Stale Data"},
      {Format(u"%r", (EFI_STATUS)6), u"00000006"},
      {Format(u"%r", ENCODEERROR(34)), u"00000022"},
      {Format(u"%r", EFI_COMPROMISED_DATA), u"Compromised Data"},
      {Format(u"%r", ENCODEERROR(29)), u"Reserved (29)"},
      {Format(u"100%%"), u"100%"},
      {Format(u"%H%i"), u"Hi"},
      {Format(u"a\nb"), u"a\r\nb"},
      {Format(u"a\r\nb"), u"a\r\nb"},
      {Format(u"a\n\rb"), u"a\r\nb"},
      {Format(u"a\rb"), u"a\rb"},
      {Format(u"a\n\nb"), u"a\r\n\r\nb"},
      {Format(u"end%"), u"end"},
      {Format(u"%d %s"), u"0 <null string>"},
  };
  for (const Case &C : Cases) EXPECT_EQ(Narrow(C.Actual), Narrow(C.Expected));
}

TEST_F(FormatTest, LimitsAndBuffers) {
  CHAR16 Small[4] = {u'x', u'x', u'x', u'x'};
  // Eight bytes hold four units, so three characters fit beside the terminator, and the count
  // returned leaves the terminator out.
  EXPECT_EQ(FormatToBuffer(Small, sizeof(Small), u"abcdef"), 3u);
  EXPECT_EQ(std::u16string(Small), u"abc");
  // Buffers that cannot hold a character and its terminator get nothing.
  CHAR16 Untouched[2] = {u'x', u'x'};
  EXPECT_EQ(FormatToBuffer(Untouched, 0, u"a"), 0u);
  EXPECT_EQ(FormatToBuffer(Untouched, 1, u"a"), 0u);
  EXPECT_EQ(Untouched[0], u'x');
  // Two bytes are just enough for the terminator, so the text becomes empty although the count is
  // still 0.
  EXPECT_EQ(FormatToBuffer(Untouched, 2, u"a"), 0u);
  EXPECT_EQ(Untouched[0], 0);
  EXPECT_EQ(FormatToBuffer(nullptr, 10, u"a"), 0u);
  EXPECT_EQ(FormatToBuffer(Small, sizeof(Small), nullptr), 0u);
  // A line end at the edge of the buffer is cut, not overrun.
  CHAR16 Edge[3];
  EXPECT_EQ(FormatToBuffer(Edge, sizeof(Edge), u"a\n"), 2u);
  EXPECT_EQ(Edge[1], u'\r');
  // A format or buffer above a million characters produces nothing.
  std::u16string Huge(1000001, u'a');
  CHAR16 Buffer[8];
  EXPECT_EQ(FormatToBuffer(Buffer, sizeof(Buffer), Huge.c_str()), 0u);
  EXPECT_EQ(FormattedLength(Huge.c_str()), 0u);
  std::u16string Exact(1000000, u'a');
  // The limit itself is still accepted; one character more, as above, yields 0.
  EXPECT_EQ(FormattedLength(Exact.c_str()), 1000000u);
  // A wild field width is bounded instead of spinning.
  EXPECT_EQ(FormattedLength(u"%*d", ~0ull, 1), 1000000u);
  EXPECT_EQ(FormattedLength(u"%d-%s", 12, u"abc"), 6u);
}

TEST_F(FormatTest, AppendAndAscii) {
  CHAR16 *First = FormatAppend(nullptr, u"%d", 1);
  ASSERT_NE(First, nullptr);
  // The earlier string is still the caller's after an append: the result is a separate allocation,
  // and both are freed below.
  CHAR16 *Second = FormatAppend(First, u"-%s", u"two");
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(std::u16string(Second), u"1-two");
  FreePool(First);
  FreePool(Second);
  CHAR8 Ascii[32];
  // Even with a narrow format and narrow output, %s takes a 16-bit string and %a an 8-bit one.
  EXPECT_EQ(FormatAsciiToBuffer(Ascii, sizeof(Ascii), "%a=%d %s", "x", 5, u"w"), 5u);
  EXPECT_STREQ(Ascii, "x=5 w");
}

}  // namespace
