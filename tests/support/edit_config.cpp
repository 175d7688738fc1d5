// A site's own tool, which changes the configuration of the site that it is started in through the
// editor: it sets each "key=value" that it is given, raises the refresh interval of the area
// example.com, and writes the set back. Exit status 0 when written, 1 when the write failed, 2 when
// the set could not be read or changed.
#include <string_view>

#include "common/config/auth_area.h"
#include "common/config/main_config.h"
#include "common/editor/editor.h"

int main(int argc, char** argv) {
  using namespace pellar;
  rwhois_configs_struct rwconf;
  if (!read_rwhois_config_files("pellard.conf", rwconf)) return 2;
  for (int i = 1; i < argc; ++i) {
    const std::string_view setting = argv[i];
    const auto equals = setting.find('=');
    if (equals == std::string_view::npos ||
        !set_setting(setting.substr(0, equals), setting.substr(equals + 1))) {
      return 2;
    }
  }
  auto* const area = find_auth_area_by_name("example.com");
  if (area == nullptr) return 2;
  area->refresh_interval += 1;
  return write_all_config_files("pellard.conf", ".new", rwconf) ? 0 : 1;
}
