// What a stranger's made-up password costs on a site of many guardians, beside a public query in
// the same run; and whether a crowd of such strangers from one address leaves a client of another
// address served.
#pragma once

#include <string>

namespace pellar::bench {

// Prints a table row for each. With `seconds` below a tenth, it uses a few guardians only.
void measure_many_guardians(const std::string& directory, double seconds);

}  // namespace pellar::bench
