// The log of all four programs. Lines go to standard error until setup_logging, which only the
// server calls, and after it either to the system log or to files.
#pragma once

#include <fmt/core.h>
#include <syslog.h>

#include <array>
#include <string>
#include <string_view>

namespace pellar {

// The values are the system log's priorities.
enum internal_log_levels {
  L_LOG_EMERG,
  L_LOG_ALERT,
  L_LOG_CRIT,
  L_LOG_ERR,
  L_LOG_WARNING,
  L_LOG_NOTICE,
  L_LOG_INFO,
  L_LOG_DEBUG,
};

// Lines of NET and CLIENT carry the client's address.
enum log_section {
  NET,
  QUERY,
  CONFIG,
  MKDB,
  REFERRAL,
  SECONDARY,
  REDUCTION,
  CLIENT,
  OLD_STYLE,
  LOG,
  DIRECTIVES,
  FILES,
  UNKNOWN,
};

struct log_destinations {
  bool use_syslog = true;
  int facility = LOG_DAEMON;
  std::string hostname;
  std::string default_file;
  std::array<std::string, L_LOG_DEBUG + 1> level_files;  // empty: the default file

  [[nodiscard]] const std::string& get_log_filename(internal_log_levels level) const {
    return level_files[level].empty() ? default_file : level_files[level];
  }
};

// Relative file names stay relative to the working directory of this call. Lines that were kept
// for the log until now are written to it first.
void setup_logging(log_destinations destinations);
// Whether each file that a line up to `verbosity` would go to can be opened from the working
// directory, as the first such line would otherwise end the process. Logs the first that cannot.
[[nodiscard]] bool can_log_to(const log_destinations& wanted, int verbosity);
bool get_log_setup();

void set_log_verbosity(int verbosity);
bool is_logged(internal_log_levels level);

// Under inetd descriptors 0, 1 and 2 are one socket, and whatever goes to standard error reaches
// the client. When that is so, lines that would go there before set-up are kept for the log from
// this call on, and what a process that ends before set-up kept goes to the system log.
void keep_standard_error_from_client();
[[nodiscard]] bool standard_error_is_client();
// Text for a person on standard error, or a line kept for the log when that is the client.
void write_standard_error(std::string_view text);

// Leaves errno as it was. A log file that cannot be opened or written is said once on standard
// error, or in the system log where standard error is the client or cannot take it, until the
// next set-up; its lines are lost meanwhile.
void write_log(internal_log_levels level, log_section section, fmt::string_view format,
               fmt::format_args args);

template <class... Args>
void pellard_log(internal_log_levels level, log_section section, fmt::format_string<Args...> format,
                 Args&&... args) {
  if (is_logged(level)) write_log(level, section, format, fmt::make_format_args(args...));
}

// Logs an error and gives false, for `return log_failure(...)`.
template <class... Args>
bool log_failure(log_section section, fmt::format_string<Args...> format, Args&&... args) {
  pellard_log(L_LOG_ERR, section, format, std::forward<Args>(args)...);
  return false;
}

// Where standard error is to point from the first line that it cannot take, as when it is a file
// that stands in for the real one and its disk is full.
void set_errors_fallback(int fd);

void log_error(std::string_view message);
void log_warning(std::string_view message);

// The system's text for errno.
std::string_view errno_text();

inline constexpr std::string_view password_attribute = "Guard-Info";
// What the log shows in place of text that may hold a password.
inline constexpr std::string_view hidden_text = "<other data hidden>";

// A line from outside, made fit for the log: whatever follows the name of the password attribute
// is left out.
std::string without_password(std::string_view line);

// The peer's dotted address. It is looked up once in a process.
const std::string& get_client_hostname(int sock);

// The local time as a log file shows it.
std::string timestamp();

std::string_view level_to_name(internal_log_levels level);
std::string_view section_to_name(log_section section);
constexpr int local_to_syslog(internal_log_levels level) { return level; }

}  // namespace pellar
