// Reading data files.
//
// A data file holds the records of one class as "name:value" lines, with a line that begins "---"
// between two records. Index lines find a record by its byte offset, so a file is never rewritten:
// a record is deleted by overwriting the first character of each of its lines with "_".
#pragma once

#include <optional>

#include "common/base/line_reader.h"
#include "mkdb/records.h"

namespace pellar {

inline constexpr char deletion_mark = '_';

enum rec_parse_result {
  REC_OK,
  REC_FATAL,  // the file could not be read
  REC_INVAL,  // the record failed its checks
  REC_EOF,    // the file ended before any attribute line
  REC_NULL,   // a separator came before any attribute line: an empty or deleted record
};

// `record` holds something only with REC_OK.
template <class Record>
struct read_result {
  rec_parse_result status = REC_EOF;
  Record record{};
  bool has_deleted_lines = false;
  bool has_malformed_lines = false;  // those that are logged unless the reading is quiet
};

// Whether every record of the file is deleted: it has a deleted line, and all its other lines are
// separators or empty. A comment, a line that was not marked or a file that cannot be read says no.
// Lines are taken in pieces of the limit, as the deletion marked them.
bool holds_only_deleted_records(const std::string& path, std::size_t line_limit);

// Reads from the reader's position to the next separator.
read_result<anon_record_struct> mkdb_read_anon_record(line_reader& lines, int data_file_no,
                                                      validate_flags flags);

// The longest line of the area's data files. A master may hold a full line under a short alias,
// and its secondaries get that value under the attribute's whole name.
inline std::size_t data_line_limit(const auth_area_struct& aa) {
  return aa.type == AUTH_AREA_SECONDARY ? max_config_line : max_line;
}

// Reads typed records through a borrowed descriptor. A record that is being deleted at that
// moment is seen whole or not at all. Given the file's path, also borrowed, the reader ends its
// messages with that file and the line; without it, with the caller's context.
class data_file_reader {
 public:
  data_file_reader(int fd, const class_struct& klass, auth_area_struct& auth_area, int data_file_no,
                   validate_flags flags = {}, std::string_view path = {});

  void seek(off_t offset) { lines_.seek(offset); }
  // Where the next record begins.
  [[nodiscard]] off_t position() const { return lines_.position(); }

  read_result<record_struct> mkdb_read_record();
  // Passes over empty, deleted and invalid records.
  std::optional<record_struct> mkdb_read_next_record();
  // Also when the lock of a record that is being deleted did not come.
  [[nodiscard]] bool failed() const { return lines_.failed() || gave_up_; }

 private:
  read_result<anon_record_struct> read_settled(validate_flags flags);
  // How many lines come before the offset.
  long lines_before(off_t offset);

  int fd_;
  line_reader lines_;
  const class_struct& klass_;
  auth_area_struct& auth_area_;
  int data_file_no_;
  validate_flags flags_;
  std::string_view path_;
  // The place up to which the lines are counted.
  off_t counted_to_ = 0;
  long lines_counted_ = 0;
  bool gave_up_ = false;
};

}  // namespace pellar
