/*
 * Runs a compiled program against a text, trying one start after another. For each start
 * `match_at` takes ways back off the stack until `run` reaches the end of the program or the stack
 * is empty. `run` pushes those ways back as it meets choices and group bounds, so undoing comes in
 * the reverse order of doing.
 */
#include "regexp/regexp.h"

namespace pellar {

// Backtracks on a stack of its own, and never takes the same choice at the same position twice:
// it failed the first time, and what follows depends on nothing else.
class regexp::matcher {
 public:
  // A position may equal the text's length, hence the one added. The marks outlast a start, since
  // a choice that failed there fails from a later start too.
  matcher(const regexp& pattern, std::string_view text)
      : pattern_(pattern), text_(text), tried_(pattern.program_.size() * (text.size() + 1)) {
    match_.text = text;
    match_.startp.fill(regexp_match::unset);
    match_.endp.fill(regexp_match::unset);
    stack_.reserve(32);
  }

  std::optional<regexp_match> match_at(std::size_t start) {
    stack_.push_back({nullptr, 0, start});
    while (!stack_.empty()) {
      const way_back back = stack_.back();
      stack_.pop_back();
      if (back.bound != nullptr) {
        *back.bound = back.position;
      } else if (run(back.at, back.position)) {
        match_.startp[0] = start;
        return match_;
      }
    }
    // The stack has run empty, so the group bounds are back at unset and the next start begins
    // afresh.
    return std::nullopt;
  }

 private:
  // Either a group's bound to put back, or a choice still to try.
  struct way_back {
    std::size_t* bound;
    int at;
    std::size_t position;
  };

  [[nodiscard]] bool is_word(std::size_t position) const {
    if (position >= text_.size()) return false;
    const char c = text_[position];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  [[nodiscard]] bool anchor_holds(opcode anchor, std::size_t position) const {
    if (anchor == opcode::string_start) return position == 0;
    if (anchor == opcode::string_end) return position == text_.size();
    if (anchor == opcode::word_end) return !is_word(position);
    return is_word(position) && (position == 0 || !is_word(position - 1));
  }

  // The old bound goes on the stack above the choices made before it, and so is back before any of
  // those is tried.
  void note(std::size_t& bound, std::size_t position) {
    stack_.push_back({&bound, 0, bound});
    bound = position;
  }

  bool run(int at, std::size_t position) {
    for (;; ++at) {
      const auto [code, operand] = pattern_.program_[at];
      switch (code) {
        case opcode::member:
          if (position == text_.size()) return false;
          if (!pattern_.sets_[operand][static_cast<unsigned char>(text_[position++])]) return false;
          break;
        case opcode::choice: {
          auto tried = tried_[position * pattern_.program_.size() + at];
          if (tried) return false;
          tried = true;
          stack_.push_back({nullptr, at + operand, position});
          break;
        }
        case opcode::jump:
          // The loop adds the one taken off here.
          at += operand - 1;
          break;
        case opcode::open:
          note(match_.startp[operand], position);
          break;
        case opcode::close:
          note(match_.endp[operand], position);
          break;
        case opcode::end:
          match_.endp[0] = position;
          return true;
        default:
          if (!anchor_holds(code, position)) return false;
      }
    }
  }

  const regexp& pattern_;
  std::string_view text_;
  std::vector<bool> tried_;
  std::vector<way_back> stack_;
  regexp_match match_;
};

std::optional<regexp_match> regexp::regexec(std::string_view text) const {
  if (program_.empty()) return std::nullopt;
  const bool reganch = program_.front().code == opcode::string_start;
  matcher attempt(*this, text);
  // The end of the text counts as a start, so that "$" can match there. The program of "^a|b"
  // begins with a choice, not an anchor, so later starts are tried for b.
  for (std::size_t start = 0; start <= (reganch ? 0 : text.size()); ++start) {
    if (auto match = attempt.match_at(start)) return match;
  }
  return std::nullopt;
}

std::string_view regexp_match::regncpy(std::size_t item) const {
  // A group that was opened on the way to a match was closed too, so its start alone tells.
  if (startp.at(item) == unset) return {};
  return text.substr(startp[item], endp[item] - startp[item]);
}

}  // namespace pellar
