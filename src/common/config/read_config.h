// The one way in which every program reads its configuration.
#pragma once

#include <list>
#include <string>

#include "common/config/directive_conf.h"
#include "common/config/model.h"
#include "common/config/settings.h"

namespace pellar {

// Reads the main file over the current settings, and then, from the root directory, the directive
// files and the authority areas. The working directory ends up where it was. A failure has been
// logged by the reader that met it. For `chrooted`, see read_main_config_file.
[[nodiscard]] bool read_all_config_files(const std::string& config_file, bool chrooted = false);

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
