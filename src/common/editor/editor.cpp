#include "common/editor/editor.h"

#include <unistd.h>

#include <optional>

#include "common/base/files.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/paths.h"
#include "common/base/signals.h"
#include "common/config/auth_area.h"
#include "common/config/main_config.h"
#include "common/config/read_config.h"
#include "common/config/settings.h"
#include "common/editor/verify.h"
#include "common/editor/writers.h"

namespace pellar {
namespace {

// Without a root directory, the working directory is the root.
bool enter_root_dir() { return get_root_dir().empty() || chdir_root_dir(); }

// The process holds one configuration. These name the read or reset that filled it, when that
// succeeded; a write takes only lists that belong to it.
std::uint64_t sets_made = 0;
std::uint64_t set_in_memory = 0;

void hold_new_set(rwhois_configs_struct& rwconf) { rwconf.set = set_in_memory = ++sets_made; }

bool is_set_in_memory(const rwhois_configs_struct& rwconf) {
  return (rwconf.set != 0 && rwconf.set == set_in_memory) ||
         log_failure(CONFIG, "no configuration set has been read whole or reset to write back");
}

std::string full_path(const std::string& path, const std::string& directory) {
  return is_rel_path(path) && !directory.empty() ? fmt::format("{}/{}", directory, path) : path;
}

// Relative names of the other files are taken from the root directory, which may itself be
// relative to where the set was read.
bool enter_root_dir_of(const rwhois_configs_struct& rwconf) {
  return (rwconf.origin.empty() || chdir(rwconf.origin.c_str()) == 0 ||
          log_failure(FILES, "chdir to '{}' failed: {}", rwconf.origin, errno_text())) &&
         enter_root_dir();
}

// Every file of the set, in the order in which it is committed: the main file first, and the
// authority-area file after the files that it names.
bool write_config_set(const std::string& main_file, const rwhois_configs_struct& rwconf,
                      config_transaction& into) {
  return write_main_config_file(main_file, into) &&
         write_directive_file(get_directive_file(), into) &&
         write_extended_directive_file(get_x_directive_file(), into) &&
         write_all_auth_areas(get_auth_area_file(), into) &&
         write_punt_file(get_punt_file(), rwconf.ref_list, into) &&
         write_dir_security_file(get_security_allow(), rwconf.dir_allow, "allow", into) &&
         write_dir_security_file(get_security_deny(), rwconf.dir_deny, "deny", into);
}

std::string main_file_of(const rwhois_configs_struct& rwconf) {
  return rwconf.main_file.empty() ? full_path(std::string(default_config_file), rwconf.origin)
                                  : rwconf.main_file;
}

// What the files that a write of the set would replace hold now.
bool take_fingerprint(rwhois_configs_struct& rwconf) {
  const store_current_wd origin;
  auto planned = config_transaction::plan(".new");
  if (!enter_root_dir_of(rwconf) || !write_config_set(main_file_of(rwconf), rwconf, planned)) {
    return false;
  }
  rwconf.on_disk.clear();
  for (const auto& file : planned.files()) rwconf.on_disk[file] = read_file(file);
  return true;
}

bool is_as_read(const rwhois_configs_struct& rwconf) {
  return std::ranges::all_of(rwconf.on_disk, [](const auto& file) {
    return read_file(file.first) == file.second ||
           log_failure(CONFIG,
                       "'{}' has changed since the configuration was read; read it again to "
                       "change it",
                       file.first);
  });
}

}  // namespace

bool read_rwhois_config_files(const std::string& config_file, rwhois_configs_struct& rwconf,
                              bool chrooted) {
  set_in_memory = 0;
  rwconf.set = 0;
  rwconf.origin = current_directory();
  rwconf.main_file = full_path(config_file, rwconf.origin);
  // Another editor's write waits until this read is done, so that it reads no set half written.
  // One that may not write beside the main file cannot lock the set, nor write it back.
  std::optional<dot_lock> settled;
  if (access(parent_directory(rwconf.main_file).c_str(), W_OK) == 0) {
    settled = settle_config_set(rwconf.main_file);
    if (!settled) return false;
  } else if (!undo_interrupted_commit(rwconf.main_file)) {
    return false;
  }
  init_server_config_data();
  if (!read_all_config_files(config_file, chrooted)) return false;
  const store_current_wd origin;
  // A set that is not whole is not kept: a write would delete what a reader left out.
  if (enter_root_dir() && verify_all_records_read() &&
      read_punt_file(get_punt_file(), rwconf.ref_list) &&
      read_dir_security_file(get_security_allow(), rwconf.dir_allow, "allow") &&
      read_dir_security_file(get_security_deny(), rwconf.dir_deny, "deny") &&
      verify_all_config(rwconf) && take_fingerprint(rwconf)) {
    hold_new_set(rwconf);
    return true;
  }
  destroy_all_config(rwconf);
  return false;
}

void def_init_all_config(rwhois_configs_struct& rwconf) {
  destroy_all_config(rwconf);
  init_server_config_data();
  default_directive_list();
  rwconf.origin = current_directory();
  hold_new_set(rwconf);
}

void destroy_all_config(rwhois_configs_struct& rwconf) {
  get_directive_list().destroy();
  destroy_auth_area_list();
  rwconf = {};
  set_in_memory = 0;
}

bool verify_all_config(const rwhois_configs_struct& rwconf) {
  const store_current_wd origin;
  const std::string main_file = main_file_of(rwconf);
  auto planned = config_transaction::plan(".new");
  return enter_root_dir_of(rwconf) && verify_main_config() && verify_all_directives() &&
         verify_all_auth_areas() && verify_punt_ref_list(rwconf.ref_list) &&
         verify_dir_security_list(rwconf.dir_allow, "allow") &&
         verify_dir_security_list(rwconf.dir_deny, "deny") && verify_all_path_names() &&
         write_config_set(main_file, rwconf, planned);
}

bool write_all_config_files(const std::string& config_file, const std::string& suffix,
                            rwhois_configs_struct& rwconf) {
  if (!config_transaction::is_usable_suffix(suffix)) {
    return log_failure(CONFIG, "'{}' cannot be the suffix of temporary configuration files",
                       suffix);
  }
  if (!is_set_in_memory(rwconf)) return false;
  const stop_guard guard;
  const store_current_wd origin;
  // The main file goes back to the directory of the set, wherever the process is now.
  const std::string main_file = full_path(config_file, rwconf.origin);
  // What the check refuses, the programs may refuse or read otherwise.
  if (!undo_interrupted_commit(main_file) || !verify_all_config(rwconf) ||
      !enter_root_dir_of(rwconf)) {
    return false;
  }
  auto planned = config_transaction::plan(suffix);
  if (!write_config_set(main_file, rwconf, planned) ||
      !planned.has_names_of_its_own(journal_of(main_file))) {
    return false;
  }
  // Once begun, no other editor changes the set until this one is done.
  config_transaction files(suffix, main_file);
  if (!files.begin() || !is_as_read(rwconf) || !write_config_set(main_file, rwconf, files) ||
      !files.moveto_new_configuration()) {
    return false;
  }
  for (const auto& file : files.files()) rwconf.on_disk[file] = read_file(file);
  return true;
}

}  // namespace pellar
