#include "common/editor/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "common/base/file_names.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"
#include "common/base/text.h"

namespace pellar {
namespace {

constexpr std::string_view backup_suffix = ".old";

std::string backup_of(const std::string& file) { return file + std::string(backup_suffix); }
// What a replaced file held, until it becomes the backup.
std::string kept_of(const std::string& file, std::string_view suffix) {
  return fmt::format("{}{}{}", file, backup_suffix, suffix);
}
// The backup that was there before, until the commit is done.
std::string earlier_of(const std::string& file, std::string_view suffix) {
  return kept_of(file, suffix) + std::string(backup_suffix);
}

// Also a link that points nowhere.
bool is_there(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Full, so that the journal can be read from anywhere.
std::string full_name(const std::string& path) {
  const std::string full = path_rel_to_full(path, current_directory());
  return get_reduced_path(full).value_or(full);
}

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

// Gives `copy` what `file` holds: a hard link, or where the system refuses one (protected hard
// links do, for a file of another user), a copy with the file's owner and mode.
bool keep_copy(const std::string& file, const std::string& copy) {
  unlink(copy.c_str());
  if (link(file.c_str(), copy.c_str()) == 0) return true;
  const auto contents = read_file(file);
  auto written = contents ? new_file::create(copy) : std::nullopt;
  if (!written) return false;
  written->take_permissions_of(file);
  if (!written->write(*contents) || !written->finish()) return false;
  written->keep();
  return true;
}

bool keep_copy_logged(const std::string& file, const std::string& copy) {
  return keep_copy(file, copy) ||
         log_failure(CONFIG, "moveto_new_configuration: cannot keep a copy of '{}': {}", file,
                     errno_text());
}

// A name in a directory that is missing, or that is a file: a suffix with a "/" in it, such as
// earlier versions took, makes those.
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// Where the journal is written before it takes its name.
std::string staged_journal_of(const std::string& journal) { return journal + ".tmp"; }

std::optional<journal_mark> mark_journal(const std::string& journal) {
  unique_fd fd = open_file(journal, O_RDWR);
  if (!fd) return std::nullopt;
  auto lock = kernel_lock::take_of_records(fd.get(), kernel_lock::exclusive,
                                           std::chrono::seconds{0}, journal);
  if (!lock) return std::nullopt;
  return journal_mark{std::move(fd), std::move(*lock)};
}

bool remove_file(const std::string& path) {
  return unlink(path.c_str()) == 0 || is_missing(errno) ||
         log_failure(CONFIG, "cannot remove '{}': {}", path, errno_text());
}

// Written under a name of its own and only then given its name, so that no reader finds it before
// whoever may read the main file may read it too, nor before its editor's mark is on it: a reader
// that found it unreadable, or without the mark, would refuse the set.
std::optional<journal_mark> write_journal(const std::string& journal, std::string_view text,
                                          const std::string& main_file) {
  const std::string staged = staged_journal_of(journal);
  auto file = new_file::create(staged, 0600);
  auto mark = file ? mark_journal(staged) : std::nullopt;
  if (mark) file->share_reading_with(main_file);
  // The journal's dot lock is held, and no journal is there.
  if (!mark || !file->write(text) || !file->finish() ||
      std::rename(staged.c_str(), journal.c_str()) != 0) {
    log_failure(CONFIG, "cannot write the journal '{}': {}", journal, errno_text());
    return std::nullopt;
  }
  file->keep();
  if (sync_directory(parent_directory(journal))) return mark;
  log_failure(CONFIG, "cannot write the journal '{}': {}", journal, errno_text());
  // Nothing has been written that it lists.
  remove_file(journal);
  return std::nullopt;
}

// Removes what takers of the locks of these paths left when they were killed while they took it:
// ".<name>.<process id>.lock", of a process that has ended. Nothing else removes them.
void remove_abandoned_takers(const std::vector<std::string>& paths) {
  std::map<std::string, std::set<std::string>> names_in;
  for (const auto& path : paths) {
    auto [directory, file] = split_path(path);
    names_in[directory.empty() ? "." : directory].insert(std::move(file));
  }
  for (const auto& [directory, names] : names_in) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      const auto taker = taker_in_name(name);
      if (!taker) continue;
      const bool is_takers_file = std::ranges::any_of(names, [&](const std::string& locked) {
        return taker_file_name(locked, *taker) == name;
      });
      if (is_takers_file) static_cast<void>(remove_abandoned_taker_file(entry->path()));
    }
  }
}

// Those that an undo removed are not looked for.
bool sync_directories_of(const std::vector<std::string>& files,
                         const std::vector<std::string>& directories) {
  std::set<std::string> touched;
  for (const auto& file : files) touched.insert(parent_directory(file));
  for (const auto& directory : directories) touched.insert(parent_directory(directory));
  return std::ranges::all_of(touched, [](const std::string& directory) {
    return sync_directory(directory) || (is_missing(errno) && !directory_exists(directory)) ||
           log_failure(CONFIG, "moveto_new_configuration: error in syncing directory '{}': {}",
                       directory, errno_text());
  });
}

// The journal, line by line. Only whole lines count, and the list of replaced files only once its
// last line is there: a journal cut short by a crash tells less, never something else.
constexpr std::string_view suffix_tag = "suffix";
constexpr std::string_view directory_tag = "directory";
constexpr std::string_view file_tag = "file";
constexpr std::string_view commit_line = "commit";
constexpr std::string_view end_line = "end";
constexpr std::string_view done_line = "done";
constexpr auto kind_tags =
    std::to_array<std::string_view>({"replaced", "replaced-backup", "added"});

std::string journal_line(std::string_view tag, std::string_view value) {
  return fmt::format("{}: {}\n", tag, value);
}

std::string head_of(const commit_record& record) {
  std::string text = journal_line(suffix_tag, record.suffix);
  for (const auto& directory : record.directories) text += journal_line(directory_tag, directory);
  for (const auto& file : record.files) text += journal_line(file_tag, file);
  return text;
}

std::string changes_of(const commit_record& record) {
  std::string text = fmt::format("{}\n", commit_line);
  for (const auto& entry : record.entries) text += journal_line(kind_tags[entry.kind], entry.file);
  return text + fmt::format("{}\n", end_line);
}

std::optional<commit_record> parse_journal(std::string_view text) {
  commit_record record;
  std::vector<commit_record::entry> changes;
  bool in_changes = false;
  for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto colon = line.find(": ");
    const std::string_view tag = line.substr(0, colon);
    const std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 2));
    const auto kind = std::ranges::find(kind_tags, tag);
    if (tag == suffix_tag) {
      record.suffix = value;
    } else if (tag == directory_tag) {
      record.directories.push_back(value);
    } else if (tag == file_tag) {
      record.files.push_back(value);
    } else if (line == commit_line) {
      in_changes = true;
    } else if (in_changes && kind != kind_tags.end()) {
      changes.push_back({static_cast<commit_record::kind_type>(kind - kind_tags.begin()), value});
    } else if (in_changes && line == end_line) {
      record.entries = std::exchange(changes, {});
      record.stage = commit_record::committing;
      in_changes = false;
    } else if (record.stage == commit_record::committing && line == done_line) {
      record.stage = commit_record::done;
    }
  }
  // Earlier versions took suffixes that are refused now, and their journals are still finished.
  if (record.suffix.empty() || record.suffix == backup_suffix) return std::nullopt;
  return record;
}

// Puts one replaced or added file back, from whichever step its commit reached.
bool undo_change(const commit_record::entry& entry, std::string_view suffix) {
  const std::string& file = entry.file;
  const std::string temporary = file + std::string(suffix);
  const std::string kept = kept_of(file, suffix);
  const std::string backup = backup_of(file);
  const std::string earlier = earlier_of(file, suffix);
  errno = 0;
  switch (entry.kind) {
    case commit_record::added:
      return is_there(temporary) || unlink(file.c_str()) == 0 || is_missing(errno);
    case commit_record::replaced_backup:
      // Once the backup holds what the file held, that is kept aside again before the earlier
      // backup comes back.
      if (is_there(earlier) && !is_there(kept) && !keep_copy(backup, kept)) return false;
      if (is_there(earlier) && !move_over(earlier, backup)) return false;
      break;
    case commit_record::replaced:
      if (!is_there(kept) && is_there(backup) && std::rename(backup.c_str(), kept.c_str()) != 0) {
        return false;
      }
      break;
  }
  return !is_there(kept) || move_over(kept, file);
}

// Every step can be taken again: each looks at what is there before it acts. Of a change that was
// done, only what it left is removed.
bool undo(const commit_record& record) {
  std::vector<std::string> temporaries;
  for (const auto& file : record.files) temporaries.push_back(file + record.suffix);
  remove_abandoned_takers(temporaries);
  const bool finished = record.stage == commit_record::done;
  bool undone = true;
  const auto failed = [&](std::string_view what, const std::string& file) {
    undone = log_failure(CONFIG, "cannot {} '{}': {}", what, file, errno_text());
  };
  // The files added come first, so that no file in place names one that is not there.
  std::for_each(record.entries.rbegin(), record.entries.rend(), [&](const auto& entry) {
    if (finished) {
      const std::string earlier = earlier_of(entry.file, record.suffix);
      if (unlink(earlier.c_str()) != 0 && !is_missing(errno)) failed("remove", earlier);
    } else if (!undo_change(entry, record.suffix)) {
      failed("put back", entry.file);
    }
  });
  for (const auto& temporary : temporaries) {
    // A directory of that name was there before, and is no file of this change.
    if (!directory_exists(temporary) && unlink(temporary.c_str()) != 0 && !is_missing(errno)) {
      failed("remove", temporary);
    }
    // Left by a writer that was killed.
    if (dot_lock_exists(temporary) && !dot_lock_is_held(temporary)) release_dot_lock(temporary);
  }
  if (finished) return undone;
  // One that holds a file of another change stays.
  std::for_each(record.directories.rbegin(), record.directories.rend(),
                [](const std::string& path) { rmdir(path.c_str()); });
  return sync_directories_of(record.files, record.directories) && undone;
}

}  // namespace

config_transaction::~config_transaction() {
  if (begun_) abandon();
}

bool config_transaction::is_usable_suffix(std::string_view suffix) {
  return !suffix.empty() && suffix != backup_suffix && suffix.find('/') == std::string_view::npos &&
         std::ranges::none_of(suffix, is_control);
}

bool config_transaction::has_names_of_its_own(const std::string& journal) const {
  std::map<std::string, std::string> names;
  const auto claim = [&](const std::string& path, std::string what) {
    if (split_path(path).file.size() > NAME_MAX) {
      return log_failure(CONFIG, "'{}', {}, is longer than a file name may be", path, what);
    }
    const auto [named, is_new] = names.emplace(full_name(path), what);
    return is_new ||
           log_failure(CONFIG, "'{}' cannot be both {} and {}", path, named->second, what);
  };
  bool own = std::ranges::all_of(
      files_, [&](const std::string& file) { return claim(file, "a file of the configuration"); });
  own = own && claim(journal, "the journal of its changes") &&
        claim(staged_journal_of(journal), "the name under which the journal is written");
  for (const auto& file : files_) {
    own = own && claim(file + suffix_, fmt::format("the temporary name of '{}'", file)) &&
          claim(backup_of(file), fmt::format("the backup of '{}'", file)) &&
          claim(kept_of(file, suffix_), fmt::format("the name that keeps '{}'", file)) &&
          claim(earlier_of(file, suffix_),
                fmt::format("the name that keeps the backup of '{}'", file));
  }
  return own;
}

bool config_transaction::begin() {
  if (dry_run_ || begun_ || !is_usable_suffix(suffix_)) return false;
  lock_ = settle_config_set(main_file_);
  if (!lock_) return false;
  record_ = {.suffix = suffix_, .directories = {}, .files = {}, .entries = {}};
  auto mark = write_journal(journal_, head_of(record_), main_file_);
  if (!mark) return false;
  mark_.emplace(std::move(*mark));
  begun_ = true;
  return true;
}

bool config_transaction::make_config_dir(const std::string& directory) {
  errno = ENOENT;
  return !directory.empty() && make_path_dirs(get_reduced_path(directory).value_or(directory));
}

bool config_transaction::make_path_dirs(const std::string& directory) {
  if (directory.empty() || directory_exists(directory)) return true;
  if (!make_path_dirs(split_path(directory).directory)) return false;
  const std::string full = full_name(directory);
  if (std::ranges::count(directories_, full) != 0) return true;
  if (!dry_run_) {
    // Listed first, so that an undo removes it.
    errno = EINVAL;
    if (!begun_ || !append_to_journal(journal_line(directory_tag, full), false)) return false;
    record_.directories.push_back(full);
    if (!make_directory(directory)) return false;
  }
  directories_.push_back(full);
  return true;
}

bool config_transaction::write(const std::string& file, std::string_view contents,
                               std::string_view complaint) {
  const std::string temporary = file + suffix_;
  const std::string full = full_name(file);
  const auto write_aside = [&] {
    errno = EINVAL;
    if (file.empty() || !is_usable_suffix(suffix_) || !make_config_dir(parent_directory(file))) {
      return false;
    }
    if (dry_run_) return true;
    if (!begun_) return false;
    if (std::ranges::count(record_.files, full) == 0) {
      // Listed first, so that an undo removes it.
      if (!append_to_journal(journal_line(file_tag, full), false)) return false;
      record_.files.push_back(full);
    }
    const auto lock = dot_lock::take(temporary, file_lock_wait);
    if (!lock) return false;
    unlink(temporary.c_str());
    auto written = new_file::create(temporary);
    if (!written || !written->take_place_of(file) || !written->write(contents) ||
        !written->finish()) {
      return false;
    }
    written->keep();
    return true;
  };
  if (!write_aside()) return log_failure(CONFIG, "{} '{}': {}", complaint, temporary, errno_text());
  if (std::ranges::count(files_, full) == 0) files_.push_back(full);
  return true;
}

bool config_transaction::moveto_new_configuration() {
  if (!begun_) return false;
  const auto missing = std::ranges::find_if_not(directories_, directory_exists);
  if (missing != directories_.end()) {
    return log_failure(CONFIG, "'{}' directory must exist - internal error", *missing);
  }
  if (!sort_changes() || !append_to_journal(changes_of(record_), true)) return false;
  record_.stage = commit_record::committing;
  if (!put_in_place() || !sync_directories_of(files_, directories_) ||
      !append_to_journal(fmt::format("{}\n", done_line), true)) {
    return false;
  }
  record_.stage = commit_record::done;
  // What it cannot remove of what the change left, the next read or write does.
  static_cast<void>(abandon());
  return true;
}

bool config_transaction::sort_changes() {
  std::vector<commit_record::entry> replaced;
  for (const auto& file : files_) {
    const std::string temporary = file + suffix_;
    if (!file_exists(file)) {
      record_.entries.push_back({commit_record::added, file});
      continue;
    }
    const auto same = file_cmpr(temporary, file);
    if (!same) {
      return log_failure(CONFIG, "moveto_new_configuration: cannot compare '{}' with '{}': {}",
                         temporary, file, errno_text());
    }
    if (*same) {
      // Else the next read would take it for a file that the change left behind.
      if (unlink(temporary.c_str()) != 0) {
        return log_failure(CONFIG, "moveto_new_configuration: cannot remove '{}': {}", temporary,
                           errno_text());
      }
    } else {
      replaced.push_back(
          {is_there(backup_of(file)) ? commit_record::replaced_backup : commit_record::replaced,
           file});
    }
  }
  // The files added take their names first, so that no file in place names one that is not there.
  record_.entries.insert(record_.entries.end(), replaced.begin(), replaced.end());
  return true;
}

// Until every file is in place, what each held is kept under a name of its own, and an earlier
// backup stays as it is.
bool config_transaction::put_in_place() {
  for (const auto& [kind, file] : record_.entries) {
    if (kind != commit_record::added && !keep_copy_logged(file, kept_of(file, suffix_))) {
      return false;
    }
    const std::string temporary = file + suffix_;
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
      return log_rename_failure(temporary, file);
    }
  }
  for (const auto& [kind, file] : record_.entries) {
    const std::string kept = kept_of(file, suffix_);
    if (kind == commit_record::added) continue;
    if (kind == commit_record::replaced_backup &&
        !keep_copy_logged(backup_of(file), earlier_of(file, suffix_))) {
      return false;
    }
    if (!move_over(kept, backup_of(file))) return log_rename_failure(kept, backup_of(file));
  }
  return true;
}

bool config_transaction::append_to_journal(std::string_view text, bool sync) {
  const unique_fd journal = open_file(journal_, O_WRONLY | O_APPEND);
  return (journal && write_all(journal.get(), text) && (!sync || fsync(journal.get()) == 0)) ||
         log_failure(CONFIG, "cannot write the journal '{}': {}", journal_, errno_text());
}

// Takes back whatever the commit did not finish, or removes what a finished one left.
bool config_transaction::abandon() {
  begun_ = false;
  const bool removed = undo(record_) && remove_file(journal_);
  // Readers wait no longer once the journal is gone, or what it tells can be finished by another.
  mark_.reset();
  return removed || log_failure(CONFIG,
                                "'{}' is kept, for the next read or write of the configuration to "
                                "finish",
                                journal_);
}

std::optional<dot_lock> settle_config_set(const std::string& main_file) {
  const std::string journal = journal_of(main_file);
  auto lock = dot_lock::take(journal, file_lock_wait);
  if (!lock) return std::nullopt;
  remove_abandoned_takers({journal});
  if (!remove_file(staged_journal_of(journal))) return std::nullopt;
  // Finished by its writer meanwhile, or there was none.
  if (!is_there(journal)) return lock;
  const auto text = read_file(journal);
  if (!text) {
    log_failure(CONFIG, "cannot read the journal '{}': {}", journal, errno_text());
    return std::nullopt;
  }
  // Its first line is on disk before the change makes anything else, so a journal that a kill cut
  // short of it has nothing to take back.
  if (text->find('\n') == std::string::npos) {
    if (unlink(journal.c_str()) == 0) return lock;
    log_failure(CONFIG, "cannot remove the journal '{}': {}", journal, errno_text());
    return std::nullopt;
  }
  const auto record = parse_journal(*text);
  if (!record) {
    log_failure(CONFIG, "'{}' is not a journal of the configuration", journal);
    return std::nullopt;
  }
  pellard_log(L_LOG_NOTICE, CONFIG, "{} the change of the configuration that '{}' records",
              record->stage == commit_record::done ? "finishing" : "undoing", journal);
  // Readers wait for the set to be whole again. Where the mark cannot be had, they refuse it
  // meanwhile, as they refuse any change cut short.
  const auto mark = mark_journal(journal);
  if (!undo(*record) || unlink(journal.c_str()) != 0) {
    log_failure(CONFIG, "could not take back the change that '{}' records", journal);
    return std::nullopt;
  }
  return lock;
}

bool undo_interrupted_commit(const std::string& main_file) {
  return !is_there(journal_of(main_file)) || settle_config_set(main_file).has_value();
}

std::optional<bool> file_cmpr(const std::string& first, const std::string& second) {
  const auto one = read_file(first);
  const auto other = one ? read_file(second) : std::nullopt;
  if (!other) return std::nullopt;
  return one == other;
}

}  // namespace pellar
