// The editor's strict checks of the configuration in memory. Each logs the first fault that it
// finds. They look at files, so the working directory is to be the root directory.
#pragma once

#include <functional>
#include <set>
#include <string>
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

// The paths that the configuration has given a purpose, each once.
using config_paths = std::set<std::string, std::less<>>;

// Each of these logs every path that is in the list already and gives how many there were. The
// first two then add the paths that they look at. Log files may be shared among themselves, and
// parse programs among themselves, so the last two only look.
[[nodiscard]] int verify_main_config_paths(config_paths& paths_list);
[[nodiscard]] int verify_all_auth_area_paths(config_paths& paths_list);
[[nodiscard]] int verify_aa_parse_progs(const config_paths& paths_list);
// The log files of the levels, and verify_aa_parse_progs.
[[nodiscard]] int verify_non_admin_paths(const config_paths& paths_list);

// records_read.cpp: whether every record of the extended directive file, of the authority-area
// file, of the primary areas' schema files and of their classes' attribute files is in memory. Logs
// each one that is not. It is for a set that has just been read, from the root directory.
[[nodiscard]] bool verify_all_records_read();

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
