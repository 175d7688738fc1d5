// The attributes of a class: the seven that every class has, and the attribute definition file
// that adds its own, one record of tag lines each.
#pragma once

#include <array>
#include <string_view>

#include "common/config/model.h"

namespace pellar {

struct attribute_flag {
  std::string_view tag;
  bool attribute_struct::*field;
};

// In the order in which a file is written.
inline constexpr auto attribute_flags = std::to_array<attribute_flag>({
    {"is-primary-key", &attribute_struct::is_primary_key},
    {"is-required", &attribute_struct::is_required},
    {"is-repeatable", &attribute_struct::is_repeatable},
    {"is-multi-line", &attribute_struct::is_multi_line},
    {"is-hierarchical", &attribute_struct::is_hierarchical},
    {"is-private", &attribute_struct::is_private},
});

// An unknown word gives INDEX_NONE or TYPE_TEXT.
attr_index_type translate_index_type(std::string_view word);
attr_type translate_attr_type(std::string_view word);
std::string_view show_index_type(attr_index_type index);
std::string_view show_attribute_type(attr_type type);

// False, and logged, when it has that alias already.
bool add_alias(named& item, std::string_view alias);

// Checks the attribute against the class, numbers it and appends it. False, and logged, when it
// is refused.
bool add_attribute(attribute_struct attr, class_struct& klass, attribute_refs& attr_ref_list);

// Gives a class that has no attributes yet the seven base attributes.
void add_base_schema(class_struct& klass, attribute_refs& attr_ref_list);
bool is_base_attr(std::string_view name);

// False only when the file cannot be read: a bad attribute is logged and left out.
[[nodiscard]] bool read_attributes(class_struct& klass, attribute_refs& attr_ref_list);

// The look-ups give null when there is no match.
const attribute_struct* find_attribute_by_name(const class_struct& klass, std::string_view name);
const attribute_struct* find_attribute_by_global_id(const class_struct& klass, int global_id);
const attribute_struct* find_attribute_by_id(const class_struct& klass, int id);
const attribute_ref_struct* find_global_attr_by_name(const attribute_refs& attr_ref_list,
                                                     std::string_view name);
const attribute_ref_struct* find_global_attr_by_id(const attribute_refs& attr_ref_list, int id);

}  // namespace pellar
