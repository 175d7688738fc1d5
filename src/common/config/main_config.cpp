#include "common/config/main_config.h"

#include <variant>

#include "common/base/dl_list.h"
#include "common/base/files.h"
#include "common/base/log_context.h"
#include "common/base/paths.h"
#include "common/base/tag_reader.h"
#include "common/base/text.h"

namespace pellar {
namespace {

using config = server_config_struct;

constexpr std::size_t max_value = max_setting_length;

struct config_key {
  std::string_view name;
  std::variant<std::string config::*, int config::*, bool config::*> field;
};

constexpr auto config_keys = std::to_array<config_key>({
    {"root-dir", &config::root_dir},
    {"bin-loc", &config::bin_path},
    {"bin-path", &config::bin_path},
    {"notify-log", &config::notify_log},
    {"directive-file", &config::directive_file},
    {"x-directive-file", &config::x_directive_file},
    {"auth-area-file", &config::auth_area_file},
    {"register-log", &config::register_log},
    {"register-spool", &config::register_spool},
    {"punt-file", &config::punt_file},
    {"security-allow", &config::security_allow},
    {"security-deny", &config::security_deny},
    {"local-host", &config::hostname},
    {"userid", &config::process_userid},
    {"chrooted", &config::chrooted},
    {"deadman-time", &config::default_deadman_time},
    {"max-hits-ceiling", &config::max_hits_ceiling},
    {"max-hits-default", &config::max_hits_default},
    {"local-port", &config::port},
    {"background", &config::background},
    {"verbosity", &config::verbose},
    {"pid-file", &config::pid_file},
    {"server-contact", &config::server_contact},
    {"default-log-file", &config::log_default_file},
    {"emergency-log-file", &config::log_emerg_file},
    {"alert-log-file", &config::log_alert_file},
    {"crit-log-file", &config::log_crit_file},
    {"err-log-file", &config::log_err_file},
    {"warn-log-file", &config::log_warn_file},
    {"notice-log-file", &config::log_notice_file},
    {"info-log-file", &config::log_info_file},
    {"debug-log-file", &config::log_debug_file},
    {"use-syslog", &config::use_syslog},
    {"query-allow-wildcard", &config::query_allow_wild},
    {"query-allow-substr", &config::query_allow_substr},
    {"max-children", &config::max_children},
    {"skip-referral-search", &config::skip_referral_search},
    {"listen-queue-length", &config::listen_queue_length},
    {"child-priority-offset", &config::child_priority_offset},
});

// Where the root directory lay before it became "/"; empty until then.
std::string former_root;

const config_key* find_key(std::string_view name) {
  return find_element(config_keys, [&](const config_key& key) { return iequals(key.name, name); });
}

bool is_root_key(std::string_view key) { return is_one_of(key, {"default-dir", "root-dir"}); }

void assign(std::string& field, std::string_view value) { field = value; }
void assign(int& field, std::string_view value) { field = to_int(value); }
void assign(bool& field, std::string_view value) { field = true_false(value); }

std::string as_text(const std::string& value) { return value; }
std::string as_text(int value) { return std::to_string(value); }
std::string as_text(bool value) { return std::string(yes_no(value)); }

enum presence { may_be_empty, must_be_a_file };

bool canonicalize_conf_path(std::string& path, presence wanted) {
  const auto canonical = canonicalize_path(path, or_else(former_root, get_root_path()),
                                           is_chrooted(), wanted == may_be_empty);
  if (!canonical) {
    return log_failure(CONFIG, "'{}' isn't in the chroot environment {}", tidy_path(path),
                       file_context_str());
  }
  const std::string full = path_rel_to_full(*canonical, get_root_dir());
  if (wanted == must_be_a_file && !file_exists(full)) {
    return log_failure(CONFIG, "file '{}' does not exist {}", full, file_context_str());
  }
  path = *canonical;
  return true;
}

}  // namespace

bool set_setting(std::string_view key, std::string_view value) {
  if (is_root_key(key)) return set_root_dir(value);
  if (iequals(key, "verbosity")) {
    set_verbosity(to_int(value));
    note_number(server_config_data.numbers_cut, "verbosity", value);
  } else if (iequals(key, "server-type")) {
    set_server_type_str(value);
  } else if (iequals(key, "syslog-facility")) {
    set_log_facility(value);
  } else if (iequals(key, "cidr-search-direction")) {
    pellard_log(L_LOG_NOTICE, CONFIG, "cidr-search-direction no longer supported");
  } else if (const auto* row = find_key(key)) {
    std::visit([&](auto field) { assign(server_config_data.*field, value); }, row->field);
    if (std::holds_alternative<int config::*>(row->field)) {
      note_number(server_config_data.numbers_cut, row->name, value);
    }
  } else {
    pellard_log(L_LOG_WARNING, CONFIG, "config file tag '{}' unrecognized {}",
                key.substr(0, max_value), file_context_str());
  }
  return true;
}

std::string get_setting(std::string_view key, const server_config_struct& from) {
  if (iequals(key, "server-type")) return std::string(get_server_type_str(from.server_type));
  if (iequals(key, "syslog-facility")) return std::string(get_log_facility_str(from.log_facility));
  const auto* row = find_key(key);
  if (row == nullptr) return {};
  return std::visit([&](auto field) { return as_text(from.*field); }, row->field);
}

bool read_main_config_file(const std::string& config_file, bool chrooted) {
  auto file = tag_reader::open(config_file, max_config_line);
  if (!file) {
    return log_failure(CONFIG, "could not open config file '{}': {}", config_file, errno_text());
  }
  while (const auto line = file->next_tag()) {
    const auto [key, value] = *line;
    if (value.size() > max_value) {
      pellard_log(L_LOG_WARNING, CONFIG, "value of '{}' cut to {} characters {}",
                  key.substr(0, max_value), max_value, file_context_str());
    }
    if (!set_setting(key, chrooted && is_root_key(key) ? "/" : value.substr(0, max_value))) {
      return log_failure(CONFIG, "terminating due to fatal error processing conf. file");
    }
  }
  return true;
}

bool verify_server_config_data() {
  if (get_root_dir().empty() && !set_root_dir(current_directory())) return false;
  config& c = server_config_data;
  return canonicalize_conf_path(c.bin_path, may_be_empty) &&
         canonicalize_conf_path(c.directive_file, may_be_empty) &&
         canonicalize_conf_path(c.x_directive_file, may_be_empty) &&
         canonicalize_conf_path(c.auth_area_file, must_be_a_file) &&
         canonicalize_conf_path(c.punt_file, must_be_a_file) &&
         canonicalize_conf_path(c.register_spool, may_be_empty) &&
         canonicalize_conf_path(c.security_allow, must_be_a_file) &&
         canonicalize_conf_path(c.security_deny, must_be_a_file);
}

void note_change_of_root() {
  former_root = get_root_path();
  set_root_dir("/");
}

void display_server_config_data(int fd) {
  const config& c = server_config_data;
  const auto show = [fd](std::string_view label, const std::string& value) {
    if (!value.empty()) print_to(fd, "{:<17} {}\n", fmt::format("{}:", label), value);
  };
  const auto show_keys = [&](std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) show(key, get_setting(key));
  };

  print_to(fd, "{:-<32}\n", "");
  show_keys({"root-dir", "auth-area-file", "directive-file"});
  show("x_directive-file", c.x_directive_file);
  show_keys({"register-log", "register-spool", "notify-log", "security-allow", "security-deny",
             "bin-path", "local-host", "local-port", "userid", "max-hits-ceiling",
             "max-hits-default", "chrooted"});
  show("server-type", strupr(get_server_type_str(c.server_type)));
  show_keys({"pid-file", "server-contact"});
  show("verbosity-level", as_text(c.verbose));
  print_to(fd, "use_syslog: {}\n", yes_no(c.use_syslog));
  if (c.use_syslog) print_to(fd, "syslog-facility: {}\n", c.log_facility);
  for (const auto& key : config_keys) {
    if (c.use_syslog || !key.name.ends_with("-log-file")) continue;
    const std::string file = get_setting(key.name);
    if (!file.empty()) print_to(fd, "{}: {}\n", key.name, file);
  }
  print_to(fd, "{:-<32}\n", "");
}

}  // namespace pellar
