// Index files in the making. Lines are appended in any order and sorted once, at the end: a small
// batch in memory, anything larger by the system's sort, which keeps memory bounded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/base/new_file.h"
#include "mkdb/fileinfo.h"

namespace pellar {

// Name prefixes: for the indexer and transfers, and for registrations and the repacker.
inline constexpr std::string_view index_prefix = "index";
inline constexpr std::string_view added_index_prefix = "addind";

// Whatever it has on disk under a temporary name goes away with it.
class index_fp_struct {
 public:
  index_fp_struct(mkdb_file_type type, std::string directory, std::string_view prefix);

  [[nodiscard]] mkdb_file_type type() const { return type_; }
  [[nodiscard]] const std::string& real_filename() const { return real_filename_; }
  // The unsorted lines, once there are too many to hold in memory.
  [[nodiscard]] std::string tmp_filename() const { return real_filename_ + ".tmp"; }

  [[nodiscard]] bool append(std::string_view text);
  // Writes and syncs the sorted file, unless there are no lines.
  [[nodiscard]] bool sort();
  [[nodiscard]] bool has_sorted_file() const { return sorted_.has_value(); }
  // The sorted file's entry for the master file list; nothing, and logged, when the file is gone.
  [[nodiscard]] std::optional<file_struct> list_entry(long num_recs) const;
  // To be called once the list names the file, which it may do by its temporary name.
  void keep();

 private:
  bool create_sorted_file();
  bool spill();

  mkdb_file_type type_;
  std::string directory_;
  std::string prefix_;
  std::string real_filename_;
  std::string batch_;
  std::optional<new_file> unsorted_;
  std::optional<new_file> sorted_;
};

using index_list = std::vector<index_fp_struct>;

// One file for each kind of index that the class's attributes use.
index_list build_index_list(const class_struct& klass, std::string_view prefix = index_prefix);
index_fp_struct* find_index_file_by_type(index_list& files, mkdb_file_type type);
[[nodiscard]] bool sort_index_files(index_list& files);

// "<directory>/<prefix>-<kind>-%d.ndx".
std::string generate_index_file_basename(mkdb_file_type type, std::string_view directory,
                                         std::string_view prefix);

// The lines in the order, and with the bytes, that the system's sort would give.
std::string sort_index_lines(std::string_view text);

}  // namespace pellar
