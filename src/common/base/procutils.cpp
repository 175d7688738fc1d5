#include "common/base/procutils.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <functional>

#include "common/base/files.h"
#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/base/signals.h"

namespace pellar {
namespace {

constexpr std::size_t directive_variables = 20;
constexpr std::size_t parser_variables = 18;

std::vector<char*> pointers_to(const word_list& words) {
  std::vector<char*> pointers;
  for (const auto& word : words) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

word_list with_environment(word_list variables, std::size_t total) {
  if (variables.size() > total) variables.resize(total);
  for (char** entry = environ; *entry != nullptr && variables.size() < total; ++entry) {
    variables.emplace_back(*entry);
  }
  return variables;
}

int wait_for_exit(pid_t child) {
  int status = 0;
  for (;;) {
    if (stop_requested()) kill(child, SIGTERM);
    if (waitpid(child, &status, 0) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (errno != EINTR) break;
  }
  log_failure(UNKNOWN, "wait failed: {}", errno_text());
  return -1;
}

// How a child ended: its exit status (-1 for a signal), and whether its program was started.
struct child_end {
  int status = -1;
  bool started = false;
};

// Under inetd standard error is the client's connection, and what a program says there is for the
// operator: it is kept in a file, in memory where no directory takes one (as in a chroot without
// /tmp), or dropped when neither can be made, and then logged.
unique_fd file_for_standard_error() {
  if (!standard_error_is_client()) return {};
  if (unique_fd file = unnamed_file()) return file;
  if (unique_fd file(memfd_create("standard error", MFD_CLOEXEC)); file) return file;
  return open_file("/dev/null", O_WRONLY);
}

void log_standard_error(int file, std::string_view program) {
  constexpr std::size_t most = 8192;
  std::string said(most + 1, '\0');
  const ssize_t count = pread(file, said.data(), said.size(), 0);
  if (count <= 0) return;
  said.resize(count);
  const bool cut = said.size() > most;
  if (cut) said.resize(most);
  for (const auto line : split_list(said, '\n')) {
    if (!line.empty()) {
      pellard_log(L_LOG_ERR, UNKNOWN, "'{}' on standard error: {}", program,
                  line.substr(0, max_line));
    }
  }
  if (cut) pellard_log(L_LOG_ERR, UNKNOWN, "'{}' said more on standard error", program);
}

// `execute` runs in the child and returns only when it has failed. Its failure is told through a
// pipe that a successful exec closes, since a program may exit with any status.
child_end fork_and_wait(std::string_view program, const std::function<void()>& execute) {
  // An ignored SIGCHLD would throw the exit status away.
  std::signal(SIGCHLD, SIG_DFL);
  std::array<int, 2> ends{-1, -1};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    log_failure(UNKNOWN, "could not open a pipe: {}", errno_text());
    return {};
  }
  const unique_fd told(ends[0]);
  unique_fd telling(ends[1]);
  const unique_fd errors = file_for_standard_error();
  const pid_t child = fork();
  if (child < 0) {
    pellard_log(L_LOG_ALERT, UNKNOWN, "fork failed: {}",
                errno == ENOMEM ? "memory allocation problem" : errno_text());
    return {};
  }
  if (child == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    if (errors) dup2(errors.get(), STDERR_FILENO);
    execute();
    [[maybe_unused]] const ssize_t told_parent = write(telling.get(), "x", 1);
    _exit(255);
  }
  telling.reset();
  const int status = wait_for_exit(child);
  char mark = 0;
  const bool started = read(told.get(), &mark, 1) == 0;
  if (errors) log_standard_error(errors.get(), program);
  return {status, started};
}

child_end run_site_program(const word_list& argv, const word_list& env,
                           const std::string& bin_path) {
  if (argv.empty()) return {};
  std::signal(SIGQUIT, SIG_IGN);
  return fork_and_wait(argv.front(), [&] {
    const std::string in_bin = fmt::format("{}/{}", bin_path, argv.front());
    for (const auto& path : {argv.front(), in_bin}) {
      execve(path.c_str(), pointers_to(argv).data(), pointers_to(env).data());
    }
    log_failure(UNKNOWN, "exec of '{}' failed: {}", in_bin, errno_text());
  });
}

}  // namespace

int run_program(std::string_view program, std::string_view param, const std::string& bin_path) {
  return run_site_program(split_arg_list(fmt::format("{} {}", program, param)),
                          with_environment({}, directive_variables), bin_path)
      .status;
}

std::optional<int> run_answering_program(std::string_view program, std::string_view param,
                                         const std::string& bin_path) {
  const child_end end = run_site_program(split_arg_list(fmt::format("{} {}", program, param)),
                                         with_environment({}, directive_variables), bin_path);
  if (!end.started || end.status < 0) return std::nullopt;
  return end.status;
}

int run_env_program(const word_list& argv, word_list envargv, const std::string& bin_path) {
  return run_site_program(argv, with_environment(std::move(envargv), parser_variables), bin_path)
      .status;
}

int run_system_command(const word_list& argv) {
  const pid_t parent = getpid();
  return fork_and_wait(argv.front(),
                       [&] {
                         end_with_parent(parent);
                         setenv("LC_ALL", "C", 1);
                         execvp(argv.front().c_str(), pointers_to(argv).data());
                         log_failure(UNKNOWN, "exec of '{}' failed: {}", argv.front(),
                                     errno_text());
                       })
      .status;
}

void end_with_parent(pid_t parent) {
  // The signal is kept across exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) raise(SIGKILL);
}

void add_env_value(word_list& env, std::string_view var, std::string_view value) {
  if (!value.empty()) env.push_back(fmt::format("{}={}", var, value).substr(0, max_line));
}

}  // namespace pellar
