/*
 * Reads IPv4 networks from text into a prefix and a mask length, compares them, and writes them
 * back. The prefix is kept in host byte order, so its first octet is the highest and plain integer
 * comparison orders addresses. Networks read with a length come out masked to it, which
 * network_contains relies on. Where a length has to be inferred, it is derived from the address
 * bits.
 */
#include "common/base/ip_network.h"

#include <arpa/inet.h>
#include <fmt/compile.h>

#include <algorithm>
#include <bit>

#include "common/base/text.h"
#include "regexp/regexp.h"

namespace pellar {
namespace {

// Compiled at start-up, so that the daemon's children need not.
const regexp cidr_pattern = regexp::regcomp("^[0-9]+.[0-9]+.[0-9]+.[0-9]/[0-9]+");

constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (to_upper(c) >= 'A' && to_upper(c) <= 'F');
}

unsigned octet(netinfo ni, int index) { return (ni.prefix >> (24 - 8 * index)) & 0xff; }

}  // namespace

std::optional<netinfo> addrstring_to_ni(std::string_view addstr) {
  const in_addr_t address = inet_addr(std::string(addstr).c_str());
  if (address == INADDR_NONE) return std::nullopt;
  return netinfo{ntohl(address)};
}

std::optional<netinfo> get_network_prefix_and_len(std::string_view text) {
  const auto slash = text.rfind('/');
  // Without a slash the length is 32 and the whole text is the address.
  const int length = slash == std::string_view::npos ? 32 : to_int(text.substr(slash + 1));
  const auto address = addrstring_to_ni(text.substr(0, slash));
  if (!address || length > 32) return std::nullopt;
  return mask_addr_to_len(*address, length < 0 ? 32 : length);
}

netinfo mask_addr_to_len(netinfo ni, int len) {
  len = std::clamp(len, 0, 32);
  return {len == 0 ? 0 : ni.prefix & (~std::uint32_t{0} << (32 - len)), len};
}

int compare_addr(netinfo a, netinfo b) {
  if (a.prefix == b.prefix) return 0;
  return a.prefix < b.prefix ? -1 : 1;
}

// `outer` must be masked to its own length already: bits beyond it would make the comparison fail
// for every `inner`.
bool network_contains(netinfo outer, netinfo inner) {
  return inner.masklen >= outer.masklen &&
         compare_addr(mask_addr_to_len(inner, outer.masklen), outer) == 0;
}

std::string natop(netinfo ni) {
  // Digits are laid over the zeros from the right: 45 as the second octet puts 5 at place 6 and 4
  // at place 5, giving "045". The fixed width makes text order agree with address order.
  std::string text = "000.000.000.000";
  for (int index = 0; index < 4; ++index) {
    unsigned value = octet(ni, index);
    for (int at = 4 * index + 2; value != 0; value /= 10) {
      text[at--] = static_cast<char>('0' + value % 10);
    }
  }
  return text;
}

std::string write_network(netinfo ni) {
  return fmt::format(FMT_COMPILE("{}/{}"), natop(ni), ni.masklen);
}

std::string write_plain_network(netinfo ni) {
  return fmt::format("{}.{}.{}.{}/{}", octet(ni, 0), octet(ni, 1), octet(ni, 2), octet(ni, 3),
                     ni.masklen);
}

// Hex digits, dots and colons from a hex digit on, then perhaps "/" and decimal digits: what the
// pattern "^[a-fA-F0-9]+([.:][a-fA-F0-9]*)*(/[0-9]+)?$" matches, at a fraction of a pattern's cost,
// which indexing would pay for every value indexed by network.
bool is_network_valid_for_searching(std::string_view value) {
  // The first slash, so that a second one falls into the length and fails the digit test.
  const auto slash = value.find('/');
  const std::string_view address = value.substr(0, slash);
  const auto is_address_char = [](char c) { return is_hex_digit(c) || c == '.' || c == ':'; };
  if (address.empty() || !is_hex_digit(address.front()) ||
      !std::ranges::all_of(address, is_address_char)) {
    return false;
  }
  if (slash == std::string_view::npos) return true;
  const std::string_view length = value.substr(slash + 1);
  return !length.empty() && std::ranges::all_of(length, is_digit);
}

std::optional<netinfo> read_valid_network(std::string_view value) {
  // Reading is the cheaper test, and most values fail it at their first character.
  if (value.empty() || !is_digit(value.front())) return std::nullopt;
  const auto network = get_network_prefix_and_len(value);
  return network && is_network_valid_for_searching(value) ? network : std::nullopt;
}

bool is_cidr_network(std::string_view value) { return cidr_pattern.matches(value); }

int determine_network_len_from_policy(netinfo addr) {
  const int length = 8 * (1 + std::min(std::countl_one(addr.prefix), 3));
  return compare_addr(mask_addr_to_len(addr, length), addr) == 0 ? length : 32;
}

int determine_network_len_from_octets(netinfo addr) {
  return 32 - std::countr_zero(addr.prefix) / 8 * 8;
}

}  // namespace pellar
