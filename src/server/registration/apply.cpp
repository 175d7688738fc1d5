#include "server/registration/apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/base/file_names.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"
#include "common/base/timestamps.h"
#include "common/config/soa.h"
#include "mkdb/data_file.h"
#include "mkdb/delete.h"
#include "mkdb/index.h"
#include "mkdb/replacement_note.h"

namespace pellar {
namespace {

// Later than every serial number and every record that it replaces, so that secondaries notice the
// change and a client with the old value is known to be outdated.
std::string generate_updated(const std::vector<auth_area_struct*>& areas,
                             const record_list& replaced) {
  std::string stamp;
  for (const auth_area_struct* area : areas) {
    stamp = std::max(stamp, get_updated_timestamp(area->serial_no));
  }
  for (const auto& record : replaced) {
    const std::string_view updated = value_of(record, "Updated");
    if (is_timestamp(updated)) stamp = std::max(stamp, get_updated_timestamp(updated));
  }
  return stamp;
}

// What writers of an SOA file that were killed left beside it: the replacements that they staged,
// with the backup that moving one into place makes, and the temporary files of their lock's
// takers. Every writer holds that lock while it stages, so under it none of these is in use.
void remove_left_beside(const std::string& soa_file) {
  const auto [directory, file] = split_path(soa_file);
  const std::string taker = "." + file + ".";
  std::error_code error;
  for (std::filesystem::directory_iterator found(directory.empty() ? "." : directory, error), end;
       !error && found != end; found.increment(error)) {
    const std::string name = found->path().filename();
    const bool removed = is_staged_name(name, file) ? unlink(found->path().c_str()) == 0
                         : name.starts_with(taker)  ? remove_abandoned_taker_file(found->path())
                                                    : false;
    if (removed) {
      pellard_log(L_LOG_NOTICE, CONFIG, "removed '{}', which a program that ended left",
                  found->path().string());
    }
  }
}

// An area's SOA file with the new serial, written and synced beside the old one before the database
// changes, so that a full disk fails the registration while nothing has changed yet. Only moving it
// into place is left for the end.
class soa_update {
 public:
  static std::optional<soa_update> stage(auth_area_struct& area, const std::string& updated) {
    auto lock = dot_lock::take(area.soa_file, placeholder_wait);
    if (!lock) {
      log_failure(CONFIG, "write_soa_file: can not establish lock for soa file {}: {}",
                  area.soa_file, errno_text());
      return std::nullopt;
    }
    remove_left_beside(area.soa_file);
    soa_values soa = area;
    soa.serial_no = updated;
    auto file = staged_file::stage(area.soa_file, format_soa(soa));
    if (!file) {
      log_failure(CONFIG, "write_soa_file: can not open soa file {}: {}", area.soa_file,
                  errno_text());
      return std::nullopt;
    }
    return soa_update(area, updated, std::move(*lock), std::move(*file));
  }

  bool commit() {
    if (!file_.commit()) {
      return log_failure(CONFIG, "write_soa_file: can not open soa file {}: {}", area_->soa_file,
                         errno_text());
    }
    area_->serial_no = updated_;
    return true;
  }

 private:
  soa_update(auth_area_struct& area, std::string updated, dot_lock lock, staged_file file)
      : area_(&area),
        updated_(std::move(updated)),
        lock_(std::move(lock)),
        file_(std::move(file)) {}

  auth_area_struct* area_;
  std::string updated_;
  dot_lock lock_;
  staged_file file_;
};

// The lock tells whoever sweeps the class directory that the registration of the file still runs;
// left behind by a process that was killed, it tells the opposite. It is taken before the file
// exists, so that no instant leaves a file of a registration that has ended without it.
std::optional<std::pair<dot_lock, new_file>> create_data_file(const class_struct& klass) {
  for (;;) {
    const std::string path = fmt::format("{}/{}", class_directory(klass),
                                         data_file_name(make_timestamp(), unique_part()));
    auto lock = dot_lock::take(path, std::chrono::seconds(0));
    if (!lock) return std::nullopt;
    auto file = new_file::create(path, 0600);
    if (file && !file->give_to_owner_of(class_directory(klass))) return std::nullopt;
    if (file) return std::pair(std::move(*lock), std::move(*file));
    if (errno != EEXIST) return std::nullopt;
  }
}

// Hides the one record of a data file from searches without a new byte on the disk, for when not
// even the master file list can be written.
bool mark_deleted_in_place(const std::string& path, std::string text) {
  bool line_start = true;
  for (char& c : text) {
    if (line_start && c != '\n') c = deletion_mark;
    line_start = c == '\n';
  }
  const unique_fd fd = open_file(path, O_WRONLY);
  return fd && pwrite(fd.get(), text.data(), text.size(), 0) == std::ssize(text) &&
         fsync(fd.get()) == 0;
}

// What has been done so far, and how to take it back.
class change {
 public:
  // The record gets a data file and index files of its own. What it replaces is noted first: once
  // the new record is listed, a kill would leave the ID answering it and the old ones.
  bool index_new_record(const record_struct& record, const record_list& replaced) {
    klass_ = record.klass;
    auto created = create_data_file(*klass_);
    text_ = mkdb_write_record(record);
    if (!created || !created->second.write(text_) || !created->second.finish()) {
      return log_failure(DIRECTIVES, "failed to create data file '{}': {}",
                         created ? created->second.path() : klass_->db_dir, errno_text());
    }
    auto& [lock, file] = *created;
    if (!replaced.empty()) {
      note_ = write_replacement_note(file.path(), replaced);
      if (!note_) return false;
    }
    data_file_lock_ = std::move(lock);
    file.keep();
    added_ = {{MKDB_DATA_FILE, file.path(), 0, std::ssize(text_)}};
    auto entered = index_files(*klass_, *record.auth_area, added_,
                               {.prefix = added_index_prefix, .one_update = true});
    if (!entered || entered->empty()) return false;
    added_ = std::move(*entered);
    return true;
  }

  bool del_record(const record_struct& record) {
    auto deleted = mkdb_delete_record(record);
    if (deleted) deleted_.push_back(std::move(*deleted));
    return deleted.has_value();
  }

  // Before the data file's lock goes, which tells a sweep that the note's maker has ended.
  void finish() const {
    if (note_) remove_replacement_note(*note_);
  }

  // A serial that has been raised stays so: that costs a secondary a needless transfer at most.
  // What cannot be undone keeps its note, for the sweep.
  void undo() const {
    if (!std::ranges::all_of(deleted_, mkdb_restore_record)) {
      pellard_log(L_LOG_CRIT, DIRECTIVES, "a failed registration could not be undone");
      return;
    }
    // When even the list cannot be written any more, a record marked deleted is hidden as well,
    // and its index lines and the list's counts still fit its file.
    if (!added_.empty() && !discard_files(*klass_, added_) &&
        !mark_deleted_in_place(added_.front().filename, text_)) {
      pellard_log(L_LOG_CRIT, DIRECTIVES, "the record of a failed registration is left in '{}'",
                  added_.front().filename);
      return;
    }
    finish();
  }

 private:
  const class_struct* klass_ = nullptr;
  std::string text_;  // of the data file
  std::optional<dot_lock> data_file_lock_;
  std::optional<std::string> note_;  // of the records that the new one replaces
  file_list added_;                  // the data file first
  std::vector<deleted_record> deleted_;
};

}  // namespace

std::vector<auth_area_struct*> areas_changed(const record_struct* record,
                                             const record_list& replaced) {
  std::vector<auth_area_struct*> areas;
  if (record != nullptr) areas.push_back(record->auth_area);
  for (const auto& old : replaced) {
    if (std::ranges::count(areas, old.auth_area) == 0) areas.push_back(old.auth_area);
  }
  return areas;
}

bool apply_registration(record_struct* record, const record_list& replaced) {
  // The values in memory are as old as the process.
  const auto areas = areas_changed(record, replaced);
  if (!std::ranges::all_of(areas, [](auto* area) { return read_soa_file(*area); })) return false;
  const std::string updated = generate_updated(areas, replaced);
  if (record != nullptr) set_attribute_in_record(*record, "Updated", updated);

  std::vector<soa_update> soa_updates;
  for (auth_area_struct* area : areas) {
    auto staged = soa_update::stage(*area, updated);
    if (!staged) return false;
    soa_updates.push_back(std::move(*staged));
  }
  change done;
  if ((record == nullptr || done.index_new_record(*record, replaced)) &&
      std::ranges::all_of(replaced, [&](const auto& old) { return done.del_record(old); }) &&
      std::ranges::all_of(soa_updates, &soa_update::commit)) {
    done.finish();
    return true;
  }
  done.undo();
  return false;
}

}  // namespace pellar
