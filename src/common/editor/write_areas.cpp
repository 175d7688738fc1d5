#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "common/config/names.h"
#include "common/config/soa.h"
#include "common/editor/verify.h"
#include "common/editor/writers.h"

namespace pellar {
namespace {

std::string if_set(std::string_view tag, std::string_view value) {
  return value.empty() ? "" : format_tag_line(tag, value);
}

std::string each(std::string_view tag, const std::vector<std::string>& values) {
  std::string text;
  for (const auto& value : values) text += format_tag_line(tag, value);
  return text;
}

std::string write_server_list(std::string_view tag, const std::vector<server_struct>& servers) {
  std::string text;
  for (const auto& server : servers) {
    text += fmt::format("{}: {} {}\n", tag, get_server_hostaddr(server), server.port);
  }
  return text;
}

std::string area_record(const auth_area_struct& aa) {
  return format_tag_line("type", translate_auth_area_type_str(aa.type)) +
         format_tag_line("name", aa.name) + if_set("data-dir", aa.data_dir) +
         if_set("schema-file", aa.schema_file) + if_set("soa-file", aa.soa_file) +
         if_set("xfer-arg", aa.xfer_arg) + write_server_list("master", aa.master) +
         write_server_list("slave", aa.slave) + each("guardian", aa.guardian_list);
}

std::string class_record(const class_struct& klass) {
  return format_tag_line("name", klass.name) + each("alias", klass.aliases) +
         if_set("description", klass.description) + format_tag_line("dbdir", klass.db_dir) +
         format_tag_line("attributedef", klass.attr_file) +
         if_set("parse-program", klass.parse_program) + if_set("schema-version", klass.version);
}

std::string write_attribute_defs(const attribute_struct& attr) {
  std::string text = format_tag_line("attribute", attr.name) +
                     each("attribute-alias", attr.aliases) +
                     if_set("description", attr.description) + if_set("format", attr.format);
  for (const auto& [tag, field] : attribute_flags)
    text += format_tag_line(tag, true_false_str(attr.*field));
  return text + format_tag_line("index", show_index_type(attr.index)) +
         format_tag_line("type", show_attribute_type(attr.type));
}

bool make_directory(config_transaction& into, const std::string& path, std::string_view complaint) {
  return into.make_config_dir(path) ||
         log_failure(CONFIG, "{} '{}': {}", complaint, path, errno_text());
}

}  // namespace

bool write_all_auth_areas(const std::string& file, config_transaction& into) {
  std::string text;
  for (const auto& aa : get_auth_area_list()) {
    begin_record(text);
    text += area_record(aa);
  }
  // It is committed after the files that it names, so that it never names one that is missing.
  for (auto& aa : get_auth_area_list()) {
    if (!write_auth_area(aa, into))
      return log_failure(CONFIG, "error in writing auth-area '{}'", aa.name);
  }
  return into.write(file, text, "could not create rwhois server auth-area file");
}

bool write_auth_area(auth_area_struct& aa, config_transaction& into) {
  const auto directory = check_aa_syntax(aa.name);
  if (!directory) return log_failure(CONFIG, "'{}' is not a valid authority area syntax", aa.name);
  if (!make_directory(into, *directory, "could not create auth-area directory")) return false;
  if (aa.type == AUTH_AREA_SECONDARY) return true;
  return make_directory(into, aa.data_dir, "could not create auth-area data directory") &&
         make_directory(into, *directory + "/attribute_defs",
                        "could not create auth-area attribute-defs directory") &&
         (write_new_soa_file(aa, into) ||
          log_failure(CONFIG, "error in writing soa file '{}'", aa.soa_file)) &&
         (write_schema_file(aa, into) ||
          log_failure(CONFIG, "error in writing schema file '{}'", aa.schema_file));
}

bool write_new_soa_file(const auth_area_struct& aa, config_transaction& into) {
  return into.write(aa.soa_file, format_soa(aa), "could not open soa file");
}

bool write_schema_file(const auth_area_struct& aa, config_transaction& into) {
  // A secondary area's schema comes from its master.
  if (aa.type == AUTH_AREA_SECONDARY) return true;
  if (!aa.schema) return false;
  std::string text;
  for (const auto& klass : aa.schema->class_list) {
    begin_record(text);
    text += class_record(klass);
    if (write_class_attributes(klass, into)) continue;
    return log_failure(CONFIG, "error writing attribute definitions file '{}' for '{}:{}' class",
                       klass.attr_file, aa.name, klass.name);
  }
  return into.write(aa.schema_file, text, "could not create schema file");
}

bool write_class_attributes(const class_struct& klass, config_transaction& into) {
  if (!make_directory(into, klass.db_dir, "creating class data directory")) return false;
  if (klass.attribute_list.empty())
    return log_failure(CONFIG, "class '{}' attribute list empty", klass.name);
  std::string text;
  for (const auto& attr : klass.attribute_list) {
    if (is_base_attr(attr.name)) continue;
    begin_record(text);
    text += write_attribute_defs(attr);
  }
  return into.write(klass.attr_file, text, "could not open class template file");
}

}  // namespace pellar
