// The standalone server: it listens, and forks a child for each client. Its one loop also does
// whatever signals ask for, and the hourly refresh of secondary areas.
#pragma once

#include "server/startup.h"

namespace pellar {

// Gives the exit status.
int run_daemon(const options_struct& options);

}  // namespace pellar
