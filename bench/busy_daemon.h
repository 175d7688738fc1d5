// What a query on a new connection costs while another client keeps the daemon busy, and what each
// connection costs the daemon itself, among unrepacked registrations and among thousands of
// classes. With another build's directory of programs, each figure stands beside that build's,
// measured in turns in the same run.
#pragma once

#include <string>

namespace pellar::bench {

void measure_busy_daemon(const std::string& directory, long records, const std::string& beside);

}  // namespace pellar::bench
