// The main configuration file: its keys, reading it, and making its paths relative to the root
// directory. The values end up in the settings of settings.h.
#pragma once

#include <string>
#include <string_view>

#include "common/config/settings.h"

namespace pellar {

inline constexpr std::string_view default_config_file = "pellard.conf";
// The reader keeps this much of a value.
inline constexpr std::size_t max_setting_length = 255;

// Has the effect of the line "<key>: <value>". False only for a root directory that is missing.
bool set_setting(std::string_view key, std::string_view value);
// The value of a key as a file would give it.
std::string get_setting(std::string_view key,
                        const server_config_struct& from = server_config_data);

// Reads the file over the current settings. `chrooted` says that the process already runs inside
// its root directory, which is therefore "/" whatever the file says.
[[nodiscard]] bool read_main_config_file(const std::string& config_file, bool chrooted);

// Completes the root directory, and checks and canonicalises the paths.
[[nodiscard]] bool verify_server_config_data();

// To be called once the root directory has become "/". Absolute paths in the file keep working
// when it is read again, as long as they lay under the root directory.
void note_change_of_root();

void display_server_config_data(int fd);

}  // namespace pellar
