// The hosted firmware's English collation: both protocol versions, ordering,
// wildcard matching (including malformed and pathological patterns), case
// mapping and FAT short-name conversion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Library/Support/Globals.h>

#include "Support/TestMachine.h"

namespace {

// Exercises the firmware's collation through its installed protocol interfaces. Before each test
// the fixture starts a new machine and looks up the version 2 interface; Coll and Match then hand
// it texts in heap blocks that end right at the terminator. Larger sets of cases are tables run in
// a loop, with the expected order, match or conversion beside the input. Locate turns a failed
// lookup into null, so a test can assert that a protocol is absent as well as present.
EFI_UNICODE_COLLATION_PROTOCOL *Locate(EFI_GUID &Guid) {
  void *Interface = nullptr;
  if (gBS->LocateProtocol(&Guid, nullptr, &Interface) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
}

// A copy of a text in a heap block of exactly its size, so that a read past
// the terminator is caught by AddressSanitizer.
std::unique_ptr<CHAR16[]> Exact(const std::u16string &Text) {
  std::unique_ptr<CHAR16[]> Copy(new CHAR16[Text.size() + 1]);
  std::memcpy(Copy.get(), Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
  return Copy;
}

// Only the sign of a StriColl result has a meaning, so it is reduced to -1, 0 or 1 before it is
// compared with a table.
int Sign(INTN Value) { return Value < 0 ? -1 : Value > 0 ? 1 : 0; }

class CollationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestMachine::Start();
    // Looked up again for each test because the lookup goes through the machine just started.
    C = Locate(gEfiUnicodeCollation2ProtocolGuid);
    ASSERT_NE(C, nullptr);
  }
  INTN Coll(const std::u16string &A, const std::u16string &B) {
    auto X = Exact(A), Y = Exact(B);
    return C->StriColl(C, X.get(), Y.get());
  }
  bool Match(const std::u16string &String, const std::u16string &Pattern) {
    auto S = Exact(String), P = Exact(Pattern);
    return C->MetaiMatch(C, S.get(), P.get()) != FALSE;
  }
  EFI_UNICODE_COLLATION_PROTOCOL *C = nullptr;
};

TEST_F(CollationTest, BothVersionsAreInstalledOnTheirOwnHandlesUnlessV1IsSwitchedOff) {
  EFI_UNICODE_COLLATION_PROTOCOL *V1 = Locate(gEfiUnicodeCollationProtocolGuid);
  ASSERT_NE(V1, nullptr);
  // The older protocol names languages by three-letter codes and the newer one by RFC 4646 tags,
  // hence eng against en.
  EXPECT_STREQ(C->SupportedLanguages, "en");
  EXPECT_STREQ(V1->SupportedLanguages, "eng");
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiUnicodeCollation2ProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  // Copied out before the buffer is freed, because Handles is filled again by the next lookup.
  EFI_HANDLE V2Handle = Handles[0];
  gBS->FreePool(Handles);
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiUnicodeCollationProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_NE(Handles[0], V2Handle);
  gBS->FreePool(Handles);

  // Start replaces the running machine. From here on only the version 2 lookup may succeed.
  TestMachine::Start(std::string(TestMachine::Minimal) + "[collation]\nv1 = false\n");
  EXPECT_EQ(Locate(gEfiUnicodeCollationProtocolGuid), nullptr);
  EXPECT_NE(Locate(gEfiUnicodeCollation2ProtocolGuid), nullptr);
  // A new machine does not see the previous machine's instances either.
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiUnicodeCollation2ProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  gBS->FreePool(Handles);
}

TEST_F(CollationTest, StriCollOrdersByFoldedCharacters) {
  // Digits are compared one by one and not as numbers: file10 comes before FILE9 because 1 sorts
  // before 9. A text that is the beginning of another, such as abc and abcd, comes first.
  struct Case {
    std::u16string A, B;
    int Expected;
  } Cases[] = {
      {u"abc", u"ABC", 0},
      {u"", u"", 0},
      {u"a", u"B", -1},
      {u"B", u"a", 1},
      {u"", u"a", -1},
      {u"abc", u"abcd", -1},
      {u"file10", u"FILE9", -1},
      {u"\u00C4rger", u"\u00E4RGER", 0},  // Latin-1 letters fold too
      {u"\u00E9", u"\u00C9", 0},
      {u"\u00FE", u"\u00DE", 0},
      {u"\u00D7", u"\u00F7", -1},  // the multiplication and division signs are not letters
      {u"z", u"_", -1},            // letters fold to upper case, which sorts before '_'
      {u"Z", u"_", -1},
      {u"\u00DF", u"SS", 1},       // no single upper case: compared as it is
      {u"\u0100", u"\u0101", -1},  // beyond Latin-1 nothing folds
  };
  for (const Case &K : Cases) {
    EXPECT_EQ(Sign(Coll(K.A, K.B)), K.Expected) << std::string(K.A.begin(), K.A.end());
    // Swapping the operands must flip the sign, and equal pairs must stay 0 in both directions.
    EXPECT_EQ(Sign(Coll(K.B, K.A)), -K.Expected) << std::string(K.B.begin(), K.B.end());
  }
  // A sort by StriColl is a consistent total order of the folded names.
  std::vector<std::u16string> Names = {u"b", u"A", u"_x", u"a1", u"\u00E9t\u00E9", u"Ab", u"\u00C9T\u00C9", u""};
  // Runs all 8 * 8 * 8 = 512 triples to check that the order is transitive. The list holds the
  // empty name and two spellings of one accented word that fold to the same text, so ties are
  // covered as well.
  for (const auto &X : Names)
    for (const auto &Y : Names)
      for (const auto &Z : Names)
        if (Coll(X, Y) <= 0 && Coll(Y, Z) <= 0) EXPECT_LE(Coll(X, Z), 0);
  // Two null strings count as equal and must not be read.
  EXPECT_EQ(C->StriColl(C, nullptr, nullptr), 0);
}

TEST_F(CollationTest, MetaiMatchWildcardsSetsAndRanges) {
  // A pattern has to cover the whole string: a*c takes abc but not abcd. In m*iss*ppi against
  // mississippi the first star stays empty, iss takes the next three letters, the second star
  // takes issi and ppi takes the rest. For *sip* the attempt at index 3 reads sis and fails, so
  // the star must grow until sip is found at index 6.
  struct Case {
    std::u16string String, Pattern;
    bool Expected;
  } Cases[] = {
      {u"readme.txt", u"README.TXT", true},
      {u"readme.txt", u"readme.tx", false},
      {u"readme.tx", u"readme.txt", false},
      {u"", u"", true},
      {u"", u"*", true},
      {u"", u"?", false},
      {u"a", u"", false},
      {u"abc", u"*", true},
      {u"abc", u"a*", true},
      {u"abc", u"*c", true},
      {u"abc", u"a*c", true},
      {u"ac", u"a*c", true},  // '*' may be empty
      {u"abc", u"a*b*c*", true},
      {u"abc", u"a**c", true},
      {u"abcd", u"a*c", false},
      {u"abc", u"???", true},
      {u"ab", u"???", false},
      {u"abcd", u"???", false},
      {u"a.efi", u"?.EFI", true},
      {u"x", u"[abc]", false},
      {u"b", u"[abc]", true},
      {u"B", u"[abc]", true},  // sets compare without case too
      {u"m", u"[a-z]", true},
      {u"M", u"[a-z]", true},
      {u"_", u"[a-z]", false},
      {u"7", u"[a-z0-9]", true},
      {u"q", u"[a-fq-t]", true},
      {u"h", u"[a-fq-t]", false},
      {u"x", u"[a-fx_]", true},
      {u"-", u"[a-]", true},  // a '-' that ends a set is itself
      {u"-", u"[-a]", true},
      {u"b", u"[-a]", false},
      {u"b", u"[]", false},
      {u"]", u"]", true},
      {u"file5.txt", u"file[0-9].*", true},
      {u"fileA.txt", u"file[0-9].*", false},
      {u"\u00E9t\u00E9", u"\u00C9T\u00C9", true},
      {u"\u00E9", u"[\u00C0-\u00DE]", true},
      {u"startup.nsh", u"*.nsh", true},
      {u"startup.nsh.bak", u"*.nsh", false},
      {u"aXbXc", u"*X*X*", true},
      {u"mississippi", u"*sip*", true},
      {u"mississippi", u"m*iss*ppi", true},
      {u"mississippi", u"m*iss*ppx", false},
  };
  for (const Case &K : Cases)
    EXPECT_EQ(Match(K.String, K.Pattern), K.Expected)
        << std::string(K.String.begin(), K.String.end()) << " ~ " << std::string(K.Pattern.begin(), K.Pattern.end());
}

TEST_F(CollationTest, MalformedPatternsMatchNothingAndStayInsideTheirStrings) {
  // Each pattern and string lives in a block of exactly its size.
  const std::u16string Patterns[] = {u"[", u"[a", u"[a-", u"[a-z", u"*[", u"a*[bc", u"?[", u"[-", u"*[*", u"[[", u"]["};
  // The strings [a and [[ are spelled exactly like two of the patterns, so a matcher that took an
  // unclosed bracket literally would be caught.
  for (const std::u16string &P : Patterns)
    for (const std::u16string &S : {std::u16string(u""), std::u16string(u"a"), std::u16string(u"[a"),
                                    std::u16string(u"abc-"), std::u16string(u"[[")})
      EXPECT_FALSE(Match(S, P)) << std::string(P.begin(), P.end());
  auto S = Exact(u"abc");
  // A null string or a null pattern is no match.
  EXPECT_FALSE(C->MetaiMatch(C, nullptr, S.get()));
  EXPECT_FALSE(C->MetaiMatch(C, S.get(), nullptr));
}

TEST_F(CollationTest, BacktrackingStaysCheapOnPathologicalPatterns) {
  // A matcher that retried every star at every position would try an enormous number of ways to
  // share 4000 letters among the stars before giving up.
  std::u16string Long(4000, u'a');
  std::u16string Pattern;
  for (int I = 0; I < 20; ++I) Pattern += u"*a";
  auto Start = std::chrono::steady_clock::now();
  // The missing b forces the search to run to its end; the next line adds the b and the same
  // pattern must match. The third call repeats the failing search with sets, as no digit is there
  // to satisfy the last one.
  EXPECT_FALSE(Match(Long, Pattern + u"*b"));
  EXPECT_TRUE(Match(Long + u"b", Pattern + u"*b"));
  EXPECT_FALSE(Match(Long, u"*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[0-9]"));
  // steady_clock is used because it does not jump when the system time is set.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
}

TEST_F(CollationTest, CaseMappingCoversLatin1) {
  // U+00DF and U+00FF stay unchanged in both directions, since neither has a single upper-case
  // counterpart inside Latin-1.
  struct Case {
    std::u16string Mixed, Lower, Upper;
  } Cases[] = {
      {u"Hello, World 09_", u"hello, world 09_", u"HELLO, WORLD 09_"},
      {u"\u00C0\u00E9\u00D7\u00F7\u00DE\u00FE", u"\u00E0\u00E9\u00D7\u00F7\u00FE\u00FE",
       u"\u00C0\u00C9\u00D7\u00F7\u00DE\u00DE"},
      {u"\u00DF\u00FF\u0100", u"\u00DF\u00FF\u0100", u"\u00DF\u00FF\u0100"},
      {u"", u"", u""},
  };
  for (const Case &K : Cases) {
    // Both functions convert in place, so each gets its own copy of the mixed text.
    auto Lower = Exact(K.Mixed), Upper = Exact(K.Mixed);
    C->StrLwr(C, Lower.get());
    C->StrUpr(C, Upper.get());
    EXPECT_EQ(std::u16string(Lower.get()), K.Lower);
    EXPECT_EQ(std::u16string(Upper.get()), K.Upper);
  }
}

TEST_F(CollationTest, FatToStrStopsAtZeroOrAtTheSize) {
  // The row with an embedded zero passes its length explicitly, because a std::string built from
  // the bare literal would end at that zero and lose JUNK. A size of 0 reads nothing and yields
  // just a terminator.
  struct Case {
    std::string Fat;
    UINTN Size;
    std::u16string Expected;
  } Cases[] = {
      {"README  TXT", 11, u"README  TXT"}, {std::string("EFI\0JUNK", 8), 8, u"EFI"},
      {"ABCDEFGH", 5, u"ABCDE"},           {"X", 0, u""},
      {"CAF\xC9", 4, u"CAF\u00C9"},  // the 8-bit set is Latin-1
  };
  for (const Case &K : Cases) {
    std::vector<CHAR8> Fat(K.Fat.begin(), K.Fat.end());
    // One element more than Size leaves room for the terminator. The filler is not zero, so the
    // end that the comparison relies on has to be written by FatToStr.
    std::vector<CHAR16> Out(K.Size + 1, 0xFFFF);
    C->FatToStr(C, K.Size, Fat.data(), Out.data());
    EXPECT_EQ(std::u16string(Out.data()), K.Expected);
  }
}

TEST_F(CollationTest, StrToFatUpperCasesReplacesAndReportsReplacement) {
  struct Case {
    std::u16string Name;
    UINTN Size;
    std::string Expected;
    // Tells whether a character became an underscore; a change of case alone does not count.
    bool Replaced;
  } Cases[] = {
      {u"readme.txt", 12, "README.TXT", false},
      {u"my file~1", 12, "MY FILE~1", false},
      {u"a+b", 12, "A_B", true},
      {u"a,b;c=d[e]f", 12, "A_B_C_D_E_F", true},
      {u"what?*", 12, "WHAT__", true},
      {u"caf\u00E9", 12, "CAF\xC9", false},  // Latin-1 letters are kept, in upper case
      {u"\u0416x", 12, "_X", true},          // beyond Latin-1
      {u"tab\there", 12, "TAB_HERE", true},
      {u"abcdefgh", 3, "ABC", false},  // at most FatSize bytes
      {u"a+bcdefg", 3, "A_B", true},
      {u"abcdef+", 3, "ABC", false},  // what was not converted was not replaced
  };
  for (const Case &K : Cases) {
    // Four guard bytes follow the Size bytes the call may use.
    std::vector<CHAR8> Fat(K.Size + 4, '#');
    auto Name = Exact(K.Name);
    EXPECT_EQ(C->StrToFat(C, Name.get(), K.Size, Fat.data()) != FALSE, K.Replaced)
        << std::string(K.Name.begin(), K.Name.end());
    EXPECT_EQ(std::string(Fat.data(), K.Expected.size()), K.Expected);
    // A terminator is written only when it fits. For a+b with size 12 that makes 3 + 1 = 4 bytes,
    // and bytes 4 to 15 must still be #; abcdefgh with size 3 fills all three bytes and gets no
    // terminator.
    size_t Written = K.Expected.size() < K.Size ? K.Expected.size() + 1 : K.Size;
    if (Written > K.Expected.size()) EXPECT_EQ(Fat[K.Expected.size()], 0);
    for (size_t I = Written; I < Fat.size(); ++I) EXPECT_EQ(Fat[I], '#') << "byte " << I << " was written";
  }
}

}  // namespace
