// The files that searches use, kept open between them. The first use of a class in a request
// checks that its master file list is still the one that was read, so every request sees the
// database as it stands. A newer list takes over what is known of the files that it names as the
// old one did, so that a registration costs a held session no more than its own new files; each of
// them is checked at its next use, and read again when it has been changed or replaced (kept_file.h
// says how that is told). A list that this process wrote over the one held here needs no such
// check. A daemon reads ahead for the sessions that it forks while no client waits, so that a new
// session starts with what the daemon last knew, and checks the rest itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mkdb/index_reader.h"

namespace pellar {

// The unlocked files of a class, as one version of its list names them.
class class_files {
 public:
  // What `older` holds of the files that are listed as before is moved here.
  class_files(const class_struct& klass, master_list list, class_files* older = nullptr);
  class_files(const class_files&) = delete;
  class_files& operator=(const class_files&) = delete;

  std::vector<index_reader>& index_files() { return index_files_; }
  // Null when the list has no such file.
  cached_fd* data_file(int file_no);

  [[nodiscard]] bool list_was_replaced() const { return !is_reusable(); }
  [[nodiscard]] bool is_reusable() const { return is_current_file_list(*klass_, version_); }

  // What the first search of each index file would find out, found out now, once, until the
  // deadline; false when it has passed before the end.
  [[nodiscard]] bool read_ahead(std::chrono::steady_clock::time_point until);

  [[nodiscard]] bool holds_descriptors() const { return open_files_ > 0; }
  [[nodiscard]] unsigned long version() const { return version_; }
  // Closes the descriptors of the files that no longer bear their names, and keeps what has been
  // read of them.
  void let_go_of_replaced();

 private:
  const class_struct* klass_;
  unsigned long version_;
  std::vector<index_reader> index_files_;
  std::unordered_map<int, cached_fd> data_files_;
  std::size_t read_ahead_ = 0;  // how many index files have been read ahead
  // Those of them that were read while they were young, to be read again once they have settled,
  // so that the sessions to come need not each read them again.
  std::vector<std::size_t> young_;
  int open_files_ = 0;
};

class file_cache {
 public:
  // From here on, changes made before this call are seen, and the files of lists that have been
  // replaced are no longer held open, whichever class is asked of next.
  void begin_request() {
    ++request_;
    let_go_of_replaced();
  }
  // Closes the files that newer lists have replaced, of every class that holds any.
  void let_go_of_replaced();

  // Null, and logged, when the list cannot be read. Shared, because a search may start another
  // (for a record's guardians) that finds the list replaced.
  std::shared_ptr<class_files> files_of(const class_struct& klass);
  // The next use reads the class's list again.
  void forget(const class_struct& klass) { classes_[&klass].checked_in = 0; }
  // Keeps nothing of the class, its list included.
  void drop(const class_struct& klass);

 private:
  struct entry {
    std::shared_ptr<class_files> files;
    unsigned long checked_in = 0;
  };

  std::unordered_map<const class_struct*, entry> classes_;
  // The classes that may hold descriptors or their kept list, so that a request need not look at
  // every class of a large site.
  std::unordered_set<const class_struct*> holding_;
  unsigned long request_ = 1;
};

}  // namespace pellar
