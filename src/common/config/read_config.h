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
// logged by the reader that met it. For `chrooted`, see read_main_config_file.
//
// An editor's change of the set is seen whole or not at all, and no reader holds off an editor:
// the read takes no lock. It waits while the journal tells that an editor is putting files in
// place, and once it has read the set it looks again; when a change was put in place meanwhile,
// or any file that it read is no longer the one under its name, it reads the set again.
[[nodiscard]] bool read_all_config_files(const std::string& config_file, bool chrooted = false);

// The journal that an editor keeps beside the main file while it changes the set. Whoever may
// read the main file may read it. A read refuses the set, which may be part old and part new,
// while the journal cannot be read, or tells of a change cut short while its files were being put
// in place, until an editor's next read or write has finished the change. Its editor, or one that
// takes back a change cut short, holds an exclusive lock of its records meanwhile
// (kernel_lock::take_of_records), and readers wait for that.
std::string journal_of(const std::string& main_file);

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
