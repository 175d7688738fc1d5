#include "common/config/names.h"

#include <fmt/core.h>

#include "common/base/ip_network.h"
#include "common/base/line_syntax.h"
#include "common/base/text.h"
#include "regexp/regexp.h"

namespace pellar {
namespace {

const regexp area_pattern =
    regexp::regcomp("^([.]?[a-zA-Z0-9-]+)+[.]?|([.:]?[a-fA-F0-9]+)+/[0-9]+$");
const regexp host_pattern = regexp::regcomp("^([a-zA-Z0-9-]+[.])+[a-zA-Z]+$");
const regexp address_pattern = regexp::regcomp("^([a-fA-F0-9]+[.:])+[a-fA-F0-9]+$");
const regexp email_pattern = regexp::regcomp("^(.+@[a-zA-Z0-9-]+([.][a-zA-Z0-9-]+)*[.][a-zA-Z]+)$");

std::string_view last_label(std::string_view name) { return name.substr(name.rfind('.') + 1); }

// Looks only at the dotted numbers that the address begins with, four at the most.
bool has_valid_octets(std::string_view address) {
  if (!is_digit(address.front())) return false;
  for (const auto part : split_list(address, '.', 4)) {
    if (to_long(part) > 255) return false;
    if (!is_number_str(part)) break;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_aa_syntax(std::string& aa_name) {
  if (aa_name == ".") return "root";
  if (!area_pattern.matches(aa_name)) return std::nullopt;
  aa_name = std::string(strip_leading(strip_trailing(aa_name, '.'), '.'));
  if (aa_name.find('/') != std::string::npos) return network_directory_name(aa_name);
  if (!has_known_top_label(aa_name) || iequals(last_label(aa_name), "MIL")) return std::nullopt;
  return aa_name;
}

std::optional<std::string> network_directory_name(std::string_view name) {
  const auto network = get_network_prefix_and_len(name);
  if (!network) return std::nullopt;
  return fmt::format("net-{}-{}", natop(*network), network->masklen);
}

bool is_valid_hostname(std::string_view name) {
  name = trim(name);
  if (host_pattern.matches(name)) return has_known_top_label(name);
  return address_pattern.matches(name) && has_valid_octets(name);
}

bool is_valid_port(std::string_view port) { return is_number_str(trim(port)) && to_long(port) > 0; }

bool is_email_address(std::string_view text) { return email_pattern.matches(text); }

bool has_known_top_label(std::string_view name) {
  const std::string_view label = last_label(name);
  return is_country_code(label) ||
         is_one_of(label, {"EDU", "GOV", "COM", "NET", "ORG", "MIL", "INT"});
}

}  // namespace pellar
