/*
 * Cuts lines out of a buffer that is topped up on demand from a source function, or that holds a
 * whole text from the start. readline cleans what read_piece cuts, and read_piece calls fill while
 * it has neither a newline nor enough bytes to decide. A failed read sticks: nothing more comes
 * out until seek clears it.
 */
#include "common/base/line_reader.h"

#include <unistd.h>

#include "common/base/text.h"

namespace pellar {

line_reader line_reader::of_file(int fd, std::size_t limit) {
  return {[fd](std::span<char> into, off_t at) { return pread(fd, into.data(), into.size(), at); },
          limit};
}

line_reader line_reader::of_text(std::string text, std::size_t limit) {
  // Without a source, fill gives false at once, so the buffer is all the input there is.
  line_reader reader(nullptr, limit);
  reader.buffer_ = std::move(text);
  return reader;
}

std::string_view clean_line(std::string_view piece, std::string& scratch) {
  piece = trim(piece);
  if (std::ranges::none_of(piece, [](char c) { return is_control(c) && c != '\t'; })) return piece;
  scratch = strip_control(piece);
  // Dropping control characters can bare white space at the ends, so the copy is trimmed again.
  return trim(scratch);
}

std::optional<std::string_view> line_reader::readline() {
  const auto piece = read_piece();
  if (!piece) return std::nullopt;
  return clean_line(*piece, cleaned_);
}

std::optional<std::string_view> line_reader::read_piece() {
  // The line's end, "\n" or "\r\n", does not count against the limit.
  const std::size_t reach = std::min(limit_, std::string_view::npos - 2) + 2;
  const auto unread = [&] { return std::string_view(buffer_).substr(next_, reach); };
  std::size_t newline = unread().find('\n');
  while (newline == std::string_view::npos && unread().size() < reach && fill()) {
    newline = unread().find('\n');
  }
  if (failed_ || unread().empty()) return std::nullopt;

  const std::string_view ahead = unread();
  const bool has_end = newline != std::string_view::npos;
  const std::size_t length =
      has_end && newline > 0 && ahead[newline - 1] == '\r' ? newline - 1 : newline;
  const bool is_whole = has_end && length <= limit_;
  // With a limit of 4, "abcdef\n" gives "abcd", with was_cut_ set, and then "ef\n"; "abcd\r\n"
  // comes whole, as its length is 4.
  const std::string_view piece = is_whole ? ahead.substr(0, newline + 1) : ahead.substr(0, limit_);
  // A piece is cut only when more of its line follows.
  was_cut_ = !is_whole && ahead.size() > limit_;
  next_ += piece.size();
  return piece;
}

void line_reader::seek(off_t position) {
  buffer_.clear();
  buffer_position_ = position;
  next_ = 0;
  read_size_ = first_read;
  failed_ = false;
}

bool line_reader::fill() {
  if (!source_ || failed_) return false;
  // Taken before the erase, since position() counts next_ from the buffer's old start.
  buffer_position_ = position();
  buffer_.erase(0, next_);
  next_ = 0;

  const std::size_t kept = buffer_.size();
  buffer_.resize(kept + read_size_);
  const ssize_t count =
      source_(std::span(buffer_).subspan(kept), buffer_position_ + static_cast<off_t>(kept));
  failed_ = count < 0;
  buffer_.resize(kept + (failed_ ? 0 : count));
  if (count == static_cast<ssize_t>(read_size_))
    read_size_ = std::min(2 * read_size_, largest_read);
  return count > 0;
}

}  // namespace pellar
