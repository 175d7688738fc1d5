#include "common/editor/transaction.h"

#include <unistd.h>

#include <algorithm>

#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"

namespace pellar {

bool config_transaction::make_config_dir(const std::string& directory) {
  errno = ENOENT;
  return !directory.empty() && make_path_dirs(get_reduced_path(directory).value_or(directory));
}

bool config_transaction::make_path_dirs(const std::string& directory) {
  if (directory.empty() || directory_exists(directory)) return true;
  if (!make_path_dirs(split_path(directory).directory) || mkdir(directory.c_str(), 0755) != 0) {
    return false;
  }
  directories_.push_back(directory);
  return true;
}

bool config_transaction::write(const std::string& file, std::string_view contents,
                               std::string_view complaint) {
  const std::string temporary = file + suffix_;
  const auto write_aside = [&] {
    errno = EINVAL;
    if (file.empty() || suffix_.empty() || !make_config_dir(parent_directory(file))) return false;
    const auto lock = dot_lock::take(temporary, file_lock_wait);
    if (!lock) return false;
    unlink(temporary.c_str());
    auto written = new_file::create(temporary);
    if (written) written->take_permissions_of(file);
    if (!written || !written->write(contents) || !written->finish()) return false;
    written->keep();
    return true;
  };
  if (!write_aside()) return log_failure(CONFIG, "{} '{}': {}", complaint, temporary, errno_text());
  if (std::ranges::count(files_, file) == 0) files_.push_back(file);
  return true;
}

bool config_transaction::moveto_new_configuration() {
  const auto missing = std::ranges::find_if_not(directories_, directory_exists);
  if (missing != directories_.end()) {
    return log_failure(CONFIG, "'{}' directory must exist - internal error", *missing);
  }
  for (const auto& file : files_) {
    const std::string temporary = file + suffix_;
    if (file_cmpr(temporary, file)) {
      unlink(temporary.c_str());
    } else if (!install_file(temporary, file, file + ".old")) {
      return log_failure(CONFIG,
                         "moveto_new_configuration: error in renaming file '{}' to '{}': {}",
                         temporary, file, errno_text());
    }
  }
  files_.clear();
  directories_.clear();
  return true;
}

void config_transaction::remove_tmp_config() {
  for (const auto& file : files_) unlink((file + suffix_).c_str());
  // One that holds a committed file stays.
  std::for_each(directories_.rbegin(), directories_.rend(),
                [](auto& path) { rmdir(path.c_str()); });
}

bool file_cmpr(const std::string& first, const std::string& second) {
  const auto contents = read_file(first);
  return contents && contents == read_file(second);
}

}  // namespace pellar
