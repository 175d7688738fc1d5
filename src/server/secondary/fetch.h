// The three fetches of a secondary area. Each runs in a process of its own and succeeds only when
// the master's whole answer is on disk; otherwise it logs why and leaves the earlier files alone.
#pragma once

#include <functional>
#include <string>

#include "server/secondary/master_client.h"

namespace pellar {

// Gets the answer to a request, as fetch_from does from a master.
using master_source = std::function<bool(std::string_view request, std::string_view delimiter,
                                         const block_handler& handle)>;

// Writes the area's SOA file.
[[nodiscard]] bool create_soa_file(const auth_area_struct& aa, const master_source& master);

// Writes the area's schema file and an attribute definition file for each class.
[[nodiscard]] bool create_schema_file(const auth_area_struct& aa, const master_source& master);

// Transfers the records into new files, indexes them, and has each class's list change over to
// them in one step. An `initial` transfer waits for one that is still running, and then removes a
// lock that was left behind; any other gives up when the area is locked.
[[nodiscard]] bool create_data_files(auth_area_struct& aa, const master_source& master,
                                     bool initial);

// The path whose dot lock a transfer holds.
std::string get_area_lock_path(const auth_area_struct& aa);

}  // namespace pellar
