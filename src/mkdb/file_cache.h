// The files that searches use, kept open between them. The first use of a class in a request
// checks that its master file list is still the one that was read, so every request sees the
// database as it stands. A newer list takes over what is known of the files that it names as the
// old one did, so that a registration costs a held session no more than its own new files; each of
// them is checked at its next use, and read again when it has been changed or replaced. A list that
// this process wrote over the one held here needs no such check. A daemon reads ahead for the
// sessions that it forks, so that a new session starts with what the last one before it would
// have known.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mkdb/index_reader.h"

namespace pellar {

// The unlocked files of a class, as one version of its list names them.
class class_files {
 public:
  // What `older` holds of the files that are listed as before is moved here.
  class_files(const class_struct& klass, master_list list, class_files* older = nullptr);

  std::vector<index_reader>& index_files() { return index_files_; }
  // Null when the list has no such file.
  cached_fd* data_file(int file_no);

  [[nodiscard]] bool list_was_replaced() const;
  // What the first search of each index file would find out, found out now, once.
  void read_ahead() {
    if (std::exchange(is_read_ahead_, true)) return;
    for (auto& index : index_files_) index.read_ahead();
  }
  // While the list is held open, no later version can get its inode and pass for it.
  [[nodiscard]] bool is_reusable() const { return list_.is_open() && !list_was_replaced(); }

 private:
  cached_fd list_;
  std::optional<file_status> list_status_;
  std::vector<index_reader> index_files_;
  std::unordered_map<int, cached_fd> data_files_;
  bool is_read_ahead_ = false;
};

class file_cache {
 public:
  // From here on, changes made before this call are seen.
  void begin_request() { ++request_; }

  // Null, and logged, when the list cannot be read. Shared, because a search may start another
  // (for a record's guardians) that finds the list replaced.
  std::shared_ptr<class_files> files_of(const class_struct& klass);
  // The next use reads the class's list again.
  void forget(const class_struct& klass) { classes_[&klass].checked_in = 0; }

 private:
  struct entry {
    std::shared_ptr<class_files> files;
    unsigned long checked_in = 0;
  };

  std::unordered_map<const class_struct*, entry> classes_;
  unsigned long request_ = 1;
};

}  // namespace pellar
