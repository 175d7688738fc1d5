// The one reader of configuration files. It keeps the log context on the line being read, so that
// a caller's messages can end with file_context_str().
#pragma once

#include <optional>
#include <string>

#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"

namespace pellar {

// The views that it hands out last until the next call.
class tag_reader {
 public:
  // Empty, with errno set, when the file cannot be read.
  [[nodiscard]] static std::optional<tag_reader> open(const std::string& path,
                                                      std::size_t limit = max_line);

  // For a file of whole lines: the next that is neither empty nor a comment.
  std::optional<std::string_view> next_line();
  // For a file of settings: the next tag line.
  std::optional<tag_line> next_tag();

  // For a file of records: begins the next record; false after the last.
  bool next_record();
  // The next tag line of that record.
  std::optional<tag_line> next_in_record();
  [[nodiscard]] bool record_has_content() const { return has_content_; }
  // Whether the end of the file ended the record, rather than a separator.
  [[nodiscard]] bool at_end() const { return at_end_; }

 private:
  explicit tag_reader(line_reader lines) : lines_(std::move(lines)) {}

  line_reader lines_;
  bool has_content_ = false;
  bool at_end_ = false;
};

}  // namespace pellar
