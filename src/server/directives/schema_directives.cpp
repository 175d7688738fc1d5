// The directives that describe the server: its classes, their attributes, and its directives.
#include "common/base/client_msgs.h"
#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/schema.h"
#include "server/directives/handlers.h"

namespace pellar {
namespace {

using class_selection = dl_list_type<const class_struct*>;

// Takes "<area> [<class>...]". The classes come out with the first one first and the others in
// reverse. Nothing after an error line.
std::optional<class_selection> class_parse_args(std::string_view args) {
  const auto words = split_arg_list(args);
  const auth_area_struct* const area =
      words.empty() ? nullptr : find_auth_area_by_name(words.front());
  if (area == nullptr) {
    print_error(words.empty() ? INVALID_DIRECTIVE_PARAM : INVALID_AUTH_AREA);
    return std::nullopt;
  }
  class_selection classes;
  // An area without a schema gives an empty selection and no error, and class names after it are
  // not looked up.
  if (!area->schema) return classes;
  for (std::size_t at = 1; at < words.size(); ++at) {
    // A class that is not found makes insert give null, which ends the parse with an error. For
    // "<area> a b c" the selection runs a, c, b.
    if (classes.insert(find_class_by_name(*area, words[at])) != nullptr) continue;
    print_error(INVALID_CLASS);
    return std::nullopt;
  }
  // No class was named, so the selection is all the area's classes in schema order. It holds
  // pointers into the schema, not copies, so it must not outlive it.
  if (classes.empty()) {
    for (const auto& klass : area->schema->class_list) classes.append(&klass);
  }
  return classes;
}

// Prints a line for each property, led by the class name: an attribute without a format in a class
// "contact" gives "contact:format:none". type_names is indexed by attr.type, so its order must
// follow the values of that type, and a new value needs an entry there.
void schema_display_attribute(const class_struct& klass, const attribute_struct& attr) {
  constexpr std::array<std::string_view, 3> type_names = {"Text", "ID", "See-Also"};
  const std::initializer_list<std::pair<std::string_view, std::string_view>> properties = {
      {"attribute", attr.name},
      {"format", or_else(attr.format, "none")},
      {"description", or_else(attr.description, "none")},
      {"indexed", on_off(attr.index != INDEX_NONE)},
      {"required", on_off(attr.is_required)},
      {"multi-line", on_off(attr.is_multi_line)},
      {"repeatable", on_off(attr.is_repeatable)},
      {"hierarchical", on_off(attr.is_hierarchical)},
      {"private", on_off(attr.is_private)},
      {"type", type_names[attr.type]},
      {"primary", on_off(attr.is_primary_key)},
  };
  for (const auto& [tag, value] : properties) {
    print_response(RESP_SCHEMA, "{}:{}:{}", klass.name, tag, value);
  }
  // A response with no text closes the block, so a client can tell one attribute from the next.
  print_response(RESP_SCHEMA);
}

void display_directive_entry(const directive_struct& directive) {
  print_response(RESP_DIRECTIVE, "directive:{}", directive.name);
  print_response(RESP_DIRECTIVE, "description:{}", directive.description);
  print_response(RESP_DIRECTIVE);
}

}  // namespace

bool class_directive(std::string_view args) {
  const auto classes = class_parse_args(args);
  // The error has been printed by class_parse_args, so a second one here would answer the client
  // twice.
  if (!classes) return false;
  pellard_log(L_LOG_DEBUG, CLIENT, "class directive: {}", args);
  for (const class_struct* klass : *classes) {
    // A class with no description or no version shows "0" in place of an empty value.
    print_response(RESP_CLASS, "{}:description:{}", klass->name, or_else(klass->description, "0"));
    print_response(RESP_CLASS, "{}:version:{}", klass->name, or_else(klass->version, "0"));
    print_response(RESP_CLASS);
  }
  return true;
}

bool schema_directive(std::string_view args) {
  const auto classes = class_parse_args(args);
  if (!classes) return false;
  pellard_log(L_LOG_DEBUG, CLIENT, "schema directive: {}", args);
  for (const class_struct* klass : *classes) {
    // A class with no attributes adds no lines at all.
    for (const auto& attr : klass->attribute_list) schema_display_attribute(*klass, attr);
  }
  return true;
}

// With no word the whole list is shown, and with one word that entry alone. An unknown name prints
// its error and no entry.
bool directive_directive(std::string_view args) {
  const auto words = split_arg_list(args);
  if (words.size() > 1) return refuse(INVALID_DIRECTIVE_PARAM);
  if (words.empty()) {
    std::ranges::for_each(get_directive_list(), display_directive_entry);
    return true;
  }
  const directive_struct* const directive = find_directive(words.front());
  if (directive == nullptr) return refuse(INVALID_DIRECTIVE);
  display_directive_entry(*directive);
  return true;
}

}  // namespace pellar
