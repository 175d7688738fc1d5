/*
 * Puts the auth-areas in memory into a config transaction: the list of areas and, for each area
 * that is not secondary, its directories, SOA file, schema file and one attribute file per class.
 * Control runs downward from the list to the area, its schema and its classes, and the first
 * failure below ends the work above. Each file is built in memory as a file_text and handed to
 * write_text last, so the files it names go in before it. Nothing here takes back what was handed
 * over before a failure.
 */
#include "common/base/line_reader.h"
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

// An empty value leaves out the whole line, not just the value.
void if_set(file_text& text, std::string_view tag, std::string_view value) {
  if (!value.empty()) text.tag_line(tag, value);
}

void each(file_text& text, std::string_view tag, const std::vector<std::string>& values) {
  for (const auto& value : values) text.tag_line(tag, value);
}

// One line per server, in list order, with host and port parted by a space: host h with port 4321
// gives the value "h 4321".
void write_server_list(file_text& text, std::string_view tag,
                       const std::vector<server_struct>& servers) {
  for (const auto& server : servers) {
    text.tag_line(tag, fmt::format("{} {}", get_server_hostaddr(server), server.port));
  }
}

// Type and name are written whatever they hold; the other tags appear only when there is something
// to say.
void area_record(file_text& text, const auth_area_struct& aa) {
  text.begin_record();
  text.tag_line("type", translate_auth_area_type_str(aa.type));
  text.tag_line("name", aa.name);
  if_set(text, "data-dir", aa.data_dir);
  if_set(text, "schema-file", aa.schema_file);
  if_set(text, "soa-file", aa.soa_file);
  if_set(text, "xfer-arg", aa.xfer_arg);
  write_server_list(text, "master", aa.master);
  write_server_list(text, "slave", aa.slave);
  each(text, "guardian", aa.guardian_list);
}

void class_record(file_text& text, const class_struct& klass) {
  text.begin_record();
  text.tag_line("name", klass.name);
  each(text, "alias", klass.aliases);
  if_set(text, "description", klass.description);
  text.tag_line("dbdir", klass.db_dir);
  text.tag_line("attributedef", klass.attr_file);
  if_set(text, "parse-program", klass.parse_program);
  if_set(text, "schema-version", klass.version);
}

void write_attribute_defs(file_text& text, const attribute_struct& attr) {
  text.begin_record();
  text.tag_line("attribute", attr.name);
  each(text, "attribute-alias", attr.aliases);
  if_set(text, "description", attr.description);
  if_set(text, "format", attr.format);
  // The table pairs each tag with a pointer to a member, so a flag added there is written here
  // without further change.
  for (const auto& [tag, field] : attribute_flags) text.tag_line(tag, true_false_str(attr.*field));
  text.tag_line("index", show_index_type(attr.index));
  text.tag_line("type", show_attribute_type(attr.type));
}

// Logs only when the directory could not be made, and relies on log_failure giving false to pass
// the failure on.
bool make_directory(config_transaction& into, const std::string& path, std::string_view complaint) {
  return into.make_config_dir(path) ||
         log_failure(CONFIG, "{} '{}': {}", complaint, path, errno_text());
}

}  // namespace

bool write_all_auth_areas(const std::string& file, config_transaction& into) {
  file_text text(file, max_config_line);
  for (const auto& aa : get_auth_area_list()) area_record(text, aa);
  // write_text checks this too, but only after every area has been written. Asking now stops an
  // unwritable list before any directory or file of an area is touched.
  if (!text.is_whole()) return false;
  // It is committed after the files that it names, so that it never names one that is missing.
  for (auto& aa : get_auth_area_list()) {
    if (!write_auth_area(aa, into))
      return log_failure(CONFIG, "error in writing auth-area '{}'", aa.name);
  }
  return write_text(text, into, "could not create rwhois server auth-area file");
}

// The syntax check also supplies the area's directory, which has to exist first because
// attribute_defs is made beneath it.
bool write_auth_area(auth_area_struct& aa, config_transaction& into) {
  const auto directory = check_aa_syntax(aa.name);
  if (!directory) return log_failure(CONFIG, "'{}' is not a valid authority area syntax", aa.name);
  if (!make_directory(into, *directory, "could not create auth-area directory")) return false;
  // A secondary area gets its directory and nothing more.
  if (aa.type == AUTH_AREA_SECONDARY) return true;
  // The chain stops at the first step that fails: without an SOA file, for instance, the schema is
  // not attempted.
  return make_directory(into, aa.data_dir, "could not create auth-area data directory") &&
         make_directory(into, *directory + "/attribute_defs",
                        "could not create auth-area attribute-defs directory") &&
         (write_new_soa_file(aa, into) ||
          log_failure(CONFIG, "error in writing soa file '{}'", aa.soa_file)) &&
         (write_schema_file(aa, into) ||
          log_failure(CONFIG, "error in writing schema file '{}'", aa.schema_file));
}

// Every tag is written, even for an empty value, unlike the optional ones of an area's record.
bool write_new_soa_file(const auth_area_struct& aa, config_transaction& into) {
  // The layout of format_soa(), whose values are not checked.
  file_text text(aa.soa_file, max_line);
  text.tag_line("Serial-Number", aa.serial_no);
  text.tag_line("Refresh-Interval", std::to_string(aa.refresh_interval));
  text.tag_line("Increment-Interval", std::to_string(aa.increment_interval));
  text.tag_line("Retry-Interval", std::to_string(aa.retry_interval));
  text.tag_line("Time-To-Live", std::to_string(aa.time_to_live));
  text.tag_line("Primary-Server", aa.primary_server);
  text.tag_line("Hostmaster", aa.hostmaster);
  return write_text(text, into, "could not open soa file");
}

bool write_schema_file(const auth_area_struct& aa, config_transaction& into) {
  // A secondary area's schema comes from its master.
  if (aa.type == AUTH_AREA_SECONDARY) return true;
  // An area without a schema fails instead of getting an empty file, and write_auth_area then logs
  // the failure with the file's name.
  if (!aa.schema) return false;
  file_text text(aa.schema_file, max_line);
  for (const auto& klass : aa.schema->class_list) {
    class_record(text, klass);
    // Each class's attribute file goes in before the schema that names it. One failing class
    // abandons the schema text, which so far exists only in memory.
    if (write_class_attributes(klass, into)) continue;
    return log_failure(CONFIG, "error writing attribute definitions file '{}' for '{}:{}' class",
                       klass.attr_file, aa.name, klass.name);
  }
  return write_text(text, into, "could not create schema file");
}

bool write_class_attributes(const class_struct& klass, config_transaction& into) {
  if (!make_directory(into, klass.db_dir, "creating class data directory")) return false;
  if (klass.attribute_list.empty())
    return log_failure(CONFIG, "class '{}' attribute list empty", klass.name);
  file_text text(klass.attr_file, max_line);
  for (const auto& attr : klass.attribute_list) {
    // Base attributes are left out by name. A class with two of them and three of its own gives
    // three records; one with base attributes alone passes the check above and gives a text
    // without records.
    if (!is_base_attr(attr.name)) write_attribute_defs(text, attr);
  }
  return write_text(text, into, "could not open class template file");
}

}  // namespace pellar
