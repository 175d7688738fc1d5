#include "common/config/settings.h"

#include <unistd.h>

#include <array>

#include "common/base/compat.h"
#include "common/base/dl_list.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "common/base/paths.h"
#include "common/base/text.h"

namespace pellar {
namespace {

struct facility_name {
  std::string_view name;
  int value;
};

constexpr auto facilities = std::to_array<facility_name>({
    {"log_kern", LOG_KERN},
    {"log_user", LOG_USER},
    {"log_mail", LOG_MAIL},
    {"log_daemon", LOG_DAEMON},
    {"log_auth", LOG_AUTH},
    {"log_lpr", LOG_LPR},
    {"log_news", LOG_NEWS},
    {"log_uucp", LOG_UUCP},
    {"log_cron", LOG_CRON},
    {"log_local0", LOG_LOCAL0},
    {"log_local1", LOG_LOCAL1},
    {"log_local2", LOG_LOCAL2},
    {"log_local3", LOG_LOCAL3},
    {"log_local4", LOG_LOCAL4},
    {"log_local5", LOG_LOCAL5},
    {"log_local6", LOG_LOCAL6},
    {"log_local7", LOG_LOCAL7},
});

}  // namespace

server_config_struct server_config_data;

void init_server_config_data() {
  server_config_data = {};
  server_config_data.hostname = sys_gethostname();
  set_log_verbosity(get_verbosity());
}

log_destinations get_log_destinations() {
  const auto& c = server_config_data;
  return {c.use_syslog,
          c.log_facility,
          c.hostname,
          c.log_default_file,
          {c.log_emerg_file, c.log_alert_file, c.log_crit_file, c.log_err_file, c.log_warn_file,
           c.log_notice_file, c.log_info_file, c.log_debug_file}};
}

void set_verbosity(int verbosity) {
  server_config_data.verbose = verbosity;
  set_log_verbosity(verbosity);
}

bool set_root_dir(std::string_view dir) {
  if (dir.empty()) return true;
  if (!directory_exists(std::string(dir))) {
    return log_failure(CONFIG, "root directory '{}' does not exist {}", dir, file_context_str());
  }
  dir = tidy_path(dir);
  server_config_data.root_dir = dir;
  server_config_data.root_path =
      dir == "." ? current_directory() : path_rel_to_full(dir, current_directory());
  return true;
}

bool chdir_root_dir() {
  return chdir(get_root_path().c_str()) == 0 ||
         log_failure(FILES, "chdir to '{}' failed: {} {}", get_root_dir(), errno_text(),
                     file_context_str());
}

void set_root_server_str(std::string_view flag) { set_root_server(true_false(flag)); }

void set_server_type_str(std::string_view str) {
  set_server_type(iequals(str, "INETD") ? INETD_SERVER : DAEMON_SERVER);
}

std::string_view get_server_type_str(rwhois_server_type type) {
  return type == INETD_SERVER ? "inetd" : "daemon";
}

bool set_log_facility(std::string_view facility) {
  const auto* row = find_element(facilities, [&](auto& f) { return iequals(f.name, facility); });
  if (row == nullptr) {
    write_standard_error(fmt::format("Error: invalid log facility specified {}\n", facility));
    return false;
  }
  server_config_data.log_facility = row->value;
  return true;
}

std::string_view get_log_facility_str(int facility) {
  if (const auto* row = find_element(facilities, [&](auto& f) { return f.value == facility; })) {
    return row->name;
  }
  log_failure(CONFIG, "invalid log facility value specified {}", facility);
  return "unknown";
}

}  // namespace pellar
