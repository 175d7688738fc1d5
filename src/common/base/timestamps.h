// The 17-digit stamps of serial numbers, Updated values and file names: UTC to the second, then
// three digits that count the stamps within it. They order as strings.
#pragma once

#include <string>
#include <string_view>

namespace pellar {

inline constexpr std::size_t timestamp_length = 17;

std::string make_timestamp();
bool is_timestamp(std::string_view text);
inline int timestamp_cmpr(std::string_view a, std::string_view b) { return a.compare(b); }
std::string increment_timestamp(std::string stamp);

// The current stamp, or the one after `previous` when the clock has not passed that.
std::string get_updated_timestamp(std::string_view previous);

}  // namespace pellar
