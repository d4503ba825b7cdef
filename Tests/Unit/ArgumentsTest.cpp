// Cutting command lines into words: quotes, carets, blanks and tabs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Application/Shell/Arguments.h>
#include <Library/Support/Text.h>

#include "Support/TestMachine.h"

namespace {

// Checks how command lines are cut into words, whole through SplitArguments and step by step
// through TakeNextWord, together with the scanners and the trimming they sit beside. The splitting
// cases form a table run by one loop; the other tests use literal buffers and compare words,
// pointers or offsets. One machine serves the whole suite, and arrays from SplitArguments go back
// through FreeArguments with their count.
struct SplitCase {
  const char16_t *Line;
  EFI_STATUS Status;
  // Compared only after a successful split, so the empty lists beside EFI_INVALID_PARAMETER check
  // nothing.
  std::vector<std::u16string> Words;
};

class ArgumentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestMachine::Start(); }
};

TEST_F(ArgumentsTest, SplitsLinesIntoWords) {
  const SplitCase Cases[] = {
      {u"", EFI_SUCCESS, {}},
      {u"   \t  \t", EFI_SUCCESS, {}},
      {u"echo \"a b\" c", EFI_SUCCESS, {u"echo", u"a b", u"c"}},
      {u"a^ b", EFI_SUCCESS, {u"a b"}},
      {u"a\tb", EFI_SUCCESS, {u"a\tb"}},
      {u"\techo a\t", EFI_SUCCESS, {u"echo", u"a"}},
      {u"abc\"d e\"f", EFI_SUCCESS, {u"abcd ef"}},
      {u"\"x ^\" y\"", EFI_SUCCESS, {u"x \" y"}},
      {u"a ^^ b", EFI_SUCCESS, {u"a", u"^", u"b"}},
      {u"a^|b", EFI_SUCCESS, {u"a|b"}},
      {u"one   two", EFI_SUCCESS, {u"one", u"two"}},
      {u"\"\"", EFI_SUCCESS, {u""}},
      {u"echo \"unbalanced", EFI_INVALID_PARAMETER, {}},
      {u"\"", EFI_INVALID_PARAMETER, {}},
      {u"trailing^", EFI_SUCCESS, {u"trailing"}},
  };
  for (const SplitCase &C : Cases) {
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    EFI_STATUS Status = SplitArguments(C.Line, TRUE, &Argv, &Argc);
    std::u16string Line(C.Line);
    EXPECT_EQ(Status, C.Status) << std::string(Line.begin(), Line.end());
    if (Status == EFI_SUCCESS) {
      ASSERT_EQ(Argc, C.Words.size()) << std::string(Line.begin(), Line.end());
      // A line of blanks succeeds without words, and then no array may be handed out either.
      if (Argc == 0) EXPECT_EQ(Argv, nullptr);
      for (UINTN I = 0; I < Argc; ++I) EXPECT_EQ(std::u16string(Argv[I]), C.Words[I]);
    }
    FreeArguments(Argv, Argc);
  }
}

TEST_F(ArgumentsTest, KeepsQuotesWhenAsked) {
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  ASSERT_EQ(SplitArguments(u"say \"a b\"", FALSE, &Argv, &Argc), EFI_SUCCESS);
  ASSERT_EQ(Argc, 2u);
  // Keeping the quotes does not change where words end: the blank between a and b still separates
  // nothing.
  EXPECT_EQ(std::u16string(Argv[1]), u"\"a b\"");
  FreeArguments(Argv, Argc);
}

TEST_F(ArgumentsTest, TakeNextWordReportsWhatIsLeft) {
  CHAR16 Line[] = u"  first \"sec ond\" \"open";
  CHAR16 Word[32];
  CHAR16 *Walker = Line;
  ASSERT_EQ(TakeNextWord(&Walker, Word, sizeof(Word), TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Word), u"first");
  ASSERT_EQ(TakeNextWord(&Walker, Word, sizeof(Word), TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Word), u"sec ond");
  // The last word opens a quote that is never closed, which gives EFI_NOT_FOUND; a line with only
  // blanks left gives EFI_INVALID_PARAMETER below.
  EXPECT_EQ(TakeNextWord(&Walker, Word, sizeof(Word), TRUE), EFI_NOT_FOUND);
  CHAR16 Blank[] = u"   ";
  Walker = Blank;
  EXPECT_EQ(TakeNextWord(&Walker, Word, sizeof(Word), TRUE), EFI_INVALID_PARAMETER);
  // A word longer than the buffer is cut, never written past it.
  CHAR16 Long[] = u"abcdefghij";
  CHAR16 Small[4] = {u'x', u'x', u'x', u'x'};
  Walker = Long;
  // The size is in bytes. Three characters' worth holds two letters and the terminator, so
  // abcdefghij is cut to ab and Small[3] keeps its x.
  ASSERT_EQ(TakeNextWord(&Walker, Small, 3 * sizeof(CHAR16), TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Small), u"ab");
  EXPECT_EQ(Small[3], u'x');
}

TEST_F(ArgumentsTest, Scanners) {
  CHAR16 Text[] = u"a^|b|c";
  // The bar at index 2 follows a caret and is passed over, so the one at index 4 is found.
  EXPECT_EQ(FindUnescapedChar(Text, u"|", u'^') - Text, 4);
  // A miss yields the terminator's position here, while FindUnescapedText below yields null.
  EXPECT_EQ(*FindUnescapedChar(Text, u"#", u'^'), 0);
  CHAR16 Escaped[] = u"x^";
  EXPECT_EQ(FindUnescapedChar(Escaped, u"#", u'^') - Escaped, 2);
  const CHAR16 *Source = u"^%a%b";
  EXPECT_EQ(FindUnescapedText(Source, u"%") - Source, 3);
  EXPECT_EQ(FindUnescapedText(u"^%", u"%"), nullptr);
  CHAR16 Blanks[] = u" \t a b \t ";
  TrimBlanks(Blanks);
  EXPECT_EQ(std::u16string(Blanks), u"a b");
}

}  // namespace
