// The editor's strict checks of the configuration in memory. Each logs the first fault that it
// finds. They look at files, so the working directory is to be the root directory.
#pragma once

#include <string_view>

#include "common/config/directive_conf.h"
#include "common/config/model.h"

namespace pellar {

// verify_main.cpp
[[nodiscard]] bool verify_main_config();
[[nodiscard]] bool verify_directive(const directive_struct& directive);
[[nodiscard]] bool verify_all_directives();
// Whether no path serves two purposes. Logs every one that does.
[[nodiscard]] bool verify_all_path_names();

// verify_areas.cpp
[[nodiscard]] bool verify_all_auth_areas();
[[nodiscard]] bool verify_auth_area(auth_area_struct& aa);
[[nodiscard]] bool verify_schema(const auth_area_struct& aa);
[[nodiscard]] bool verify_class(const auth_area_struct& aa, const class_struct& klass);
[[nodiscard]] bool verify_attribute_list(const auth_area_struct& aa, const class_struct& klass);
[[nodiscard]] bool verify_attribute_defs(const auth_area_struct& aa, const class_struct& klass,
                                         const attribute_struct& attr);

// The name as it was written, or else the address.
inline std::string_view get_server_hostaddr(const server_struct& serv) {
  return or_else(serv.name, serv.addr);
}

}  // namespace pellar
