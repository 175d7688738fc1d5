#include "common/editor/display.h"

#include <fmt/core.h>

#include "common/config/attributes.h"
#include "common/config/auth_area.h"

namespace pellar {
namespace {

constexpr int label_width = 22;
constexpr int class_indent = 3;
constexpr int attribute_indent = 6;

using row = std::pair<std::string_view, std::string_view>;

std::string rows(int indent, std::initializer_list<row> values) {
  std::string text;
  for (const auto& [label, value] : values) {
    text += fmt::format("{:{}}{:{}}{}\n", "", indent, label, label_width - indent, value);
  }
  return text;
}

template <class Item>
std::string ruled(const dl_list_type<Item>& items, int indent,
                  std::string (*display)(const Item&)) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += fmt::format("{:{}}{:-<20}\n", "", indent, "");
    text += display(item);
  }
  return text;
}

std::string_view or_none(std::string_view text) { return or_else(text, "none"); }

}  // namespace

std::string display_attribute(const attribute_struct& attr) {
  std::string aliases;
  for (const auto& alias : attr.aliases) aliases += alias + ' ';
  std::string flags;
  for (const auto& [word, is_set] : {std::pair{"hierarchical", attr.is_hierarchical},
                                     {"required", attr.is_required},
                                     {"repeatable", attr.is_repeatable},
                                     {"primary_key", attr.is_primary_key},
                                     {"private", attr.is_private}}) {
    if (is_set) flags += fmt::format("({}) ", word);
  }
  return rows(attribute_indent, {{"attribute:", attr.name},
                                 {"aliases:", aliases},
                                 {"global_id:", std::to_string(attr.global_id)},
                                 {"local id:", std::to_string(attr.local_id)},
                                 {"flags:", flags},
                                 {"description:", or_none(attr.description)},
                                 {"format:", or_none(attr.format)},
                                 {"index:", show_index_type(attr.index)},
                                 {"type:", show_attribute_type(attr.type)}});
}

std::string display_attribute_list(const dl_list_type<attribute_struct>& attributes) {
  return ruled(attributes, attribute_indent, display_attribute);
}

std::string display_class(const class_struct& klass) {
  return rows(class_indent, {{"schema:", or_none(klass.name)},
                             {"id:", std::to_string(klass.id)},
                             {"description:", or_none(klass.description)},
                             {"version:", or_none(klass.version)},
                             {"db-dir:", or_none(klass.db_dir)},
                             {"attr-file:", or_none(klass.attr_file)},
                             {"parse_program:", or_none(klass.parse_program)}}) +
         display_attribute_list(klass.attribute_list);
}

std::string display_schema(const dl_list_type<class_struct>& classes) {
  return ruled(classes, class_indent, display_class);
}

std::string display_auth_area(const auth_area_struct& aa) {
  return rows(0, {{"auth-area:", or_none(aa.name)},
                  {"type:", translate_auth_area_type_str(aa.type)},
                  {"data-dir:", or_none(aa.data_dir)},
                  {"schema-file:", or_none(aa.schema_file)},
                  {"soa-file:", or_none(aa.soa_file)},
                  {"primary-server:", or_none(aa.primary_server)},
                  {"hostmaster:", or_none(aa.hostmaster)},
                  {"serial-number:", or_none(aa.serial_no)},
                  {"refresh-interval:", std::to_string(aa.refresh_interval)},
                  {"increment-interval:", std::to_string(aa.increment_interval)},
                  {"retry-interval:", std::to_string(aa.retry_interval)},
                  {"time-to-live:", std::to_string(aa.time_to_live)},
                  {"xfer-time:", std::to_string(aa.xfer_time)}}) +
         (aa.schema ? display_schema(aa.schema->class_list) : "");
}

std::string display_all_auth_areas() { return ruled(get_auth_area_list(), 0, display_auth_area); }

}  // namespace pellar
