#include "mkdb/index.h"

#include <fcntl.h>

#include "common/base/log.h"
#include "common/base/log_context.h"
#include "mkdb/data_file.h"
#include "mkdb/file_list_update.h"
#include "mkdb/index_line.h"

namespace pellar {
namespace {

class index_build {
 public:
  index_build(const class_struct& klass, auth_area_struct& auth_area, const index_options& options)
      : klass_(klass),
        auth_area_(auth_area),
        options_(options),
        index_files_(build_index_list(klass, options.prefix)) {}

  std::optional<file_list> run(file_list data_files) && {
    if (!enter(data_files)) {
      log_failure(MKDB, "could not add data files to master list");
      return std::nullopt;
    }
    const auto index = [this](file_struct& file) { return index_data_file(file); };
    if (!std::ranges::all_of(data_files, index) || !sort_index_files(index_files_) || !publish()) {
      if (!dropped_.empty()) static_cast<void>(modify_file_list(klass_, {.delete_list = dropped_}));
      return std::nullopt;
    }
    return std::move(entered_);
  }

 private:
  // Index lines need the files' numbers. A file that is listed already keeps its count for now,
  // since it stays in use should the build fail.
  bool enter(file_list& data_files) {
    auto update = file_list_update::begin(klass_);
    if (!update) return false;
    const file_list before = update->entries();
    file_list distinct;
    for (auto& file : data_files) {
      update->add(file, MKDB_LOCK_ON);
      if (find_file_by_id(distinct, file.file_no, MKDB_ALL_FILES) == nullptr)
        distinct.push_back(file);
    }
    std::ranges::copy(before, update->entries().begin());
    data_files = std::move(distinct);
    return update->commit();
  }

  bool index_data_file(file_struct& file) {
    const unique_fd fd = open_file(file.filename, O_RDONLY);
    if (!fd) {
      return log_failure(MKDB, "could not open data file '{}' for reading: {}", file.filename,
                         errno_text());
    }
    set_log_context(file.filename, 0);
    const long lines_before = line_total_;
    data_file_reader reader(fd.get(), klass_, auth_area_, file.file_no, options_.validation);
    bool written = true;
    while (const auto record = reader.mkdb_read_next_record()) {
      ++file.num_recs;
      written = !stop_requested() && index_record(*record);
      if (!written) break;
    }
    if (!written || reader.failed()) {
      return log_failure(MKDB, "error indexing data file '{}'", file.filename);
    }
    (line_total_ > lines_before ? entered_ : dropped_).push_back(file);
    return true;
  }

  bool index_record(const record_struct& record) {
    for (auto& file : index_files_) {
      lines_.clear();
      for (const auto& [attr, value] : record.av_pair_list) {
        if (!mkdb_file_type_equals(convert_file_type(attr->index), file.type())) continue;
        const std::string key = index_key(file.type(), value);
        if (key.empty()) continue;
        encode_index_line({record.offset, record.data_file_no, 0, attr->global_id, key}, lines_);
        ++line_total_;
      }
      if (!file.append(lines_)) return false;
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
    file_list built;
    for (const auto& file : index_files_) {
      if (!file.has_sorted_file()) continue;
      auto entry = file.list_entry(line_total_);
      if (!entry) return false;
      built.push_back(std::move(*entry));
    }
    auto update = file_list_update::begin(klass_);
    if (!update || !is_still_listed(update->entries())) return false;
    const auto mode = options_.hold_lock_flag ? MKDB_LOCK_ON : MKDB_LOCK_OFF;
    for (const auto& file : entered_) {
      update->modify(file);
      if (!options_.hold_lock_flag) update->set_lock(file, MKDB_LOCK_OFF);
    }
    for (const auto& file : built) update->add(entered_.emplace_back(file), mode);
    for (const auto& file : dropped_) update->remove(file);
    if (!update->commit()) return false;
    for (auto& file : index_files_) file.keep();
    return true;
  }

  stop_guard guard_;
  const class_struct& klass_;
  auth_area_struct& auth_area_;
  index_options options_;
  index_list index_files_;
  file_list entered_;
  file_list dropped_;  // data files that gave no index line
  std::string lines_;
  long line_total_ = 0;
};

}  // namespace

std::optional<file_list> index_files(const class_struct& klass, auth_area_struct& auth_area,
                                     file_list data_files, const index_options& options) {
  if (!data_files.empty()) return index_build(klass, auth_area, options).run(std::move(data_files));
  // Even so the class gets its list.
  if (!modify_file_list(klass, {})) return std::nullopt;
  return file_list();
}

bool index_files_by_name(const class_struct& klass, auth_area_struct& auth_area,
                         std::string_view base_dir, std::span<const std::string> names,
                         validate_flags validation) {
  auto files = build_file_list_by_names(MKDB_DATA_FILE, base_dir, names);
  if (files) return index_files(klass, auth_area, std::move(*files), {validation}).has_value();
  if (!validation.quiet)
    log_failure(MKDB, "index_files_by_name: could not generate list of data files");
  return false;
}

bool index_files_by_suffix(const class_struct& klass, auth_area_struct& auth_area,
                           std::string_view suffix, validate_flags validation) {
  auto files = build_file_list_by_suffix(MKDB_DATA_FILE, klass.db_dir, suffix);
  if (files) return index_files(klass, auth_area, std::move(*files), {validation}).has_value();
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
