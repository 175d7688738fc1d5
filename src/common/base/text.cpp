#include "common/base/text.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "common/base/line_reader.h"

namespace pellar {

bool is_no_whitespace_str(std::string_view text) { return std::ranges::none_of(text, is_space); }
bool is_number_str(std::string_view text) { return std::ranges::all_of(text, is_digit); }
bool is_id_str(std::string_view text) { return std::ranges::all_of(text, is_id_char); }

bool istarts_with(std::string_view text, std::string_view prefix) {
  return iequals(text.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view other) { return iequals(word, other); });
}

std::optional<std::size_t> strSTR(std::string_view text, std::string_view wanted) {
  const auto* hit = std::search(text.begin(), text.end(), wanted.begin(), wanted.end(),
                                [](char a, char b) { return to_upper(a) == to_upper(b); });
  if (wanted.empty() || hit == text.end()) return std::nullopt;
  return hit - text.begin();
}

std::string_view ltrim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view rtrim(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) { return ltrim(rtrim(text)); }

std::string_view strip_leading(std::string_view text, char c) {
  return text.substr(std::min(text.find_first_not_of(c), text.size()));
}

std::string_view strip_trailing(std::string_view text, char c) {
  return text.substr(0, text.find_last_not_of(c) + 1);
}

std::string stripchar(std::string_view text, char c) {
  std::string result(text);
  std::erase(result, c);
  return result;
}

std::string strip_control(std::string_view text) {
  std::string result(text);
  std::erase_if(result, [](char c) { return is_control(c) && c != '\t'; });
  return result;
}

std::string strupr(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = to_upper(c);
  return result;
}

std::string strrev(std::string_view text) { return {text.rbegin(), text.rend()}; }

std::string compact_whitespace(std::string_view text) {
  std::string result;
  for (const char c : text) {
    if (!is_space(c) || !result.ends_with(' ')) result += is_space(c) ? ' ' : c;
  }
  return result;
}

std::size_t count_char(std::string_view text, char c) { return std::ranges::count(text, c); }
std::size_t count_spaces(std::string_view text) { return std::ranges::count_if(text, is_space); }

std::optional<std::string_view> delimstr(std::string_view text, std::string_view delim, int cnt) {
  for (auto start = text.find_first_not_of(delim); start != std::string_view::npos; --cnt) {
    const auto end = text.find_first_of(delim, start);
    if (cnt == 0) return text.substr(start, end - start);
    start = text.find_first_not_of(delim, end);
  }
  return std::nullopt;
}

std::string paste(std::string_view line, std::size_t cut_start, std::size_t cut_end,
                  std::string_view rpl) {
  std::string result(line.substr(0, cut_start + 1));
  result.append(rpl).append(line.substr(std::min(cut_end, line.size())));
  return result.substr(0, max_line);
}

long to_long(std::string_view text) {
  text = ltrim(text);
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  long value = 0;
  if (std::from_chars(text.begin(), text.end(), value).ec == std::errc::result_out_of_range) {
    return text.starts_with('-') ? LONG_MIN : LONG_MAX;
  }
  return value;
}

int to_int(std::string_view text) {
  return static_cast<int>(std::clamp<long>(to_long(text), INT_MIN, INT_MAX));
}

bool is_whole_int(std::string_view text) {
  text = trim(text);
  const std::string_view digits = text.substr(text.starts_with('+') || text.starts_with('-'));
  if (digits.empty() || !is_number_str(digits)) return false;
  const long value = to_long(text);
  return value >= INT_MIN && value <= INT_MAX;
}

void note_number(cut_numbers& cut, std::string_view key, std::string_view text) {
  if (is_whole_int(text)) {
    if (const auto noted = cut.find(key); noted != cut.end()) cut.erase(noted);
  } else {
    cut.insert_or_assign(std::string(key), std::string(text));
  }
}

std::string number_text(const cut_numbers& cut, std::string_view key, long number) {
  const auto noted = cut.find(key);
  if (noted != cut.end() && to_int(noted->second) == number) return noted->second;
  return std::to_string(number);
}

bool true_false(std::string_view text) { return is_one_of(trim(text), {"TRUE", "YES", "ON"}); }

void randomize() { srandom(static_cast<unsigned>(std::time(nullptr) ^ getpid())); }

std::string generate_salt() {
  constexpr std::string_view alphabet =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return {alphabet[random() % alphabet.size()], alphabet[random() % alphabet.size()]};
}

}  // namespace pellar
