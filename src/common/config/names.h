// What counts as the name of an authority area, a host, a port or a mailbox.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellar {

// The area's directory name ("root", "net-010.000.000.000-8" or the domain), or nothing when the
// name is not that of an area. The name loses its leading and trailing dots.
std::optional<std::string> check_aa_syntax(std::string& aa_name);

// "net-<address>-<length>" for a name that reads as a network.
std::optional<std::string> network_directory_name(std::string_view name);

bool is_valid_hostname(std::string_view name);
bool is_valid_port(std::string_view port);
bool is_email_address(std::string_view text);

// Any two characters are taken for a country.
inline bool is_country_code(std::string_view label) { return label.size() == 2; }
// Whether the last label is a country or one of EDU GOV COM NET ORG MIL INT.
bool has_known_top_label(std::string_view name);

}  // namespace pellar
