// The master file list of a class, "local.db": which data and index files make up the class.
//
// Each entry is six tag lines (type, file, file_no, size, num_recs, lock), and "---" stands between
// two entries. Readers take no lock. They can do without because the list is only ever replaced
// whole (see file_list_update.h), and because a file that is still being built is flagged as
// locked, and ignored.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/config/model.h"

namespace pellar {

enum mkdb_file_type {
  MKDB_NO_FILE,
  MKDB_ALL_FILES,  // for filters
  MKDB_DATA_FILE,
  MKDB_ALL_INDEX_FILES,  // for filters
  MKDB_EXACT_INDEX_FILE,
  MKDB_SOUNDEX_INDEX_FILE,
  MKDB_CIDR_INDEX_FILE,
};

bool mkdb_file_type_equals(mkdb_file_type type1, mkdb_file_type type2);

struct file_struct {
  mkdb_file_type type = MKDB_NO_FILE;
  std::string filename{};
  int file_no = 0;  // unique in the list; index lines name their data file by it
  off_t size = 0;
  long num_recs = 0;
  bool lock = false;
  // For a new index file, until the list names it: where it lies, and its name with "%d" in place
  // of the number.
  std::string tmp_filename{};
  std::string base_filename{};
};

using file_list = std::vector<file_struct>;

// Where the class's list and index files lie: its db_dir, or the root directory if it has none.
inline std::string class_directory(const class_struct& klass) {
  return std::string(or_else(klass.db_dir, "."));
}

enum master_inst_type { MFL_READ, MFL_WRITE, MFL_BACKUP };

// The path of "local.db", "local.db.write" or "local.db.bak".
std::string master_file_path(const class_struct& klass, master_inst_type instance);

struct master_list {
  file_list entries;
  bool complete = true;  // false when a faulty entry ended the reading before the end of the list
  // The reading of "local.db" that the process keeps, which is_current_file_list asks after; 0
  // when none is kept.
  unsigned long version = 0;
  // When this process wrote the list: the version of the one that it read and replaced with it.
  unsigned long replaced = 0;
};

master_list parse_file_list(std::string text);
std::string format_file_list(const file_list& entries);

// Empty for a class that has never been indexed; nothing, and logged, when it cannot be read. The
// last list that the process read or wrote of each class is kept, so that reading it again costs a
// copy and not a parse. What is kept holds a descriptor only while the list is too young for its
// status to tell it from a later one (see kept_file.h), within the budget of cached_fd.
[[nodiscard]] std::optional<master_list> get_file_list(const class_struct& klass);
// Keeps what a writer has just installed, under the list's lock: `replaced` is the version of the
// list it read.
void remember_file_list(const class_struct& klass, const file_list& entries,
                        unsigned long replaced);
// Whether "local.db" is still the list of that version. What is held of a kept list that is not
// "local.db" any longer is let go of.
[[nodiscard]] bool is_current_file_list(const class_struct& klass, unsigned long version);
// Whether the kept list of the class is held open.
[[nodiscard]] bool holds_file_list(const class_struct& klass);
// Whether "local.db" is a list that this process wrote over the list of that version.
[[nodiscard]] bool is_own_successor(const class_struct& klass, unsigned long version);
void forget_file_list(const class_struct& klass);
// For a new configuration, whose classes may lie elsewhere.
void forget_file_lists();
// The lists of the class with that name, or of all classes of the area when the name is empty.
[[nodiscard]] std::optional<file_list> get_file(std::string_view class_name,
                                                std::string_view auth_area_name);
// The class's directory, or the area's when the class name is empty.
std::optional<std::string> get_dir(std::string_view class_name, std::string_view auth_area_name);

// The unlocked entries of that type; with MKDB_ALL_FILES, every entry.
file_list filter_file_list(mkdb_file_type type, const file_list& entries);
const file_struct* find_file_by_id(const file_list& entries, int id, mkdb_file_type type);
const file_struct* find_file_by_name(const file_list& entries, std::string_view name,
                                     mkdb_file_type type);

// 0 when a list cannot be read.
long records_in_auth_area(const auth_area_struct& auth_area);

// Entries for files that exist; nothing for one that does not.
std::optional<file_struct> build_base_file_struct(const std::string& file_name, mkdb_file_type type,
                                                  long num_recs);
std::optional<file_struct> build_tmp_base_file_struct(const std::string& tmp_filename,
                                                      std::string base_template,
                                                      mkdb_file_type type, long num_recs);
// Nothing, and logged, when one of the files does not exist.
std::optional<file_list> build_file_list_by_names(mkdb_file_type type, std::string_view base_dir,
                                                  std::span<const std::string> names);
// In the directory's own order. Nothing when the suffix is empty or the directory cannot be read.
std::optional<file_list> build_file_list_by_suffix(mkdb_file_type type, const std::string& base_dir,
                                                   std::string_view suffix);

// Whether two files of one class directory are the same, however their paths are spelled.
bool has_same_name(const file_struct& a, const file_struct& b);

// Removes the files themselves.
void unlink_file_list(const file_list& entries);

}  // namespace pellar
