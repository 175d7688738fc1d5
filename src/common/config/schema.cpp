#include "common/config/schema.h"

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "common/base/tag_reader.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"

namespace pellar {
namespace {

std::list<class_ref_struct> class_ref_list;

struct class_tag {
  std::string_view tag;
  std::string class_struct::*field;
  std::string_view called;
};

constexpr auto class_tags = std::to_array<class_tag>({
    {"name", &class_struct::name, "schema object name"},
    {"description", &class_struct::description, "schema object description"},
    {"dbdir", &class_struct::db_dir, "schema object db_dir"},
    {"attributedef", &class_struct::attr_file, "schema object attribute file"},
    {"parse-program", &class_struct::parse_program, "schema object parse program"},
    {"schema-version", &class_struct::version, "version"},
});

// False when the line names a path that is missing.
bool apply_tag(class_struct& klass, const auth_area_struct& aa, const tag_line& line) {
  if (is_one_of(line.tag, {"alias", "command"})) {
    if (!line.datum.empty()) add_alias(klass, line.datum);
    return true;
  }
  const auto* row = find_element(class_tags, [&](auto& t) { return iequals(t.tag, line.tag); });
  if (row == nullptr) {
    pellard_log(L_LOG_WARNING, CONFIG, "tag '{}' in '{}:{}' is unrecognized; ignoring {}", line.tag,
                aa.name, or_else(klass.name, "unknown"), file_context_str());
    return true;
  }
  std::string& value = klass.*row->field;
  if (!value.empty()) {
    pellard_log(L_LOG_WARNING, CONFIG, "{} '{}' replaces previous value '{}' {}", row->called,
                line.datum, value, file_context_str());
  }
  value = line.datum;

  if (row->tag == "dbdir" && aa.type == AUTH_AREA_PRIMARY && !directory_exists(value)) {
    return log_failure(CONFIG, "db directory '{}' is unreadable: {} {}", value, errno_text(),
                       file_context_str());
  }
  if (row->tag == "attributedef" && !file_exists(value)) {
    return log_failure(CONFIG, "attribute file '{}' is unreadable: {} {}", value, errno_text(),
                       file_context_str());
  }
  return true;
}

bool add_global_class(const class_struct& klass, auth_area_struct& aa) {
  class_ref_struct* ref = find_named(class_ref_list, klass.name);
  if (ref == nullptr) ref = &class_ref_list.emplace_back(class_ref_struct{{klass.name}});
  if (std::ranges::any_of(ref->auth_area_list, [&](auto* in) { return same_auth_area(*in, aa); })) {
    pellard_log(L_LOG_WARNING, CONFIG, "auth_area '{}' already exists in aa_list", aa.name);
    return false;
  }
  ref->auth_area_list.push_back(&aa);
  for (const auto& alias : klass.aliases) {
    const class_ref_struct* const owner = find_named(class_ref_list, alias);
    if (owner == nullptr) {
      ref->aliases.push_back(alias);
    } else if (owner != ref) {
      pellard_log(L_LOG_WARNING, CONFIG,
                  "class alias '{}' conflicts with the previously defined '{}'class {}", alias,
                  owner->name, file_context_str());
    }
  }
  return true;
}

bool load_attributes(class_struct& klass, schema_struct& schema, const auth_area_struct& aa) {
  add_base_schema(klass, schema.attribute_ref_list);
  const save_log_context context;
  pellard_log(L_LOG_DEBUG, CONFIG, "loading attributes for class '{}' in auth-area '{}'",
              klass.name, aa.name);
  return read_attributes(klass, schema.attribute_ref_list);
}

void add_class(schema_struct& schema, class_struct klass, auth_area_struct& aa) {
  if (klass.name.empty()) {
    log_failure(CONFIG, "add_class: null data detected {}", file_context_str());
  } else if (!load_attributes(klass, schema, aa)) {
    log_failure(CONFIG, "could not load attributes for '{}'", klass.name);
  } else if (!add_global_class(klass, aa)) {
    log_failure(CONFIG, "could not add '{}' to class_ref_list", klass.name);
  } else {
    append_class(std::move(klass), schema);
  }
}

}  // namespace

bool read_schema(auth_area_struct& aa) {
  auto file = tag_reader::open(aa.schema_file);
  if (!file) {
    return log_failure(CONFIG, "could not open schema file '{}' for auth-area '{}': {} {}",
                       aa.schema_file, aa.name, errno_text(), file_context_str());
  }
  withdraw_class_refs(aa);
  aa.schema.reset();
  schema_struct schema;
  while (file->next_record()) {
    class_struct klass;
    while (const auto line = file->next_in_record()) {
      if (apply_tag(klass, aa, *line)) continue;
      // The classes read before it stay.
      aa.schema = std::move(schema);
      return false;
    }
    if (file->record_has_content() || !file->at_end()) add_class(schema, std::move(klass), aa);
  }
  aa.schema = std::move(schema);
  return true;
}

void append_class(class_struct klass, schema_struct& schema) {
  klass.id = schema.class_list.empty() ? 0 : schema.class_list.back().id + 1;
  schema.class_list.append(std::move(klass));
}

const class_struct* find_class_by_name(const auth_area_struct& aa, std::string_view name) {
  return aa.schema ? find_named(aa.schema->class_list, name) : nullptr;
}

const class_struct* find_class_by_id(const schema_struct& schema, int id) {
  return find_element(schema.class_list, [&](const class_struct& klass) { return klass.id == id; });
}

const class_ref_struct* find_global_class_by_name(std::string_view name) {
  return find_named(class_ref_list, name);
}

void withdraw_class_refs(const auth_area_struct& aa) {
  for (auto& ref : class_ref_list) std::erase(ref.auth_area_list, &aa);
  class_ref_list.remove_if([](const class_ref_struct& ref) { return ref.auth_area_list.empty(); });
}

void destroy_class_ref_list() { class_ref_list.clear(); }

std::list<class_ref_struct>& get_class_ref_list() { return class_ref_list; }

}  // namespace pellar
