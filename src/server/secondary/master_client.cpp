/*
 * Sends one request to a master over TCP and passes its answer on, block by block. The socket
 * takes the place of standard input and output, so the request leaves through the ordinary
 * response printing and the answer is read from standard input. The same patience limits the
 * connecting, the sending and the wait for each line.
 */
#include "server/secondary/master_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/client_msgs.h"
#include "common/base/files.h"
#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "server/deadman.h"

namespace pellar {
namespace {

// Far beyond what a master can store; they only keep a hostile one from filling the memory.
constexpr std::size_t max_master_line = 65535;
constexpr std::size_t max_block_size = 16 << 20;

bool connect_to(int fd, const server_struct& master) {
  sockaddr_in address{AF_INET, htons(master.port), {}, {}};
  // htons() keeps 16 bits, so port 70000 would quietly become 4464. inet_aton() takes numeric
  // addresses only and sets no errno, hence the EINVAL for the caller's message.
  if (master.port > UINT16_MAX || inet_aton(master.addr.c_str(), &address.sin_addr) == 0) {
    errno = EINVAL;
    return false;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;

  // Stays ETIMEDOUT unless the socket becomes writable in time. A refused connection makes it
  // writable too, so SO_ERROR has to tell success, which is 0, from failure.
  int error = ETIMEDOUT;
  socklen_t size = sizeof error;
  if (wait_for(fd, POLLOUT, deadline_after(get_fetch_patience())) == wait_result::ready) {
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  }
  errno = error;
  return error == 0;
}

bool connect_server(const server_struct& master) {
  const unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return log_failure(SECONDARY, "connect_server: could not open socket: {}", errno_text());
  if (!connect_to(fd.get(), master)) {
    return log_failure(SECONDARY, "connect_server: connect error: {}", errno_text());
  }
  if (dup2(fd.get(), STDIN_FILENO) < 0 || dup2(fd.get(), STDOUT_FILENO) < 0) {
    return log_failure(SECONDARY, "connect_server: dup error: {}", errno_text());
  }
  set_out_fp(STDOUT_FILENO, get_fetch_patience());
  return true;
}

bool send_directive(std::string_view request) {
  print_response(RESP_QUERY, "{}\r", request);
  flush_output();
  return !client_is_gone() ||
         log_failure(SECONDARY, "send_directive: write error: {}", errno_text());
}

}  // namespace

std::chrono::seconds get_fetch_patience() {
  return get_deadman_time().count() > 0 ? get_deadman_time() : std::chrono::seconds(200);
}

bool fetch_from(const server_struct& master, std::string_view request, std::string_view delimiter,
                const block_handler& handle) {
  const bool fetched = connect_server(master) && send_directive(request) &&
                       recv_response(STDIN_FILENO, delimiter, handle);
  // The master's session can end now; indexing may take a while yet.
  shutdown(STDIN_FILENO, SHUT_RDWR);
  return fetched || log_failure(SECONDARY, "'{}' from {}:{} failed; the earlier copy stays",
                                request, master.name, master.port);
}

// With the delimiter "%xfer", the lines "%xfer a", "%xfer b", "%xfer", "%xfer c", "%ok" give the
// blocks {a, b} and {c}. Blocks are handed over before the end is known, so a handler's work
// counts only once this returns true.
bool recv_response(int fd, std::string_view delimiter, const block_handler& handle) {
  timed_input input(fd, max_master_line);
  response_block block;
  std::size_t block_size = 0;
  bool had_block = false;
  while (auto line = input.readline(get_fetch_patience())) {
    // The size is checked on the next line read, be it a delimiter or "%ok", so a block that grew
    // too large never reaches the handler.
    if (input.was_cut() || block_size > max_block_size) {
      return log_failure(SECONDARY, "the master sent a line or a block that is too long");
    }
    const std::string_view word = get_word(*line);
    if (word == "%error") return log_failure(SECONDARY, "the master answered: %error {}", *line);
    if (word != delimiter && word != "%ok") continue;
    if (word == delimiter && !line->empty()) {
      // Counting the string object as well keeps a flood of very short lines within the limit.
      block_size += sizeof(std::string) + block.emplace_back(*line).size();
      continue;
    }
    // An empty block is passed over, so repeated bare delimiters do no harm. The handler must copy
    // what it keeps, as the block is cleared afterwards.
    if (!block.empty()) {
      if (!handle(block)) return false;
      had_block = true;
      block.clear();
      block_size = 0;
    }
    if (word == "%ok") return had_block || log_failure(SECONDARY, "the master's answer was empty");
  }
  if (input.timed_out()) {
    is_a_deadman();
    flush_output();
  }
  return log_failure(SECONDARY, "the master's answer was cut short");
}

}  // namespace pellar
