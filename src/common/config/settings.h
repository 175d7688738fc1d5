// The settings of the main configuration file, one set for the process. They are written when the
// configuration is read and by the server's command line, and only read after that.
#pragma once

#include <syslog.h>

#include <string>
#include <string_view>

#include "common/base/log.h"
#include "common/base/text.h"

namespace pellar {

enum rwhois_server_type { DAEMON_SERVER, INETD_SERVER };

// The initial values are the defaults.
struct server_config_struct {
  std::string root_dir;
  std::string root_path;  // root_dir made absolute, so that it holds from any directory
  std::string bin_path = "bin";
  std::string notify_log;
  std::string directive_file = "pellard.dir";
  std::string x_directive_file = "pellard.x.dir";
  std::string auth_area_file = "pellard.auth_area";
  std::string register_log;
  std::string register_spool = "register_spool";
  std::string punt_file = "pellard.root";
  std::string security_allow = "hosts.allow";
  std::string security_deny = "hosts.deny";
  std::string hostname;
  std::string process_userid;
  std::string pid_file = "pellard.pid";
  std::string log_default_file = "pellard.log";
  std::string log_emerg_file;
  std::string log_alert_file;
  std::string log_crit_file;
  std::string log_err_file;
  std::string log_warn_file;
  std::string log_notice_file;
  std::string log_info_file;
  std::string log_debug_file;
  std::string server_contact = " ";
  bool use_syslog = true;
  int log_facility = LOG_DAEMON;
  bool chrooted = false;
  int default_deadman_time = 200;
  int max_hits_ceiling = 2048;
  int max_hits_default = 20;
  int port = 4321;
  bool root_server = false;
  rwhois_server_type server_type = DAEMON_SERVER;
  bool background = true;
  int verbose = L_LOG_INFO;
  bool query_allow_wild = true;
  bool query_allow_substr = false;
  int max_children = 0;
  bool skip_referral_search = false;
  int listen_queue_length = 5;
  int child_priority_offset = 0;
  // Number settings whose values were read only in part.
  cut_numbers numbers_cut;
};

// For the code that reads and writes the main file. Everything else uses the functions below.
extern server_config_struct server_config_data;

// Back to the defaults.
void init_server_config_data();

inline const std::string& get_root_dir() { return server_config_data.root_dir; }
inline const std::string& get_root_path() { return server_config_data.root_path; }
inline const std::string& get_bin_path() { return server_config_data.bin_path; }
inline const std::string& get_notify_log() { return server_config_data.notify_log; }
inline const std::string& get_directive_file() { return server_config_data.directive_file; }
inline const std::string& get_x_directive_file() { return server_config_data.x_directive_file; }
inline const std::string& get_auth_area_file() { return server_config_data.auth_area_file; }
inline const std::string& get_register_log() { return server_config_data.register_log; }
inline const std::string& get_register_spool() { return server_config_data.register_spool; }
inline const std::string& get_punt_file() { return server_config_data.punt_file; }
inline const std::string& get_security_allow() { return server_config_data.security_allow; }
inline const std::string& get_security_deny() { return server_config_data.security_deny; }
inline const std::string& get_local_hostname() { return server_config_data.hostname; }
inline const std::string& get_process_userid() { return server_config_data.process_userid; }
inline const std::string& get_pid_file() { return server_config_data.pid_file; }
inline const std::string& get_server_contact() { return server_config_data.server_contact; }
inline bool is_syslog_used() { return server_config_data.use_syslog; }
inline int get_log_facility() { return server_config_data.log_facility; }
inline bool is_chrooted() { return server_config_data.chrooted; }
inline int get_default_deadman_time() { return server_config_data.default_deadman_time; }
inline int get_max_hits_ceiling() { return server_config_data.max_hits_ceiling; }
inline int get_max_hits_default() { return server_config_data.max_hits_default; }
inline int get_port() { return server_config_data.port; }
inline bool is_root_server() { return server_config_data.root_server; }
inline rwhois_server_type get_server_type() { return server_config_data.server_type; }
inline bool is_daemon_server() { return get_server_type() == DAEMON_SERVER; }
inline bool get_background() { return server_config_data.background; }
inline int get_verbosity() { return server_config_data.verbose; }
inline bool get_query_allow_wild() { return server_config_data.query_allow_wild; }
inline bool get_query_allow_substr() { return server_config_data.query_allow_substr; }
inline int get_max_children() { return server_config_data.max_children; }
inline bool get_skip_referral_search() { return server_config_data.skip_referral_search; }
inline int get_listen_queue_length() { return server_config_data.listen_queue_length; }
inline int get_child_priority() { return server_config_data.child_priority_offset; }

// The settings that the log needs, for setup_logging.
log_destinations get_log_destinations();

// What command lines override.
inline void set_root_server(bool on) { server_config_data.root_server = on; }
inline void set_chrooted(bool on) { server_config_data.chrooted = on; }
inline void set_server_type(rwhois_server_type type) { server_config_data.server_type = type; }
inline void set_background(bool on) { server_config_data.background = on; }
void set_verbosity(int verbosity);

// An empty name changes nothing. False, and logged, when the directory does not exist.
bool set_root_dir(std::string_view dir);
bool chdir_root_dir();

void set_root_server_str(std::string_view flag);
void set_server_type_str(std::string_view str);
std::string_view get_server_type_str(rwhois_server_type type);
// Takes a name such as "LOG_LOCAL3"; an unknown one is reported on standard error.
bool set_log_facility(std::string_view facility);
std::string_view get_log_facility_str(int facility);

}  // namespace pellar
