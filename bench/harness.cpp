#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/base/text.h"

namespace pellar::bench {
namespace {

pid_t start(const std::string& directory, const std::vector<std::string>& argv, int output) {
  const pid_t child = fork();
  require(child >= 0, "fork");
  if (child > 0) return child;
  std::vector<char*> pointers(argv.size() + 1);
  std::ranges::transform(argv, pointers.begin(),
                         [](auto& word) { return const_cast<char*>(word.c_str()); });
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (chdir(directory.c_str()) == 0 && dup2(output, STDOUT_FILENO) >= 0)
    execvp(pointers[0], pointers.data());
  _exit(127);
}

int free_port() {
  const unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{AF_INET, 0, {}, {}};
  socklen_t size = sizeof address;
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  require(bind(fd.get(), generic, size) == 0 && getsockname(fd.get(), generic, &size) == 0, "bind");
  return ntohs(address.sin_port);
}

}  // namespace

void require(bool condition, std::string_view what) {
  if (condition) return;
  print_to(STDERR_FILENO, "pellar_bench: failed: {}\n", what);
  _exit(1);
}

double seconds_for(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

usage run_measured(const std::string& directory, const std::vector<std::string>& argv) {
  long peak = 0;
  int status = 0;
  const double seconds = seconds_for([&] {
    const pid_t child = start(directory, argv, open_file("/dev/null", O_WRONLY).get());
    for (; waitpid(child, &status, WNOHANG) == 0; usleep(5000)) {
      long total = 0;
      for (std::vector<pid_t> family = {child}; !family.empty();) {
        const pid_t member = family.back();
        family.pop_back();
        total += kilobytes_of(member, "status", "VmRSS:");
        std::ranges::copy(children_of(member), std::back_inserter(family));
      }
      peak = std::max(peak, total);
    }
  });
  require(status == 0, argv.front());
  return {seconds, peak / 1024};
}

long kilobytes_of(pid_t pid, std::string_view file, std::string_view label) {
  const std::string text = read_file(fmt::format("/proc/{}/{}", pid, file)).value_or("");
  const auto at = text.find(label);
  return at == std::string::npos ? 0 : to_long(text.substr(at + label.size()));
}

std::vector<pid_t> children_of(pid_t pid) {
  std::istringstream list(read_file(fmt::format("/proc/{0}/task/{0}/children", pid)).value_or(""));
  return {std::istream_iterator<pid_t>(list), {}};
}

void row(std::string_view work, const std::string& measured, const std::string& beside,
         const std::string& ratio) {
  print_to(STDOUT_FILENO, "| {} | {} | {} | {} |\n", work, measured, beside, ratio);
}

server::server(const std::string& site, const std::string& program) {
  if (site.empty()) {
    std::array<int, 2> ends{};
    require(pipe2(ends.data(), O_CLOEXEC) == 0, "pipe");
    const unique_fd from(ends[0]);
    pid_ = start(".", {FLOOR_SERVER}, unique_fd(ends[1]).get());
    std::array<char, 16> line{};
    require(read(from.get(), line.data(), line.size() - 1) > 0, "floor server");
    port_ = to_int(line.data());
    return;
  }
  port_ = free_port();
  std::ofstream(site + "/pellard.conf", std::ios::app) << "local-port: " << port_ << '\n';
  unlink((site + "/pellard.pid").c_str());
  pid_ = start(site, {program, "-n"}, STDERR_FILENO);
  for (; !file_exists(site + "/pellard.pid"); usleep(1000)) {
    require(waitpid(pid_, nullptr, WNOHANG) == 0, "pellard");
  }
}

server::~server() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

connection::connection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in address{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
  require(connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
          "connect");
  require(receive().starts_with("%rwhois"), "banner");
}

void connection::send(std::string_view lines) const {
  require(write_all(fd_.get(), lines), "send");
}

std::string_view connection::receive() {
  const ssize_t count = read(fd_.get(), buffer_.data(), buffer_.size());
  require(count > 0, "receive");
  return {buffer_.data(), static_cast<std::size_t>(count)};
}

const std::string& connection::ask(std::string_view lines) {
  send(lines);
  for (answer_.clear(); !answer_.ends_with("%ok\n");) {
    answer_ += receive();
    require(answer_.find("%error") == std::string::npos, answer_);
  }
  return answer_;
}

}  // namespace pellar::bench
