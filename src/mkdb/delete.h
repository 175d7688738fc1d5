// Deleting records. A record is marked where it lies and its data file's count drops. Its index
// lines stay: a search that follows one finds an empty record, and passes over it.
#pragma once

#include <optional>
#include <string>

#include "mkdb/fileinfo.h"
#include "mkdb/records.h"

namespace pellar {

// What it takes to undo a deletion.
struct deleted_record {
  const class_struct* klass;
  int data_file_no;
  std::string filename;
  off_t offset;
  std::string bytes;  // as they were
};

// The record is marked in one write and synced, where it was found and only while that place still
// holds it, unchanged and not deleted: it may have moved in a rebuild since. Nothing after a
// failure, which changes nothing.
[[nodiscard]] std::optional<deleted_record> mkdb_delete_record(const record_struct& record);
bool mkdb_restore_record(const deleted_record& deleted);

// For whoever holds the lock of the class's list, and keeps the count. The ID of the record that
// begins at the offset, when it is not deleted.
std::optional<std::string> live_record_id_at(const std::string& path, off_t offset);
// Marks the record that begins there, in one write, synced.
[[nodiscard]] bool mark_record_at(const std::string& path, off_t offset);

// Every record or none: a failure puts back those deleted before it. False then, and for an empty
// list.
[[nodiscard]] bool mkdb_delete_record_list(const record_list& records);

// Sets the deleted flag in those lines of one index file that point at a record, and lowers the
// entry's count by their number.
[[nodiscard]] bool mkdb_delete_index_entry(file_struct& index_file, int data_file_no, off_t offset);

}  // namespace pellar
