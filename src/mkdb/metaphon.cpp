#include "mkdb/metaphon.h"

#include "common/base/text.h"

namespace pellar {
namespace {

constexpr std::size_t max_letters = 509;
constexpr std::size_t max_code = 5;
constexpr char nothing = '\0';

constexpr bool is_in(char letter, std::string_view letters) {
  return std::ranges::find(letters, letter) != letters.end();
}
constexpr bool is_vowel(char letter) { return is_in(letter, "AEIOU"); }
constexpr bool is_front_vowel(char letter) { return is_in(letter, "EIY"); }

// A letter with its surroundings: at[0] is the letter, at[-1] the one before it.
struct place {
  std::string_view word;
  std::size_t index;

  char operator[](int distance) const {
    const std::size_t other = index + distance;
    return other < word.size() ? word[other] : nothing;
  }
  [[nodiscard]] bool is_first() const { return index == 0; }
  [[nodiscard]] bool before_io_or_ia() const {
    return (*this)[1] == 'I' && is_in((*this)[2], "OA");
  }
};

char code_of_c(place at) {
  if (at[-1] == 'S' && is_front_vowel(at[1])) return nothing;
  if (at[1] == 'I' && at[2] == 'A') return 'X';
  if (is_front_vowel(at[1])) return 'S';
  if (at[1] != 'H') return 'K';
  return (at.is_first() && !is_vowel(at[2])) || at[-1] == 'S' ? 'K' : 'X';
}

char code_of_g(place at) {
  const bool is_soft = (at[1] == 'H' && !is_vowel(at[2])) ||
                       (at[1] == 'N' && at[2] == 'E' && at[3] == 'D') ||
                       (at[-1] == 'D' && is_front_vowel(at[1]));
  if (!is_soft) return is_front_vowel(at[1]) && at[2] != 'G' ? 'J' : 'K';
  return at[1] == 'H' && !is_in(at[-3], "BDH") && at[-4] != 'H' ? 'F' : nothing;
}

char code_of_t(place at) {
  if (at.before_io_or_ia()) return 'X';
  if (at[1] == 'H') return 'O';
  return at[1] == 'C' && at[2] == 'H' ? nothing : 'T';
}

char code_of(place at) {
  const char letter = at[0];
  if (letter == at[-1] && letter != 'C') return nothing;
  if (is_vowel(letter)) return at.is_first() ? letter : nothing;
  switch (letter) {
    case 'C':
      return code_of_c(at);
    case 'D':
      return at[1] == 'G' && is_front_vowel(at[2]) ? 'J' : 'T';
    case 'G':
      return code_of_g(at);
    case 'H':
      return is_in(at[-1], "CGPST") || (is_vowel(at[-1]) && !is_vowel(at[1])) ? nothing : 'H';
    case 'K':
      return at[-1] == 'C' ? nothing : 'K';
    case 'P':
      return at[1] == 'H' ? 'F' : 'P';
    case 'Q':
    case 'X':
      return 'K';
    case 'S':
      return at[1] == 'H' || at.before_io_or_ia() ? 'X' : 'S';
    case 'T':
      return code_of_t(at);
    case 'V':
      return 'F';
    case 'W':
    case 'Y':
      return is_vowel(at[1]) ? letter : nothing;
    case 'Z':
      return 'S';
    default:
      return letter;
  }
}

void apply_initial_rules(std::string& letters) {
  const std::string_view start = std::string_view(letters).substr(0, 2);
  if (is_one_of(start, {"AE", "GN", "KN", "PN", "WR"})) {
    letters.erase(0, 1);
  } else if (start == "WH") {
    letters.erase(1, 1);
  } else if (start.starts_with('X')) {
    letters[0] = 'S';
  }
}

}  // namespace

std::optional<std::string> metaphone(std::string_view word) {
  std::string letters;
  for (const char c : word) {
    if (is_letter(c) && letters.size() < max_letters) letters += to_upper(c);
  }
  if (letters.empty()) return std::nullopt;
  apply_initial_rules(letters);

  std::string code;
  bool after_x = false;  // the letter after an X that was coded is copied as it is
  for (place at{letters, 0}; at[0] != nothing && code.size() < max_code; ++at.index) {
    const char coded = after_x ? at[0] : code_of(at);
    after_x = !after_x && at[0] == 'X' && coded == 'K';
    if (coded != nothing) code += coded;
  }
  return code;
}

}  // namespace pellar
