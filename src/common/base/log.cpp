/*
 * Formats each message as one line and sends it to standard error, a log file or the system log.
 * write_log builds the text and either keeps it in `early` or passes it to emit, which picks the
 * prefix and the destination. setup_logging fills `destinations`, which turns emit from standard
 * error to the configured places, and then replays what was kept. This state belongs to the
 * process, except for the flag of tell_trouble, which forked children can share.
 */
#include "common/base/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/base/files.h"
#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "common/base/procutils.h"
#include "common/base/text.h"

namespace pellar {
namespace {

// The highest level that is logged: at L_LOG_INFO, 6, a notice (5) passes and a debug line (7)
// does not.
int log_verbosity = L_LOG_INFO;
// Empty until setup_logging; its being set is what tells the rest of the code that set-up was
// done.
std::optional<log_destinations> destinations;
// The working directory at set-up. Relative log file names are opened from it, so a later change
// of directory does not move the log.
unique_fd log_directory;
// The descriptor that takes over at the first failed write to standard error; -1 when there is
// none or it has been used.
int errors_fallback = -1;
bool client_on_stderr = false;

struct kept_line {
  internal_log_levels level;
  log_section section;
  std::string message;
};

// What was kept from a client's standard error before set-up. A process that ends without a log
// leaves it in the system log, where an operator can still find why.
struct kept_lines {
  std::vector<kept_line> lines;

  kept_lines() = default;
  kept_lines(const kept_lines&) = delete;
  kept_lines& operator=(const kept_lines&) = delete;
  // Runs for `early` at a normal exit. setup_logging empties the list, so a line that reached the
  // log there is not written again here.
  ~kept_lines() {
    if (lines.empty()) return;
    openlog("pellard", LOG_PID, LOG_DAEMON);
    for (const auto& line : lines) {
      syslog(local_to_syslog(line.level), "%s:%s",
             std::string(section_to_name(line.section)).c_str(), line.message.c_str());
    }
  }
};
kept_lines early;

// Set once the trouble with a log file has been told, until the next set-up. It is shared with the
// processes forked after set-up, so that a daemon tells it once and not once for each client.
std::atomic<bool>* trouble_told = nullptr;

// Without shared memory the flag is the process's own, and each child forked later has its own
// copy of it.
std::atomic<bool>* shared_flag() {
  static std::atomic<bool> own{false};
  std::atomic<bool>* const shared = make_shared_atomic(false);
  return shared != nullptr ? shared : &own;
}

// The text is made first, while errno still holds the cause. The exchange reads and sets the flag
// in one step, so of several processes in trouble at once only one goes on to tell it.
void tell_trouble(std::string_view doing, const std::string& file) {
  const std::string text = fmt::format("error: could not {} file {}: {}; going on without it",
                                       doing, file, errno_text());
  if (trouble_told != nullptr && trouble_told->exchange(true)) return;
  if (client_on_stderr || !write_all(STDERR_FILENO, text + "\n")) {
    syslog(LOG_ERR, "%s", text.c_str());
  }
}

std::string_view view(const fmt::memory_buffer& line) { return {line.data(), line.size()}; }

bool is_one_socket(const file_status& a, const file_status& b) {
  return S_ISSOCK(a.st_mode) && is_same_file(a, b);
}

// The file is opened for each line, so it can be rotated at any moment, and the line goes out in
// one write, so the lines of many processes never mix.
void append_line(const std::string& file, std::string_view line) {
  if (iequals(file, "stderr")) {
    // The exchange leaves -1 behind, so the switch happens once. The line is then tried once more,
    // and a second failure is ignored.
    if (!write_all(STDERR_FILENO, line) && errors_fallback >= 0) {
      // Out of order from here on, which is better than lost.
      dup2(std::exchange(errors_fallback, -1), STDERR_FILENO);
      static_cast<void>(write_all(STDERR_FILENO, line));
    }
    return;
  }
  // Made by root, it is the site's: after a rotation, the next line of a daemon that has become
  // the site's user makes it again.
  const unique_fd fd =
      open_or_create(file, O_WRONLY | O_APPEND, log_directory ? log_directory.get() : AT_FDCWD);
  if (!fd) {
    tell_trouble("open", file);
  } else if (!write_all(fd.get(), line)) {
    tell_trouble("write", file);
  }
}

// Standard error as a log file is the client's connection under inetd, and the system log stands
// in for it.
bool goes_to_syslog(internal_log_levels level) {
  return destinations->use_syslog ||
         (client_on_stderr && iequals(destinations->get_log_filename(level), "stderr"));
}

// The prefix depends on where the line goes: "info: text" before set-up, "LOG:text" for the system
// log, which adds time and process id itself, and "<time> <host> pellard[12]: LOG: text" for a
// file.
void emit(internal_log_levels level, log_section section, std::string_view message) {
  fmt::memory_buffer line;
  const auto out = std::back_inserter(line);
  const bool to_syslog = destinations && goes_to_syslog(level);
  if (!destinations) {
    fmt::format_to(out, "{}: ", level_to_name(level));
  } else if (to_syslog) {
    fmt::format_to(out, "{}:", section_to_name(section));
  } else {
    fmt::format_to(out, "{} {} pellard[{}]: {}: ", timestamp(), destinations->hostname, getpid(),
                   section_to_name(section));
  }
  // look_up_peer reports its own failures under LOG. Under NET or CLIENT they would come back here
  // and ask for the address while it is still being looked up.
  if (destinations && (section == NET || section == CLIENT)) {
    fmt::format_to(out, "{}: ", get_client_hostname(STDOUT_FILENO));
  }
  line.append(message);

  // Only the system log's line is cut to max_line; a file gets all of it.
  if (to_syslog) {
    syslog(local_to_syslog(level), "%s", std::string(view(line).substr(0, max_line)).c_str());
    return;
  }
  line.push_back('\n');
  append_line(destinations ? destinations->get_log_filename(level) : "stderr", view(line));
}

std::string look_up_peer(int sock) {
  sockaddr_in6 peer{};
  socklen_t length = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    // These errors mean that the descriptor is no connected socket, as when the program is run by
    // hand; any other is a failed lookup and gives "<error>".
    if (errno == EBADF || errno == ENOTCONN || errno == ENOTSOCK || errno == EINVAL) {
      log_failure(LOG, "error: get_client_hostname not given a real socket: {}", errno_text());
      return "<no host>";
    }
    log_failure(LOG, "error: get_client_hostname error looking up host: {}:{}", errno,
                errno_text());
    return "<error>";
  }
  // A service launcher may hand over an IPv4 client on an IPv6 socket.
  const bool mapped = peer.sin6_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr);
  if (peer.sin6_family != AF_INET && !mapped) return "<no host>";
  const auto* const bytes = reinterpret_cast<const unsigned char*>(&peer);
  // A mapped address holds the IPv4 one in the last four of its sixteen bytes, 12 to 15. For a
  // plain IPv4 peer the buffer really holds a sockaddr_in, so the offset is taken from that type.
  const auto* const address =
      mapped ? &peer.sin6_addr.s6_addr[12] : bytes + offsetof(sockaddr_in, sin_addr);
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

}  // namespace

// The order matters: emit needs `destinations`, the log directory and the facility before the
// first kept line is replayed. Those lines passed the verbosity test when they were kept and are
// not tested again; in a file they carry the time of the replay.
void setup_logging(log_destinations new_destinations) {
  openlog("pellard", LOG_PID, new_destinations.facility);
  log_directory = open_file(".", O_PATH | O_DIRECTORY);
  destinations = std::move(new_destinations);
  // Made at the first set-up only, so a later one clears the same flag that children forked in
  // between are using.
  if (trouble_told == nullptr) trouble_told = shared_flag();
  trouble_told->store(false);
  for (const auto& line : std::exchange(early.lines, {})) {
    emit(line.level, line.section, line.message);
  }
  pellard_log(L_LOG_INFO, LOG, "logging setup");
}

void keep_standard_error_from_client() {
  const auto in = get_fd_status(STDIN_FILENO);
  const auto out = get_fd_status(STDOUT_FILENO);
  const auto err = get_fd_status(STDERR_FILENO);
  // All three must be the same socket; one redirected descriptor is enough to leave standard error
  // in ordinary use.
  client_on_stderr = in && out && err && is_one_socket(*in, *out) && is_one_socket(*out, *err);
}

bool standard_error_is_client() { return client_on_stderr; }

void write_standard_error(std::string_view text) {
  if (!client_on_stderr) {
    static_cast<void>(write_all(STDERR_FILENO, text));
    return;
  }
  for (const auto line : split_list(text, '\n')) {
    // Passed as an argument and not as the format, so braces in the text stay as they are.
    if (!line.empty()) pellard_log(L_LOG_ERR, CONFIG, "{}", line);
  }
}

// Tries the levels from 0 up to `verbosity`: 4 checks emerg to warning. The bound at L_LOG_DEBUG
// keeps the index inside level_files. A missing file is created by the check and stays.
bool can_log_to(const log_destinations& wanted, int verbosity) {
  if (wanted.use_syslog) return true;
  for (int level = 0; level <= std::min<int>(verbosity, L_LOG_DEBUG); ++level) {
    const std::string& file = wanted.get_log_filename(static_cast<internal_log_levels>(level));
    if (iequals(file, "stderr")) continue;
    if (!open_or_create(file, O_WRONLY | O_APPEND)) {
      return log_failure(LOG, "could not open log file '{}': {}", file, errno_text());
    }
  }
  return true;
}

bool get_log_setup() { return destinations.has_value(); }
void set_log_verbosity(int verbosity) { log_verbosity = verbosity; }
bool is_logged(internal_log_levels level) { return level <= log_verbosity; }

// Does not test the level, which pellard_log has done before the arguments were packed.
void write_log(internal_log_levels level, log_section section, fmt::string_view format,
               fmt::format_args args) {
  const errno_keeper keeper;
  fmt::memory_buffer message;
  fmt::vformat_to(std::back_inserter(message), format, args);
  if (!destinations && client_on_stderr) {
    early.lines.push_back({level, section, fmt::to_string(message)});
    return;
  }
  emit(level, section, view(message));
}

void set_errors_fallback(int fd) { errors_fallback = fd; }

void log_error(std::string_view message) {
  pellard_log(L_LOG_ERR, OLD_STYLE, "error: {}\n", message.substr(0, max_line));
}

void log_warning(std::string_view message) {
  pellard_log(L_LOG_WARNING, OLD_STYLE, "warning: {}\n", message.substr(0, max_line));
}

// The view may point into a buffer that the next strerror call overwrites, so use or copy it
// before then.
std::string_view errno_text() { return std::strerror(errno); }

// With the name at position 2 of "x Guard-Info y", 12 characters are shown and the result is "x
// Guard-Info <other data hidden>". A line without the name, or one that ends with it, comes back
// unchanged.
std::string without_password(std::string_view line) {
  const auto at = strSTR(line, password_attribute);
  const std::size_t shown = at ? *at + password_attribute.size() : line.size();
  if (shown == line.size()) return std::string(line);
  return fmt::format("{} {}", line.substr(0, shown), hidden_text);
}

// The first call decides: later ones get the same address whatever `sock` they pass.
const std::string& get_client_hostname(int sock) {
  static const std::string address = look_up_peer(sock);
  return address;
}

std::string timestamp() {
  constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // March has tm_mon 2, so its name starts at 6; the day is padded to two places, as in "Mar  5
  // 09:03:07".
  return fmt::format("{} {:2} {:02}:{:02}:{:02}", months.substr(local.tm_mon * 3UL, 3),
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string_view level_to_name(internal_log_levels level) {
  // Indexed by the enum's value, so the order must follow internal_log_levels.
  static constexpr std::array<std::string_view, 8> names = {"emerg",   "alert",  "crit", "error",
                                                            "warning", "notice", "info", "debug"};
  return names[level];
}

std::string_view section_to_name(log_section section) {
  // In the order of log_section; UNKNOWN, the last, shows as "NONE".
  static constexpr std::array<std::string_view, 13> names = {
      "NETWORK", "QUERY",     "CONFIG", "MKDB",       "REFERRAL", "SECONDARY", "REDUCTION",
      "CLIENT",  "OLD_STYLE", "LOG",    "DIRECTIVES", "FILES",    "NONE"};
  return names[section];
}

}  // namespace pellar
