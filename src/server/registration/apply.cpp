#include "server/registration/apply.h"

#include <unistd.h>

#include "common/base/log.h"
#include "common/base/timestamps.h"
#include "common/config/soa.h"
#include "mkdb/delete.h"
#include "mkdb/index.h"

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

bool update_soa_record(auth_area_struct& area, const std::string& updated) {
  area.serial_no = updated;
  return write_soa_file(area);
}

// What has been done so far, and how to take it back.
class change {
 public:
  // The record gets a data file and index files of its own.
  bool index_new_record(const record_struct& record) {
    klass_ = record.klass;
    auto file = create_db_filename(class_directory(*klass_), ".txt");
    const std::string text = mkdb_write_record(record);
    if (!file || !file->write(text) || !file->finish()) {
      return log_failure(DIRECTIVES, "failed to create data file '{}': {}",
                         file ? file->path() : klass_->db_dir, errno_text());
    }
    file->keep();
    added_ = {{MKDB_DATA_FILE, file->path(), 0, std::ssize(text)}};
    auto entered = index_files(*klass_, *record.auth_area, added_, {.prefix = added_index_prefix});
    if (!entered || entered->empty()) return false;
    added_ = std::move(*entered);
    return true;
  }

  bool del_record(const record_struct& record) {
    auto deleted = mkdb_delete_record(record);
    if (deleted) deleted_.push_back(std::move(*deleted));
    return deleted.has_value();
  }

  // A serial that has been raised stays so: that costs a secondary a needless transfer at most.
  void undo() const {
    if (!std::ranges::all_of(deleted_, mkdb_restore_record)) {
      pellard_log(L_LOG_CRIT, DIRECTIVES, "a failed registration could not be undone");
      return;
    }
    // When even the list cannot be written any more, an empty file hides the record as well.
    if (!added_.empty() && !discard_files(*klass_, added_) &&
        truncate(added_.front().filename.c_str(), 0) != 0) {
      pellard_log(L_LOG_CRIT, DIRECTIVES, "the record of a failed registration is left in '{}'",
                  added_.front().filename);
    }
  }

 private:
  const class_struct* klass_ = nullptr;
  file_list added_;  // the data file first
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

  change done;
  if ((record == nullptr || done.index_new_record(*record)) &&
      std::ranges::all_of(replaced, [&](const auto& old) { return done.del_record(old); }) &&
      std::ranges::all_of(areas, [&](auto* area) { return update_soa_record(*area, updated); })) {
    return true;
  }
  done.undo();
  return false;
}

}  // namespace pellar
