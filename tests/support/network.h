// The real daemon on a free port, a client for it, and a master that follows a script.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "common/base/line_reader.h"
#include "support/site.h"

namespace pellar::test {

class client {
 public:
  // `from` is a loopback address.
  explicit client(int port, const std::string& from = "127.0.0.1");

  void send(std::string_view text) const;
  // Up to and with the next "%ok" or "%error" line, or the end of the connection; never the banner.
  std::string answer();
  std::string ask(std::string_view lines);
  // Everything up to the end of the connection.
  std::string rest();
  // The next line, with its newline.
  std::string line() { return std::string(lines_.read_piece().value_or("")); }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  unique_fd fd_;
  line_reader lines_;
};

// A port that nothing listens on just now.
int free_port();

// pellard in the foreground, logging to the site's "pellard.log". It is ready once constructed.
class server {
 public:
  explicit server(const site& served, const words& options = {}, const words& environment = {});

  [[nodiscard]] int port() const { return port_; }
  process& daemon() { return *daemon_; }
  [[nodiscard]] std::string log() const { return site_.read("pellard.log"); }
  [[nodiscard]] bool logs(std::string_view text) const;

  // All answers to the lines, on a connection of their own, without the banner.
  [[nodiscard]] std::string ask(const std::string& lines,
                                const std::string& from = "127.0.0.1") const;
  // Sends SIGHUP and waits for it to take effect.
  void reload();
  // Waits until the daemon has no children.
  void settle() const;

 private:
  const site& site_;
  int port_ = 0;
  std::unique_ptr<process> daemon_;
};

// Answers each request, by its first word, with a given text and then hangs up.
class scripted_master {
 public:
  // After an answer that ends with this, it stays silent instead.
  static constexpr std::string_view stall = "<stall>";

  scripted_master();
  ~scripted_master();

  [[nodiscard]] int port() const { return port_; }
  void answer(const std::string& word, const std::string& text);
  words requests();

 private:
  void serve();

  unique_fd listener_;
  int port_;
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  words requests_;
  std::thread thread_;
};

}  // namespace pellar::test
