/*
 * Pins down the small parsing helpers: the cursor list, the line reader and splitters, number and
 * token functions, timestamps and network prefixes. Most tests pair an input with its exact
 * result, and many of the inputs sit on an edge, such as a line of just the longest length or a
 * number that would wrap.
 */
#include "common/base/text.h"

#include <climits>

#include "common/base/dl_list.h"
#include "common/base/ip_network.h"
#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "common/base/timestamps.h"
#include "support/site.h"

namespace pellar::test {
namespace {

TEST(List, InsertsAndDeletesAtItsCursor) {
  dl_list_type<int> list;
  EXPECT_FALSE(list.first() || list.next() || list.delete_current());
  // insert puts the new item behind the cursor and leaves the cursor where it is: 1 stays current,
  // 2 goes behind it, then 3 goes between them. Hence 1, 3, 2 below.
  for (const int n : {1, 2, 3}) list.insert(n);
  list.append(4);
  list.prepend(0);
  EXPECT_THAT(std::vector(list.begin(), list.end()), ElementsAre(0, 1, 3, 2, 4));
  // The cursor is still on 1, the second item: two steps on is 2, two steps back is before the
  // start.
  EXPECT_EQ(*list.next_value(2), 2);
  EXPECT_EQ(list.prev_value(2), nullptr);

  const auto saved = list.get_pos();
  list.last();
  list.insert_before(9);
  // exchange_pos gives the old position, still on 4 after the insertion before it, and returns the
  // cursor to 1.
  EXPECT_EQ(**list.exchange_pos(saved), 4);

  list.delete_current();
  // After a deletion the cursor moves to the following item; at the end of the list, as with 4
  // below, it falls back to the one before.
  EXPECT_EQ(*list.value(), 3);
  const int* const borrowed = list.value();
  dl_list_type<int> moved = std::move(list);
  // Moving the list keeps its items in place, so pointers to them stay good.
  EXPECT_EQ(moved.value(), borrowed);
  moved.last();
  EXPECT_FALSE(moved.next());
  moved.delete_current();
  EXPECT_EQ(*moved.value(), 9);
}

TEST(Lines, AreCleanedAndLongOnesArriveInPieces) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte in the text; it and the other control character are dropped
  // from the first line.
  const std::string text = " a\tb\x01\0c \r\n"s + std::string(600, 'x') + "\n" +
                           std::string(511, 'y') + "\n" + std::string(511, 'z') + "\r\n" +
                           std::string(512, 'w') + "\r\nend";
  std::size_t at = 0;
  line_reader lines(
      [&](std::span<char> into, off_t) -> ssize_t {
        // One character for each call, so lines must be put together over many reads; 0 ends the
        // input.
        return at < text.size() ? (into[0] = text[at++], 1) : 0;
      },
      max_line);
  words read;
  std::vector<bool> cut;
  while (const auto line = lines.readline()) {
    read.emplace_back(*line);
    cut.push_back(lines.was_cut());
  }
  // A line's end does not count against the limit.
  EXPECT_THAT(
      read, ElementsAre("a\tbc", std::string(511, 'x'), std::string(89, 'x'), std::string(511, 'y'),
                        std::string(511, 'z'), std::string(511, 'w'), "w", "end"));
  // A piece is marked as cut when more of its line follows: 600 x give 511, cut, and 89, not cut.
  EXPECT_THAT(cut, ElementsAre(false, true, false, false, false, true, false, false));
}

TEST(Lines, SplitAtTheFirstColonUnlessTheyAreComments) {
  EXPECT_EQ(parse_line("a b : c:d")->tag, "a b");
  EXPECT_EQ(parse_line("a b : c:d")->datum, "c:d");
  EXPECT_EQ(parse_line(":")->datum, "");
  EXPECT_FALSE(parse_line(" # a:b") || parse_line("abc") || get_tuple("a:b"));
  EXPECT_EQ(get_tuple("a:b:c:d")->data, "c:d");
  EXPECT_TRUE(new_record("---x") && new_record("_new_"));
  // A run of three dashes may have text after it, but '_new_' has to be the whole line.
  EXPECT_FALSE(new_record("--") || new_record("_NEW_x"));
}

TEST(Lines, ArgumentsStayQuotedOnceAQuoteWasSeen) {
  // After the first quoted argument the rest is one argument, so 'one two' stays whole. Each blank
  // ends an argument, yet one blank at the very end adds no empty one.
  const std::pair<std::string, words> cases[] = {
      {"", {}},
      {"a  b", {"a", "b"}},
      {"a ", {"a"}},
      {"a  ", {"a", ""}},
      {"p \"x y\" one two", {"p", "x y", "one two"}},
      {"p 'x' ", {"p", "x", ""}},
      {"{a b} c", {"{a b} c"}},
      {"\"a b\"", {"\"a b"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(split_arg_list(line), expected) << line;
  EXPECT_THAT(split_list(":a::b:", ':'), ElementsAre("", "a", "", "b"));
  // With a limit of 2 the rest is left unsplit and keeps its last colon.
  EXPECT_THAT(split_list("a:b:c:", ':', 2), ElementsAre("a", "b:c:"));
}

TEST(Text, NumbersReadTheirLeadingDigitsAndNeverWrap) {
  EXPECT_EQ(to_int(" +12x"), 12);
  EXPECT_EQ(to_int("x1"), 0);
  // This is 2^32 + 1, which would wrap to 1 in 32 bits.
  EXPECT_EQ(to_int("4294967297"), INT_MAX);
  EXPECT_EQ(to_long("-99999999999999999999"), LONG_MIN);
}

TEST(Text, TokensAreCutAndPasted) {
  // Delimiters at the start are skipped and ',;' counts as one gap, so 'b' is token 1.
  EXPECT_EQ(delimstr(",a,;b", ",;", 1), "b");
  EXPECT_FALSE(delimstr(",a,;b", ",;", 2));
  // Both positions belong to the part replaced: 1 is '[' and 5 is ']'.
  EXPECT_EQ(paste("a[old]b", 1, 5, "new"), "a[new]b");
  EXPECT_EQ(compact_whitespace("a \t b\n"), "a b ");
}

TEST(Timestamps, AlwaysMoveForward) {
  EXPECT_THAT(make_timestamp(), MatchesRegex("20[0-9]{12}000"));
  // The stamp counts on as one number, so 999 carries into the digits before it. A short one is
  // first filled up with zeros to 17 digits.
  EXPECT_EQ(get_updated_timestamp("29990101000000999"), "29990101000001000");
  EXPECT_EQ(get_updated_timestamp("2999"), "29990000000000001");
  EXPECT_THAT(get_updated_timestamp("none"), MatchesRegex("20[0-9]{12}000"));
}

TEST(Networks, ReadByTheRulesOfInetAddr) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.2.3/8", "010.000.000.000/8"},
      {"192.168.1.0", "192.168.001.000/32"},
      {"10.1/16", "010.000.000.000/16"},
      {"012.0.0.0/8", "010.000.000.000/8"},
      {"10.0.0.0/abc", "000.000.000.000/0"},
      {"10.0.0.0/-4", "010.000.000.000/32"},
      {"10.0.0.0/33", ""},
      {"10.0.0.0/4294967304", ""},
      {"10.0.0.0/8/16", ""},
      {"255.255.255.255", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    const auto network = get_network_prefix_and_len(text);
    EXPECT_EQ(network ? write_network(*network) : "", expected) << text;
  }
  EXPECT_FALSE(is_network_valid_for_index("CAFE") || is_network_valid_for_index("0x0a.0.0.0"));
  EXPECT_EQ(determine_network_len_from_policy(*addrstring_to_ni("172.16.0.0")), 16);
  EXPECT_EQ(determine_network_len_from_policy(*addrstring_to_ni("10.1.0.0")), 32);
  EXPECT_EQ(determine_network_len_from_octets(*addrstring_to_ni("10.2.0.0")), 16);
}

TEST(Networks, LookLikeOneByTheirCharactersAlone) {
  using namespace std::string_view_literals;
  // Only the characters and the single slash are judged, so '1..2::' and a length of 0099 pass.
  // The sv suffix keeps the zero byte in the last two texts.
  const std::pair<std::string_view, bool> cases[] = {
      {"10.0.0.0/8", true}, {"DEAD:BEEF", true},  {"cafe", true},     {"1..2::", true},
      {"0a.b:/0", true},    {"1/0099", true},     {"", false},        {".10", false},
      {":1", false},        {"/8", false},        {"10/", false},     {"10/8/8", false},
      {"10/a", false},      {"10.0.0.0 ", false}, {"g.0", false},     {"10.0.0.0/8\n", false},
      {"1-2", false},       {"1\0"sv, false},     {"1/8\0"sv, false},
  };
  for (const auto& [text, looks] : cases) {
    EXPECT_EQ(is_network_valid_for_searching(text), looks) << text;
  }
}

}  // namespace
}  // namespace pellar::test
