// Whether the time of an answer tells a client a value that it may not see: a right and a wrong
// guess at a private value, timed side by side on the example site.
#pragma once

#include <string>

namespace pellar::bench {

// Prints a table row for each kind of guess, with and without a made-up password.
void measure_private_guesses(const std::string& directory, double seconds);

}  // namespace pellar::bench
