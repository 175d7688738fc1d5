// Writing the configuration in memory back to its files, within a transaction. Comments are lost.
// Every failure is logged.
#pragma once

#include <string>

#include "common/config/model.h"
#include "common/editor/file_text.h"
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

// Nothing is written of a text that holds a value which its reader would not give back.
[[nodiscard]] inline bool write_text(const file_text& text, config_transaction& into,
                                     std::string_view complaint) {
  return text.is_whole() && into.write(text.file(), text.text(), complaint);
}

}  // namespace pellar
