#include "mkdb/leftovers.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/base/file_names.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/config/auth_area.h"
#include "mkdb/file_list_update.h"
#include "mkdb/replacement_note.h"
#include "mkdb/work_counts.h"

namespace pellar {
namespace {

class sweep {
 public:
  sweep(const class_struct& klass, file_list& entries, leftover_owners owners)
      : directory_(klass.db_dir), entries_(entries), owners_(owners) {
    listed_.reserve(entries_.size());
    for (const auto& entry : entries_) {
      std::string name = split_path(entry.filename).file;
      if (entry.type == MKDB_DATA_FILE) data_files_[name] = {entry.file_no, entry.lock};
      listed_.insert(std::move(name));
    }
  }

  bool run() {
    // One reading of the directory tells which files have a lock, so that the others cost no look.
    std::vector<std::string> names;
    for (auto& name : read_names()) {
      if (remove_abandoned_taker_file(path_of(name))) {
        log_removal(path_of(name));
      } else if (const auto file = locked_file_of(name)) {
        locked_.emplace(*file);
      } else {
        names.push_back(std::move(name));
      }
    }
    settle_replacements(names);
    for (const auto& name : names) {
      if (is_data_file_name(name)) {
        data_file(name);
      } else if (const auto built = build_file_of(name)) {
        build_file(name, std::string(*built));
      } else if (is_index_file_name(name)) {
        index_file(name);
      }
    }
    // A program that was killed after its files were gone, or before it made them, left the lock.
    std::unordered_set<std::string_view> present;
    for (const auto& name : names) {
      if (locked_.contains(name)) present.insert(name);
    }
    for (const auto& name : std::vector(locked_.begin(), locked_.end())) {
      const bool is_ours =
          is_data_file_name(name) || build_file_of(name) == name || is_index_file_name(name);
      if (is_ours && !present.contains(name) && lock_of(name) == ended) {
        release_dot_lock(path_of(name));
      }
    }
    // A registration that could not take its data file out of the list again removed the file.
    std::erase_if(entries_, [&](const file_struct& entry) {
      if (entry.type != MKDB_DATA_FILE || !entry.lock || get_path_status(entry.filename) ||
          errno != ENOENT || dot_lock_is_held(entry.filename)) {
        return false;
      }
      pellard_log(L_LOG_NOTICE, MKDB, "took '{}', which is gone, out of the master file list",
                  entry.filename);
      return changed_ = true;
    });
    return changed_;
  }

 private:
  // The names in the directory but "." and "..", as far as it could be read. A class that has not
  // been repacked for a while holds tens of thousands, so each costs no more than its copy.
  [[nodiscard]] std::vector<std::string> read_names() const {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(directory_.c_str()), closedir);
    if (!directory) return names;
    while (const dirent* const found = readdir(directory.get())) {
      const std::string_view name = found->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
  }

  [[nodiscard]] std::string path_of(std::string_view name) const {
    return fmt::format("{}/{}", directory_, name);
  }

  enum lock_state { none, held, ended };

  [[nodiscard]] lock_state lock_of(const std::string& name) const {
    if (!locked_.contains(name)) return none;
    return dot_lock_is_held(path_of(name)) ? held : ended;
  }

  // Before the data files of modifications that ended are judged: their notes tell what they are.
  void settle_replacements(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const auto replacing = data_file_of_note(name);
      if (replacing && lock_of(std::string(*replacing)) != held) {
        changed_ = settle_replacement(path_of(name), entries_) || changed_;
      }
    }
  }

  // Only a registration locks its data file, and it does so before the file exists.
  void data_file(const std::string& name) {
    const lock_state lock = lock_of(name);
    if (lock == held) return;
    const auto listed = data_files_.find(name);
    if (listed != data_files_.end() && !listed->second.lock) {
      // The record was whole before its registration ended.
      if (lock == ended) release_dot_lock(path_of(name));
      return;
    }
    const bool unknown_owner = listed_.contains(name) || owners_ == leftover_owners::ended;
    if (lock == none && unknown_owner) return;
    if (listed != data_files_.end()) {
      const int file_no = listed->second.file_no;
      std::erase_if(entries_, [&](const file_struct& entry) { return entry.file_no == file_no; });
      changed_ = true;
    }
    remove(name, name);
  }

  // The lock is looked at again: a build may have begun while the directory was read.
  void build_file(const std::string& name, const std::string& built) {
    if (!listed_.contains(name) && !dot_lock_is_held(path_of(built))) remove(name, built);
  }

  // Made under the list's lock and listed before it is released, unless its maker was killed; a
  // repack locks those that it takes out of the list until it has removed them.
  void index_file(const std::string& name) {
    if (!listed_.contains(name)) {
      if (!dot_lock_is_held(path_of(name))) remove(name, name);
    } else if (lock_of(name) == ended) {
      release_dot_lock(path_of(name));
    }
  }

  void remove(const std::string& name, const std::string& owner) {
    const std::string path = path_of(name);
    std::error_code error;
    if (std::filesystem::remove_all(path, error) == 0 || error) return;
    if (locked_.erase(owner) != 0) release_dot_lock(path_of(owner));
    log_removal(path);
  }

  static void log_removal(const std::string& path) {
    pellard_log(L_LOG_NOTICE, MKDB, "removed '{}', which a program that ended left", path);
  }

  std::string directory_;
  file_list& entries_;
  leftover_owners owners_;
  struct listed_data_file {
    int file_no;
    bool lock;
  };

  std::unordered_set<std::string> listed_;  // the names of the listed files, without directory
  std::unordered_map<std::string, listed_data_file> data_files_;
  std::unordered_set<std::string> locked_;  // the names of the files that have a dot lock
  bool changed_ = false;
};

// When this process last swept each class directory, and how many locks it had broken by then.
struct last_sweep {
  std::chrono::steady_clock::time_point at;
  long broken_locks;
};

// By the directory's full name: a configuration read again may name other directories.
last_sweep* last_sweep_of(const class_struct& klass, bool make = false) {
  static std::unordered_map<std::string, last_sweep> sweeps;
  std::error_code error;
  const std::string directory = std::filesystem::absolute(klass.db_dir, error);
  if (make) return &sweeps[directory];
  const auto found = sweeps.find(directory);
  return found == sweeps.end() ? nullptr : &found->second;
}

void note_swept(const class_struct& klass) {
  *last_sweep_of(klass, true) = {std::chrono::steady_clock::now(), broken_lock_count()};
}

}  // namespace

bool remove_leftovers(const class_struct& klass, file_list& entries, leftover_owners owners) {
  // Without a directory of its own, the class shares the root directory with the whole site.
  if (klass.db_dir.empty()) return false;
  ++mkdb_work.sweeps;
  note_swept(klass);
  return sweep(klass, entries, owners).run();
}

bool is_sweep_due(const class_struct& klass) {
  const last_sweep* const last = last_sweep_of(klass);
  return last == nullptr || last->broken_locks != broken_lock_count() ||
         std::chrono::steady_clock::now() - last->at >= sweep_interval;
}

namespace {

template <class Action>
void for_each_primary_class(const Action& action) {
  for (const auto& area : get_auth_area_list()) {
    if (area.type != AUTH_AREA_PRIMARY || !area.schema) continue;
    for (const auto& klass : area.schema->class_list) action(klass);
  }
}

}  // namespace

void remove_leftovers_of_primary_areas() {
  // A class whose list a running program holds, as a rebuild does for minutes, waits for the next
  // turn: waiting for it would only hold that program up and log its lock as lost.
  for_each_primary_class([](const class_struct& klass) {
    if (!dot_lock_is_held(master_file_path(klass, MFL_WRITE))) remove_leftovers(klass);
  });
}

void note_primary_areas_swept() {
  for_each_primary_class([](const class_struct& klass) {
    if (!klass.db_dir.empty()) note_swept(klass);
  });
}

bool remove_leftovers(const class_struct& klass) {
  auto update = file_list_update::begin(klass);
  return update && (!remove_leftovers(klass, update->entries()) || update->commit());
}

}  // namespace pellar
