// The syntax that every text file and request shares: "tag: value" lines, the separator between
// records, and argument lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellar {

struct tag_line {
  std::string_view tag;
  std::string_view datum;
};

// Splits at the first colon. Nothing for a comment and for a line without a colon.
std::optional<tag_line> parse_line(std::string_view line);

// A "tag: value" line with its newline, as the configuration files hold it.
std::string format_tag_line(std::string_view tag, std::string_view value);

// Whether the line separates two records.
bool new_record(std::string_view line);

struct tuple_line {
  std::string_view tag1;
  std::string_view tag2;
  std::string_view data;
};

// Splits at the first two colons.
std::optional<tuple_line> get_tuple(std::string_view line);

// Takes the first word off `rest`, with the white space around it. Empty when none is left.
std::string_view get_word(std::string_view& rest);

// Splits at white space. A word that begins with a quote or "{" runs to the next such character,
// and so does every word after it. The first word keeps whatever precedes it.
std::vector<std::string> split_arg_list(std::string_view list);

// Splits at `sep` into at most `max_fields` fields, 0 for any number. A separator at the very end
// starts no field.
std::vector<std::string_view> split_list(std::string_view list, char sep,
                                         std::size_t max_fields = 0);

}  // namespace pellar
