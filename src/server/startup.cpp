/*
 * Turns the command line into options, loads the configuration under them, and changes the root
 * directory and the user where that is configured. parse_cl_options only records choices;
 * initialize applies them after the configuration files are read, so that they win over the files.
 * setup_security has to follow initialize, since it relies on the configured user id, the chroot
 * setting and the working directory left by it. It also rewrites the options' paths, so that a
 * later initialize can use the same struct inside the new root.
 */
#include "server/startup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "common/base/log.h"
#include "common/base/paths.h"
#include "common/config/auth_area.h"
#include "common/config/read_config.h"
#include "common/config/server_state.h"
#include "server/directives/dispatch.h"

namespace pellar {
namespace {

struct user_ids {
  uid_t uid;
  gid_t gid;
};

// An option that was not given leaves the configured value alone, so the command line can turn
// chroot on but not off.
void set_cl_options(const options_struct& options) {
  if (options.root_server) set_root_server(true);
  if (options.chroot) set_chrooted(true);
  if (options.verbosity) set_verbosity(*options.verbosity);
  if (options.server_type) set_server_type(*options.server_type);
  if (options.foreground) set_background(false);
}

std::optional<user_ids> configured_user() {
  if (getuid() != 0 || get_process_userid().empty()) return std::nullopt;
  if (const passwd* user = getpwnam(get_process_userid().c_str())) {
    return user_ids{user->pw_uid, user->pw_gid};
  }
  pellard_log(L_LOG_WARNING, CONFIG, "'{}' user id is unknown -- unable to change id",
              get_process_userid());
  return std::nullopt;
}

// The working directory is the root directory by now.
bool change_root(options_struct& options) {
  if (getuid() != 0) log_failure(CONFIG, "Must be root to perform chroot");
  std::error_code ignored;
  // The name is made absolute and its links are resolved while the old root can still be seen.
  const std::string config_file =
      std::filesystem::canonical(path_rel_to_full(options.config_file, options.orig_cwd), ignored);
  const std::string root = current_directory();
  if (chroot(".") != 0 || chdir("/") != 0) {
    return log_failure(CONFIG, "chroot to ({}) failed: {}", get_root_dir(), errno_text());
  }
  note_change_of_root();
  options.inside_new_root = true;
  options.orig_cwd = "/";
  if (const auto inside = path_full_to_rel(config_file, root)) options.config_file = *inside;
  return true;
}

bool change_user(user_ids user) {
  // The groups go first, because setgroups and setgid would be refused once setuid has given up
  // root. setgroups also drops the supplementary groups inherited from root.
  if (setgroups(1, &user.gid) != 0 || setgid(user.gid) != 0) {
    return log_failure(CONFIG, "setup_security: setgid failed");
  }
  return setuid(user.uid) == 0 || log_failure(CONFIG, "setup_security: setuid failed");
}

}  // namespace

std::optional<options_struct> parse_cl_options(int argc, char** argv) {
  options_struct options;
  bool valid = true;
  // An unknown option does not end the loop; the rest is still read before nothing is returned. Of
  // options that set the same field the last wins: "-d -i" gives INETD_SERVER.
  for (int letter = 0; (letter = getopt(argc, argv, "c:rsdinVvq")) != -1;) {
    switch (letter) {
      case 'c':
        options.config_file = optarg;
        break;
      case 'r':
        options.root_server = true;
        break;
      case 's':
        options.chroot = true;
        break;
      case 'd':
        options.server_type = DAEMON_SERVER;
        break;
      case 'i':
        options.server_type = INETD_SERVER;
        break;
      case 'n':
        options.foreground = true;
        break;
      case 'V':
        options.verbosity = L_LOG_DEBUG;
        break;
      case 'v':
        options.verbosity = L_LOG_INFO;
        break;
      case 'q':
        options.verbosity = L_LOG_CRIT;
        break;
      default:
        valid = false;
    }
  }
  return valid ? std::optional(options) : std::nullopt;
}

bool initialize(const options_struct& options) {
  init_server_config_data();
  // When the starting directory is out of reach, an absolute name will still do.
  [[maybe_unused]] const int ignored = chdir(options.orig_cwd.c_str());
  if (!read_all_config_files(options.config_file, options.inside_new_root)) return false;
  init_directive_functions();
  set_cl_options(options);
  init_server_state();
  return chdir_root_dir();
}

void warn_of_no_area() {
  if (get_auth_area_list().empty()) {
    pellard_log(L_LOG_WARNING, CONFIG, "the configuration names no authority area");
  }
}

bool setup_security(options_struct& options) {
  // The user database lies outside the new root.
  const auto user = configured_user();
  endpwent();
  // The root directory changes before the user, since chroot needs the privileges that change_user
  // gives up.
  if (is_chrooted() && !change_root(options)) return false;
  if (user) return change_user(*user);
  if (getuid() == 0) pellard_log(L_LOG_WARNING, CONFIG, "running as root");
  return true;
}

}  // namespace pellar
