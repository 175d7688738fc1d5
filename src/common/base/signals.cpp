#include "common/base/signals.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

#include "common/base/files.h"

namespace pellar {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// Those that a guard holds back where they would end the process: a hang-up too.
constexpr std::array ending_signals = {SIGINT, SIGTERM, SIGHUP};

std::array<volatile std::sig_atomic_t, NSIG> noted{};
std::array<bool, NSIG> deferred{};
int guards = 0;

void note_signal(int signo) { noted[signo] = 1; }

void wake(int /*signo*/) {}

int wake_signal() { return SIGRTMIN; }

timespec time_until(steady_clock::time_point limit) {
  const auto left = std::max<nanoseconds>(limit - steady_clock::now(), {}).count();
  return {left / std::nano::den, left % std::nano::den};
}

}  // namespace

namespace {

void note_from_now(int signo, bool interrupts) {
  struct sigaction action {};
  action.sa_handler = note_signal;
  action.sa_flags = interrupts ? 0 : SA_RESTART;
  sigaction(signo, &action, nullptr);
}

// A hang-up that a guard holds back is a stop; one that the program catches is its own.
bool is_stop(int signo) { return signo != SIGHUP || (guards > 0 && deferred[SIGHUP]); }

}  // namespace

void catch_signal(int signo) {
  // A stop must interrupt a blocked call; the others can wait for the main loop.
  note_from_now(signo, signo == SIGINT || signo == SIGTERM);
}

bool take_signal(int signo) {
  if (noted[signo] == 0) return false;
  noted[signo] = 0;
  return true;
}

bool stop_requested() {
  return std::ranges::any_of(ending_signals,
                             [](int signo) { return is_stop(signo) && noted[signo] != 0; });
}

stop_guard::stop_guard() {
  if (guards++ > 0) return;
  for (const int signo : ending_signals) {
    struct sigaction current {};
    deferred[signo] = sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
    if (deferred[signo]) note_from_now(signo, true);
  }
}

stop_guard::stop_guard(const stop_guard& /*other*/) noexcept { ++guards; }

stop_guard::~stop_guard() {
  if (--guards > 0) return;
  const errno_keeper keeper;
  for (const int signo : ending_signals) {
    if (!std::exchange(deferred[signo], false)) continue;
    std::signal(signo, SIG_DFL);
    if (take_signal(signo)) std::raise(signo);
  }
}

deadline deadline_after(nanoseconds span) {
  if (span.count() <= 0) return std::nullopt;
  return steady_clock::now() + span;
}

bool has_passed(deadline limit) { return limit && steady_clock::now() >= *limit; }

wait_result wait_for(int fd, short events, deadline limit, std::initializer_list<int> wake_on) {
  // The signals get through only inside ppoll, so none can slip in between the test and the wait.
  sigset_t waking;
  sigset_t before;
  sigemptyset(&waking);
  for (const int signo : ending_signals) {
    if (is_stop(signo)) sigaddset(&waking, signo);
  }
  for (const int signo : wake_on) sigaddset(&waking, signo);
  sigprocmask(SIG_BLOCK, &waking, &before);

  auto result = wait_result::signalled;
  while (!stop_requested() && std::ranges::none_of(wake_on, [](int s) { return noted[s] != 0; })) {
    pollfd watched{fd, events, 0};
    const timespec left = limit ? time_until(*limit) : timespec{};
    const int count = ppoll(&watched, 1, limit ? &left : nullptr, &before);
    if (count < 0 && errno == EINTR) continue;
    result = count > 0 ? wait_result::ready : wait_result::timed_out;
    break;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return result;
}

bool sleep_for(nanoseconds span) {
  return wait_for(-1, 0, steady_clock::now() + span) == wait_result::timed_out;
}

wake_up_call::wake_up_call(nanoseconds after) {
  // Without SA_RESTART, so that the call is not simply made again.
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = wake;
    return sigaction(wake_signal(), &action, nullptr) == 0;
  }();
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = wake_signal();
  if (!installed || timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
  constexpr long again = 5'000'000;  // nanoseconds
  const auto first = std::max<nanoseconds>(after, nanoseconds(1)).count();
  const itimerspec times{{0, again}, {first / std::nano::den, first % std::nano::den}};
  is_set_ = timer_settime(timer_, 0, &times, nullptr) == 0;
  if (!is_set_) timer_delete(timer_);
}

wake_up_call::~wake_up_call() {
  if (!is_set_) return;
  const errno_keeper keeper;
  timer_delete(timer_);
  // A wake that is still pending would interrupt some later call.
  sigset_t waking;
  sigset_t before;
  sigemptyset(&waking);
  sigaddset(&waking, wake_signal());
  sigprocmask(SIG_BLOCK, &waking, &before);
  sigset_t pending;
  const timespec none{};
  if (sigpending(&pending) == 0 && sigismember(&pending, wake_signal()) == 1) {
    sigtimedwait(&waking, nullptr, &none);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace pellar
