// The text of one file of the configuration set as the editor writes it. Every value must come
// back from the file's reader as it stands: a line break or another control character would end
// its line and begin one that nobody set, a line longer than the reader takes would be cut, its
// rest read as a line of its own, and blanks at either end of a value would be trimmed. Such a
// value is refused and logged, with the name that it is written under and the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellar {

class file_text {
 public:
  static constexpr std::size_t any_length = std::string_view::npos;

  // `line_limit` is the longest line that the file's reader takes, `value_limit` the longest value
  // that it keeps.
  file_text(std::string file, std::size_t line_limit, std::size_t value_limit = any_length)
      : file_(std::move(file)), line_limit_(line_limit), value_limit_(value_limit) {}

  // "tag: value", with the tag and its colon padded to `tag_width`. Where that line is too long
  // for the reader, the blank is left out: the reader skips it, so the value is the same.
  void tag_line(std::string_view tag, std::string_view value, std::size_t tag_width = 0);
  // A line that is all value, such as a rule of an access file; `called` names it in a refusal.
  void line(std::string_view called, std::string_view text);
  // A rule of an access file, whose readers take a line that begins with "#" for a comment, join
  // one that ends with a backslash to the next, and skip one without the ':' that ends its daemon
  // list.
  void rule_line(std::string_view called, std::string_view text);
  void begin_record();

  // False once a value has been refused; only the first refusal is logged.
  [[nodiscard]] bool is_whole() const { return whole_; }
  [[nodiscard]] const std::string& file() const { return file_; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  bool refuse(std::string_view called, std::string_view why);
  bool is_readable(std::string_view called, std::string_view value);

  std::string file_;
  std::size_t line_limit_;
  std::size_t value_limit_;
  std::string text_;
  bool whole_ = true;
};

}  // namespace pellar
