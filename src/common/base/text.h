// Small operations on text. Text is bytes, classified as in the POSIX locale whatever the
// environment says; a byte of 128 or above belongs to no class.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellar {

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_control(char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr bool is_letter(char c) { return to_upper(c) >= 'A' && to_upper(c) <= 'Z'; }
constexpr bool is_id_char(char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; }

// All three hold for the empty string.
bool is_no_whitespace_str(std::string_view text);
bool is_number_str(std::string_view text);
bool is_id_str(std::string_view text);

// Comparisons that ignore case.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_upper(x) == to_upper(y);
         });
}
bool istarts_with(std::string_view text, std::string_view prefix);
bool iends_with(std::string_view text, std::string_view suffix);
bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words);
// Where `wanted` first occurs; nowhere when it is empty.
std::optional<std::size_t> strSTR(std::string_view text, std::string_view wanted);

std::string_view ltrim(std::string_view text);
std::string_view rtrim(std::string_view text);
std::string_view trim(std::string_view text);
std::string_view strip_leading(std::string_view text, char c);
std::string_view strip_trailing(std::string_view text, char c);
inline std::string_view skip_whitespace(std::string_view text) { return ltrim(text); }

std::string stripchar(std::string_view text, char c);
// Keeps tabs.
std::string strip_control(std::string_view text);
std::string strupr(std::string_view text);
std::string strrev(std::string_view text);
std::string compact_whitespace(std::string_view text);
std::size_t count_char(std::string_view text, char c);
std::size_t count_spaces(std::string_view text);

// Token `cnt`, from 0, of those between runs of the characters of `delim`.
std::optional<std::string_view> delimstr(std::string_view text, std::string_view delim, int cnt);
// `line` with `rpl` in place of what lies between the two positions, cut to a line's length.
std::string paste(std::string_view line, std::size_t cut_start, std::size_t cut_end,
                  std::string_view rpl);

// The decimal number that a text begins with, 0 when there is none. Too large a number gives the
// nearest that fits.
long to_long(std::string_view text);
int to_int(std::string_view text);
// Whether to_int() gives the number that the text, blanks around it aside, holds: an optional
// sign and digits, within the range of an int.
bool is_whole_int(std::string_view text);

// The texts of numbers that a reader took only in part, by their key: the reader holds the number
// that each begins with, or the nearest that fits. The editor refuses to write such a value back.
using cut_numbers = std::map<std::string, std::string, std::less<>>;
// Keeps the text under the key when to_int() takes it only in part, and forgets the key otherwise.
void note_number(cut_numbers& cut, std::string_view key, std::string_view text);
// The text that a number was read from, while it still holds what it was read as; else the number.
std::string number_text(const cut_numbers& cut, std::string_view key, long number);

bool true_false(std::string_view text);
constexpr std::string_view true_false_str(bool flag) { return flag ? "TRUE" : "FALSE"; }
constexpr std::string_view on_off(bool flag) { return flag ? "ON" : "OFF"; }
constexpr std::string_view yes_no(bool flag) { return flag ? "YES" : "NO"; }
constexpr std::string_view or_else(std::string_view text, std::string_view fallback) {
  return text.empty() ? fallback : text;
}

// Seeds the generator behind generate_salt.
void randomize();
// Two characters of the alphabet that crypt takes for a salt.
std::string generate_salt();

}  // namespace pellar
