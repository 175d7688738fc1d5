// Indexing: entering data files in their class's master file list together with the index files
// that make their records findable.
#pragma once

#include <optional>
#include <span>

#include "mkdb/fileinfo.h"
#include "mkdb/index_file.h"
#include "mkdb/validate_flag.h"

namespace pellar {

// How a large build shares its data files among worker processes. Smaller builds, registrations
// among them, stay in the calling process.
struct index_sharing {
  off_t shared_from = off_t{8} << 20;  // bytes of data files
  off_t least_share = off_t{4} << 20;  // of one worker
  int most_workers = default_worker_count();
  // For the lines that all workers hold together. A worker that holds its part writes them as a
  // sorted run and goes on, so a class of any size is indexed within it.
  std::size_t line_memory = std::size_t{192} << 20;

  static int default_worker_count();
};

struct index_options {
  validate_flags validation{};
  std::string_view prefix = index_prefix;
  bool hold_lock_flag = false;  // leave everything locked, for the caller to unlock later
  index_sharing sharing{};
  // For a build as short as a registration's: it holds the list's lock throughout, and so reads
  // and writes the list once. A build that needs workers does not.
  bool one_update = false;
  // For a rebuild: the build stands for the whole class, and its list takes the place of the one in
  // force in one step. Until then searches answer from the list in force, which nothing of the
  // build enters.
  bool replace_list = false;
};

// Indexes the data files in one pass each, and gives the entries that now stand in the list: the
// data files that had something to index, then the new index files.
//
// Searches see the whole build at once or nothing of it. After a failure no index file is left,
// and the data files that were new to the list stay in it, locked, unless the build was one
// update.
[[nodiscard]] std::optional<file_list> index_files(const class_struct& klass,
                                                   auth_area_struct& auth_area,
                                                   file_list data_files,
                                                   const index_options& options);

// Names that are not absolute are taken from `base_dir`. With `replace_list`, as above.
[[nodiscard]] bool index_files_by_name(const class_struct& klass, auth_area_struct& auth_area,
                                       std::string_view base_dir,
                                       std::span<const std::string> names,
                                       validate_flags validation, bool replace_list = false);
// Every file of the class's directory whose name ends with the suffix.
[[nodiscard]] bool index_files_by_suffix(const class_struct& klass, auth_area_struct& auth_area,
                                         std::string_view suffix, validate_flags validation,
                                         bool replace_list = false);

// Takes the files out of the list, as far as they are in it, and off the disk. The files go even
// when the list cannot be written, unless searches would then miss them.
bool discard_files(const class_struct& klass, const file_list& files);

}  // namespace pellar
