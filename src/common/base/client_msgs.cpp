#include "common/base/client_msgs.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "common/base/signals.h"

namespace pellar {
namespace {

constexpr std::array<std::string_view, MISC_DIAG + 1> errs = {
    "120 Registration Deferred",
    "130 Object not authoritative",
    "230 No Objects Found",
    "300 Not Compatible With Version",
    "320 Invalid Attribute",
    "321 Invalid Attribute Syntax",
    "322 Required Attribute Missing",
    "323 Object Reference Not Found",
    "324 Primary Key Not Unique",
    "325 Failed to Update Outdated Object",
    "330 Exceeded Max Objects Limit",
    "331 Invalid Limit",
    "332 Nothing To Transfer",
    "333 Not Master for Authority Area",
    "336 Object Not Found",
    "338 Invalid Directive Syntax",
    "340 Invalid Authority Area",
    "341 Invalid Class",
    "342 Invalid Host/Port",
    "350 Invalid Query Syntax",
    "351 Query Too Complex",
    "352 Invalid Security Method",
    "353 Authentication Failed",
    "354 Encription Failed",
    "360 Corrupt Data. Keyadd Failed",
    "400 Directive Not Available",
    "401 Not Authorized for Directive",
    "402 Unidentified Error",
    "420 Registration Not Authorized",
    "436 Invalid Display Format",
    "500 Memory Allocation Problem",
    "501 Service Not Available",
    "502 Unrecoverable Error",
    "503 Idle Time Exceeded",
    "560 ",
};

constexpr std::array<std::string_view, RESP_QUERY + 1> resp = {
    "%rwhois", "%referral",  "%class", "%see-also", "%load", "%soa",      "%status", "%xfer",
    "%schema", "%directive", "%info",  "%display",  "%X-",   "%register", "",
};

constexpr std::size_t flush_size = 65536;

struct output {
  int fd = STDOUT_FILENO;
  std::chrono::seconds patience{};
  std::string pending{};
  bool gone = false;
  bool printed_error_flag = false;
};

output out;

void end_line() {
  out.pending += '\n';
  if (out.pending.size() >= flush_size) flush_output();
}

bool wait_for_room() {
  return wait_for(out.fd, POLLOUT, deadline_after(out.patience)) == wait_result::ready;
}

// How much the client took, which may be nothing; -1 when it is gone. The descriptor is shared
// with site programs, so it is never made non-blocking.
ssize_t send_some(std::string_view data) {
  ssize_t sent = send(out.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno == ENOTSOCK) {
    if (!wait_for_room()) return -1;
    sent = write(out.fd, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
  }
  if (sent >= 0) return sent;
  return (errno == EAGAIN || errno == EINTR) && wait_for_room() ? 0 : -1;
}

}  // namespace

void print_error(error_codes_type err_no, std::string_view detail) {
  if (std::exchange(out.printed_error_flag, true)) return;
  out.pending.append("%error ").append(errs[err_no]);
  if (!detail.empty()) out.pending.append(": ").append(detail);
  end_line();
}

bool refuse(error_codes_type err_no, std::string_view detail) {
  print_error(err_no, detail);
  return false;
}

void clear_printed_error_flag() { out.printed_error_flag = false; }

void print_ok() {
  out.pending += "%ok";
  end_line();
}

void write_response(response_codes_type resp_no, fmt::string_view format, fmt::format_args args) {
  out.pending += resp[resp_no];
  if (!resp[resp_no].empty() && format.size() != 0) out.pending += ' ';
  // Formatted where it need not grow for a line of usual length, then moved whole.
  fmt::memory_buffer line;
  fmt::vformat_to(fmt::appender(line), format, args);
  out.pending.append(line.data(), line.size());
  end_line();
}

void set_out_fp(int fd, std::chrono::seconds patience) { out = {fd, patience}; }
int get_out_fp() { return out.fd; }

void flush_output() {
  for (std::string_view rest = out.pending; !rest.empty() && !out.gone;) {
    const ssize_t sent = send_some(rest);
    out.gone = sent < 0;
    if (sent > 0) rest.remove_prefix(sent);
  }
  out.pending.clear();
}

bool client_is_gone() { return out.gone; }

bool client_has_left() {
  flush_output();
  pollfd peer{out.fd, 0, 0};
  // A reset, or a connection closed both ways; a client that has only stopped sending still reads.
  if (!out.gone && poll(&peer, 1, 0) == 1 && (peer.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    out.gone = true;
  }
  return out.gone;
}

}  // namespace pellar
