// Signals, and waiting. A handler only notes its signal; whoever waits is woken and acts on it.
#pragma once

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <optional>

namespace pellar {

// From now on the signal is noted instead of having its usual effect.
void catch_signal(int signo);
// Whether the signal was noted since the last call.
bool take_signal(int signo);

// Whether SIGINT or SIGTERM was noted, or a SIGHUP that a guard holds back. Long work looks now
// and then, and gives up tidily.
bool stop_requested();

// While one exists, a SIGINT, SIGTERM or SIGHUP that would end the process is only noted. It takes
// effect when the last guard goes, by which time locks and temporary files have been released.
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

// While it exists, a call of this process that blocks, such as flock, fails with EINTR once the
// time is up, and again every few milliseconds after that, should one wake come just before the
// call. Such a call must then be made again only if the time is not up. No wake outlives it.
class wake_up_call {
 public:
  explicit wake_up_call(std::chrono::nanoseconds after);
  wake_up_call(const wake_up_call&) = delete;
  wake_up_call& operator=(const wake_up_call&) = delete;
  ~wake_up_call();

  // False when the system has no timer to give: then no call is woken.
  [[nodiscard]] bool is_set() const { return is_set_; }

 private:
  timer_t timer_{};
  bool is_set_ = false;
};

}  // namespace pellar
