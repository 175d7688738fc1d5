// The SOA file of an area: its serial number, the intervals that its secondaries follow, its
// primary server and its hostmaster, as seven tag lines in any order.
#pragma once

#include <string>

#include "common/config/model.h"

namespace pellar {

// Reads the area's SOA file into the area and checks it. An interval that the file lacks keeps its
// value; a text does not.
[[nodiscard]] bool read_soa_file(auth_area_struct& aa);
// The same for any file and any set of values.
[[nodiscard]] bool read_soa_values(const std::string& file, std::string_view area_name,
                                   soa_values& soa);

// Logs the first value that is missing or malformed.
[[nodiscard]] bool check_soa(const soa_values& soa, std::string_view area_name);

// Forgets the three texts.
void destroy_soa_in_auth_area(soa_values& soa);

std::string format_soa(const soa_values& soa);
// After a failure the file is as it was.
[[nodiscard]] bool write_soa_file(const auth_area_struct& aa);

}  // namespace pellar
