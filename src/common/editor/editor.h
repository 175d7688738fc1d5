// The configuration editor: read a site's whole configuration, or start from the defaults; change
// it (edit.h, line_lists.h, set_setting); check it more strictly than the programs do; and write it
// back as one transaction. It is a library for site tools; none of Pellar's programs links it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/editor/line_lists.h"

namespace pellar {

// What the process-wide configuration does not hold.
struct rwhois_configs_struct {
  line_list ref_list;
  line_list dir_allow;
  line_list dir_deny;
  // Which read or reset filled the process-wide configuration for these lists; 0 for none. Only
  // the set of the latest one that succeeded can be written.
  std::uint64_t set = 0;
  // Where the set was read or reset, and the full path of the main file that was read.
  std::string origin;
  std::string main_file;
  // What each file of the set held when it was read, or last written from these lists, by its
  // full name; empty for a file that was not there.
  std::map<std::string, std::optional<std::string>> on_disk;
};

// Reads everything and checks it. A set that fails the check, or of which a reader left a record
// out, is discarded. A read that fails at any step leaves nothing that a write accepts, not even
// the set of an earlier read. Another editor's write of the set waits until the read is done.
[[nodiscard]] bool read_rwhois_config_files(const std::string& config_file,
                                            rwhois_configs_struct& rwconf, bool chrooted = false);

// The default settings and directives, and nothing else. Such a set has read no file, and its
// write replaces whatever is on disk.
void def_init_all_config(rwhois_configs_struct& rwconf);
void destroy_all_config(rwhois_configs_struct& rwconf);

[[nodiscard]] bool verify_all_config(const rwhois_configs_struct& rwconf);

// A relative main file is written in the directory where the set was read or reset, whatever the
// working directory is now; the names of the others are taken from the root directory. When a file
// cannot be written or committed, every existing file is as it was and nothing is left behind.
// `suffix` marks the files while they are being written; it may be neither empty nor ".old", nor
// make the temporary or backup name of one file that of another. A write that was killed is undone,
// or finished where it had put everything in place, by the next read or write of the set
// (transaction.h). A file of the set that has changed since it was read, by another editor's write
// or by hand, makes the write refuse, naming the file, and change nothing: the set is to be read
// again. Readers of the set see the old one or the new one, never a mixture.
[[nodiscard]] bool write_all_config_files(const std::string& config_file, const std::string& suffix,
                                          rwhois_configs_struct& rwconf);

}  // namespace pellar
