/*
 * Turns the text of a pattern into the flat program that the matcher runs. Each parsing method
 * takes characters off the front of `rest_` and returns a fragment, which its caller joins to
 * others: alternatives are made of branches, branches of pieces, a piece of an atom and its
 * repeat, and a group calls back to alternatives. The first failure empties `rest_`, which ends
 * the loops above it.
 */
#include <utility>

#include "regexp/regexp.h"

namespace pellar {

// A recursive-descent parser. Jumps are relative, so pieces of program can simply be joined.
class regexp::compiler {
 public:
  explicit compiler(std::string_view pattern) : rest_(pattern) {}

  // The compiler is spent afterwards, as its result is moved out. On a failure the program stays
  // empty, which is how `regexec` knows that nothing can match.
  regexp run() && {
    // Matching tries every position anyway.
    if (rest_.starts_with(".*")) rest_.remove_prefix(2);
    fragment whole = alternatives();
    // Branches stop at "|", a newline or ")", and `alternatives` takes the first two, so what is
    // left is a ")" that no group opened.
    if (!rest_.empty()) fail("unmatched ()");
    if (size_ >= size_limit) fail("regexp too big");
    if (result_.error_.empty()) {
      result_.program_ = std::move(whole.code);
      result_.program_.push_back({opcode::end});
    }
    return std::move(result_);
  }

 private:
  // A pattern's size is counted as three bytes a node, plus its literal and set characters.
  static constexpr std::size_t node_size = 3;
  static constexpr std::size_t size_limit = 32767;

  struct fragment {
    std::vector<instruction> code;
    bool has_width = false;  // never matches the empty string

    [[nodiscard]] int length() const { return static_cast<int>(code.size()); }
    void append(const fragment& other) {
      code.insert(code.end(), other.code.begin(), other.code.end());
    }
    void prepend(instruction first) { code.insert(code.begin(), first); }
  };

  // Later failures keep the first message. It is stored as a view, so it has to outlive the
  // regexp, as a string literal does.
  fragment fail(std::string_view message) {
    if (result_.error_.empty()) result_.error_ = message;
    rest_ = {};
    return {};
  }

  [[nodiscard]] bool next_is(std::string_view any_of) const {
    return !rest_.empty() && any_of.find(rest_.front()) != std::string_view::npos;
  }

  unsigned char take() {
    const auto c = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return c;
  }

  bool skip(std::string_view any_of) {
    if (!next_is(any_of)) return false;
    take();
    return true;
  }

  fragment alternatives() {
    fragment all = branch();
    while (skip("|\n")) {
      const fragment next = branch();
      // "a|b" becomes choice 3, a, jump 2, b: the choice at 0 falls back to b at 3, and the jump
      // at 2 passes over b to 4. A third branch wraps all of this again.
      all.prepend({opcode::choice, all.length() + 2});
      all.code.push_back({opcode::jump, next.length() + 1});
      all.append(next);
      all.has_width = all.has_width && next.has_width;
    }
    return all;
  }

  fragment branch() {
    fragment all;
    in_literal_ = false;
    while (!rest_.empty() && !next_is("|\n)") && size_ < size_limit) {
      const fragment next = piece();
      all.append(next);
      all.has_width = all.has_width || next.has_width;
    }
    if (size_ >= size_limit) return fail("regexp too big");
    size_ += all.code.empty() ? 2 * node_size : node_size;
    return all;
  }

  fragment piece() {
    fragment item = atom();
    if (!next_is("*+?")) return item;
    const unsigned char repeat = take();
    // A loop over something that can match nothing could go round without taking a character.
    if (repeat != '?' && !item.has_width) return fail("*+ operand could be empty");
    if (next_is("*+?")) return fail("nested *?+");

    in_literal_ = false;
    const int length = item.length();
    if (repeat == '?') {
      size_ += 3 * node_size;
    } else {
      size_ += length == 1 ? node_size : 4 * node_size;
      // "a+" becomes a, choice 2, jump -2: each round tries another a first and leaves at 3 if
      // that fails. For "*" a choice 4 in front lets the whole loop be passed over.
      item.code.push_back({opcode::choice, 2});
      item.code.push_back({opcode::jump, -length - 1});
    }
    if (repeat != '+') {
      item.prepend({opcode::choice, item.length() + 1});
      item.has_width = false;
    }
    return item;
  }

  fragment atom() {
    const bool continues_literal = std::exchange(in_literal_, false);
    unsigned char c = take();
    switch (c) {
      case '^':
        return anchor(opcode::string_start);
      case '$':
        return anchor(opcode::string_end);
      case '.':
        size_ += node_size;
        return member_of(std::bitset<256>().set());
      case '[':
        return set();
      case '(':
        return group();
      case '*':
      case '+':
      case '?':
        return fail("?+* follows nothing");
      case '\\':
        if (rest_.empty()) return fail("trailing \\");
        if (skip("<")) return anchor(opcode::word_start);
        if (skip(">")) return anchor(opcode::word_end);
        c = take();
        break;
      default:
        break;
    }
    // In "abc" the a counts 5 and b and c 1 each, as a run of literals shares a node. A character
    // with a repeat of its own begins a new node.
    size_ += continues_literal && !next_is("*+?") ? 1 : node_size + 2;
    in_literal_ = true;
    return member_of(std::bitset<256>().set(c));
  }

  fragment anchor(opcode code) {
    size_ += node_size;
    return {{{code}}, false};
  }

  fragment member_of(const std::bitset<256>& members) {
    result_.sets_.push_back(members);
    return {{{opcode::member, static_cast<int>(result_.sets_.size()) - 1}}, true};
  }

  fragment set() {
    const bool negated = skip("^");
    std::bitset<256> members;
    unsigned last = 0;
    // A "]" in first place, also after "^", is a member and does not end the set.
    for (bool first = true; first || !skip("]"); first = false) {
      if (rest_.empty()) return fail("unmatched []");
      const unsigned c = take();
      if (c == '-' && !first && !rest_.empty() && !next_is("]")) {
        const unsigned end = take();
        if (end < last) return fail("invalid [] range");
        // `last` is in the set already, so "a-c" adds b and c, and c can begin a further range.
        size_ += end - last;
        while (last < end) members.set(++last);
      } else {
        ++size_;
        members.set(last = c);
      }
    }
    size_ += node_size + 1;
    return member_of(negated ? ~members : members);
  }

  fragment group() {
    if (groups_ == regexp_match::group_count) return fail("too many ()");
    const auto number = static_cast<int>(groups_++);
    fragment content = alternatives();
    if (!skip(")")) return fail("unmatched ()");
    content.prepend({opcode::open, number});
    content.code.push_back({opcode::close, number});
    size_ += 2 * node_size;
    in_literal_ = false;
    return content;
  }

  std::string_view rest_;
  regexp result_;
  std::size_t groups_ = 1;
  std::size_t size_ = 1 + node_size;
  bool in_literal_ = false;
};

regexp regexp::regcomp(std::string_view pattern) { return compiler(pattern).run(); }

}  // namespace pellar
