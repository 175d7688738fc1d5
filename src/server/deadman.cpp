/*
 * Keeps the idle limit of the process and reads lines under a time limit. For each line, readline
 * notes the patience and clears the old deadline; the line reader then calls receive when it needs
 * more bytes, and the first such call sets the new deadline.
 */
#include "server/deadman.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/client_msgs.h"
#include "common/base/text.h"
#include "common/config/settings.h"

namespace pellar {
namespace {

int deadman_time = -1;

}  // namespace

std::chrono::seconds get_deadman_time() {
  // Below zero means not yet known. A negative default is given out as 0, and is asked for again
  // at the next call.
  if (deadman_time < 0) deadman_time = get_default_deadman_time();
  return std::chrono::seconds(std::max(deadman_time, 0));
}

void forget_deadman_time() { deadman_time = -1; }

void set_deadman_time(std::string_view secs) {
  if (to_int(secs) != 0) deadman_time = to_int(secs);
}

timed_input::timed_input(int fd, std::size_t limit)
    : fd_(fd), lines_([this](std::span<char> into, off_t) { return receive(into); }, limit) {}

std::optional<std::string_view> timed_input::readline(std::chrono::seconds patience) {
  patience_ = patience;
  limit_.reset();
  return lines_.readline();
}

ssize_t timed_input::receive(std::span<char> into) {
  flush_output();
  if (client_is_gone()) return -1;
  // The time is for the whole line, so dribbling it does not help.
  if (!limit_) limit_ = deadline_after(patience_);
  for (;;) {
    // A retry after EINTR or EAGAIN waits against the same deadline, so interruptions do not
    // lengthen the time.
    const wait_result result = wait_for(fd_, POLLIN, limit_);
    timed_out_ = result == wait_result::timed_out;
    if (result != wait_result::ready) return -1;
    const ssize_t count = read(fd_, into.data(), into.size());
    if (count >= 0 || (errno != EINTR && errno != EAGAIN)) return count;
  }
}

void is_a_deadman() {
  print_error(DEADMAN_TIME);
  pellard_log(L_LOG_INFO, CLIENT, "deadman time exceeded - terminating connection.");
}

}  // namespace pellar
