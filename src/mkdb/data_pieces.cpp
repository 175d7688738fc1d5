#include "mkdb/data_pieces.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/base/files.h"

namespace pellar {
namespace {

constexpr std::size_t block_size = 65536;

// Bytes of a file from a position on, read as far as they are wanted.
class file_window {
 public:
  file_window(int fd, off_t at) : fd_(fd), at_(at) {}

  // False at the end of the file.
  bool more() {
    const std::size_t had = bytes_.size();
    bytes_.resize(had + block_size);
    const ssize_t count =
        pread(fd_, bytes_.data() + had, block_size, at_ + static_cast<off_t>(had));
    bytes_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    return count > 0;
  }
  // Forgets what comes before `index`.
  void drop(std::size_t index) {
    bytes_.erase(0, index);
    at_ += static_cast<off_t>(index);
  }

  [[nodiscard]] std::string_view bytes() const { return bytes_; }
  [[nodiscard]] off_t position_of(std::size_t index) const {
    return at_ + static_cast<off_t>(index);
  }

 private:
  int fd_;
  off_t at_;
  std::string bytes_;
};

struct cut {
  std::size_t file;
  off_t offset;
};

// The first record at or after the offset, which may lie in one of the later files.
cut align(const file_list& files, cut at, std::size_t line_limit) {
  const unique_fd fd = open_file(files[at.file].filename, O_RDONLY);
  if (!fd) return {at.file + 1, 0};
  const off_t start = next_record_start(fd.get(), at.offset, line_limit);
  const auto status = get_fd_status(fd.get());
  if (status && start < status->st_size) return {at.file, start};
  return {at.file + 1, 0};
}

}  // namespace

off_t next_record_start(int fd, off_t from, std::size_t line_limit) {
  if (from <= 0) return 0;
  // From the byte before, so that a line that begins at `from` is seen to begin there.
  file_window window(fd, from - 1);
  std::size_t searched = 0;
  for (;;) {
    const std::size_t newline = window.bytes().find('\n', searched);
    if (newline == std::string_view::npos) {
      window.drop(window.bytes().size());
      searched = 0;
      if (!window.more()) return window.position_of(0);
      continue;
    }
    while (window.bytes().size() - newline - 1 < line_limit && window.more()) {
    }
    const std::string_view line = window.bytes().substr(newline + 1, line_limit);
    const std::size_t end = line.find('\n');
    if (line.starts_with("---") && end != std::string_view::npos) {
      return window.position_of(newline + 1 + end + 1);
    }
    window.drop(newline + 1);
    searched = 0;
  }
}

long count_lines_before(int fd, off_t end, std::size_t line_limit) {
  std::string block(block_size, '\0');
  long lines = 0;
  std::size_t length = 0;  // of the line so far
  for (off_t at = 0; at < end;) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(end - at, block_size));
    const ssize_t count = pread(fd, block.data(), wanted, at);
    if (count <= 0) break;
    at += count;
    std::string_view rest(block.data(), static_cast<std::size_t>(count));
    for (std::size_t newline = 0; (newline = rest.find('\n')) != std::string_view::npos;) {
      length += newline + 1;
      // A line longer than the limit arrives in pieces, each counted as a line.
      lines += static_cast<long>((length + line_limit - 1) / line_limit);
      length = 0;
      rest.remove_prefix(newline + 1);
    }
    length += rest.size();
  }
  return lines;
}

std::vector<std::vector<data_piece>> share_data_files(const file_list& files, int shares,
                                                      std::size_t line_limit) {
  std::vector<std::vector<data_piece>> result(static_cast<std::size_t>(std::max(shares, 1)));
  if (files.empty()) return result;
  off_t total = 0;
  for (const auto& file : files) total += std::max<off_t>(file.size, 0);

  // Where each share begins, the first at the first file's start; the end is past the last file.
  std::vector<cut> cuts = {{0, 0}};
  std::size_t file = 0;
  off_t file_start = 0;
  for (std::size_t share = 1; share < result.size(); ++share) {
    const auto target = static_cast<off_t>(static_cast<double>(total) * static_cast<double>(share) /
                                           static_cast<double>(result.size()));
    while (file < files.size() && file_start + std::max<off_t>(files[file].size, 0) <= target) {
      file_start += std::max<off_t>(files[file].size, 0);
      ++file;
    }
    cut at = file < files.size() ? align(files, {file, target - file_start}, line_limit)
                                 : cut{files.size(), 0};
    if (at.file < cuts.back().file ||
        (at.file == cuts.back().file && at.offset < cuts.back().offset)) {
      at = cuts.back();
    }
    cuts.push_back(at);
  }
  cuts.push_back({files.size(), 0});

  for (std::size_t share = 0; share < result.size(); ++share) {
    const cut from = cuts[share];
    const cut to = cuts[share + 1];
    for (std::size_t n = from.file; n < files.size() && n <= to.file; ++n) {
      const off_t begin = n == from.file ? from.offset : 0;
      const off_t end = n == to.file ? to.offset : to_the_end;
      if (begin < end) result[share].push_back({n, begin, end});
    }
  }
  return result;
}

}  // namespace pellar
