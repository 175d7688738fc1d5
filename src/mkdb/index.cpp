#include "mkdb/index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/base/log.h"
#include "common/base/log_context.h"
#include "mkdb/child_work.h"
#include "mkdb/data_file.h"
#include "mkdb/data_pieces.h"
#include "mkdb/file_list_update.h"
#include "mkdb/index_line.h"
#include "mkdb/leftovers.h"

namespace pellar {
namespace {

// What a worker found in one piece of a data file.
struct piece_count {
  long records;
  long lines;
  bool done;
};

class index_build {
 public:
  index_build(const class_struct& klass, auth_area_struct& auth_area, const index_options& options)
      : klass_(klass),
        auth_area_(auth_area),
        options_(options),
        index_files_(build_index_list(klass, options.prefix)) {}

  std::optional<file_list> run(file_list data_files) && {
    if (options_.one_update && worker_count(data_files) == 1) {
      return std::move(*this).run_in_one_update(std::move(data_files));
    }
    if (!enter(data_files)) {
      log_failure(MKDB, "could not add data files to master list");
      return std::nullopt;
    }
    const auto index = [this](file_struct& file) { return index_data_file(file); };
    const int workers = worker_count(data_files);
    const bool indexed =
        workers > 1 ? index_in_workers(data_files, workers)
                    : std::ranges::all_of(data_files, index) && sort_index_files(index_files_);
    if (!indexed || !publish()) {
      if (!replacing_ && !dropped_.empty())
        static_cast<void>(modify_file_list(klass_, {.delete_list = dropped_}));
      return std::nullopt;
    }
    remove_deleted_data_files();
    return std::move(entered_);
  }

 private:
  // Nothing is written before the build is done, and a failure leaves the list as it was.
  std::optional<file_list> run_in_one_update(file_list data_files) && {
    auto update = file_list_update::begin(klass_);
    if (!update) {
      log_failure(MKDB, "could not add data files to master list");
      return std::nullopt;
    }
    enter_into(*update, data_files);
    const auto index = [this](file_struct& file) { return index_data_file(file); };
    if (!std::ranges::all_of(data_files, index) || !sort_index_files(index_files_) ||
        !publish_into(*update)) {
      return std::nullopt;
    }
    return std::move(entered_);
  }

  bool enter(file_list& data_files) {
    auto update = file_list_update::begin(klass_, options_.replace_list);
    if (!update) return false;
    // A damaged list is replaced too: no change can be made to it. So is one that names no index
    // file, which a build killed before it had any leaves with its data files locked.
    replacing_ = options_.replace_list;
    return !enter_into(*update, data_files) || update->is_damaged() || update->commit();
  }

  // Index lines need the files' numbers. A file that is listed already keeps its number, and its
  // count for now, since it stays in use should the build fail. A rebuild only numbers the files:
  // the list in force gains no entry that a kill could leave locked. Whether the list has to be
  // written.
  bool enter_into(file_list_update& update, file_list& data_files) {
    // What a killed program left is no part of the build; its data files are gone now. A
    // registration looks only now and then, or when it has met a lock of a program that ended.
    const bool sweeps = !options_.one_update || is_sweep_due(klass_);
    const bool swept = sweeps && remove_leftovers(klass_, update.entries());
    if (swept) {
      std::erase_if(data_files, [](const file_struct& file) {
        return !get_path_status(file.filename) && errno == ENOENT;
      });
    }
    const file_list before = update.entries();
    file_list distinct;
    for (auto& file : data_files) {
      update.add(file, replacing_ ? MKDB_LOCK_OFF : MKDB_LOCK_ON);
      if (find_file_by_id(distinct, file.file_no, MKDB_ALL_FILES) == nullptr)
        distinct.push_back(file);
    }
    data_files = std::move(distinct);
    if (replacing_) {
      update.entries() = before;
      return swept;
    }
    std::ranges::copy(before, update.entries().begin());
    return true;
  }

  // The whole file, in this process.
  bool index_data_file(file_struct& file) {
    piece_count count{};
    const auto go_on = [] { return true; };
    if (!index_piece({.file = 0, .begin = 0, .end = to_the_end}, file, count, go_on)) return false;
    file.num_recs += count.records;
    (count.lines > 0 ? entered_ : dropped_).push_back(file);
    return true;
  }

  [[nodiscard]] int worker_count(const file_list& data_files) const {
    const index_sharing& sharing = options_.sharing;
    off_t total = 0;
    for (const auto& file : data_files) total += std::max<off_t>(file.size, 0);
    if (total < sharing.shared_from || sharing.most_workers < 2) return 1;
    return static_cast<int>(std::clamp<off_t>(total / std::max<off_t>(sharing.least_share, 1), 1,
                                              sharing.most_workers));
  }

  // Each worker indexes a share of the data files into sorted runs, and then the runs of each kind
  // are joined, the kinds side by side.
  bool index_in_workers(const file_list& data_files, int workers) {
    const auto shares = share_data_files(data_files, workers, data_line_limit(auth_area_));
    std::vector<std::size_t> first_piece;  // of each share, among all pieces
    std::size_t pieces = 0;
    for (const auto& share : shares) {
      first_piece.push_back(pieces);
      pieces += share.size();
    }
    auto counts = shared_array<piece_count>::create(pieces);
    auto runs = shared_array<int>::create(shares.size() * index_files_.size());
    if (!counts || !runs) {
      return log_failure(MKDB, "could not share memory with worker processes: {}", errno_text());
    }
    if (!std::ranges::all_of(index_files_, &index_fp_struct::reserve_sorted_file)) return false;

    std::vector<child_job> jobs;
    for (std::size_t worker = 0; worker < shares.size(); ++worker) {
      jobs.emplace_back([&, worker] {
        return work(worker, shares[worker], data_files, counts->data() + first_piece[worker], *runs,
                    options_.sharing.line_memory / shares.size())
                   ? 0
                   : 1;
      });
    }
    const bool worked = all_succeeded(run_in_children(jobs));
    for (std::size_t worker = 0; worker < shares.size(); ++worker) {
      for (std::size_t kind = 0; kind < index_files_.size(); ++kind) {
        index_files_[kind].adopt_runs(static_cast<int>(worker),
                                      (*runs)[worker * index_files_.size() + kind]);
      }
    }
    tally(data_files, shares, *counts);
    return worked && join_runs();
  }

  bool join_runs() {
    std::vector<child_job> joins;
    std::vector<child_job> syncs;
    for (auto& file : index_files_) {
      if (!file.has_runs()) continue;
      if (!file.make_sort_directory()) return false;
      joins.emplace_back([&file] { return file.join_runs(); });
      syncs.emplace_back([&file] { return file.sync_sorted_file() ? 0 : 1; });
    }
    bool joined = true;
    for (const int status : run_in_children(joins)) {
      if (status != 0) joined = log_failure(MKDB, "sort failed: exit status {}", status);
    }
    return joined && all_succeeded(run_in_children(syncs)) &&
           std::ranges::all_of(index_files_, &index_fp_struct::finish_joined);
  }

  // In a worker process.
  bool work(std::size_t worker, const std::vector<data_piece>& share, const file_list& data_files,
            piece_count* counts, shared_array<int>& runs, std::size_t line_memory) {
    for (std::size_t kind = 0; kind < index_files_.size(); ++kind) {
      index_files_[kind].collect_runs(static_cast<int>(worker),
                                      &runs[worker * index_files_.size() + kind]);
    }
    const auto write_runs = [&] {
      return std::ranges::all_of(index_files_, &index_fp_struct::write_run);
    };
    const auto write_runs_when_full = [&] {
      std::size_t held = 0;
      for (const auto& file : index_files_) held += file.batch_size();
      return held <= line_memory || write_runs();
    };
    for (std::size_t n = 0; n < share.size(); ++n) {
      const file_struct& file = data_files[share[n].file];
      if (!index_piece(share[n], file, counts[n], write_runs_when_full)) return false;
    }
    return write_runs();
  }

  template <class After>
  bool index_piece(const data_piece& piece, const file_struct& file, piece_count& count,
                   const After& after_record) {
    const unique_fd fd = open_file(file.filename, O_RDONLY);
    if (!fd) {
      return log_failure(MKDB, "could not open data file '{}' for reading: {}", file.filename,
                         errno_text());
    }
    const std::size_t line_limit = data_line_limit(auth_area_);
    // Each worker would otherwise read the file up to its piece, which adds up to several readings
    // of the whole file.
    set_log_context(file.filename, [path = file.filename, begin = piece.begin, line_limit] {
      const unique_fd counted = open_file(path, O_RDONLY);
      return counted ? count_lines_before(counted.get(), begin, line_limit) : 0;
    });
    data_file_reader reader(fd.get(), klass_, auth_area_, file.file_no, options_.validation);
    reader.seek(piece.begin);
    bool written = true;
    while (written && reader.position() < piece.end) {
      const auto read = reader.mkdb_read_record();
      if (read.status == REC_EOF || read.status == REC_FATAL) break;
      if (read.status != REC_OK) continue;
      ++count.records;
      const long lines_before = line_total_;
      written = !stop_requested() && index_record(read.record) && after_record();
      count.lines += line_total_ - lines_before;
    }
    if (!written || reader.failed()) {
      return log_failure(MKDB, "error indexing data file '{}'", file.filename);
    }
    count.done = true;
    return true;
  }

  // What the workers found, file by file. A file that not every piece of was read is in neither
  // list, since what it holds is not known.
  void tally(const file_list& data_files, const std::vector<std::vector<data_piece>>& shares,
             shared_array<piece_count>& counts) {
    std::vector<file_struct> files = data_files;
    std::vector<long> lines(files.size());
    std::vector<bool> complete(files.size(), true);
    std::size_t n = 0;
    for (const auto& share : shares) {
      for (const auto& piece : share) {
        const piece_count& count = counts[n++];
        files[piece.file].num_recs += count.records;
        lines[piece.file] += count.lines;
        line_total_ += count.lines;
        complete[piece.file] = complete[piece.file] && count.done;
      }
    }
    for (std::size_t file = 0; file < files.size(); ++file) {
      if (complete[file]) (lines[file] > 0 ? entered_ : dropped_).push_back(files[file]);
    }
  }

  // Each value's keys are worked out once, for its lines and for the warning alike.
  bool index_record(const record_struct& record) {
    const auto& pairs = record.av_pair_list;
    keyed_.assign(pairs.size(), false);
    for (auto& file : index_files_) {
      lines_.clear();
      for (std::size_t n = 0; n < pairs.size(); ++n) {
        const auto& [attr, value] = pairs[n];
        if (!mkdb_file_type_equals(convert_file_type(attr->index), file.type())) continue;
        const std::string key = index_key(file.type(), value);
        if (key.empty()) continue;
        keyed_[n] = true;
        encode_index_line({record.offset, record.data_file_no, 0, attr->global_id, key}, lines_);
        ++line_total_;
      }
      if (!file.append(lines_)) return false;
    }
    // Registrations refuse such a key; a file written by hand may still hold one.
    for (std::size_t n = 0; n < pairs.size(); ++n) {
      const av_pair_struct& pair = pairs[n];
      if (keyed_[n] || !pair.attr->is_primary_key || pair.attr->index == INDEX_NONE) continue;
      pellard_log(L_LOG_WARNING, MKDB,
                  "record '{}' {}: its {} '{}' gives its index no key, so no search by it finds "
                  "the record",
                  or_else(value_of(record, "ID"), "unknown"), file_context_str(), pair.attr->name,
                  pair.value);
      break;
    }
    return true;
  }

  // The list is not locked during the build, and may have been started afresh meanwhile.
  [[nodiscard]] bool is_still_listed(const file_list& entries) const {
    return std::ranges::all_of(entered_, [&](const file_struct& file) {
      const file_struct* const listed = find_file_by_id(entries, file.file_no, MKDB_DATA_FILE);
      return (listed != nullptr && iequals(listed->filename, file.filename)) ||
             log_failure(MKDB, "data file '{}' left the master file list while it was indexed",
                         file.filename);
    });
  }

  bool publish() {
    left_out_ = dropped_;
    auto update = file_list_update::begin(klass_, replacing_);
    if (update && replacing_) return replace_into(*update);
    return update && is_still_listed(update->entries()) && publish_into(*update);
  }

  // The data files that the build indexed and its index files become the whole list. The index
  // files of the list in force go once it is replaced: a search that still reads them finds them
  // gone and reads the new list, and a kill before they are removed leaves them to the next sweep.
  bool replace_into(file_list_update& update) {
    const file_list in_force = update.entries();
    file_list& entries = update.entries();
    entries = entered_;
    // Numbers are handed out after the last entry.
    std::ranges::sort(entries, {}, &file_struct::file_no);
    dropped_.clear();
    if (!publish_into(update)) return false;
    for (const auto& entry : in_force) {
      if (mkdb_file_type_equals(entry.type, MKDB_ALL_INDEX_FILES) &&
          find_file_by_name(entries, entry.filename, MKDB_ALL_FILES) == nullptr) {
        unlink(entry.filename.c_str());
      }
    }
    return true;
  }

  // A data file whose records are all deleted has left the list, but stays as long as a list that
  // a reader may take names it: a reader without "local.db" takes "local.db.bak". So the list in
  // force is written again, which makes it its own backup, before the files go. A reader that
  // still holds an older list finds them gone, and reads the new one, as it does for index files.
  void remove_deleted_data_files() {
    const std::size_t line_limit = data_line_limit(auth_area_);
    std::erase_if(left_out_, [&](const file_struct& file) {
      return !holds_only_deleted_records(file.filename, line_limit) ||
             dot_lock_is_held(file.filename);
    });
    if (left_out_.empty()) return;
    auto update = file_list_update::begin(klass_);
    if (!update) return;
    std::erase_if(left_out_, [&](const file_struct& file) {
      return find_file_by_name(update->entries(), file.filename, MKDB_ALL_FILES) != nullptr;
    });
    if (left_out_.empty() || !update->commit()) return;
    for (const auto& file : left_out_) {
      if (unlink(file.filename.c_str()) == 0) {
        pellard_log(L_LOG_NOTICE, MKDB, "removed '{}', whose records are all deleted",
                    file.filename);
      }
    }
  }

  bool publish_into(file_list_update& update) {
    file_list built;
    for (const auto& file : index_files_) {
      if (!file.has_sorted_file()) continue;
      auto entry = file.list_entry(line_total_);
      if (!entry) return false;
      built.push_back(std::move(*entry));
    }
    const auto mode = options_.hold_lock_flag ? MKDB_LOCK_ON : MKDB_LOCK_OFF;
    for (const auto& file : entered_) {
      update.modify(file);
      if (!options_.hold_lock_flag) update.set_lock(file, MKDB_LOCK_OFF);
    }
    for (const auto& file : built) update.add(entered_.emplace_back(file), mode);
    for (const auto& file : dropped_) update.remove(file);
    if (!update.commit()) return false;
    for (auto& file : index_files_) file.keep();
    return true;
  }

  stop_guard guard_;
  const class_struct& klass_;
  auth_area_struct& auth_area_;
  index_options options_;
  index_list index_files_;
  file_list entered_;
  file_list dropped_;   // data files that gave no index line
  file_list left_out_;  // of them, those that the list in force no longer names
  std::string lines_;
  std::vector<char> keyed_;  // of each pair of the record: whether it gave a line
  long line_total_ = 0;
  bool replacing_ = false;  // the build's list takes the place of the one in force
};

}  // namespace

// Beyond sixteen, the system's sort would join the runs of a kind in more than one pass.
int index_sharing::default_worker_count() { return std::min(processor_count(), 16); }

std::optional<file_list> index_files(const class_struct& klass, auth_area_struct& auth_area,
                                     file_list data_files, const index_options& options) {
  if (!data_files.empty()) return index_build(klass, auth_area, options).run(std::move(data_files));
  // Even so the class gets its list, which a rebuild of nothing empties.
  auto update = file_list_update::begin(klass, options.replace_list);
  if (!update) return std::nullopt;
  const file_list index_files = filter_file_list(MKDB_ALL_INDEX_FILES, update->entries());
  const bool emptied = options.replace_list && (update->is_damaged() || !update->entries().empty());
  if (emptied) update->entries().clear();
  if (!update->commit()) return std::nullopt;
  if (emptied) unlink_file_list(index_files);
  return file_list();
}

bool index_files_by_name(const class_struct& klass, auth_area_struct& auth_area,
                         std::string_view base_dir, std::span<const std::string> names,
                         validate_flags validation, bool replace_list) {
  auto files = build_file_list_by_names(MKDB_DATA_FILE, base_dir, names);
  if (files) {
    return index_files(klass, auth_area, std::move(*files),
                       {.validation = validation, .replace_list = replace_list})
        .has_value();
  }
  if (!validation.quiet)
    log_failure(MKDB, "index_files_by_name: could not generate list of data files");
  return false;
}

bool index_files_by_suffix(const class_struct& klass, auth_area_struct& auth_area,
                           std::string_view suffix, validate_flags validation, bool replace_list) {
  auto files = build_file_list_by_suffix(MKDB_DATA_FILE, klass.db_dir, suffix);
  if (files) {
    return index_files(klass, auth_area, std::move(*files),
                       {.validation = validation, .replace_list = replace_list})
        .has_value();
  }
  if (!validation.quiet) log_failure(MKDB, "index_files_by_suffix: could not generate file list");
  return false;
}

bool discard_files(const class_struct& klass, const file_list& files) {
  const auto is_discarded = [&](const file_struct& entry) {
    return std::ranges::any_of(files,
                               [&](const file_struct& file) { return has_same_name(file, entry); });
  };
  auto update = file_list_update::begin(klass);
  if (update && (std::erase_if(update->entries(), is_discarded) == 0 || update->commit())) {
    unlink_file_list(files);
    return true;
  }
  const auto list = get_file_list(klass);
  const auto is_in_use = [&](const file_struct& entry) {
    return !entry.lock && is_discarded(entry);
  };
  if (!list || std::ranges::any_of(list->entries, is_in_use)) return false;
  unlink_file_list(files);
  return true;
}

}  // namespace pellar
