// IPv4 networks, and the network text ("010.000.000.000/8") under which they are indexed: padded
// with zeros so that its order as text is the order of the addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellar {

struct netinfo {
  std::uint32_t prefix = 0;  // in host byte order
  int masklen = 32;

  bool operator==(const netinfo&) const = default;
};

// Reads an address by the rules of inet_addr: "10.1" is 10.0.0.1, and a part that begins with 0 is
// octal. The network text is therefore for writing only.
std::optional<netinfo> addrstring_to_ni(std::string_view addstr);
// Reads an address with an optional "/length", and clears the bits beyond the length.
std::optional<netinfo> get_network_prefix_and_len(std::string_view text);

// The network of that length which holds `ni`.
netinfo mask_addr_to_len(netinfo ni, int len);
// Compares the addresses alone: -1, 0 or 1.
int compare_addr(netinfo a, netinfo b);
bool network_contains(netinfo outer, netinfo inner);

// The padded address, without the length.
std::string natop(netinfo ni);
inline std::string ni_to_addrstring(netinfo ni) { return natop(ni); }
std::string write_network(netinfo ni);
// As people write it, and as get_network_prefix_and_len reads it back: "10.0.0.0/8".
std::string write_plain_network(netinfo ni);

// Whether the text looks like a network; "CAFE" does.
bool is_network_valid_for_searching(std::string_view value);
// The network, when the text both looks like one and reads as one.
std::optional<netinfo> read_valid_network(std::string_view value);
inline bool is_network_valid_for_index(std::string_view line) {
  return read_valid_network(line).has_value();
}
bool is_cidr_network(std::string_view value);

// The length of the address's class (A, B or C), or 32 when it has host bits.
int determine_network_len_from_policy(netinfo addr);
// The length without the zero bytes at the end of the address.
int determine_network_len_from_octets(netinfo addr);

}  // namespace pellar
