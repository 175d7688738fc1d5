// The access rules, which libwrap reads anew for every check. The client is on standard input.
#pragma once

#include <string>

namespace pellar {

// The directive's name takes the place of a daemon's in the rules.
bool authorized_directive(const std::string& directive);
inline bool authorized_client() { return authorized_directive("pellard"); }

}  // namespace pellar
