// Getting the server ready: its command line, its configuration, its root directory and its user.
#pragma once

#include <optional>
#include <string>

#include "common/base/files.h"
#include "common/config/main_config.h"

namespace pellar {

// What it takes to read the configuration the same way again on SIGHUP.
struct options_struct {
  std::string config_file{default_config_file};
  std::string orig_cwd = current_directory();
  bool root_server = false;
  bool chroot = false;
  bool foreground = false;
  std::optional<int> verbosity;
  std::optional<rwhois_server_type> server_type;
  bool inside_new_root = false;  // the paths above then hold inside it
};

// Nothing when an option is unknown or lacks its argument.
std::optional<options_struct> parse_cl_options(int argc, char** argv);

// Reads the whole configuration afresh, lets the options override it, and changes to the root
// directory. A failure has been logged.
[[nodiscard]] bool initialize(const options_struct& options);

// A configuration that names no authority area serves nothing, which is rarely meant: its area
// file may have been emptied or cut short. The server says so, and goes on.
void warn_of_no_area();

// Changes the root directory and the user, as configured.
[[nodiscard]] bool setup_security(options_struct& options);

}  // namespace pellar
