// What the system knows about this host, and its record lock.
#pragma once

#include <string>

namespace pellar {

// This host's name, with its domain when the resolver knows one.
std::string sys_gethostname();

enum file_lock_t { FILE_LOCK, FILE_UNLOCK, FILE_TEST };

// lockf from the descriptor's position to the end of the file; 0 or -1.
int sys_file_lock(int fd, file_lock_t op);

}  // namespace pellar
