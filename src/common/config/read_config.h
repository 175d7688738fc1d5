// The one way in which every program reads its configuration.
#pragma once

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "common/base/locks.h"
#include "common/config/directive_conf.h"
#include "common/config/model.h"
#include "common/config/settings.h"

namespace pellar {

// Reads the main file over the current settings, and then, from the root directory, the directive
// files and the authority areas. The working directory ends up where it was. A failure has been
// logged by the reader that met it. For `chrooted`, see read_main_config_file. The set is read
// under a shared config_set_lock, so that an editor's change of it is seen whole or not at all.
[[nodiscard]] bool read_all_config_files(const std::string& config_file, bool chrooted = false);

// The journal that an editor keeps beside the main file while it changes the set. A read finds
// one whose change was cut short while its files were being put in place, and refuses the set,
// which may be part old and part new, until an editor's next read or write has finished the change.
std::string journal_of(const std::string& main_file);

// The kernel's lock on the main file of a configuration set. Readers of the set hold it shared; an
// editor holds it exclusively while it puts the files of a new set in place, or takes back a change
// that was cut short. The lock follows the file that bears the name: a taker that finds the name
// moved to another file meanwhile takes that one's lock. A reader needs only to read the main file;
// the editor must be able to write it, so that no one who may only read the set can hold its
// readers off. The lock cannot outlive its holder.
class config_set_lock {
 public:
  // Logged and empty when another process holds the lock after `wait`. Where the main file cannot
  // be opened there is nothing to lock, and the lock holds nothing.
  [[nodiscard]] static std::optional<config_set_lock> take(const std::string& main_file,
                                                           kernel_lock::kind wanted,
                                                           std::chrono::seconds wait);
  // Also holds the lock of the file that is about to take the main file's name, so that a reader
  // that opens it once it has, waits too. Exclusive locks only.
  [[nodiscard]] bool also(const std::string& file, std::chrono::seconds wait);

 private:
  struct held {
    unique_fd fd;
    kernel_lock lock;
  };
  explicit config_set_lock(kernel_lock::kind wanted) : wanted_(wanted) {}
  bool hold(const std::string& file, std::chrono::seconds wait, bool until_named);

  kernel_lock::kind wanted_;
  std::vector<held> held_;
};

// The whole configuration of the process: its settings, directives, areas with their schemas and
// the class references into them. A server that reads its configuration again sets the one in
// force aside first, and puts it back when the new one cannot be read. The areas keep their
// addresses throughout, so what points into them stays good.
class kept_configuration {
 public:
  // Leaves the process with the defaults and no areas.
  [[nodiscard]] static kept_configuration set_aside();
  // Drops whatever was read since, and takes the working directory back to the root directory.
  void restore() &&;

 private:
  kept_configuration() = default;

  server_config_struct settings_;
  dl_list_type<directive_struct> directives_;
  dl_list_type<auth_area_struct> areas_;
  std::list<class_ref_struct> class_refs_;
};

}  // namespace pellar
