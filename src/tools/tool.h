// What the three tools share: their exit statuses, their start and end, and choosing the classes
// to work on.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/base/files.h"
#include "common/config/model.h"

namespace pellar {

inline constexpr int exit_usage = 64;
inline constexpr int exit_failed = 99;

// Reads the configuration (an empty name: the default one) and changes to its root directory.
[[nodiscard]] bool enter_site(const std::string& config_file);

// Prints a line on standard error and gives false.
template <class... Args>
bool complain(fmt::format_string<Args...> format, Args&&... args) {
  print_to(STDERR_FILENO, "{}\n", fmt::format(format, std::forward<Args>(args)...));
  return false;
}

inline void say(std::string_view line) { print_to(STDOUT_FILENO, "{}\n", line); }

// Whether an option's value is a whole number, with or without its sign. Any other value is a
// usage error: read as 0, it would mean "no limit".
bool is_count(std::string_view text);

// The -A and -C options; an empty name selects all.
struct selection {
  std::string aa_name;
  std::string class_name;
};

// Gets a null class when the area lacks the class that was named.
using class_job = std::function<bool(auth_area_struct&, const class_struct*)>;

// Names each area that the configuration left out (the reader has said why) and that the
// selection takes in: the one named with -A, or else every one. What the run did not do to them is
// `not_done`, such as "indexed". False when it names one, since a run that passed over an area
// must not end as if the site were done.
[[nodiscard]] bool name_left_out_areas(const selection& selected, std::string_view not_done);

// Runs the job on each selected class, up to the first failure, and then names the areas that it
// left out.
[[nodiscard]] bool for_each_class(const selection& selected, std::string_view not_done,
                                  const class_job& job);

}  // namespace pellar
