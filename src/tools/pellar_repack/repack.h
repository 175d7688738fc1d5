// Merging the index files of a class into one of each kind.
#pragma once

#include <string>

#include "tools/tool.h"

namespace pellar {

struct repack_options_struct {
  std::string config_file{};
  selection selected{};
  std::string substring{};  // only files whose path holds it
  long size_threshold = 0;  // above 0: only files with at most so many recorded lines
  bool dry_run_flag = false;
  bool validate_flag = true;  // only shown
  bool verbose_flag = false;
  bool delete_flag = true;
};

// A class for which it fails keeps all its files, listed and on disk.
[[nodiscard]] bool run_repack(const repack_options_struct& options);

}  // namespace pellar
