// The access rules, which libwrap reads anew for every check. The client is on standard input.
#pragma once

#include <string>

namespace pellar {

enum class access_verdict { allowed, refused, unknown };

// The directive's name takes the place of a daemon's in the rules. Unknown, and logged with its
// cause, when the rules could not be read: libwrap would take that for a refusal.
access_verdict check_access(const std::string& directive);
inline access_verdict check_client_access() { return check_access("pellard"); }

}  // namespace pellar
