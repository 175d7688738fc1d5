/*
 * Reads a search value as a network or a domain name, tells whether an area holds it, and takes it
 * one step up its hierarchy. A walk repeats that step until the value leaves the area or the step
 * gives nothing.
 */
#include "server/hierarchy.h"

#include "common/base/text.h"
#include "common/config/names.h"
#include "regexp/regexp.h"

namespace pellar {
namespace {

const regexp domain_pattern =
    regexp::regcomp("^(([.]?[a-zA-Z0-9-]+)+|.+([.][a-zA-Z0-9-]+)*[.][a-zA-Z]+)$|^[.]$");

}  // namespace

std::optional<hierarchical_value> parse_hierarchical_value(std::string_view value) {
  // What looks like a network is one or is nothing.
  if (is_network_valid_for_searching(value)) return get_network_prefix_and_len(value);
  if (!has_known_top_label(value) || (!domain_pattern.matches(value) && !is_email_address(value))) {
    return std::nullopt;
  }
  // Without an '@', rfind gives npos and adding one wraps to 0, so the whole value is kept.
  return std::string(value.substr(value.rfind('@') + 1));
}

bool within_domain(std::string_view domain, std::string_view aa_name) {
  if (aa_name == ".") return true;
  if (!iends_with(domain, aa_name)) return false;
  domain.remove_suffix(aa_name.size());
  return (domain.empty() || domain.ends_with('.')) && domain_pattern.matches(aa_name);
}

bool within_network(netinfo network, std::string_view aa_name) {
  const auto area = read_valid_network(aa_name);
  return area && network_contains(*area, network);
}

bool hierarchical_value_within_aa(const hierarchical_value& value, std::string_view aa_name) {
  if (const auto* network = std::get_if<netinfo>(&value)) return within_network(*network, aa_name);
  return within_domain(std::get<std::string>(value), aa_name);
}

std::optional<std::string> reduce_domain(std::string_view domain) {
  const auto dot = domain.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(domain.substr(dot + 1));
}

std::optional<netinfo> reduce_network(netinfo network) {
  if (network.masklen == 0) return std::nullopt;
  return mask_addr_to_len(network, network.masklen - 1);
}

}  // namespace pellar
