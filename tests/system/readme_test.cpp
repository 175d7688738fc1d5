// What the README says of the tests, held against the tests themselves.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/site.h"

namespace pellar::test {
namespace {

std::string contents_of(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// "Suite.Name" of each test whose body skips, saying that only root can do what it needs.
std::set<std::string> tests_for_root_alone() {
  // With multiline, ^ matches at the start of every line. Group 2 is the suite and group 3 the
  // test, so "TEST_F(Secondary, X)" gives "Secondary.X"; a heading broken over two lines would not
  // match.
  const std::regex test_line(R"(^TEST(_F)?\((\w+), (\w+)\))", std::regex::multiline);
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(SOURCE_DIR "/tests")) {
    if (!entry.path().string().ends_with("_test.cpp")) continue;
    const std::string text = contents_of(entry.path());
    for (std::sregex_iterator test(text.begin(), text.end(), test_line), end; test != end; ++test) {
      // A body is taken to reach to the next heading, or to the end of the text for the last test,
      // so helpers that stand between two tests count with the earlier one.
      const auto next = std::next(test);
      const auto body_end = next == end ? text.size() : static_cast<std::size_t>(next->position());
      const std::string_view body =
          std::string_view(text).substr(test->position(), body_end - test->position());
      if (body.find("GTEST_SKIP() << \"only root") != std::string_view::npos) {
        found.insert(fmt::format("{}.{}", (*test)[2].str(), (*test)[3].str()));
      }
    }
  }
  return found;
}

TEST(Readme, NamesEveryTestThatAnOrdinaryUserLeavesOut) {
  const std::string readme = contents_of(SOURCE_DIR "/README.md");
  const std::regex listed(R"(^- `(\w+\.\w+)`)", std::regex::multiline);
  std::set<std::string> named;
  for (std::sregex_iterator item(readme.begin(), readme.end(), listed), end; item != end; ++item) {
    named.insert((*item)[1].str());
  }
  const std::set<std::string> for_root = tests_for_root_alone();
  // Two empty sets would be equal, so this floor keeps the comparison below from passing when the
  // search finds nothing.
  EXPECT_GE(for_root.size(), 9U);
  EXPECT_EQ(named, for_root);
}

}  // namespace
}  // namespace pellar::test
