// pellard: the RWhois server, as a daemon or for one session under inetd.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "common/base/files.h"
#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/base/signals.h"
#include "common/config/main_config.h"
#include "server/daemon.h"
#include "server/session.h"
#include "server/startup.h"

namespace {

constexpr int exit_usage = 64;

constexpr std::string_view usage = R"(usage: {} [-c config_file] [-r] [-s] [-Vvq] [-di]
       -c config_file: location of the base configuration file
       -r: root server; do not generate punt referrals
       -s: chroot
       -V: very verbose (level set to 7)
       -v: verbose (level set to 6)
       -q: quiet (level set to 2)
       -d: run as daemon (standalone)
       -n: no backgrounding
       -i: run as single shot (inetd)
)";

// A standard stream that is closed would hand its number to the next file that is opened.
void fill_standard_streams() {
  for (pellar::unique_fd spare(open("/dev/null", O_RDWR)); spare && spare.get() <= STDERR_FILENO;) {
    spare = pellar::unique_fd(dup(spare.release()));
  }
}

// Where standard error is the client's connection, the settings go to the log instead.
void show_configuration() {
  using namespace pellar;
  if (!standard_error_is_client()) return display_server_config_data(STDERR_FILENO);
  const unique_fd shown(memfd_create("configuration", MFD_CLOEXEC));
  if (!shown) return;
  display_server_config_data(shown.get());
  lseek(shown.get(), 0, SEEK_SET);
  const std::string settings = read_all(shown.get()).value_or("");
  for (const auto line : split_list(settings, '\n')) {
    if (!line.empty()) pellard_log(L_LOG_DEBUG, CONFIG, "{}", line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellar;
  keep_standard_error_from_client();
  // Nothing but the protocol may reach a client.
  if (standard_error_is_client()) opterr = 0;
  auto options = parse_cl_options(argc, argv);
  if (!options) {
    write_standard_error(fmt::format(usage, argv[0]));
    return exit_usage;
  }
  // A client that hangs up must not end a process in the middle of an update, nor must a file that
  // has reached the size limit of the process: its write fails instead, and is handled as such.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  umask(umask(0) | 022);
  fill_standard_streams();
  tzset();  // once, and while the time zone's file is still within reach

  if (!initialize(*options)) {
    log_failure(CONFIG, "the configuration cannot be read; exiting");
    return 1;
  }
  if (get_verbosity() >= L_LOG_DEBUG) show_configuration();
  // A new root may have no /dev/null.
  unique_fd null_device = is_daemon_server() ? open_file("/dev/null", O_RDWR) : unique_fd();
  if (!setup_security(*options)) {
    log_failure(CONFIG, "Security setup failed! Exiting.");
    return 1;
  }
  if (!can_log_to(get_log_destinations(), get_verbosity())) {
    log_failure(CONFIG, "the configuration cannot be read; exiting");
    return 1;
  }
  setup_logging(get_log_destinations());
  warn_of_no_area();

  if (is_daemon_server()) return run_daemon(*options, std::move(null_device));
  const stop_guard guard;
  run_session(true);
  return 0;
}
