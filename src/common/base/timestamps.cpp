#include "common/base/timestamps.h"

#include <array>
#include <ctime>

#include "common/base/text.h"

namespace pellar {

std::string make_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  std::array<char, timestamp_length + 1> text{};
  std::strftime(text.data(), text.size(), "%Y%m%d%H%M%S000", gmtime_r(&now, &utc));
  return text.data();
}

bool is_timestamp(std::string_view text) {
  return text.size() == timestamp_length && is_number_str(text);
}

std::string increment_timestamp(std::string stamp) {
  for (auto digit = stamp.rbegin(); digit != stamp.rend(); ++digit) {
    if (*digit != '9') {
      ++*digit;
      break;
    }
    *digit = '0';
  }
  return stamp;
}

std::string get_updated_timestamp(std::string_view previous) {
  std::string now = make_timestamp();
  if (timestamp_cmpr(previous, now) < 0 || !is_number_str(previous)) return now;
  // A hand-written serial may be short; the result is a whole stamp all the same.
  std::string whole(previous);
  whole.resize(timestamp_length, '0');
  return increment_timestamp(std::move(whole));
}

}  // namespace pellar
