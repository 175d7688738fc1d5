#include "mkdb/child_work.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/signals.h"

namespace pellar {
namespace {

struct child {
  pid_t pid = -1;
  unique_fd errors;  // its standard error, until the children before it have been heard
};

pid_t start(const child_job& job, int errors) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (errors >= 0) dup2(errors, STDERR_FILENO);
  // No destructor may run here: the parent's objects are the parent's to clean up.
  _exit(job() ? 0 : 1);
}

void stop_all(const std::vector<child>& children, std::size_t from) {
  for (std::size_t n = from; n < children.size(); ++n) kill(children[n].pid, SIGTERM);
}

bool wait_for_all(const std::vector<child>& children) {
  bool all = true;
  bool stopping = false;
  for (std::size_t n = 0; n < children.size(); ++n) {
    int status = 0;
    for (;;) {
      if (!stopping && stop_requested()) {
        stopping = true;
        stop_all(children, n);
      }
      if (waitpid(children[n].pid, &status, 0) == children[n].pid) break;
      if (errno == EINTR) continue;
      log_failure(UNKNOWN, "wait failed: {}", errno_text());
      status = -1;
      break;
    }
    all = all && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all && !stopping;
}

void pass_on(int fd) {
  std::string block(65536, '\0');
  off_t at = 0;
  for (ssize_t count = 0; (count = pread(fd, block.data(), block.size(), at)) > 0; at += count) {
    if (!write_all(STDERR_FILENO, std::string_view(block).substr(0, count))) return;
  }
}

}  // namespace

bool run_in_children(std::span<const child_job> jobs) {
  // An ignored SIGCHLD would throw the exit statuses away.
  std::signal(SIGCHLD, SIG_DFL);
  std::vector<child> children;
  bool started = true;
  for (const auto& job : jobs) {
    if (stop_requested()) {
      started = false;
      break;
    }
    // Without such a file the child writes at once, which only mixes the order of its lines.
    unique_fd errors(memfd_create("pellar-errors", MFD_CLOEXEC));
    const pid_t pid = start(job, errors.get());
    if (pid < 0) {
      pellard_log(L_LOG_ALERT, UNKNOWN, "fork failed: {}",
                  errno == ENOMEM ? "memory allocation problem" : errno_text());
      started = false;
      break;
    }
    children.push_back({pid, std::move(errors)});
  }
  if (!started) stop_all(children, 0);
  const bool done = wait_for_all(children);
  for (const auto& started_child : children) {
    if (started_child.errors) pass_on(started_child.errors.get());
  }
  return started && done;
}

int processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return static_cast<int>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

}  // namespace pellar
