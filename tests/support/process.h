// Running programs from tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/base/files.h"

namespace pellar::test {

using words = std::vector<std::string>;

// Polls until the condition holds; false when it never does.
bool eventually(const std::function<bool()>& condition);

// Whether the kernel maps this process's memory by huge pages when asked to collapse it (Linux 6.1,
// with transparent huge pages, and not refused to the process).
bool kernel_collapses_pages();

// The path of one of Pellar's programs or of the tests' edit_config, or the name itself for any
// other.
std::string program_path(const std::string& name);

struct command {
  words argv;
  std::string directory = ".";
  std::string input{};
  words environment{};  // added to the test's own
};

struct outcome {
  int status;  // the exit status, or minus the signal
  std::string out;
  std::string err;
};

// A running program. It is killed, with its children, when it goes out of scope, and a sanitizer's
// report from any of them fails the test.
class process {
 public:
  explicit process(const command& to_run);
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  ~process();

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int signo) const;
  [[nodiscard]] bool is_running();
  outcome wait();
  [[nodiscard]] std::vector<pid_t> children() const;
  [[nodiscard]] std::string errors() const;

 private:
  unique_fd out_;
  unique_fd err_;
  pid_t pid_;
  std::optional<int> status_;
};

inline outcome run(const command& to_run) { return process(to_run).wait(); }

// The environment in which fault_injector.cpp strikes.
words injecting(const words& settings);

}  // namespace pellar::test
