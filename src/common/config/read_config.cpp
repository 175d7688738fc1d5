#include "common/config/read_config.h"

#include "common/base/files.h"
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
