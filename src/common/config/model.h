// What the configuration describes: authority areas, each with a schema of classes, each with its
// attributes. A text that was never given is empty.
//
// Everything here keeps its address until the configuration is read again, so records and
// look-ups borrow from it freely.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/dl_list.h"
#include "common/base/text.h"

namespace pellar {

// Something that is known, in any case, by a name and by aliases.
struct named {
  std::string name{};
  std::vector<std::string> aliases{};

  [[nodiscard]] bool has_alias(std::string_view word) const {
    return std::ranges::any_of(aliases, [&](const auto& alias) { return iequals(alias, word); });
  }
  [[nodiscard]] bool is_called(std::string_view word) const {
    return iequals(name, word) || has_alias(word);
  }
};

template <class List>
auto* find_named(List& list, std::string_view name) {
  return find_element(list, [&](const named& item) { return item.is_called(name); });
}

enum attr_index_type { INDEX_NONE, INDEX_ALL, INDEX_EXACTLY, INDEX_CIDR, INDEX_SOUNDEX };
enum attr_type { TYPE_TEXT, TYPE_ID, TYPE_SEE_ALSO };

struct attribute_struct : named {
  std::string description{};
  std::string format{};
  attr_index_type index = INDEX_NONE;
  attr_type type = TYPE_TEXT;
  bool is_required = false;
  bool is_primary_key = false;
  bool is_repeatable = false;
  bool is_multi_line = false;
  bool is_hierarchical = false;
  bool is_private = false;
  // The same for one name in all classes of an area. Index lines store it, so a change in the
  // order of a schema's attributes calls for new index files.
  int global_id = 0;
  int local_id = 0;  // the place in the class
};

// An attribute name, as all classes of one area share it.
struct attribute_ref_struct : named {
  int global_id = 0;
  std::vector<std::string> class_list{};  // the names of the classes that define it
};

using attribute_refs = dl_list_type<attribute_ref_struct>;

struct class_struct : named {
  int id = 0;
  std::string description{};
  std::string db_dir{};
  std::string attr_file{};
  std::string parse_program{};
  std::string version{};
  dl_list_type<attribute_struct> attribute_list{};
};

struct schema_struct {
  dl_list_type<class_struct> class_list;
  attribute_refs attribute_ref_list;
};

// A master or slave server of an area.
struct server_struct {
  std::string name;  // as written
  std::string addr;  // dotted
  int port = 0;
};

struct soa_values {
  std::string primary_server{};
  std::string hostmaster{};
  std::string serial_no{};
  long refresh_interval = 0;
  long increment_interval = 0;
  long retry_interval = 0;
  long time_to_live = 0;
  // Intervals whose values were read only in part, by their tags.
  cut_numbers numbers_cut{};
};

enum auth_area_type { AUTH_AREA_PRIMARY, AUTH_AREA_SECONDARY };

struct auth_area_struct : soa_values {
  auth_area_type type = AUTH_AREA_PRIMARY;
  std::string name{};
  std::string data_dir{};
  std::string schema_file{};
  std::string soa_file{};
  std::string xfer_arg{};
  long xfer_time = 0;                     // when a secondary area is next due, on the refresh clock
  std::optional<schema_struct> schema{};  // a secondary area has none until the daemon gets it
  std::vector<server_struct> master{};
  std::vector<server_struct> slave{};
  std::vector<std::string> guardian_list{};
};

// A class name, as all areas share it.
struct class_ref_struct : named {
  std::vector<auth_area_struct*> auth_area_list{};
};

}  // namespace pellar
