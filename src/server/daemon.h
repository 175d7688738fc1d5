// The standalone server: it listens, and forks a child for each client. Its one loop also does
// whatever signals ask for, and the hourly refresh of secondary areas.
#pragma once

#include "server/startup.h"

namespace pellar {

// Gives the exit status. Once started, the daemon's standard input and output are `null_device`,
// which was opened before any change of root.
int run_daemon(const options_struct& options, unique_fd null_device);

}  // namespace pellar
