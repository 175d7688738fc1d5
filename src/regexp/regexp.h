// The pattern engine behind every syntax check, and behind the "re:" formats of attributes.
//
// Syntax: branches separated by "|" or a newline; "*", "+" and "?"; up to nine groups; ".";
// sets; "^" and "$"; the word anchors "\<" and "\>"; a backslash makes any other character
// literal. Matching is by byte, leftmost, greedy, and prefers the earlier branch. Its cost is at
// most the pattern's length times the text's, so a client cannot choose a text that stalls it.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace pellar {

// Where a pattern matched: group 0 is the whole match, 1 to 9 the groups in parentheses.
struct regexp_match {
  static constexpr std::size_t group_count = 10;
  static constexpr std::size_t unset = std::string_view::npos;

  std::string_view text;
  std::array<std::size_t, group_count> startp{};
  std::array<std::size_t, group_count> endp{};

  // The text of a group; empty when it took no part.
  [[nodiscard]] std::string_view regncpy(std::size_t item) const;
};

class regexp {
 public:
  // A pattern that does not compile gives a regexp that never matches.
  [[nodiscard]] static regexp regcomp(std::string_view pattern);

  // Why the pattern did not compile; empty when it did.
  [[nodiscard]] std::string_view regerror() const { return error_; }

  [[nodiscard]] std::optional<regexp_match> regexec(std::string_view text) const;
  [[nodiscard]] bool matches(std::string_view text) const { return regexec(text).has_value(); }

 private:
  class compiler;
  class matcher;

  enum class opcode {
    member,  // takes one character of sets_[operand]
    choice,  // goes on with the next instruction, and `operand` ahead should that fail
    jump,    // goes `operand` ahead, or back when it is negative
    open,    // notes where group `operand` begins
    close,   // notes where group `operand` ends
    string_start,
    string_end,
    word_start,
    word_end,
    end,
  };
  struct instruction {
    opcode code;
    int operand = 0;
  };

  std::vector<instruction> program_;
  std::vector<std::bitset<256>> sets_;
  std::string_view error_;
};

}  // namespace pellar
