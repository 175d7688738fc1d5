// Signals, and waiting. A handler only notes its signal; whoever waits is woken and acts on it.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>

namespace pellar {

// From now on the signal is noted instead of having its usual effect.
void catch_signal(int signo);
// Whether the signal was noted since the last call.
bool take_signal(int signo);

// Whether SIGINT or SIGTERM was noted. Long work looks now and then, and gives up tidily.
bool stop_requested();

// While one exists, a SIGINT or SIGTERM that would end the process is only noted. It takes effect
// when the last guard goes, by which time locks and temporary files have been released.
class stop_guard {
 public:
  stop_guard();
  stop_guard(const stop_guard& /*other*/) noexcept;
  stop_guard& operator=(const stop_guard&) = default;
  ~stop_guard();
};

// Empty: no limit.
using deadline = std::optional<std::chrono::steady_clock::time_point>;

// A span of zero or less means no limit.
deadline deadline_after(std::chrono::nanoseconds span);
bool has_passed(deadline limit);

enum class wait_result { ready, timed_out, signalled };

// Waits for poll `events` on `fd` (-1: on nothing). A stop request or a noted signal among
// `wake_on` ends the wait, even one that came just before it.
wait_result wait_for(int fd, short events, deadline limit, std::initializer_list<int> wake_on = {});

// False when a stop request cut the sleep short.
bool sleep_for(std::chrono::nanoseconds span);

}  // namespace pellar
