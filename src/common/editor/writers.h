// Writing the configuration in memory back to its files, within a transaction. Comments are lost.
// Every failure is logged.
#pragma once

#include <string>

#include "common/config/model.h"
#include "common/editor/transaction.h"

namespace pellar {

// write_main.cpp
[[nodiscard]] bool write_main_config_file(const std::string& file, config_transaction& into);
[[nodiscard]] bool write_directive_file(const std::string& file, config_transaction& into);
[[nodiscard]] bool write_extended_directive_file(const std::string& file, config_transaction& into);

// write_areas.cpp; each also writes the files that its own file names.
[[nodiscard]] bool write_all_auth_areas(const std::string& file, config_transaction& into);
[[nodiscard]] bool write_auth_area(auth_area_struct& aa, config_transaction& into);
[[nodiscard]] bool write_new_soa_file(const auth_area_struct& aa, config_transaction& into);
[[nodiscard]] bool write_schema_file(const auth_area_struct& aa, config_transaction& into);
[[nodiscard]] bool write_class_attributes(const class_struct& klass, config_transaction& into);

// Starts the next record of a file's text.
inline void begin_record(std::string& text) {
  if (!text.empty()) text += "-----\n";
}

}  // namespace pellar
