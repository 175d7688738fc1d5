/*
 * Starts programs with posix_spawn and collects what they write. Each standard stream is a file in
 * memory rather than a pipe, so a program never blocks on a full pipe and its output can be read
 * while it still runs. A process leads a process group of its own, through which the destructor
 * kills what it started, and its status is fetched from the kernel once and then remembered.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "common/base/signals.h"

namespace pellar::test {
namespace {

using namespace std::chrono_literals;

unique_fd memory_file(std::string_view contents = {}) {
  unique_fd fd(memfd_create("stream", MFD_CLOEXEC));
  EXPECT_TRUE(write_all(fd.get(), contents));
  // Back to the start, or a program given this as its input would read nothing.
  lseek(fd.get(), 0, SEEK_SET);
  fcntl(fd.get(), F_SETFL, O_APPEND);
  return fd;
}

std::string contents_of(const unique_fd& fd) {
  // Opening through /proc gives a separate file offset, so reading does not disturb the program's
  // own.
  return read_file(fmt::format("/proc/self/fd/{}", fd.get())).value_or("");
}

// The pointers borrow from the list, which must outlive them.
std::vector<char*> pointers_to(const words& list) {
  std::vector<char*> pointers;
  for (const auto& word : list) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

bool eventually(const std::function<bool()>& condition) {
  for (const deadline limit = deadline_after(60s); !has_passed(limit);) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

bool kernel_collapses_pages() {
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  // Twice the size needed, so that an aligned huge page lies inside wherever the mapping starts.
  // If it starts 1 MiB past a 2 MiB boundary, the piece begins 1 MiB in.
  void* const place = mmap(nullptr, 2 * huge_page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (place == MAP_FAILED) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(place);
  char* const piece =
      static_cast<char*>(place) + (((start + huge_page - 1) & ~(huge_page - 1)) - start);
  *piece = 1;
  constexpr int collapse = 25;  // MADV_COLLAPSE
  const bool collapsed = madvise(piece, huge_page, collapse) == 0;
  munmap(place, 2 * huge_page);
  return collapsed;
}

std::string program_path(const std::string& name) {
  if (name == "edit_config") return EDIT_CONFIG;
  return name.starts_with("pellar") ? BIN_DIR "/" + name : name;
}

words injecting(const words& settings) {
  words environment = settings;
  environment.emplace_back("LD_PRELOAD=" FAULT_INJECTOR);
  return environment;
}

process::process(const command& to_run) : out_(memory_file()), err_(memory_file()), pid_(0) {
  const unique_fd in = memory_file(to_run.input);
  words environment = to_run.environment;
  // Added after the command's own settings, because getenv returns the first entry of a name.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, to_run.directory.c_str());
  // A test run in the background inherits ignored signals.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  const int error = posix_spawnp(&pid_, program_path(to_run.argv[0]).c_str(), &actions, &attributes,
                                 pointers_to(to_run.argv).data(), pointers_to(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::system_error(error, std::generic_category(), to_run.argv[0]);
}

process::~process() {
  // Reaches the rest of the group even when the program itself has ended.
  kill(-pid_, SIGKILL);
  if (!status_) waitpid(pid_, nullptr, 0);
  EXPECT_THAT(errors(), testing::Not(testing::ContainsRegex("Sanitizer|runtime error|Assertion")));
}

void process::signal(int signo) const { kill(pid_, signo); }

bool process::is_running() {
  int status = 0;
  if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
    // Exit status 3 is kept as 3, death by SIGKILL as -9.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  return !status_;
}

outcome process::wait() {
  EXPECT_TRUE(eventually([this] { return !is_running(); }));
  // A program that outlasts the wait gets minus SIGSTOP, which no real end yields, and runs on
  // until the destructor.
  return {status_.value_or(-SIGSTOP), contents_of(out_), errors()};
}

std::vector<pid_t> process::children() const {
  std::istringstream list(read_file(fmt::format("/proc/{0}/task/{0}/children", pid_)).value());
  return {std::istream_iterator<pid_t>(list), {}};
}

std::string process::errors() const { return contents_of(err_); }

}  // namespace pellar::test
