// Reading from a peer that may fall silent: the client of a session, or the master of a fetch.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/base/line_reader.h"
#include "common/base/signals.h"

namespace pellar {

// The idle time-out; zero means none. It is taken from the configuration at its first use, and
// kept for the life of the process, or until it is forgotten.
std::chrono::seconds get_deadman_time();
// Has the next use take it from the configuration again, as it is after a reread.
void forget_deadman_time();
// Takes a number of seconds other than 0.
void set_deadman_time(std::string_view secs);

class timed_input {
 public:
  timed_input(int fd, std::size_t limit);
  timed_input(const timed_input&) = delete;
  timed_input& operator=(const timed_input&) = delete;

  // The next line, if it is whole within `patience` (zero: however long it takes). Pending output
  // is sent before any wait. Nothing also at the end of the input, and when a stop is requested.
  std::optional<std::string_view> readline(std::chrono::seconds patience);

  [[nodiscard]] bool timed_out() const { return timed_out_; }
  [[nodiscard]] bool was_cut() const { return lines_.was_cut(); }

 private:
  ssize_t receive(std::span<char> into);

  int fd_;
  line_reader lines_;
  std::chrono::seconds patience_{};
  deadline limit_;
  bool timed_out_ = false;
};

// Tells the peer and the log that the time is up.
void is_a_deadman();

}  // namespace pellar
