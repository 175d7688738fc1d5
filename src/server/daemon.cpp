#include "server/daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <unordered_map>
#include <unordered_set>

#include "common/base/procutils.h"
#include "common/base/signals.h"
#include "common/base/text.h"
#include "common/config/auth_area.h"
#include "common/config/read_config.h"
#include "common/config/settings.h"
#include "mkdb/file_list_update.h"
#include "mkdb/leftovers.h"
#include "server/access.h"
#include "server/deadman.h"
#include "server/read_ahead.h"
#include "server/secondary/secondary_areas.h"
#include "server/session.h"
#include "server/state.h"

namespace pellar {
namespace {

using namespace std::chrono_literals;

// Until it detaches, the daemon's standard error is where its operator looks, and what stops or
// changes its start goes there as well as to the log.
template <class... Args>
void tell_operator(internal_log_levels level, fmt::format_string<Args...> format, Args&&... args) {
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  pellard_log(level, CONFIG, "{}", text);
  const log_destinations logged = get_log_destinations();
  if (!standard_error_is_client() &&
      (logged.use_syslog || !iequals(logged.get_log_filename(level), "stderr"))) {
    write_standard_error(fmt::format("{}: {}\n", level_to_name(level), text));
  }
}

int port_of(const unique_fd& listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

unique_fd listen_on(int port) {
  unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  const sockaddr_in address{AF_INET, htons(port), {htonl(INADDR_ANY)}, {}};
  constexpr std::string_view any_address = "0.0.0.0";
  if (!listener) {
    tell_operator(L_LOG_ERR, "run_daemon: Can not open socket: {}", errno_text());
  } else if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    tell_operator(L_LOG_ERR, "run_daemon: Can not set socket options SO_REUSEADDR");
  } else if (port < 0 || port > UINT16_MAX) {
    tell_operator(L_LOG_ERR, "run_daemon: Can not bind socket: {} port {}: no such port",
                  any_address, port);
  } else if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                 0 ||
             listen(listener.get(), get_listen_queue_length()) != 0) {
    tell_operator(L_LOG_ERR, "run_daemon: Can not bind socket: {} port {}: {}", any_address, port,
                  errno_text());
  } else {
    // A local-port that is not a number reads as 0, which no client would find.
    if (port == 0) {
      tell_operator(L_LOG_WARNING,
                    "run_daemon: local-port is 0 or not a number; listening on port {}, which "
                    "the system chose",
                    port_of(listener));
    }
    return listener;
  }
  return {};
}

bool daemonize() {
  std::signal(SIGTSTP, SIG_IGN);
  const pid_t child = fork();
  if (child < 0) return log_failure(CONFIG, "run_server_in_background: fork error");
  if (child > 0) _exit(0);
  if (setsid() >= 0) return true;
  pellard_log(L_LOG_ALERT, CONFIG, "setsid failed: {}", errno_text());
  return false;
}

void logpid(const std::string& pid_file) {
  // In place: the server's user may own the file but not its directory.
  const unique_fd fd = open_or_create(pid_file, O_WRONLY | O_TRUNC);
  if (fd) print_to(fd.get(), "{}\n", getpid());
}

void delpid(const std::string& pid_file) {
  if (file_exists(pid_file)) unlink(pid_file.c_str());
}

int serve_client(unique_fd connection, bool admitted) {
  if (dup2(connection.get(), STDIN_FILENO) < 0 || dup2(connection.get(), STDOUT_FILENO) < 0) {
    log_failure(CONFIG, "run_daemon: dup error: {}", errno_text());
    return 1;
  }
  connection.reset();
  const access_verdict verdict = check_client_access();
  if (verdict != access_verdict::allowed) {
    if (verdict == access_verdict::refused) {
      pellard_log(L_LOG_NOTICE, CLIENT, "rejected pellard connection");
    }
    return 1;
  }
  pellard_log(L_LOG_INFO, CLIENT, "accepted rwhois connection");
  if (get_child_priority() != 0) {
    [[maybe_unused]] const int priority = nice(get_child_priority());
  }
  run_session(admitted);
  if (stop_requested()) pellard_log(L_LOG_NOTICE, UNKNOWN, "Exiting");
  return 0;
}

class server_daemon {
 public:
  server_daemon(const options_struct& options, unique_fd listener)
      : options_(options), listener_(std::move(listener)) {}

  int run() {
    logpid(pid_file_);
    secondaries_.init_slave_auth_areas();
    pellard_log(L_LOG_NOTICE, CONFIG, "pellard ready to answer queries");

    while (!stop_requested()) {
      const auto woken_by =
          wait_for(listener_.get(), POLLIN, next_event(), {SIGCHLD, SIGHUP, SIGALRM});
      if (take_signal(SIGCHLD)) reap_children();
      if (take_signal(SIGHUP)) reinit();
      // Fetches go on in the background, and their ends come as SIGCHLD. SIGALRM asks for the
      // hourly pass now.
      if (take_signal(SIGALRM) || has_passed(secondaries_.next_pass())) {
        secondaries_.update_slave_auth_areas(secondaries_.get_time_elapsed(), false);
      }
      secondaries_.end_overdue_fetches();
      if (woken_by == wait_result::ready) accept_client();
      read_ahead_slice();
      if (woken_by == wait_result::timed_out && has_passed(next_sweep_)) sweep_primary_areas();
    }
    pellard_log(L_LOG_NOTICE, UNKNOWN, "Exiting");
    delpid(pid_file_);
    return 0;
  }

 private:
  [[nodiscard]] deadline next_event() const {
    const auto earlier = [](deadline a, deadline b) { return a && (!b || *a < *b) ? a : b; };
    const deadline read_ahead =
        read_ahead_.next_check(std::chrono::steady_clock::now(), !sessions_.empty());
    return earlier(earlier(secondaries_.next_event(), next_sweep_), read_ahead);
  }

  [[nodiscard]] unsigned long commits() const { return commits_ == nullptr ? 0 : commits_->load(); }

  // Only while no client waits, and a slice at a time, so that one that comes waits little.
  void read_ahead_slice() {
    const auto start = std::chrono::steady_clock::now();
    const unsigned long committed = commits();
    if (!read_ahead_.is_due(start, committed)) return;
    const bool finished = pass_.run(start + read_ahead_schedule::slice, unreadable_lists_);
    read_ahead_.ran(start, std::chrono::steady_clock::now(), committed, finished);
  }

  // What killed sessions left goes while nobody is waiting, in a process of its own, for its locks
  // are waited for. Sessions that start within the interval need not look for themselves.
  void sweep_primary_areas() {
    next_sweep_ = deadline_after(sweep_interval);
    // A list that could not be read is tried again.
    unreadable_lists_.clear();
    read_ahead_.note_change();
    const pid_t sweeper = fork();
    if (sweeper < 0) {
      log_failure(CONFIG, "run_daemon: fork error: {}", errno_text());
    } else if (sweeper == 0) {
      listener_.reset();
      remove_leftovers_of_primary_areas();
      _exit(0);
    } else {
      others_.insert(sweeper);
      note_primary_areas_swept();
    }
  }

  // A fetch that has ended is dealt with before it is collected, so that the fetch that follows it
  // has started by then: whoever waits for the daemon's children to end finds no gap between them.
  void reap_children() {
    siginfo_t ended{};
    while (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid > 0) {
      const pid_t child = ended.si_pid;
      // A fetch may have put a new copy of an area in place.
      if (sessions_.erase(child) == 0 && others_.erase(child) == 0 &&
          secondaries_.child_ended(child, wait_status_of(ended))) {
        read_ahead_.note_change();
      }
      read_ahead_.note_activity(std::chrono::steady_clock::now());
      waitpid(child, nullptr, 0);
      ended = {};
    }
  }

  static int wait_status_of(const siginfo_t& ended) {
    if (ended.si_code == CLD_EXITED) return (ended.si_status & 0xff) << 8;
    return ended.si_status & 0x7f;
  }

  // What was read ahead is kept by class, and belongs to the classes in force.
  void forget_read_ahead() {
    state_info.files = file_cache();
    forget_file_lists();
    pass_.reset();
    unreadable_lists_.clear();
    read_ahead_.note_change();
  }

  // A configuration that would end a start-up leaves the one in force, and every area answers on.
  // So does one that names no area where areas are served, as an area file that was emptied or cut
  // short does.
  void reinit() {
    pellard_log(L_LOG_NOTICE, CONFIG, "Hangup received -- reinitializing");
    forget_read_ahead();
    const bool serves_areas = !get_auth_area_list().empty();
    auto in_force = kept_configuration::set_aside();
    if (!initialize(options_) || !can_log_to(get_log_destinations(), get_verbosity())) {
      std::move(in_force).restore();
      log_failure(CONFIG, "the configuration cannot be read; keeping the one in force");
      return;
    }
    if (serves_areas && get_auth_area_list().empty()) {
      std::move(in_force).restore();
      log_failure(CONFIG, "the configuration names no authority area; keeping the one in force");
      return;
    }
    setup_logging(get_log_destinations());
    warn_of_no_area();
    forget_deadman_time();
    secondaries_.init_slave_auth_areas(false);
    pellard_log(L_LOG_NOTICE, CONFIG, "server re-initialized");
    if (!sessions_.empty()) {
      pellard_log(L_LOG_NOTICE, CONFIG, "{} child(ren) did not reinitialize", sessions_.size());
    }
  }

  // One client address holds at most half of the sessions, so that it cannot hold off the others.
  [[nodiscard]] bool may_admit(std::uint32_t address) const {
    const int most = get_max_children();
    if (most < 1) return true;
    if (std::ssize(sessions_) >= most) return false;
    return most < 2 || std::ranges::count_if(sessions_, [&](const auto& session) {
                         return session.second == address;
                       }) < most / 2;
  }

  void accept_client() {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    unique_fd connection(
        accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      print_to(STDERR_FILENO, "run_daemon: accept error: {}\n", errno_text());
      sleep_for(100ms);  // whatever is short will not be back at once
      return;
    }
    const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    const bool admitted = may_admit(address);
    read_ahead_.note_activity(std::chrono::steady_clock::now());
    const pid_t child = fork();
    if (child < 0) {
      log_failure(CONFIG, "run_daemon: fork error: {}", errno_text());
    } else if (child == 0) {
      listener_.reset();
      state_info.turns = {turns_.get(), address};
      // Tearing down the daemon's state would only touch pages that the child need never copy.
      _exit(serve_client(std::move(connection), admitted));
    } else if (admitted) {
      sessions_.emplace(child, address);
    } else {
      others_.insert(child);
    }
  }

  const options_struct& options_;
  unique_fd listener_;
  std::string pid_file_ = get_pid_file();              // as it was at the start
  std::unordered_map<pid_t, std::uint32_t> sessions_;  // by the client's address
  std::unordered_set<pid_t> others_;  // refused clients and sweeps, which are no fetches
  unique_fd turns_{make_crypt_turns_file()};
  std::unordered_set<const class_struct*> unreadable_lists_;
  read_ahead_schedule read_ahead_{std::chrono::steady_clock::now()};
  read_ahead_pass pass_;
  std::atomic<unsigned long>* commits_ = list_commits;
  deadline next_sweep_ = deadline_after(sweep_interval);
  secondary_areas secondaries_{[this] { reap_children(); }, [this] { listener_.reset(); },
                               [this] { forget_read_ahead(); }};
};

// What started the daemon may wait for the end of its standard output, as a pipe or a command
// substitution does: the daemon lets go of it, and of standard input, once it has started.
bool leave_standard_input_and_output(const unique_fd& null_device) {
  errno = EBADF;
  return (null_device && dup2(null_device.get(), STDIN_FILENO) >= 0 &&
          dup2(null_device.get(), STDOUT_FILENO) >= 0) ||
         log_failure(CONFIG,
                     "run_daemon: could not point standard input and output at /dev/null: {}",
                     errno_text());
}

}  // namespace

int run_daemon(const options_struct& options, unique_fd null_device) {
  unique_fd listener = listen_on(get_port());
  if (!listener || (get_background() && !daemonize()) ||
      !leave_standard_input_and_output(null_device)) {
    return 1;
  }
  null_device.reset();
  list_commits = make_shared_atomic(0UL);
  for (const int signo : {SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGALRM}) catch_signal(signo);
  return server_daemon(options, std::move(listener)).run();
}

}  // namespace pellar
