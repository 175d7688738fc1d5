/*
 * Judges the server's main settings, its directives, and whether paths in the configuration clash.
 * verify_main_config() runs setting_passes() over two tables that pair a setting with its check,
 * and compares the two hit limits in between. The path checks share a set of path texts: main and
 * area paths are added to it, while log files and parse programs are only compared with it. They
 * count clashes and go on, where the checks of settings and directives stop at the first fault.
 */
#include "common/config/auth_area.h"
#include "common/config/main_config.h"
#include "common/editor/examin.h"
#include "common/editor/verify.h"

namespace pellar {
namespace {

// With when_set an empty value passes without being examined; with always it goes to the check
// like any other.
enum when_checked { always, when_set };

// A row of the tables below. `key` is the name by which the setting is fetched, and `called` is
// what messages call it, after the word "server". Both are views, so they have to point to text
// that lasts, as the literals do.
struct setting_check {
  std::string_view key;
  when_checked when;
  checker examin;
  std::string_view called;
};

// The rows are checked from the top and the first refusal ends the run, so their order decides
// which of several faults is reported. The array takes its size from the rows, so one can be added
// without changing a count.
constexpr auto setting_checks = std::to_array<setting_check>({
    {"root-dir", when_set, examin_directory_writable, "root/default directory"},
    {"bin-path", always, examin_rwconf_dir, "bin-path directory"},
    {"directive-file", always, examin_rwconf_file, "directive file path"},
    {"x-directive-file", always, examin_rwconf_file, "extended directive file path"},
    {"auth-area-file", always, examin_rwconf_file, "authority area file path"},
    {"punt-file", always, examin_rwconf_file, "punt or root referral file path"},
    {"security-allow", always, examin_rwconf_file, "security allow file path"},
    {"security-deny", always, examin_rwconf_file, "security deny file path"},
    {"pid-file", always, examin_rwconf_file, "process id file path"},
    {"register-spool", always, examin_rwconf_dir, "register spool directory"},
    {"local-host", always, examin_hostname, "host name"},
    {"userid", when_set, examin_userid, "process user id"},
    {"server-contact", when_set, examin_server_contact, "contact email address"},
    {"local-port", always, examin_port_number, "port"},
    {"deadman-time", always, examin_positive, "deadman_time"},
    {"max-hits-ceiling", always, examin_positive, "max-hits-ceiling"},
    {"max-hits-default", always, examin_positive, "max-hits-default"},
    {"verbosity", always, examin_whole_number, "verbosity"},
    {"max-children", always, examin_whole_number, "max-children"},
    {"listen-queue-length", always, examin_whole_number, "listen-queue-length"},
    {"child-priority-offset", always, examin_whole_number, "child-priority-offset"},
});

// This table serves twice: verify_main_config() checks the values, and verify_non_admin_paths()
// takes from it the rows whose key ends in "-log-file". A new row's key therefore also decides
// whether its path is compared with the other paths there.
constexpr auto log_checks = std::to_array<setting_check>({
    // Nothing opens these two.
    {"notify-log", when_set, examin_rwconf_file, "notify log file name"},
    {"register-log", when_set, examin_rwconf_file, "register log file name"},
    {"default-log-file", when_set, examin_rwlog_file, "default log file name"},
    {"emergency-log-file", when_set, examin_rwlog_file, "emergency log file name"},
    {"alert-log-file", when_set, examin_rwlog_file, "alert log file name"},
    {"crit-log-file", when_set, examin_rwlog_file, "critical log file name"},
    {"err-log-file", when_set, examin_rwlog_file, "error log file name"},
    {"warn-log-file", when_set, examin_rwlog_file, "warning log file name"},
    {"notice-log-file", when_set, examin_rwlog_file, "notice log file name"},
    {"info-log-file", when_set, examin_rwlog_file, "info log file name"},
    {"debug-log-file", when_set, examin_rwlog_file, "debug log file name"},
});

// A number as it was given, where the reader took only a part of it.
std::string setting_text(std::string_view key) {
  // If the reader took 20 from "20x", the setting alone would look like a good number, so the
  // check is given the longer text instead.
  if (!server_config_data.numbers_cut.contains(key)) return get_setting(key);
  return number_text(server_config_data.numbers_cut, key, to_long(get_setting(key)));
}

bool setting_passes(const setting_check& check) {
  // A relative root directory would be looked for inside itself.
  const std::string value = check.key == "root-dir" ? get_root_path() : setting_text(check.key);
  // The exemption for an empty value is tested first, so passes() sees an empty text only for a
  // setting that is always checked.
  return (check.when == when_set && value.empty()) ||
         passes(check.examin, value, fmt::format("server {}", check.called));
}

// Equal limits pass: with a ceiling of 20, a default of 20 is accepted and one of 21 is refused.
bool hit_limits_agree() {
  return get_max_hits_default() <= get_max_hits_ceiling() ||
         log_failure(
             CONFIG, "server max-hits-default '{}' must be less than max-hits-ceiling '{}': {}",
             get_max_hits_default(), get_max_hits_ceiling(), examin_error_string(ERR_OUT_OF_RANGE));
}

// 1 when the path is in use, logged.
int in_config_path_list(const config_paths& paths_list, const std::string& path,
                        std::string_view setting) {
  // Paths are compared as they are written in the settings. An empty one is never found, because
  // dup_config_path_name() does not add it.
  if (!paths_list.contains(path)) return 0;
  log_failure(CONFIG, "'{}' path defined for '{}' is already used in the configuration", path,
              setting);
  return 1;
}

// 1 when the path is already in use, logged; else it is now, unless it is empty.
int dup_config_path_name(config_paths& paths_list, const std::string& path,
                         std::string_view setting) {
  // The first setting to use a path records it, and each later one is logged under its own name. A
  // path given to three settings thus counts 2.
  if (in_config_path_list(paths_list, path, setting) != 0) return 1;
  if (!path.empty()) paths_list.insert(path);
  return 0;
}

}  // namespace

bool verify_main_config() {
  // The limits are compared only after the first table has passed, so both have been examined as
  // positive numbers by then.
  return std::ranges::all_of(setting_checks, setting_passes) && hit_limits_agree() &&
         std::ranges::all_of(log_checks, setting_passes);
}

// An extended directive is judged by its name's length and its program, a normal one only by
// whether it may be disabled. A name of exactly max_directive_value characters still passes.
bool verify_directive(const directive_struct& directive) {
  if (is_extended_directive(directive.name)) {
    // The reader cuts the name that it makes of the command.
    if (directive.name.size() > max_directive_value) {
      return log_failure(CONFIG, "extended directive name '{}' is longer than {} characters",
                         directive.name, max_directive_value);
    }
    return passes(examin_xdirective_program, directive.program,
                  fmt::format("extended directive '{}' program", directive.name));
  }
  // Only these two normal directives have to stay enabled; another one may be disabled. The
  // message calls "rwhois" the banner directive.
  if (!directive.disabled_flag || !is_one_of(directive.name, {"quit", "rwhois"})) return true;
  return log_failure(CONFIG, "rwhois {} directive must be enabled",
                     iequals(directive.name, "quit") ? "quit" : "banner");
}

bool verify_all_directives() {
  const auto& directives = get_directive_list();
  if (!std::ranges::all_of(directives, verify_directive)) return false;
  // At least one normal directive must be there. An empty list fails too, as all_of() is true for
  // it.
  return !std::ranges::all_of(directives, is_extended_directive, &directive_struct::name) ||
         log_failure(CONFIG,
                     "directive list not initialized with normal directives - internal error");
}

bool verify_all_path_names() {
  config_paths paths_list;
  // The three counts are added rather than joined with &&, so a clash found by one does not keep
  // the others from looking and logging theirs.
  const int used_twice = verify_main_config_paths(paths_list) +
                         verify_all_auth_area_paths(paths_list) +
                         verify_non_admin_paths(paths_list);
  return used_twice == 0;
}

// "root-dir" is taken here as it was set, while setting_passes() examines what get_root_path()
// gives. Settings left empty take no part.
int verify_main_config_paths(config_paths& paths_list) {
  int used = 0;
  for (const auto* key : {"root-dir", "bin-path", "notify-log", "directive-file",
                          "x-directive-file", "auth-area-file", "register-log", "register-spool",
                          "punt-file", "security-allow", "security-deny", "pid-file"}) {
    used += dup_config_path_name(paths_list, get_setting(key), key);
  }
  return used;
}

int verify_all_auth_area_paths(config_paths& paths_list) {
  int used = 0;
  // The area's type is not asked, so secondary areas take part with whatever paths they have. The
  // labels tell the place in messages: class "host" of area "a" gives "a:host:dbdir" for its data
  // directory.
  for (const auto& aa : get_auth_area_list()) {
    used += dup_config_path_name(paths_list, aa.data_dir, aa.name + ":data-dir");
    used += dup_config_path_name(paths_list, aa.schema_file, aa.name + ":schema-file");
    used += dup_config_path_name(paths_list, aa.soa_file, aa.name + ":soa-file");
    // Without a schema there are no classes to go through, but the area's own three paths have
    // been counted already.
    if (!aa.schema) continue;
    for (const auto& klass : aa.schema->class_list) {
      used += dup_config_path_name(paths_list, klass.db_dir,
                                   fmt::format("{}:{}:dbdir", aa.name, klass.name));
      used += dup_config_path_name(paths_list, klass.attr_file,
                                   fmt::format("{}:{}:attributedef", aa.name, klass.name));
    }
  }
  return used;
}

int verify_aa_parse_progs(const config_paths& paths_list) {
  int used = 0;
  for (const auto& aa : get_auth_area_list()) {
    if (!aa.schema) continue;
    for (const auto& klass : aa.schema->class_list) {
      // A class without a parse program adds nothing, since an empty path is never in the list.
      used += in_config_path_list(paths_list, klass.parse_program,
                                  fmt::format("{}:{}:parse-program", aa.name, klass.name));
    }
  }
  return used;
}

int verify_non_admin_paths(const config_paths& paths_list) {
  int used = 0;
  for (const auto& check : log_checks) {
    // "notify-log" and "register-log" end in "-log" and are passed over here;
    // verify_main_config_paths() looks at those two and adds them to the list.
    if (check.key.ends_with("-log-file"))
      used += in_config_path_list(paths_list, get_setting(check.key), check.key);
  }
  return used + verify_aa_parse_progs(paths_list);
}

}  // namespace pellar
