/*
 * Takes and gives back a session's turn as a record lock on one byte, at the offset of its client
 * address. The file needs no contents, as such a lock may lie past its end.
 */
#include "server/crypt_turns.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/signals.h"

namespace pellar {
namespace {

bool set_turn(const crypt_turns& turns, short type) {
  struct flock place {};
  place.l_type = type;
  place.l_whence = SEEK_SET;
  place.l_start = static_cast<off_t>(turns.address);
  place.l_len = 1;
  // A signal ends the wait only when it asks the process to stop.
  while (fcntl(turns.fd, type == F_UNLCK ? F_SETLK : F_SETLKW, &place) != 0) {
    if (errno != EINTR || stop_requested()) return false;
  }
  return true;
}

}  // namespace

// When the lock fails, `held_` stays false and the holder goes on without a turn.
crypt_turn::crypt_turn(const crypt_turns& turns)
    : turns_(turns), held_(turns.fd >= 0 && set_turn(turns, F_WRLCK)) {}

crypt_turn::~crypt_turn() {
  if (held_) set_turn(turns_, F_UNLCK);
}

int make_crypt_turns_file() { return memfd_create("pellard-crypt-turns", MFD_CLOEXEC); }

}  // namespace pellar
