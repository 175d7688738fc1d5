#include "common/config/read_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/base/files.h"
#include "common/base/line_syntax.h"
#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/main_config.h"
#include "common/config/schema.h"

namespace pellar {
namespace {

bool give_up(std::string_view why) {
  pellard_log(L_LOG_DEBUG, CONFIG, "{}", why);
  return false;
}

const std::string& announce(std::string_view kind, const std::string& file) {
  pellard_log(L_LOG_DEBUG, CONFIG, "reading {} config file ({})", kind, file);
  return file;
}

bool is_same(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool names_file(const std::string& name, int fd) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && stat(name.c_str(), &named) == 0 && is_same(opened, named);
}

// Its list of the files that it replaces ends with "end", and once they are all in place it says
// "done"; the editor holds the set's lock in between.
bool is_cut_short(const std::string& main_file) {
  const auto journal = read_file(journal_of(main_file));
  if (!journal) return false;
  const auto lines = split_list(*journal, '\n');
  return std::ranges::find(lines, "end") != lines.end() &&
         std::ranges::find(lines, "done") == lines.end();
}

}  // namespace

std::string journal_of(const std::string& main_file) { return main_file + ".commit"; }

std::optional<config_set_lock> config_set_lock::take(const std::string& main_file,
                                                     kernel_lock::kind wanted,
                                                     std::chrono::seconds wait) {
  config_set_lock set(wanted);
  if (!set.hold(main_file, wait, true)) return std::nullopt;
  return set;
}

bool config_set_lock::also(const std::string& file, std::chrono::seconds wait) {
  return wanted_ == kernel_lock::exclusive && hold(file, wait, false);
}

bool config_set_lock::hold(const std::string& file, std::chrono::seconds wait, bool until_named) {
  for (;;) {
    // Only one who may change the file can hold its readers off.
    unique_fd fd =
        open_file(file, (wanted_ == kernel_lock::shared ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (!fd && wanted_ == kernel_lock::exclusive && errno != ENOENT) {
      return log_failure(CONFIG, "could not lock '{}': {}", file, errno_text());
    }
    if (!fd) return true;
    // The kernel would make a second lock of one file wait for the first.
    struct stat opened {};
    const auto is_held = [&](const held& other) {
      struct stat status {};
      return fstat(other.fd.get(), &status) == 0 && is_same(status, opened);
    };
    if (fstat(fd.get(), &opened) == 0 && std::ranges::any_of(held_, is_held)) return true;
    auto lock = kernel_lock::take_of_records(fd.get(), wanted_, wait, file);
    if (!lock) return false;
    // An editor that had it put another file in its place meanwhile.
    if (until_named && !names_file(file, fd.get())) continue;
    held_.push_back({std::move(fd), std::move(*lock)});
    return true;
  }
}

bool read_all_config_files(const std::string& config_file, bool chrooted) {
  const auto set = config_set_lock::take(config_file, kernel_lock::shared, file_lock_wait);
  if (!set) return give_up("main config file could not be locked");
  if (is_cut_short(config_file)) {
    return log_failure(CONFIG,
                       "'{}' records a change of the configuration that was cut short; the "
                       "editor's next read or write of it finishes the change",
                       journal_of(config_file));
  }
  if (!read_main_config_file(announce("main", config_file), chrooted)) {
    return give_up("main config file read failed");
  }
  if (!verify_server_config_data()) return give_up("main config file read did not verify");

  const store_current_wd origin;
  chdir_root_dir();
  if (!read_directive_file(announce("directive", get_directive_file())) ||
      !read_extended_directive_file(announce("extended directive", get_x_directive_file()))) {
    return false;
  }
  return read_auth_areas(announce("auth-area", get_auth_area_file())) ||
         give_up("auth-area file read failed");
}

kept_configuration kept_configuration::set_aside() {
  kept_configuration kept;
  kept.settings_ = std::exchange(server_config_data, {});
  kept.directives_ = std::move(get_directive_list());
  kept.areas_ = std::move(get_auth_area_list());
  kept.class_refs_ = std::move(get_class_ref_list());
  get_class_ref_list().clear();
  return kept;
}

void kept_configuration::restore() && {
  destroy_auth_area_list();
  get_class_ref_list() = std::move(class_refs_);
  get_auth_area_list() = std::move(areas_);
  get_directive_list() = std::move(directives_);
  server_config_data = std::move(settings_);
  set_verbosity(server_config_data.verbose);
  static_cast<void>(chdir_root_dir());
}

}  // namespace pellar
