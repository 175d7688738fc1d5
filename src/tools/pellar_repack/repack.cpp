/*
 * Merges the index files of each selected class into at most one new file per index type and puts
 * these in the class's master file list. For each class the files are chosen, appended to
 * temporary targets and sorted, and then one update of the list exchanges old for new. The merged
 * files stay on disk meanwhile, collected in a list that run_repack shares between the classes.
 * They are removed only after the last class and a grace period, because a search may still be
 * working from the old list.
 */
#include "tools/pellar_repack/repack.h"

#include <fcntl.h>

#include <array>
#include <unordered_set>

#include "common/base/locks.h"
#include "common/base/log.h"
#include "mkdb/file_list_update.h"
#include "mkdb/index_file.h"
#include "mkdb/leftovers.h"

namespace pellar {
namespace {

// For searches that have just read the old list.
constexpr std::chrono::seconds grace_period{2};

// The work for one index type. The target is not owned: it belongs to the index list that
// repack_index_files builds, which has to outlive the merge.
struct merge {
  index_fp_struct* target;
  file_list sources;
};

// Inside single quotes a shell treats only the quote itself as special, so each one closes the
// word, adds an escaped quote and opens the word again: a'b becomes 'a'\''b'.
std::string shell_word(std::string_view text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? "'\\''" : std::string(1, c);
  return word + "'";
}

bool append_file(const std::string& path, index_fp_struct& target) {
  const unique_fd fd = open_file(path, O_RDONLY);
  if (!fd) return false;
  std::array<char, 65536> block;
  // Starting with a line end lets an empty file pass without adding a blank line to the target.
  char last = '\n';
  ssize_t count = 0;
  while ((count = read(fd.get(), block.data(), block.size())) > 0) {
    // The stop request is looked at before each block, so that even a large file does not hold up
    // a shutdown for long.
    if (stop_requested() || !target.append(std::string_view(block.data(), count))) return false;
    last = block[count - 1];
  }
  // A last line without its end must not run into the next file's first.
  return count == 0 && (last == '\n' || target.append("\n"));
}

bool append_files(const merge& job, const repack_options_struct& options) {
  const std::string destination = job.target->tmp_filename();
  for (const auto& file : job.sources) {
    // A listed file that no longer exists has nothing to add, and the merge goes on without it.
    // Any other error is not passed over.
    if (!get_path_status(file.filename) && errno == ENOENT) continue;
    if (options.dry_run_flag) {
      say(fmt::format("append_files: cat {} >> {}", shell_word(file.filename),
                      shell_word(destination)));
    } else if (!append_file(file.filename, *job.target)) {
      return complain("could not append file {} to {}", file.filename, destination);
    }
  }
  return true;
}

// Puts the new files in the place of the merged ones, in one update.
bool exchange_files(const class_struct& klass, const std::vector<merge>& merges,
                    const file_list& merged) {
  auto update = file_list_update::begin(klass);
  if (!update) return false;
  for (const auto& file : merged) {
    const file_struct* const listed = find_file_by_id(update->entries(), file.file_no, file.type);
    // The list may have changed since the files were chosen. The number and type find the entry,
    // but its name and size must match too, or the update would remove an entry whose content was
    // not what went into the merge.
    if (listed == nullptr || listed->filename != file.filename || listed->size != file.size) {
      return complain("index file {} left the master file list during the repack", file.filename);
    }
  }
  file_list built;
  for (const auto& job : merges) {
    if (!job.target->has_sorted_file()) continue;
    // The new entry's record count is the sum of its sources' counts: 40 and 60 give 100.
    long num_recs = 0;
    for (const auto& file : job.sources) num_recs += file.num_recs;
    auto entry = job.target->list_entry(num_recs);
    if (!entry) return false;
    built.push_back(std::move(*entry));
  }
  // All the new entries exist by now, so a failure to build one cannot leave the update half
  // filled.
  for (auto& file : built) update->add(file, MKDB_LOCK_OFF);
  for (const auto& file : merged) update->remove(file);
  if (!update->commit()) return false;
  // Only after the commit, so that no target is kept for a list that does not name it.
  for (const auto& job : merges) job.target->keep();
  return true;
}

// The merged files of one class, locked until they are removed, so that nobody else removes them
// before the searches that read the old list are done.
struct merged_files {
  const class_struct* klass;
  file_list files;
  std::vector<dot_lock> locks;
};

void delete_files_in_list(const merged_files& merged, const repack_options_struct& options) {
  // An indexer run during the grace period may have given one of the names to a new file.
  const auto list = get_file_list(*merged.klass);
  // Without the list, names in use cannot be told from free ones, so nothing is removed.
  if (!list) return;
  // The views point into the list's entries, so the list has to stay alive and unchanged while the
  // set is used.
  std::unordered_set<std::string_view> in_use;
  for (const auto& entry : list->entries) in_use.insert(entry.filename);

  for (const auto& file : merged.files) {
    const bool goes = file_exists(file.filename) && !in_use.contains(file.filename);
    // In a dry run no exchange took place and the files are still listed, which makes "goes"
    // false; the message then depends on the flags alone.
    if (options.verbose_flag && (goes || options.dry_run_flag)) say("removing " + file.filename);
    if (goes && !options.dry_run_flag) unlink(file.filename.c_str());
  }
}

// One grace period for the whole run, after the last class, however many classes it merged.
void delete_merged_files(const std::vector<merged_files>& all,
                         const repack_options_struct& options) {
  if (all.empty()) return;
  if (!options.dry_run_flag) sleep_for(grace_period);
  for (const auto& merged : all) delete_files_in_list(merged, options);
}

bool repack_index_files(const class_struct& klass, const file_list& files,
                        const repack_options_struct& options, std::vector<merged_files>& removals) {
  index_list targets = build_index_list(klass, added_index_prefix);
  std::vector<merge> merges;
  merged_files merged{&klass, {}, {}};
  for (const auto type : {MKDB_EXACT_INDEX_FILE, MKDB_SOUNDEX_INDEX_FILE, MKDB_CIDR_INDEX_FILE}) {
    merge job{find_index_file_by_type(targets, type), filter_file_list(type, files)};
    // A single file needs no merging. With three exact files, one soundex file and no CIDR file,
    // only the exact ones are merged.
    if (job.target == nullptr || job.sources.size() < 2) continue;
    if (!append_files(job, options)) return false;
    // The sources are copied before the job is moved from on the next step.
    merged.files.insert(merged.files.end(), job.sources.begin(), job.sources.end());
    merges.push_back(std::move(job));
  }
  if (merges.empty()) return true;

  if (options.dry_run_flag) {
    for (const auto& job : merges) {
      say(fmt::format("sorting {} to {}", job.target->tmp_filename(), job.target->real_filename()));
    }
  } else {
    if (options.delete_flag) {
      for (const auto& file : merged.files) {
        // Taken before the exchange and without waiting: if another process holds one of the
        // files, the class fails while its master file list is still unchanged.
        auto lock = dot_lock::take(file.filename, std::chrono::seconds(0));
        if (!lock) return false;
        merged.locks.push_back(std::move(*lock));
      }
    }
    if (!sort_index_files(targets) || !exchange_files(klass, merges, merged.files)) return false;
    if (!options.delete_flag) return true;
  }
  // Moving the locks out with the files keeps them held after this function returns, through the
  // remaining classes and the grace period.
  removals.push_back(std::move(merged));
  return true;
}

bool run_repack_class_aa(const auth_area_struct& area, const class_struct* klass,
                         const repack_options_struct& options,
                         std::vector<merged_files>& removals) {
  if (klass == nullptr) return log_failure(UNKNOWN, "run_repack_class_aa: no class");
  pellard_log(L_LOG_DEBUG, UNKNOWN, "run_repack_class_aa: within auth_area '{}' and class '{}'",
              area.name, klass->name);
  if (!options.dry_run_flag && !remove_leftovers(*klass)) return false;
  const auto list = get_file_list(*klass);
  if (!list) return false;

  file_list files = filter_file_list(MKDB_ALL_INDEX_FILES, list->entries);
  // An empty substring is found at position 0 of every name, so it leaves no file out.
  std::erase_if(files, [&](const file_struct& file) {
    return file.filename.find(options.substring) == std::string::npos ||
           (options.size_threshold > 0 && file.num_recs > options.size_threshold);
  });
  // Having nothing to repack is no failure: the message appears only with -v, and
  // repack_index_files then returns true without any merge.
  if (files.empty() && options.verbose_flag) {
    complain("no index files to repack for {}:{}", area.name, klass->name);
  }
  return repack_index_files(*klass, files, options, removals);
}

}  // namespace

bool run_repack(const repack_options_struct& options) {
  // The classes merged before a failure have their new lists, and their merged files go all the
  // same.
  std::vector<merged_files> removals;
  const auto repack = [&](auth_area_struct& area, const class_struct* klass) {
    return run_repack_class_aa(area, klass, options, removals);
  };
  const bool repacked = for_each_class(options.selected, "repacked", repack);
  // The locks in "removals" are still held here and are let go when it is destroyed, after the
  // files have been dealt with.
  delete_merged_files(removals, options);
  return repacked;
}

}  // namespace pellar
