#include "mkdb/index_reader.h"

#include <unistd.h>

#include <algorithm>

#include "common/base/text.h"
#include "mkdb/index_line.h"
#include "mkdb/work_counts.h"

namespace pellar {
namespace {

constexpr std::size_t probe_read = 256;
constexpr off_t block = 2048;  // a range that is read whole, and bisected in memory
constexpr off_t few_lines = 64;
constexpr std::size_t largest_read = 65536;
constexpr std::size_t max_probes = 16384;

constexpr std::size_t learning_read = std::size_t{1} << 20;
constexpr std::uint64_t every_length = (std::uint64_t{1} << 33) - 1;

off_t middle(off_t low, off_t high) { return low + (high - low) / 2; }

// The bit of the prefix length that ends a line of a network index file, which needs no look at
// the rest of the line; every bit for a line that ends otherwise.
std::uint64_t length_bit(std::string_view line) {
  const auto digit_at = [&](std::size_t from_end) {
    return line.size() >= from_end && is_digit(line[line.size() - from_end]);
  };
  const auto slash_at = [&](std::size_t from_end) {
    return line.size() >= from_end && line[line.size() - from_end] == '/';
  };
  int length = 33;
  if (digit_at(1) && slash_at(2)) {
    length = line.back() - '0';
  } else if (digit_at(1) && digit_at(2) && slash_at(3)) {
    length = (line[line.size() - 2] - '0') * 10 + line.back() - '0';
  }
  return length > 32 ? every_length : std::uint64_t{1} << length;
}

// The lengths of every whole line of the text; the rest, an unfinished line, is left in it.
std::uint64_t lengths_of_lines(std::string_view& text) {
  std::uint64_t lengths = 0;
  std::size_t start = 0;
  for (std::size_t end = 0; (end = text.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    lengths |= length_bit(text.substr(start, end - start));
  }
  text.remove_prefix(start);
  return lengths;
}

}  // namespace

void index_reader::begin_use() {
  error_ = 0;
  if (std::exchange(is_in_doubt_, false) && size_ >= 0 && !is_unchanged()) forget();
  if (size_ >= 0) return;
  const auto status = file_.get() < 0 ? std::nullopt : get_fd_status(file_.get());
  if (status) {
    size_ = status->st_size;
    read_as_ = file_reading(*status);
    read_opening_ = file_.openings();
  } else {
    error_ = errno;
  }
}

// A file is written whole before a list names it and never changed after, but a file of the same
// name may take its place.
bool index_reader::is_unchanged() {
  ++mkdb_work.kept_file_checks;
  const auto now = get_path_status(path());
  const bool held = is_held_since_read();
  if (!now || !read_as_.still_holds(*now, held)) return false;
  if (held) read_as_ = file_reading(*now);
  return true;
}

// A small file stays in the window, and need never be opened again once its status vouches for it.
void index_reader::close_if_known() {
  if (!in_window(0, size_) || !is_held_since_read()) return;
  if (!read_as_.is_settled()) {
    const auto now = get_fd_status(file_.get());
    if (now) read_as_ = file_reading(*now);
  }
  if (read_as_.is_settled()) file_.close();
}

void index_reader::forget() {
  file_.close();
  size_ = -1;
  window_.clear();
  window_start_ = 0;
  probes_.clear();
  prefix_lengths_.reset();
}

int index_reader::end_use() {
  close_if_known();
  file_.rest();
  if (error_ != 0) probes_.clear();
  return error_;
}

bool index_reader::in_window(off_t start, off_t end) const {
  return start >= window_start_ && std::min(end, size_) <= window_start_ + std::ssize(window_);
}

void index_reader::load(off_t start, std::size_t length) {
  window_start_ = start;
  window_.resize(std::min<std::size_t>(length, size_ - start));
  const int fd = file_.get();
  const ssize_t count = fd < 0 ? -1 : pread(fd, window_.data(), window_.size(), start);
  if (count == std::ssize(window_)) return;
  error_ = count < 0 ? errno : EIO;
  window_.clear();
}

std::optional<index_reader::line> index_reader::line_at(off_t start) {
  while (error_ == 0 && start < size_) {
    if (!in_window(start, start)) {
      load(start, probe_read);
      continue;
    }
    const auto rest = std::string_view(window_).substr(start - window_start_);
    if (const auto end = rest.find('\n'); end != std::string_view::npos) {
      return line{rest.substr(0, end), start + static_cast<off_t>(end) + 1};
    }
    if (in_window(start, size_) || rest.size() >= largest_read) {
      return line{rest, start + std::ssize(rest)};
    }
    // Reading on, so the reads grow.
    load(start, std::clamp(2 * window_.size(), probe_read, largest_read));
  }
  return std::nullopt;
}

void index_reader::read_ahead() {
  begin_use();
  if (error_ == 0 && size_ >= 0 && size_ <= block + static_cast<off_t>(probe_read)) {
    if (!in_window(0, size_)) load(0, static_cast<std::size_t>(size_));
    if (type_ == MKDB_CIDR_INDEX_FILE && !prefix_lengths_ && error_ == 0) learn_prefix_lengths();
  }
  static_cast<void>(end_use());
  if (!in_window(0, size_)) file_.close();
}

bool index_reader::may_hold_prefix_length(int length, bool worth_learning) {
  if (!prefix_lengths_ && error_ == 0 && size_ >= 0 &&
      (worth_learning || size_ <= static_cast<off_t>(largest_read))) {
    learn_prefix_lengths();
  }
  return !prefix_lengths_ || length < 0 || length > 32 || (*prefix_lengths_ >> length & 1) != 0;
}

void index_reader::learn_prefix_lengths() {
  std::uint64_t lengths = 0;
  if (size_ <= static_cast<off_t>(largest_read)) {
    // Read into the window, where the look-ups that follow find it.
    if (!in_window(0, size_)) load(0, size_);
    std::string_view text = window_;
    lengths = lengths_of_lines(text) | (text.empty() ? 0 : length_bit(text));
  } else {
    const int fd = file_.get();
    std::string buffer(learning_read, '\0');
    std::string rest;
    for (off_t at = 0; at < size_ && lengths != every_length;) {
      const ssize_t count = fd < 0 ? -1 : pread(fd, buffer.data(), buffer.size(), at);
      if (count <= 0) return;  // the look-ups meet the same failure
      at += count;
      rest.append(buffer, 0, static_cast<std::size_t>(count));
      std::string_view text = rest;
      lengths |= lengths_of_lines(text);
      rest.erase(0, rest.size() - text.size());
    }
    if (!rest.empty()) lengths |= length_bit(rest);
  }
  if (error_ == 0) prefix_lengths_ = lengths;
}

index_reader::probe index_reader::make_probe(off_t low, off_t high) {
  const auto cut = line_at(middle(low, high));
  const auto whole = cut && cut->next < high ? line_at(cut->next) : std::nullopt;
  if (!whole) return {};
  return {std::string(from_field(whole->text, 5)), whole->next};
}

off_t index_reader::binary_search(std::string_view key) {
  ++bisections_;
  // Every line before `low` is below the key; `high` only says where to stop probing.
  off_t low = 0;
  off_t high = size_;
  const auto narrow = [&](const probe& at) {
    const bool upper = !at.key.empty() && at.key < key;
    (upper ? low : high) = upper ? at.next : middle(low, high);
    return upper;
  };

  if (probes_.empty() && high > block) probes_.push_back(make_probe(low, high));
  for (unsigned at = 0; high - low > block && error_ == 0;) {
    const bool upper = narrow(probes_[at]);
    if (probes_[at].following[upper] == 0) {
      if (high - low <= block || probes_.size() >= max_probes) break;
      probes_[at].following[upper] = probes_.size();
      probes_.push_back(make_probe(low, high));
    }
    at = probes_[at].following[upper];
  }
  while (high - low > block && error_ == 0) narrow(make_probe(low, high));

  if (error_ == 0 && low < size_ && !in_window(low, high)) load(low, block + probe_read);
  while (high - low > few_lines && error_ == 0) narrow(make_probe(low, high));
  for (auto at = line_at(low); at && from_field(at->text, 5) < key; at = line_at(low))
    low = at->next;
  return low;
}

}  // namespace pellar
