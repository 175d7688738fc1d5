// Turns at crypting between the sessions of one client address: one of them crypts at a time, and
// the others wait, so that an address keeps at most one processor busy with crypt work however
// many sessions it holds and however many passwords it makes up.
#pragma once

#include <cstdint>

namespace pellar {

// The daemon's one file of turns, which each session inherits, and the place in it of the session's
// client address. Without a file (a single session behind a launcher) nobody waits.
struct crypt_turns {
  int fd = -1;
  std::uint32_t address = 0;
};

// Holds the turn of the session's address while it lives. A lock of the process on one byte of
// the shared file: it conflicts with the other sessions that inherited the file, unlike a lock of
// the open file that they share, and it ends with the process that holds it.
class crypt_turn {
 public:
  explicit crypt_turn(const crypt_turns& turns);
  crypt_turn(const crypt_turn&) = delete;
  crypt_turn& operator=(const crypt_turn&) = delete;
  ~crypt_turn();

 private:
  const crypt_turns& turns_;
  bool held_ = false;
};

// The daemon's file of turns; invalid when the system makes none, and then nobody waits.
int make_crypt_turns_file();

}  // namespace pellar
