/*
 * Gives tests both ends of a connection: a client with a chosen source address, a real daemon on a
 * free port, and a thread that plays a master by script. Sockets come from one helper that binds
 * them and limits how long a read may wait, so a silent peer cannot hang a test. The server writes
 * its port into the site before it starts the daemon, and from then on learns what the daemon does
 * by polling its log. The scripted master shares its answers and requests with the test under one
 * mutex.
 */
#include "support/network.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace pellar::test {
namespace {

sockaddr_in address_of(const std::string& host, int port) {
  return {AF_INET, htons(port), {inet_addr(host.c_str())}, {}};
}

// Port 0 lets the kernel choose. The receive time-out of 30 seconds also applies to accept on a
// listening socket.
unique_fd bound_socket(const std::string& host) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval patience{30, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const sockaddr_in local = address_of(host, 0);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  return fd;
}

int port_of(const unique_fd& fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

// A socket with a time-out is interrupted even by the SIGCHLD of another thread's child.
line_reader lines_of(int fd) {
  return {[fd](std::span<char> into, off_t) {
            return TEMP_FAILURE_RETRY(read(fd, into.data(), into.size()));
          },
          65536};
}

void send_all(int fd, std::string_view text) {
  // A failed send leaves the text as it is and ends the loop through the sign of `sent`.
  // MSG_NOSIGNAL keeps a peer that has hung up from killing the test with SIGPIPE.
  for (ssize_t sent = 0; !text.empty() && sent >= 0; text.remove_prefix(std::max(sent, 0L))) {
    sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
}

}  // namespace

client::client(int port, const std::string& from)
    : fd_(bound_socket(from)), lines_(lines_of(fd())) {
  const sockaddr_in remote = address_of("127.0.0.1", port);
  // Without a server, every answer is empty.
  static_cast<void>(connect(fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote));
}

void client::send(std::string_view text) const { send_all(fd(), text); }

std::string client::answer() {
  std::string text;
  for (std::string next = line(); !next.empty(); next = line()) {
    if (!next.starts_with("%rwhois")) text += next;
    if (next.starts_with("%ok") || next.starts_with("%error")) break;
  }
  return text;
}

std::string client::ask(std::string_view lines) {
  send(lines);
  return answer();
}

std::string client::rest() {
  std::string text;
  while (const auto piece = lines_.read_piece()) text += *piece;
  return text;
}

// The socket closes on return, so the port is free but not reserved.
int free_port() { return port_of(bound_socket("0.0.0.0")); }

server::server(const site& served, const words& options, const words& environment) : site_(served) {
  words argv = {"pellard", "-n"};
  argv.insert(argv.end(), options.begin(), options.end());
  // Another test may take the port before the daemon does.
  do {
    port_ = free_port();
    site_.set("local-port", std::to_string(port_));
    // Emptied for each try, or the "Can not bind" of the last one would keep the loop going.
    site_.write("pellard.log", "");
    daemon_ = std::make_unique<process>(command{argv, site_.path(), "", environment});
    eventually([&] { return strSTR(log(), "ready to answer") || !daemon_->is_running(); });
  } while (strSTR(log(), "Can not bind"));
  if (!daemon_->is_running()) throw std::runtime_error(daemon_->errors() + log());
}

bool server::logs(std::string_view text) const {
  return eventually([&] { return log().find(text) != std::string::npos; });
}

std::string server::ask(const std::string& lines, const std::string& from) const {
  client session(port_, from);
  session.send(lines);
  // Ends the daemon's input, so that it closes the connection after the last answer and rest()
  // returns without waiting for the time-out.
  shutdown(session.fd(), SHUT_WR);
  session.line();
  return session.rest();
}

void server::reload() {
  // The search starts here, so the message of an earlier reload does not count.
  const std::size_t before = log().size();
  daemon_->signal(SIGHUP);
  EXPECT_TRUE(
      eventually([&] { return log().find("re-initialized", before) != std::string::npos; }));
}

void server::settle() const {
  EXPECT_TRUE(eventually([&] { return daemon_->children().empty(); }));
}

scripted_master::scripted_master()
    : listener_(bound_socket("127.0.0.1")), port_(port_of(listener_)) {
  listen(listener_.get(), 16);
  thread_ = std::thread(&scripted_master::serve, this);
}

scripted_master::~scripted_master() {
  // Makes the blocked accept fail, which ends serve(); the thread must be joined before the
  // members that it uses go.
  shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

void scripted_master::answer(const std::string& word, const std::string& text) {
  const std::lock_guard lock(mutex_);
  answers_[word] = text;
}

words scripted_master::requests() {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void scripted_master::serve() {
  std::vector<unique_fd> stalled;
  for (;;) {
    unique_fd peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // EAGAIN is the listener's own time-out and means that nobody came; other errors end the
    // thread.
    if (!peer && errno != EAGAIN && errno != EINTR) return;
    if (!peer) continue;
    const std::string request(lines_of(peer.get()).read_piece().value_or(""));
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The request "-xfer example.com" looks up "-xfer". A word without a script gets the banner
    // alone.
    std::string text =
        "%rwhois V-1.5:003fff:00 master\n" + answers_[request.substr(0, request.find(' '))];
    const bool stalls = text.ends_with(stall);
    if (stalls) text.resize(text.size() - stall.size());
    send_all(peer.get(), text);
    // Kept open until serve() returns, so the client sees neither more data nor an end.
    if (stalls) stalled.push_back(std::move(peer));
  }
}

}  // namespace pellar::test
