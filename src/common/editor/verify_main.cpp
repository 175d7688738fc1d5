#include <set>

#include "common/config/auth_area.h"
#include "common/config/main_config.h"
#include "common/editor/examin.h"
#include "common/editor/verify.h"

namespace pellar {
namespace {

enum when_checked { always, when_set };

struct setting_check {
  std::string_view key;
  when_checked when;
  checker examin;
  std::string_view called;
};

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
    {"local-port", always, examin_positive, "port"},
    {"deadman-time", always, examin_positive, "deadman_time"},
    {"max-hits-ceiling", always, examin_positive, "max-hits-ceiling"},
    {"max-hits-default", always, examin_positive, "max-hits-default"},
});

constexpr auto log_checks = std::to_array<setting_check>({
    {"notify-log", when_set, examin_rwlog_file, "notify log file name"},
    {"register-log", when_set, examin_rwlog_file, "register log file name"},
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

bool setting_passes(const setting_check& check) {
  // A relative root directory would be looked for inside itself.
  const std::string value = check.key == "root-dir" ? get_root_path() : get_setting(check.key);
  return (check.when == when_set && value.empty()) ||
         passes(check.examin, value, fmt::format("server {}", check.called));
}

bool hit_limits_agree() {
  return get_max_hits_default() <= get_max_hits_ceiling() ||
         log_failure(
             CONFIG, "server max-hits-default '{}' must be less than max-hits-ceiling '{}': {}",
             get_max_hits_default(), get_max_hits_ceiling(), examin_error_string(ERR_OUT_OF_RANGE));
}

// The paths that have a purpose of their own.
class path_census {
 public:
  void dup_config_path_name(const std::string& path, std::string_view setting) {
    in_config_path_list(path, setting);
    if (!path.empty()) paths_.insert(path);
  }

  // For log files and programs, which may be shared among their own kind.
  void in_config_path_list(const std::string& path, std::string_view setting) {
    if (!paths_.contains(path)) return;
    all_distinct_ = log_failure(
        CONFIG, "'{}' path defined for '{}' is already used in the configuration", path, setting);
  }

  [[nodiscard]] bool all_distinct() const { return all_distinct_; }

 private:
  std::set<std::string> paths_;
  bool all_distinct_ = true;
};

void verify_main_config_paths(path_census& census) {
  for (const auto* key : {"root-dir", "bin-path", "notify-log", "directive-file",
                          "x-directive-file", "auth-area-file", "register-log", "register-spool",
                          "punt-file", "security-allow", "security-deny", "pid-file"}) {
    census.dup_config_path_name(get_setting(key), key);
  }
}

void verify_all_auth_area_paths(path_census& census) {
  for (const auto& aa : get_auth_area_list()) {
    census.dup_config_path_name(aa.data_dir, aa.name + ":data-dir");
    census.dup_config_path_name(aa.schema_file, aa.name + ":schema-file");
    census.dup_config_path_name(aa.soa_file, aa.name + ":soa-file");
    if (!aa.schema) continue;
    for (const auto& klass : aa.schema->class_list) {
      census.dup_config_path_name(klass.db_dir, fmt::format("{}:{}:dbdir", aa.name, klass.name));
      census.dup_config_path_name(klass.attr_file,
                                  fmt::format("{}:{}:attributedef", aa.name, klass.name));
    }
  }
}

void verify_non_admin_paths(path_census& census) {
  for (const auto& check : log_checks) {
    if (check.key.ends_with("-log-file"))
      census.in_config_path_list(get_setting(check.key), check.key);
  }
  for (const auto& aa : get_auth_area_list()) {
    if (!aa.schema) continue;
    for (const auto& klass : aa.schema->class_list) {
      census.in_config_path_list(klass.parse_program,
                                 fmt::format("{}:{}:parse-program", aa.name, klass.name));
    }
  }
}

}  // namespace

bool verify_main_config() {
  return std::ranges::all_of(setting_checks, setting_passes) && hit_limits_agree() &&
         std::ranges::all_of(log_checks, setting_passes);
}

bool verify_directive(const directive_struct& directive) {
  if (is_extended_directive(directive.name)) {
    return passes(examin_xdirective_program, directive.program,
                  fmt::format("extended directive '{}' program", directive.name));
  }
  if (!directive.disabled_flag || !is_one_of(directive.name, {"quit", "rwhois"})) return true;
  return log_failure(CONFIG, "rwhois {} directive must be enabled",
                     iequals(directive.name, "quit") ? "quit" : "banner");
}

bool verify_all_directives() {
  const auto& directives = get_directive_list();
  if (!std::ranges::all_of(directives, verify_directive)) return false;
  return !std::ranges::all_of(directives, is_extended_directive, &directive_struct::name) ||
         log_failure(CONFIG,
                     "directive list not initialized with normal directives - internal error");
}

bool verify_all_path_names() {
  path_census census;
  verify_main_config_paths(census);
  verify_all_auth_area_paths(census);
  verify_non_admin_paths(census);
  return census.all_distinct();
}

}  // namespace pellar
