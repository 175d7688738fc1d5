// The one way in which every program reads its configuration.
#pragma once

#include <string>

namespace pellar {

// Reads the main file over the current settings, and then, from the root directory, the directive
// files and the authority areas. The working directory ends up where it was. A failure has been
// logged by the reader that met it. For `chrooted`, see read_main_config_file.
[[nodiscard]] bool read_all_config_files(const std::string& config_file, bool chrooted = false);

}  // namespace pellar
