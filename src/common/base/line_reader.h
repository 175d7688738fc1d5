// The one reader of lines, for files, the client and a master alike.
//
// A line longer than the reader's limit, its end not counted, is no error: it arrives in pieces of
// that length, each of which counts as a line. That is part of the file formats and of the
// protocol.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellar {

inline constexpr std::size_t max_line = 511;
inline constexpr std::size_t max_config_line = 1023;

class line_reader {
 public:
  // Fills a buffer from a position, which a stream ignores. Gives the number of bytes, 0 at the
  // end of the input, or -1 on failure.
  using source = std::function<ssize_t(std::span<char>, off_t)>;

  line_reader(source from, std::size_t limit) : source_(std::move(from)), limit_(limit) {}
  // Reads a file through a borrowed descriptor, whose own position stays as it is.
  static line_reader of_file(int fd, std::size_t limit);
  static line_reader of_text(std::string text, std::size_t limit);

  // The next line, trimmed and without control characters but tab; nothing at the end of the
  // input and after a failure. The view lasts until the next call.
  std::optional<std::string_view> readline();
  // The same line as it stands in the input, with its newline if it has one.
  std::optional<std::string_view> read_piece();

  // Where the next line begins.
  [[nodiscard]] off_t position() const { return buffer_position_ + static_cast<off_t>(next_); }
  // Goes to a position of a file; what was read ahead is dropped.
  void seek(off_t position);
  [[nodiscard]] bool failed() const { return failed_; }
  // Whether the limit ended the last line, so that the next one is really its tail.
  [[nodiscard]] bool was_cut() const { return was_cut_; }

 private:
  // One record takes one small read; a reader that goes on takes ever larger ones.
  static constexpr std::size_t first_read = 1024;
  static constexpr std::size_t largest_read = 65536;

  bool fill();

  source source_;
  std::size_t limit_;
  std::string buffer_;
  std::string cleaned_;
  off_t buffer_position_ = 0;
  std::size_t next_ = 0;
  std::size_t read_size_ = first_read;
  bool failed_ = false;
  bool was_cut_ = false;
};

// A piece as readline would give it. `scratch` holds the text when it has to be copied.
std::string_view clean_line(std::string_view piece, std::string& scratch);

}  // namespace pellar
