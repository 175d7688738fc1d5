#include "common/config/read_config.h"

#include "common/base/files.h"
#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/main_config.h"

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

}  // namespace

bool read_all_config_files(const std::string& config_file, bool chrooted) {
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

}  // namespace pellar
