/*
 * Takes the locks of the areas' data directories in order of device and inode number, and gives
 * all of them or none.
 */
#include "mkdb/area_locks.h"

#include <map>

#include "common/base/files.h"

namespace pellar {

std::optional<std::vector<directory_lock>> lock_areas(
    std::span<const auth_area_struct* const> areas) {
  // Keyed by identity instead of path, so two paths to one directory make one entry.
  std::map<std::pair<dev_t, ino_t>, std::string> directories;
  for (const auth_area_struct* area : areas) {
    const auto status = get_path_status(area->data_dir).value_or(file_status{});
    directories[{status.st_dev, status.st_ino}] = area->data_dir;
  }
  std::vector<directory_lock> locks;
  for (const auto& [identity, path] : directories) {
    auto lock = directory_lock::take(path, placeholder_wait);
    if (!lock) return std::nullopt;
    locks.push_back(std::move(*lock));
  }
  return locks;
}

}  // namespace pellar
