// The benchmark's site: the example site, with its network area grown to 10.0.0.0/8 and filled
// with /28 blocks.
#pragma once

#include <string>

namespace pellar::bench {

inline const std::string area_name = "10.0.0.0/8";
inline const std::string network_dir = "net-198.051.100.000-24/data/network";

// Record `n`'s ID, and an address inside its block.
std::string id_of(long n);
std::string address_in(long n);

// The lines of record `n`, without its ID.
std::string record_lines(long n);

// Replaces whatever the directory held. The site is not indexed yet.
void generate_site(const std::string& directory, long records);

}  // namespace pellar::bench
