#include "server/session.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/signals.h"
#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/server_state.h"
#include "common/config/settings.h"
#include "server/answer.h"
#include "server/deadman.h"
#include "server/directives/dispatch.h"
#include "server/state.h"

namespace pellar {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view implementation_version = "1.5.9.5";

// How a line that was too long for one piece goes on.
struct piece {
  bool is_cut = false;     // another piece follows
  bool continues = false;  // it follows another piece
};

// False ends the session. `may_hold_password` keeps the line out of the log.
bool processline(std::string_view line, bool may_hold_password, piece place) {
  // A registration gets the line whole, so that it can be refused rather than stored cut.
  if (state_info.spool && place.continues) {
    state_info.spool->add_line(line, place.is_cut);
    return true;
  }
  if (line.empty()) return true;
  state_info.begin_request();
  if (is_directive(line)) {
    if (run_directive(line, may_hold_password)) print_ok();
    return !state_info.quitting;
  }
  if (state_info.spool) {
    state_info.spool->add_line(line, place.is_cut);
    return true;
  }
  run_query(line, may_hold_password);
  return get_holdconnect();
}

void serve_requests() {
  timed_input input(STDIN_FILENO, max_line);
  // An over-long line arrives as several requests, and its later pieces do not say what they are.
  bool in_secret = false;
  bool continues = false;
  while (!client_has_left() && !stop_requested()) {
    clear_printed_error_flag();
    const auto line = input.readline(get_deadman_time());
    const piece place{input.was_cut(), std::exchange(continues, input.was_cut())};
    if (!line || !processline(*line, in_secret, place)) break;
    in_secret = input.was_cut() && (in_secret || istarts_with(*line, "-security") ||
                                    strSTR(*line, password_attribute));
  }
  if (input.timed_out()) is_a_deadman();
}

bool has_undelivered_output() {
  int queued = 0;
  return ioctl(STDOUT_FILENO, SIOCOUTQ, &queued) == 0 && queued > 0;
}

// Closing a connection with input unread resets it, and the end of the answer would be lost. So
// the input is drained until the client closes, or has had the whole answer for a moment.
void close_gently() {
  flush_output();
  if (client_is_gone() || shutdown(STDOUT_FILENO, SHUT_WR) != 0) return;
  const deadline latest = deadline_after(get_deadman_time());
  std::array<char, 2048> discarded;
  do {
    const deadline moment = deadline_after(1s);
    while (!has_passed(moment) && wait_for(STDIN_FILENO, POLLIN, moment) == wait_result::ready) {
      if (read(STDIN_FILENO, discarded.data(), discarded.size()) <= 0) return;
    }
  } while (has_undelivered_output() && !has_passed(latest) && !stop_requested());
}

// Reads what the client has sent so far, without waiting.
bool discard_input() {
  std::array<char, 2048> discarded;
  const deadline now = std::chrono::steady_clock::now();
  while (wait_for(STDIN_FILENO, POLLIN, now) == wait_result::ready) {
    if (read(STDIN_FILENO, discarded.data(), discarded.size()) <= 0) return false;
  }
  return true;
}

// A refused client has its lines as soon as they are delivered, and is given a tenth of a second
// at most: a crowd of them must not hold a process each. Input is still read meanwhile, so that
// the connection is not reset before the lines have arrived.
void close_refused() {
  flush_output();
  if (client_is_gone() || shutdown(STDOUT_FILENO, SHUT_WR) != 0) return;
  const deadline latest = deadline_after(100ms);
  while (discard_input() && has_undelivered_output() && !has_passed(latest)) {
    wait_for(STDIN_FILENO, POLLIN, std::min(latest, deadline_after(2ms)));
  }
}

}  // namespace

constexpr std::chrono::milliseconds refusal_pause{50};

void run_session(bool real_flag) {
  set_out_fp(STDOUT_FILENO, get_deadman_time());
  // Answers are gathered before they are sent, so the kernel has nothing to gain by waiting.
  const int on = 1;
  setsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  if (!real_flag) {
    // A refused client that comes straight back would otherwise turn the server's processors to
    // its refusals, away from the sessions of others.
    static_cast<void>(sleep_for(refusal_pause));
  }
  print_welcome_header();
  if (!real_flag) {
    print_error(SERVICE_NOT_AVAIL, "exceeded max client sessions");
    return close_refused();
  }
  serve_requests();
  state_info.spool.reset();
  close_gently();
}

void print_welcome_header() {
  long capabilities = 0;
  for (const auto& directive : get_directive_list()) {
    if (!directive.disabled_flag) capabilities |= directive.cap_bit;
  }
  print_response(RESP_RWHOIS, "{}:{:06x}:00 {} (by Tavistrel, Inc. V-{})", protocol_version,
                 capabilities, get_local_hostname(), implementation_version);
}

}  // namespace pellar
