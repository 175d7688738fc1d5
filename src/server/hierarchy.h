// The two hierarchies of the protocol, domain names and IPv4 networks: where a value stands in
// them, and which areas hold it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/base/ip_network.h"

namespace pellar {

using hierarchical_value = std::variant<netinfo, std::string>;

// A network, a domain under a known top-level label, or the domain of an e-mail address.
std::optional<hierarchical_value> parse_hierarchical_value(std::string_view value);

// By whole labels; the area "." holds every domain.
bool within_domain(std::string_view domain, std::string_view aa_name);
bool within_network(netinfo network, std::string_view aa_name);
bool hierarchical_value_within_aa(const hierarchical_value& value, std::string_view aa_name);

// One step up: a label or a bit less. Nothing at the top.
std::optional<std::string> reduce_domain(std::string_view domain);
std::optional<netinfo> reduce_network(netinfo network);

}  // namespace pellar
