// The process-wide list of authority areas, and the authority-area file that it is read from: one
// record of tag lines for each area.
#pragma once

#include <string>
#include <string_view>

#include "common/config/model.h"

namespace pellar {

// Replaces the list; each primary area gets its SOA values and its schema. A faulty record is
// logged and dropped. False when the file cannot be read, names a path of a primary area that is
// missing, or names a server that cannot be used.
[[nodiscard]] bool read_auth_areas(const std::string& file);

dl_list_type<auth_area_struct>& get_auth_area_list();
void destroy_auth_area_list();
// The names of the records that the last reading dropped, in file order ("unknown" for a record
// without one), for a tool that must not take a site with such an area for whole.
const std::vector<std::string>& get_dropped_auth_areas();

// The first area of that name, with the list's cursor left on it; null when there is none.
auth_area_struct* find_auth_area_by_name(std::string_view name);
// The attribute of that name or alias in the first area that has one.
const attribute_ref_struct* find_truly_global_attr_by_name(std::string_view name);

// Whether type and name are the same.
bool same_auth_area(const auth_area_struct& a, const auth_area_struct& b);
// Whether the list holds such an area already.
bool is_duplicate_aa(const auth_area_struct& aa);

auth_area_type translate_auth_area_type(std::string_view val);
std::string_view translate_auth_area_type_str(auth_area_type type);

// Takes "<host> <port>"; a host name is looked up at once.
[[nodiscard]] bool add_server(std::vector<server_struct>& servers, std::string_view val);

// The directory name of a network area, or else the area's name.
std::string get_default_aa_directory(const auth_area_struct& aa);
// Empty when the schema file's path has no directory part.
std::string get_aa_schema_directory(const auth_area_struct& aa);

}  // namespace pellar
