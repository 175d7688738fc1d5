#include "common/editor/editor.h"

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/paths.h"
#include "common/base/signals.h"
#include "common/config/auth_area.h"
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

}  // namespace

bool read_rwhois_config_files(const std::string& config_file, rwhois_configs_struct& rwconf,
                              bool chrooted) {
  set_in_memory = 0;
  rwconf.set = 0;
  init_server_config_data();
  if (!read_all_config_files(config_file, chrooted)) return false;
  const store_current_wd origin;
  // A set that is not whole is not kept: a write would delete what a reader left out.
  if (enter_root_dir() && verify_all_records_read() &&
      read_punt_file(get_punt_file(), rwconf.ref_list) &&
      read_dir_security_file(get_security_allow(), rwconf.dir_allow, "allow") &&
      read_dir_security_file(get_security_deny(), rwconf.dir_deny, "deny") &&
      verify_all_config(rwconf)) {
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
  return enter_root_dir() && verify_main_config() && verify_all_directives() &&
         verify_all_auth_areas() && verify_punt_ref_list(rwconf.ref_list) &&
         verify_dir_security_list(rwconf.dir_allow, "allow") &&
         verify_dir_security_list(rwconf.dir_deny, "deny") && verify_all_path_names();
}

bool write_all_config_files(const std::string& config_file, const std::string& suffix,
                            const rwhois_configs_struct& rwconf) {
  if (!config_transaction::is_usable_suffix(suffix)) {
    return log_failure(CONFIG, "'{}' cannot be the suffix of temporary configuration files",
                       suffix);
  }
  if (!is_set_in_memory(rwconf)) return false;
  const stop_guard guard;
  const store_current_wd origin;
  // The main file was read from the working directory, and goes back there.
  const std::string here = current_directory();
  const std::string main_file = is_rel_path(config_file) && !here.empty()
                                    ? fmt::format("{}/{}", here, config_file)
                                    : config_file;
  config_transaction files(suffix);
  // What the check refuses, the programs may refuse or read otherwise.
  return verify_all_config(rwconf) && enter_root_dir() &&
         write_main_config_file(main_file, files) &&
         write_directive_file(get_directive_file(), files) &&
         write_extended_directive_file(get_x_directive_file(), files) &&
         write_all_auth_areas(get_auth_area_file(), files) &&
         write_punt_file(get_punt_file(), rwconf.ref_list, files) &&
         write_dir_security_file(get_security_allow(), rwconf.dir_allow, "allow", files) &&
         write_dir_security_file(get_security_deny(), rwconf.dir_deny, "deny", files) &&
         files.moveto_new_configuration();
}

}  // namespace pellar
