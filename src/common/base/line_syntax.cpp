/*
 * Splits lines and lists into views of the caller's text, which must outlive them; split_arg_list
 * and format_tag_line make copies instead. get_tuple applies parse_line twice, the second time to
 * the first datum. get_word shortens the view it is given, so that repeated calls walk through a
 * line.
 */
#include "common/base/line_syntax.h"

#include "common/base/text.h"

namespace pellar {

std::optional<tag_line> parse_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || ltrim(line).starts_with('#')) return std::nullopt;
  return tag_line{rtrim(line.substr(0, colon)), ltrim(line.substr(colon + 1))};
}

std::string format_tag_line(std::string_view tag, std::string_view value) {
  return std::string(tag).append(": ").append(value).append("\n");
}

bool new_record(std::string_view line) { return line.starts_with("---") || iequals(line, "_NEW_"); }

std::optional<tuple_line> get_tuple(std::string_view line) {
  const auto first = parse_line(line);
  // A datum that begins with '#' reads as a comment here, so "a: #b: c" is no tuple.
  const auto second = first ? parse_line(first->datum) : std::nullopt;
  if (!second) return std::nullopt;
  return tuple_line{first->tag, second->tag, second->datum};
}

std::string_view get_word(std::string_view& rest) {
  rest = ltrim(rest);
  const std::string_view word(rest.begin(), std::ranges::find_if(rest, is_space));
  rest = ltrim(rest.substr(word.size()));
  return word;
}

std::vector<std::string> split_arg_list(std::string_view list) {
  std::vector<std::string> words;
  std::optional<char> closing;
  const auto ends_word = [&](char c) { return closing ? c == *closing : is_space(c); };
  // The loop's own step passes over the character that ended the word: '"a b" c' gives '"a b' and
  // 'c'.
  for (std::size_t at = 0; at < list.size(); ++at) {
    while (at < list.size() && is_space(list[at])) ++at;
    if (at < list.size() && (list[at] == '"' || list[at] == '\'' || list[at] == '{')) {
      closing = list[at++];
    }
    const std::size_t start = words.empty() ? 0 : at;
    while (at < list.size() && !ends_word(list[at])) ++at;
    words.emplace_back(list.substr(start, at - start));
  }
  return words;
}

std::vector<std::string_view> split_list(std::string_view list, char sep, std::size_t max_fields) {
  std::vector<std::string_view> fields;
  do {
    // With max_fields 0 this never matches, so nothing bounds the count; with 2, "a,b,c" gives "a"
    // and "b,c". An empty list still gives one empty field.
    const auto end = fields.size() + 1 == max_fields ? std::string_view::npos : list.find(sep);
    fields.push_back(list.substr(0, end));
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  } while (!list.empty());
  return fields;
}

}  // namespace pellar
