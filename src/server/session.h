// One client's session on standard input and output: the banner, then line after line, each a
// directive, a query or a line of a registration.
#pragma once

#include <string_view>

namespace pellar {

inline constexpr std::string_view protocol_version = "V-1.5";

// Returns when the session is over and the client has had everything. Without `real_flag` the
// client gets only the banner and the refusal for too many sessions.
void run_session(bool real_flag);

void print_welcome_header();

}  // namespace pellar
