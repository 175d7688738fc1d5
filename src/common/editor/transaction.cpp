#include "common/editor/transaction.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"

namespace pellar {
namespace {

constexpr std::string_view backup_suffix = ".old";

bool log_rename_failure(const std::string& from, const std::string& to) {
  return log_failure(CONFIG, "moveto_new_configuration: error in renaming file '{}' to '{}': {}",
                     from, to, errno_text());
}

// A rename, also where both names are links of one file: rename() then leaves both in place.
bool move_over(const std::string& from, const std::string& to) {
  const auto source = get_path_status(from);
  const auto target = get_path_status(to);
  if (source && target && is_same_file(*source, *target)) return unlink(from.c_str()) == 0;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// Another name beside the file for what it holds now: a hard link, or where the system refuses one
// (protected hard links do, for a file of another user), a copy with the file's owner and mode.
std::optional<std::string> keep_copy(const std::string& file) {
  std::string copy = fmt::format("{}{}.{}", file, backup_suffix, unique_part());
  if (link(file.c_str(), copy.c_str()) == 0) return copy;
  const auto contents = read_file(file);
  auto written = contents ? new_file::create(copy) : std::nullopt;
  if (!written) return std::nullopt;
  written->take_permissions_of(file);
  if (!written->write(*contents) || !written->finish()) return std::nullopt;
  written->keep();
  return copy;
}

// One commit. Until every file is in place, what each held is kept under a name of its own, and
// an earlier backup stays as it is. Every step is taken back, last first, unless the commit
// finishes.
class commit {
 public:
  commit() = default;
  commit(const commit&) = delete;
  commit& operator=(const commit&) = delete;
  ~commit() {
    if (!finished_) undo();
  }

  bool replace(const std::string& file, const std::string& temporary);
  bool keep_backups();
  void finish();

 private:
  struct step {
    std::string path;
    std::string rename_to;  // empty: remove the path
  };

  void undo_by_removing(std::string path) { steps_.push_back({std::move(path), {}}); }
  void undo_by_renaming(std::string from, std::string to) {
    steps_.push_back({std::move(from), std::move(to)});
  }
  void undo() const;

  std::vector<step> steps_;
  std::vector<std::pair<std::string, std::string>> kept_;  // the copy, and the file
  std::vector<std::string> earlier_backups_;
  bool finished_ = false;
};

bool commit::replace(const std::string& file, const std::string& temporary) {
  const bool existed = file_exists(file);
  if (existed && file_cmpr(temporary, file)) {
    unlink(temporary.c_str());
    return true;
  }
  std::string copy;
  if (existed) {
    const auto kept = keep_copy(file);
    if (!kept) {
      return log_failure(CONFIG, "moveto_new_configuration: cannot keep a copy of '{}': {}", file,
                         errno_text());
    }
    copy = *kept;
    undo_by_removing(copy);
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) return log_rename_failure(temporary, file);
  if (existed) {
    undo_by_renaming(copy, file);
    kept_.emplace_back(copy, file);
  } else {
    undo_by_removing(file);
  }
  return true;
}

bool commit::keep_backups() {
  for (const auto& [copy, file] : kept_) {
    const std::string backup = file + std::string(backup_suffix);
    if (file_exists(backup)) {
      const auto earlier = keep_copy(backup);
      if (!earlier) {
        return log_failure(CONFIG, "moveto_new_configuration: cannot keep a copy of '{}': {}",
                           backup, errno_text());
      }
      undo_by_renaming(*earlier, backup);
      earlier_backups_.push_back(*earlier);
    }
    if (!move_over(copy, backup)) return log_rename_failure(copy, backup);
    undo_by_renaming(backup, copy);
  }
  return true;
}

void commit::finish() {
  finished_ = true;
  for (const auto& earlier : earlier_backups_) unlink(earlier.c_str());
}

void commit::undo() const {
  const errno_keeper keeper;
  for (auto taken = steps_.rbegin(); taken != steps_.rend(); ++taken) {
    if (taken->rename_to.empty()) {
      unlink(taken->path.c_str());
    } else if (!move_over(taken->path, taken->rename_to)) {
      log_rename_failure(taken->path, taken->rename_to);
    }
  }
}

bool sync_directories_of(const std::vector<std::string>& files,
                         const std::vector<std::string>& directories) {
  std::set<std::string> touched;
  for (const auto& file : files) touched.insert(parent_directory(file));
  for (const auto& directory : directories) touched.insert(parent_directory(directory));
  return std::ranges::all_of(touched, [](const std::string& directory) {
    return sync_directory(directory) ||
           log_failure(CONFIG, "moveto_new_configuration: error in syncing directory '{}': {}",
                       directory, errno_text());
  });
}

}  // namespace

bool config_transaction::is_usable_suffix(std::string_view suffix) {
  return !suffix.empty() && suffix != backup_suffix;
}

bool config_transaction::make_config_dir(const std::string& directory) {
  errno = ENOENT;
  return !directory.empty() && make_path_dirs(get_reduced_path(directory).value_or(directory));
}

bool config_transaction::make_path_dirs(const std::string& directory) {
  if (directory.empty() || directory_exists(directory)) return true;
  if (!make_path_dirs(split_path(directory).directory) ||
      (!dry_run_ && mkdir(directory.c_str(), 0755) != 0)) {
    return false;
  }
  directories_.push_back(directory);
  return true;
}

bool config_transaction::write(const std::string& file, std::string_view contents,
                               std::string_view complaint) {
  const std::string temporary = file + suffix_;
  const auto write_aside = [&] {
    errno = EINVAL;
    if (file.empty() || !is_usable_suffix(suffix_) || !make_config_dir(parent_directory(file))) {
      return false;
    }
    if (dry_run_) return true;
    const auto lock = dot_lock::take(temporary, file_lock_wait);
    if (!lock) return false;
    unlink(temporary.c_str());
    auto written = new_file::create(temporary);
    if (written) written->take_permissions_of(file);
    if (!written || !written->write(contents) || !written->finish()) return false;
    written->keep();
    return true;
  };
  if (!write_aside()) return log_failure(CONFIG, "{} '{}': {}", complaint, temporary, errno_text());
  if (std::ranges::count(files_, file) == 0) files_.push_back(file);
  return true;
}

bool config_transaction::moveto_new_configuration() {
  const auto missing = std::ranges::find_if_not(directories_, directory_exists);
  if (missing != directories_.end()) {
    return log_failure(CONFIG, "'{}' directory must exist - internal error", *missing);
  }
  commit steps;
  const auto replace = [&](const std::string& file) { return steps.replace(file, file + suffix_); };
  if (!std::ranges::all_of(files_, replace) || !steps.keep_backups() ||
      !sync_directories_of(files_, directories_)) {
    return false;
  }
  steps.finish();
  files_.clear();
  directories_.clear();
  return true;
}

void config_transaction::remove_tmp_config() {
  if (dry_run_) return;
  for (const auto& file : files_) unlink((file + suffix_).c_str());
  // One that holds a committed file stays.
  std::for_each(directories_.rbegin(), directories_.rend(),
                [](auto& path) { rmdir(path.c_str()); });
}

bool file_cmpr(const std::string& first, const std::string& second) {
  const auto contents = read_file(first);
  return contents && contents == read_file(second);
}

}  // namespace pellar
