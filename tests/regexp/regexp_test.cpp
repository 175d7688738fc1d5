/*
 * Compiles patterns and runs them on short texts, checking the text matched, the groups, the error
 * messages and the time taken. A pattern that does not compile still gives an object, which
 * carries the error text and matches nothing.
 */
#include "regexp/regexp.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pellar {
namespace {

TEST(Regexp, FindsTheLeftmostGreedyMatch) {
  // A null match means that the pattern must not match at all, unlike an empty one. The first
  // alternative that fits wins over a longer one, so a|ab takes a from ab, and a newline parts
  // alternatives as | does.
  const struct {
    std::string pattern, text;
    const char* match;
  } cases[] = {
      {"", "", ""},
      {".*b", "aab", "b"},
      {"xyz*w", "-xyw", "xyw"},
      {"xy+", "xyyy", "xyyy"},
      {"a|ab", "ab", "a"},
      {"a\nb", "b", "b"},
      {"(ab)+c?", "ababa", "abab"},
      {"(a*)?b", "b", "b"},
      {"^a|b$", "cab", "b"},
      {"^b", "ab", nullptr},
      {"a$", "a\n", nullptr},
      {"[]a]+", "]a]", "]a]"},
      {"[a-]+", "-a", "-a"},
      {"[a-c-e]+", "-bdf", "bd"},
      {"[^\\]", "\\\xff", "\xff"},
      {"\\.\\(", "a( .(", ".("},
      {"\\<ab", "xab", nullptr},
      {"\\<ab\\>", "abc ab-", "ab"},
  };
  for (const auto& [pattern, text, match] : cases) {
    const auto found = regexp::regcomp(pattern).regexec(text);
    ASSERT_EQ(found.has_value(), match != nullptr) << pattern;
    EXPECT_TRUE(!found || found->regncpy(0) == match) << pattern;
  }
}

TEST(Regexp, GroupsHoldTheirLastPassAndNothingOfAFailedBranch) {
  const auto found = regexp::regcomp("(a|b)+((x)y|xz)").regexec("abxz");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->regncpy(1), "b");
  EXPECT_EQ(found->regncpy(2), "xz");
  // Group 3 takes the x while (x)y is tried, then y fails against z and xz matches instead, so the
  // group has to be unset again.
  EXPECT_EQ(found->startp[3], regexp_match::unset);
}

TEST(Regexp, AMalformedPatternSaysWhyAndNeverMatches) {
  const std::pair<std::string, std::string> cases[] = {
      {"a**", "nested *?+"},
      {"(a*)*", "*+ operand could be empty"},
      {"(a|)+", "*+ operand could be empty"},
      {"*a", "?+* follows nothing"},
      {"a\\", "trailing \\"},
      {"[a", "unmatched []"},
      {"[z-a]", "invalid [] range"},
      {"(a", "unmatched ()"},
      {"a)", "unmatched ()"},
      {"()()()()()()()()()()", "too many ()"},
      {std::string(40000, 'a'), "regexp too big"},
  };
  for (const auto& [pattern, error] : cases) {
    EXPECT_EQ(regexp::regcomp(pattern).regerror(), error);
    EXPECT_FALSE(regexp::regcomp(pattern).matches("a"));
  }
  // Nine groups are accepted; the ten in the table are too many.
  EXPECT_TRUE(regexp::regcomp("()()()()()()()()()").matches(""));
}

TEST(Regexp, NestedRepetitionDoesNotExplode) {
  const auto domain =
      regexp::regcomp("^(([.]?[a-zA-Z0-9-]+)+|.+([.][a-zA-Z0-9-]+)*[.][a-zA-Z]+)$|^[.]$");
  const auto start = std::chrono::steady_clock::now();
  // The ! fits neither alternative, and plain backtracking would try the 2^509 ways to split 510
  // letters among the passes.
  EXPECT_FALSE(domain.matches(std::string(510, 'a') + "!"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(domain.matches(std::string(200000, 'a')));
}

}  // namespace
}  // namespace pellar
