// Starting programs, talking to servers, and timing both. Any failure ends the benchmark.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/base/files.h"

namespace pellar::bench {

void require(bool condition, std::string_view what);
// A row of the table that the benchmark prints.
void row(std::string_view work, const std::string& measured, const std::string& beside,
         const std::string& ratio);
double seconds_for(const std::function<void()>& work);

struct usage {
  double seconds;
  long peak_megabytes;  // of the program and all its descendants together, sampled
};

// Runs a program in a directory, with its output thrown away.
usage run_measured(const std::string& directory, const std::vector<std::string>& argv);

// A line of /proc/<pid>/<file> that gives kilobytes; 0 when the process is gone.
long kilobytes_of(pid_t pid, std::string_view file, std::string_view label);
std::vector<pid_t> children_of(pid_t pid);

// A server, stopped when it goes out of scope.
class server {
 public:
  // pellard on the site in that directory; the floor server when there is none.
  explicit server(const std::string& site = {}, const std::string& program = BIN_DIR "/pellard");
  server(const server&) = delete;
  server& operator=(const server&) = delete;
  ~server();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

class connection {
 public:
  // Waits for the banner.
  explicit connection(int port);

  void send(std::string_view lines) const;
  // The next piece that arrives.
  std::string_view receive();
  // Sends the lines, and reads up to a closing line.
  const std::string& ask(std::string_view lines);

 private:
  unique_fd fd_;
  std::string buffer_ = std::string(16384, '\0');
  std::string answer_;
};

}  // namespace pellar::bench
