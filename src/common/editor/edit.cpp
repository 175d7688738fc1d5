#include "common/editor/edit.h"

#include "common/base/compat.h"
#include "common/base/log.h"
#include "common/base/timestamps.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "common/config/names.h"
#include "common/config/schema.h"
#include "common/editor/examin.h"

namespace pellar {
namespace {

long positive_or(long interval, long fallback) { return interval > 0 ? interval : fallback; }

soa_values with_defaults(const soa_values& given) {
  const std::string host = sys_gethostname();
  soa_values soa;
  soa.primary_server = or_else(given.primary_server, host + ":4321");
  soa.hostmaster = or_else(given.hostmaster, "hostmaster@" + host);
  soa.serial_no = or_else(given.serial_no, make_timestamp());
  soa.refresh_interval = positive_or(given.refresh_interval, 3600);
  soa.increment_interval = positive_or(given.increment_interval, 1800);
  soa.retry_interval = positive_or(given.retry_interval, 60);
  soa.time_to_live = positive_or(given.time_to_live, 86400);
  return soa;
}

}  // namespace

bool create_auth_area(const auth_area_struct& model) {
  auth_area_struct aa{with_defaults(model), model.type, model.name};
  const auto directory = check_aa_syntax(aa.name);
  if (!directory)
    return log_failure(CONFIG, "'{}' is not a valid authority area name syntax", aa.name);
  if (is_duplicate_aa(aa))
    return log_failure(CONFIG, "authority area '{}' already exists", aa.name);
  aa.schema_file = or_else(model.schema_file, *directory + "/schema");
  aa.soa_file = or_else(model.soa_file, *directory + "/soa");
  aa.data_dir = or_else(model.data_dir, *directory + "/data");
  if (aa.type == AUTH_AREA_PRIMARY) aa.schema.emplace();
  get_auth_area_list().append(std::move(aa));
  return true;
}

bool delete_auth_area(std::string_view name) {
  const auth_area_struct* const aa = find_auth_area_by_name(name);
  if (aa == nullptr) return log_failure(CONFIG, "'{}' authority area does not exist", name);
  withdraw_class_refs(*aa);
  return get_auth_area_list().delete_current();
}

bool create_class(const class_struct& model, auth_area_struct& aa) {
  if (!passes(examin_class_name, model.name,
              fmt::format("'{}' authority area class name", aa.name))) {
    return false;
  }
  if (find_class_by_name(aa, model.name) != nullptr) {
    return log_failure(CONFIG, "'{}' class already exists in '{}' authority area", model.name,
                       aa.name);
  }
  const auto directory = check_aa_syntax(aa.name);
  if (!directory || !aa.schema) return false;

  class_struct klass{{model.name}};
  klass.description = model.description;
  klass.parse_program = model.parse_program;
  klass.version = or_else(model.version, make_timestamp());
  klass.attr_file =
      or_else(model.attr_file, fmt::format("{}/attribute_defs/{}.tmpl", *directory, model.name));
  klass.db_dir = or_else(model.db_dir, fmt::format("{}/data/{}", *directory, model.name));
  for (const auto& alias : model.aliases) {
    if (!add_new_class_alias(aa, klass, alias)) return false;
  }
  add_base_schema(klass, aa.schema->attribute_ref_list);
  for (const auto& attr : model.attribute_list) {
    if (!create_attribute_def(attr, klass, aa)) return false;
  }
  append_class(std::move(klass), *aa.schema);
  return true;
}

bool add_new_class_alias(const auth_area_struct& aa, class_struct& klass, std::string_view alias) {
  if (find_class_by_name(aa, alias) == nullptr) return !alias.empty() && add_alias(klass, alias);
  return log_failure(CONFIG, "class alias name '{}' already used in '{}' authority area", alias,
                     aa.name);
}

void update_schema_version(class_struct& klass) {
  if (!klass.version.empty()) klass.version = get_updated_timestamp(klass.version);
}

bool create_attribute_def(const attribute_struct& model, class_struct& klass,
                          auth_area_struct& aa) {
  attribute_struct attr = model;
  attr.aliases.clear();
  for (const auto& alias : model.aliases) {
    if (!add_new_attribute_alias(aa, klass, attr, alias)) return false;
  }
  return (aa.schema && add_attribute(std::move(attr), klass, aa.schema->attribute_ref_list)) ||
         log_failure(CONFIG, "'{}:{}:{}' schema attribute could not be added", aa.name, klass.name,
                     model.name);
}

bool add_new_attribute_alias(const auth_area_struct& aa, const class_struct& klass,
                             attribute_struct& attr, std::string_view alias) {
  if (find_attribute_by_name(klass, alias) == nullptr)
    return !alias.empty() && add_alias(attr, alias);
  return log_failure(CONFIG, "attribute alias name '{}' already used in '{}:{}' class", alias,
                     aa.name, klass.name);
}

}  // namespace pellar
