// Changing a master file list. An update holds the dot lock of "local.db.write" from before it
// reads the list until it ends. It writes the new list under that name and renames it to
// "local.db", so the list is never absent or half written; the one before stays as "local.db.bak".
#pragma once

#include <atomic>
#include <optional>

#include "common/base/locks.h"
#include "common/base/new_file.h"
#include "mkdb/fileinfo.h"

namespace pellar {

enum mkdb_lock_type { MKDB_LOCK_OFF, MKDB_LOCK_ON };

// Where set, each commit counts itself here once it has replaced its list or failed to. A daemon
// shares the count with the processes that it forks, to learn that a list has changed without
// looking at any.
inline std::atomic<unsigned long>* list_commits = nullptr;

// Nothing changes for readers before commit(). Entries are matched by their numbers.
class file_list_update {
 public:
  // Nothing, and logged, when the lock cannot be had or the list cannot be read to its end. With
  // `damaged_too`, a list that is damaged is taken as far as it could be read, for a caller that
  // replaces it whole.
  [[nodiscard]] static std::optional<file_list_update> begin(const class_struct& klass,
                                                             bool damaged_too = false);

  // Enters the file and tells it its number and its name in the list; a new index file is moved
  // to that name. A file that is listed already keeps its number and its lock flag.
  void add(file_struct& file, mkdb_lock_type mode);
  void remove(const file_struct& file);
  // Takes over the size and the count.
  void modify(const file_struct& file);
  void set_lock(const file_struct& file, mkdb_lock_type mode);

  [[nodiscard]] file_list& entries() { return entries_; }
  [[nodiscard]] bool is_damaged() const { return damaged_; }

  // After a failure the list is as it was, and the index files that were added are gone.
  [[nodiscard]] bool commit();

 private:
  file_list_update(const class_struct& klass, dot_lock lock, file_list entries,
                   unsigned long read_version)
      : klass_(&klass),
        lock_(std::move(lock)),
        entries_(std::move(entries)),
        read_version_(read_version) {}

  file_struct* numbered(int file_no);
  [[nodiscard]] int next_file_no() const;
  [[nodiscard]] long next_index_number(std::string_view pattern, std::size_t number_at) const;
  void give_final_name(file_struct& file);

  const class_struct* klass_;
  dot_lock lock_;
  file_list entries_;
  file_list named_;             // the index files that add() has moved
  unsigned long read_version_;  // of the list that begin() read
  bool damaged_ = false;
};

struct file_list_changes {
  file_list* add_list = nullptr;  // learns its numbers and names
  file_list delete_list{};
  file_list mod_list{};
  file_list unlock_list{};  // when it is not empty, added files enter unlocked
  file_list lock_list{};
};

// One whole update.
[[nodiscard]] bool modify_file_list(const class_struct& klass, const file_list_changes& changes);

// Enters one file, locked, and gives its entry.
std::optional<file_struct> add_single_file(const class_struct& klass, const std::string& file_name,
                                           mkdb_file_type type, long num_recs);

// For whoever works on the list's files directly.
[[nodiscard]] std::optional<dot_lock> lock_master_file_list(const class_struct& klass);
// Removes the list with its companions. The caller holds the lock.
[[nodiscard]] bool unlink_master_file_list(const class_struct& klass);

}  // namespace pellar
