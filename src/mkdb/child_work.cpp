#include "mkdb/child_work.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/procutils.h"
#include "common/base/signals.h"

namespace pellar {
namespace {

struct child {
  pid_t pid = -1;
  unique_fd errors;  // its standard error, until the children before it have been heard
  off_t passed_on = 0;
  bool ends_line = true;  // what has been passed on
};

// Stop signals stay blocked across fork(), so that the child meets any that came with their usual
// effect, which a handler of the parent's could not give it: the handler would only note the
// signal, and a program that the child becomes would never learn of it.
pid_t start(const child_job& job, int errors) {
  sigset_t stops;
  sigset_t before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &before);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // What a child does is of no use once its parent is gone, and would be left behind.
    end_with_parent(parent);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (errors >= 0) {
      // Should the file's disk fill up, the rest of the lines go out at once.
      set_errors_fallback(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
      dup2(errors, STDERR_FILENO);
    }
    // No destructor may run here: the parent's objects are the parent's to clean up.
    _exit(job());
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return pid;
}

void stop_all(const std::vector<child>& children, std::size_t from) {
  for (std::size_t n = from; n < children.size(); ++n) kill(children[n].pid, SIGTERM);
}

// What the child has written since the last time. While it runs, only whole lines, since a child
// whose file is full writes the rest of its lines at once, between those passed on; the start of
// the line that met the full disk is then ended, so that the next does not run on from it.
void pass_on(child& from, bool has_ended) {
  if (!from.errors) return;
  std::string block(65536, '\0');
  for (ssize_t count = 0;
       (count = pread(from.errors.get(), block.data(), block.size(), from.passed_on)) > 0;) {
    std::string_view text = std::string_view(block).substr(0, count);
    if (const auto end = text.rfind('\n'); !has_ended && end != std::string_view::npos) {
      text = text.substr(0, end + 1);
    } else if (!has_ended && text.size() < block.size()) {
      return;
    }
    if (!write_all(STDERR_FILENO, text)) return;
    from.passed_on += static_cast<off_t>(text.size());
    from.ends_line = text.ends_with('\n');
    if (text.size() < static_cast<std::size_t>(count)) return;
  }
  if (has_ended && !from.ends_line) static_cast<void>(write_all(STDERR_FILENO, "\n"));
}

// While it runs, what a child writes to its file is passed on every few milliseconds.
int wait_for(std::vector<child>& children, std::size_t n, bool& stopping) {
  constexpr useconds_t pass_on_every = 5000;
  child& awaited = children[n];
  const int options = awaited.errors ? WNOHANG : 0;
  int status = 0;
  for (;;) {
    if (!stopping && stop_requested()) {
      stopping = true;
      stop_all(children, n);
    }
    pass_on(awaited, false);
    const pid_t ended = waitpid(awaited.pid, &status, options);
    if (ended == awaited.pid) break;
    if (ended == 0) {
      usleep(pass_on_every);
    } else if (errno != EINTR) {
      log_failure(UNKNOWN, "wait failed: {}", errno_text());
      return -1;
    }
  }
  pass_on(awaited, true);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::vector<int> run_in_children(std::span<const child_job> jobs) {
  // An ignored SIGCHLD would throw the exit statuses away.
  std::signal(SIGCHLD, SIG_DFL);
  std::vector<child> children;
  for (const auto& job : jobs) {
    if (stop_requested()) break;
    // The first child is heard first, and so may write at once. What a child logs costs no memory
    // in a file, and when none can be made the child writes at once, which only mixes the order of
    // the lines.
    unique_fd errors = children.empty() ? unique_fd() : unnamed_file();
    const pid_t pid = start(job, errors.get());
    if (pid < 0) {
      pellard_log(L_LOG_ALERT, UNKNOWN, "fork failed: {}",
                  errno == ENOMEM ? "memory allocation problem" : errno_text());
      break;
    }
    children.push_back({pid, std::move(errors)});
  }
  bool stopping = children.size() < jobs.size();
  if (stopping) stop_all(children, 0);
  std::vector<int> statuses(jobs.size(), -1);
  // Each child's lines follow as soon as those before them are all out.
  for (std::size_t n = 0; n < children.size(); ++n) statuses[n] = wait_for(children, n, stopping);
  if (stopping) std::ranges::fill(statuses, -1);
  return statuses;
}

int processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return static_cast<int>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

}  // namespace pellar
