/*
 * Builds the main configuration file and the two directive files from memory, each as one
 * file_text handed over at the end. Two tables of keys drive the main file, and their order is the
 * order of its lines. The directive list is split by is_extended_directive, so no directive
 * appears in both directive files.
 */
#include "common/base/line_reader.h"
#include "common/config/directive_conf.h"
#include "common/config/main_config.h"
#include "common/editor/writers.h"

namespace pellar {
namespace {

// A key listed here is still left out when its value is blank.
constexpr auto always_written = std::to_array<std::string_view>({
    "root-dir",
    "bin-path",
    "auth-area-file",
    "directive-file",
    "x-directive-file",
    "max-hits-default",
    "max-hits-ceiling",
    "notify-log",
    "register-log",
    "register-spool",
    "punt-file",
    "local-host",
    "local-port",
    "security-allow",
    "security-deny",
    "deadman-time",
    "server-type",
    "chrooted",
    "query-allow-wildcard",
    "query-allow-substr",
    "userid",
    "pid-file",
    "verbosity",
    "default-log-file",
    "use-syslog",
    "emergency-log-file",
    "alert-log-file",
    "crit-log-file",
    "err-log-file",
    "warn-log-file",
    "notice-log-file",
    "info-log-file",
    "debug-log-file",
    "server-contact",
});

constexpr auto written_when_changed = std::to_array<std::string_view>({
    "background",
    "syslog-facility",
    "max-children",
    "skip-referral-search",
    "listen-queue-length",
    "child-priority-offset",
});

}  // namespace

bool write_main_config_file(const std::string& file, config_transaction& into) {
  file_text text(file, max_config_line, max_setting_length);
  for (const auto key : always_written) {
    const std::string value = get_setting(key);
    // Trimming serves the test only; the value is written as it stands.
    if (!trim(value).empty()) text.tag_line(key, value);
  }
  // A default-constructed configuration supplies the values to compare with, so a setting put back
  // to its default loses its line.
  const server_config_struct defaults;
  for (const auto key : written_when_changed) {
    if (get_setting(key) != get_setting(key, defaults)) text.tag_line(key, get_setting(key));
  }
  return write_text(text, into, "cannot create main configuration file");
}

bool write_directive_file(const std::string& file, config_transaction& into) {
  if (get_directive_list().empty()) {
    return log_failure(CONFIG, "Directive list must not be empty - internal error");
  }
  file_text text(file, max_line, max_directive_value);
  for (const auto& directive : get_directive_list()) {
    // The file never mentions these two names, whatever their disabled flag says.
    if (is_one_of(directive.name, {"quit", "rwhois"}) || is_extended_directive(directive.name))
      continue;
    text.tag_line(directive.name, directive.disabled_flag ? "no" : "yes");
  }
  return write_text(text, into, "could not create directive file");
}

bool write_extended_directive_file(const std::string& file, config_transaction& into) {
  // The tags are lined up.
  constexpr std::size_t width = 12;
  file_text text(file, max_line, max_directive_value);
  for (const auto& directive : get_directive_list()) {
    if (!is_extended_directive(directive.name)) continue;
    text.begin_record();
    // The first two characters of the name are dropped, and the length shrinks to match: a name of
    // 7 characters with len 4 gives a command of 5 with command-len 2. The name must have at least
    // two characters, or substr throws.
    text.tag_line("command", directive.name.substr(2), width);
    text.tag_line("command-len", std::to_string(static_cast<long>(directive.len) - 2), width);
    if (!directive.description.empty()) text.tag_line("description", directive.description, width);
    text.tag_line("program", directive.program, width);
  }
  return write_text(text, into, "could not create x-directive file");
}

}  // namespace pellar
