// Finding keys in a sorted index file, without loading it.
//
// Every bisection of a file probes the same places until the keys send it different ways, so the
// probes are remembered as a tree. The 33 look-ups of one address share most of theirs, and a held
// connection soon has the top of the tree in memory. The file is read with pread and never mapped:
// one that shrinks gives an error, not a crash.
//
// A network index file usually holds networks of a few prefix lengths only. Once those are known,
// an address is looked up only under them; learning them means reading the whole file, which a
// small file or a held connection can afford.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mkdb/cached_fd.h"
#include "mkdb/fileinfo.h"
#include "mkdb/kept_file.h"

namespace pellar {

class index_reader {
 public:
  explicit index_reader(const file_struct& entry)
      : type_(entry.type),
        file_no_(entry.file_no),
        listed_size_(entry.size),
        file_(entry.filename) {}

  [[nodiscard]] mkdb_file_type type() const { return type_; }
  [[nodiscard]] int file_no() const { return file_no_; }
  [[nodiscard]] const std::string& path() const { return file_.path(); }

  // A use of the file lies between the two. end_use gives 0, or the errno of a failure.
  void begin_use();
  [[nodiscard]] int end_use();
  // When it has not, another file may have taken its name.
  [[nodiscard]] bool has_listed_size() const { return size_ == listed_size_; }
  // Whether a newer list names this file as the one it was read for.
  [[nodiscard]] bool is_listed_as(const file_struct& entry) const {
    return entry.type == type_ && entry.file_no == file_no_ && entry.size == listed_size_ &&
           entry.filename == path();
  }
  // What has been read of it stays in use only while the file is the same: the next use finds out.
  void doubt() { is_in_doubt_ = true; }
  // See cached_fd.
  void belong_to(int* owner_count) { file_.belong_to(owner_count); }
  // Lets go of the descriptor of a file that no longer bears its name, and keeps what has been
  // read.
  void close_if_replaced() {
    if (file_.is_open() && !file_.is_still_named()) file_.close();
  }

  // A use of its own that learns what a first search would: whether a file in doubt is the same,
  // its size, and the whole of a file that a search would read whole. The descriptor is kept only
  // while the file is too young for its status to vouch for it, so that a file that leaves the list
  // takes no space for long. A failure is left to the next use.
  void read_ahead();
  // Whether what was read of the file needs a descriptor held since to vouch for it, and whether
  // a reading taken now would not.
  [[nodiscard]] bool is_young() const { return size_ >= 0 && !read_as_.is_settled(); }
  [[nodiscard]] bool could_settle() const { return read_as_.could_settle(); }

  // Where the first line begins whose key is not below `key`.
  off_t binary_search(std::string_view key);
  // How many there have been, which is what a search costs the file.
  [[nodiscard]] long bisection_count() const { return bisections_; }

  // Whether a network index file may hold keys of the prefix length. Within a use, and only when
  // the lengths are known or the file is small or `worth_learning`; else every length may be
  // there.
  bool may_hold_prefix_length(int length, bool worth_learning);

  struct line {
    std::string_view text;  // lasts until the next call
    off_t next;
  };
  // From `start` to the end of its line; nothing at the end of the file and after a failure.
  std::optional<line> line_at(off_t start);

 private:
  // The first line that begins after the middle of a range.
  struct probe {
    std::string key;  // empty when no line begins in the upper half
    off_t next = 0;
    std::array<unsigned, 2> following{};  // the probes for the two halves; 0: not made yet
  };

  probe make_probe(off_t low, off_t high);
  [[nodiscard]] bool is_unchanged();
  [[nodiscard]] bool is_held_since_read() const {
    return file_.is_open() && file_.openings() == read_opening_;
  }
  void close_if_known();
  void forget();
  [[nodiscard]] bool in_window(off_t start, off_t end) const;
  void load(off_t start, std::size_t length);
  void learn_prefix_lengths();

  mkdb_file_type type_;
  int file_no_;
  off_t listed_size_;
  off_t size_ = -1;
  // The file as it was when its size was taken, which what is held of it comes from.
  file_reading read_as_{};
  long read_opening_ = 0;
  bool is_in_doubt_ = false;
  cached_fd file_;
  int error_ = 0;
  std::string window_;
  off_t window_start_ = 0;
  std::vector<probe> probes_;
  std::optional<std::uint64_t> prefix_lengths_;  // a bit for each length held
  long bisections_ = 0;
};

}  // namespace pellar
