// Cleaning shell paths and cutting their last element.
#include <gtest/gtest.h>

#include <string>

#include <Library/Support/Paths.h>

namespace {

std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// CleanPath works in place on a terminated buffer. Going back through c_str drops the characters
// left behind the new, shorter end.
std::u16string Clean(std::u16string Path) {
  Path.push_back(0);
  CleanPath(Path.data());
  return std::u16string(Path.c_str());
}

TEST(PathsTest, CleanPath) {
  // Going up stops at the root: in FS0:\a\..\..\b the second step has nothing to remove, which
  // leaves FS0:\b. Names that merely begin with dots, such as "..." and "..b", are kept.
  const std::pair<const char16_t *, const char16_t *> Cases[] = {
      {u"FS0:\\..", u"FS0:\\"},
      {u"FS0:\\a\\.\\b\\\\c", u"FS0:\\a\\b\\c"},
      {u"FS0:\\a\\b\\..\\c", u"FS0:\\a\\c"},
      {u"FS0:/a/b/../c", u"FS0:\\a\\c"},
      {u"FS0:\\a\\b\\..", u"FS0:\\a\\"},
      {u"FS0:\\a\\..\\..\\b", u"FS0:\\b"},
      {u"FS0:\\a\\.", u"FS0:\\a\\"},
      {u"FS0:\\a\\...", u"FS0:\\a\\..."},
      {u"FS0:\\a\\..b\\c", u"FS0:\\a\\..b\\c"},
      {u"\\\\\\", u"\\"},
      {u"FS0:", u"FS0:"},
      {u"", u""},
      {u".", u"."},
  };
  for (auto &[In, Out] : Cases) EXPECT_EQ(Narrow(Clean(In)), Narrow(Out)) << Narrow(In);
}

TEST(PathsTest, RemoveLastElement) {
  const std::pair<const char16_t *, const char16_t *> Cases[] = {
      {u"FS0:\\a\\b\\", u"FS0:\\a\\"}, {u"FS0:\\a\\b", u"FS0:\\a\\"}, {u"FS0:\\a", u"FS0:\\"},
      {u"FS0:\\", u"FS0:\\"},          {u"FS0:x", u"FS0:"},           {u"a", u"a"},
  };
  for (auto &[In, Out] : Cases) {
    std::u16string Path(In);
    Path.push_back(0);
    bool Cut = RemoveLastElement(Path.data());
    EXPECT_EQ(Narrow(Path.c_str()), Narrow(Out)) << Narrow(In);
    // The result must be true exactly when the text changed; a bare root and a lone name have
    // nothing to cut and give false.
    EXPECT_EQ(Cut, std::u16string(In) != Out) << Narrow(In);
  }
}

}  // namespace
