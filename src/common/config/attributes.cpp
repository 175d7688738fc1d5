#include "common/config/attributes.h"

#include "common/base/log.h"
#include "common/base/log_context.h"
#include "common/base/tag_reader.h"

namespace pellar {
namespace {

constexpr std::array<std::string_view, 5> index_words = {"NONE", "ALL", "EXACT", "CIDR", "SOUNDEX"};
constexpr std::array<std::string_view, 3> type_words = {"TEXT", "ID", "SEE-ALSO"};

template <class Words>
int position_or_zero(const Words& words, std::string_view word) {
  const auto* hit = find_element(words, [&](std::string_view w) { return iequals(w, word); });
  return hit == nullptr ? 0 : static_cast<int>(hit - words.data());
}

std::vector<attribute_struct> base_attributes() {
  std::vector<attribute_struct> base = {
      {{"Class-Name", {"CN", "Object-Type", "Schema-Name"}}, "Type of the object."},
      {{"ID"}, "Globally unique object identifier", "", INDEX_EXACTLY},
      {{"Auth-Area", {"AA"}}, "Authority area to which the object belongs"},
      {{"Updated", {"UP"}}, "Last modification time/serial number"},
      {{"Guardian", {"GRD"}}, "Guardian object", "", INDEX_NONE, TYPE_ID},
      {{"Private", {"PVT"}}, "object is private"},
      {{"TTL"}, "Time to live"},
  };
  for (auto& attr : base) {
    attr.is_required = is_one_of(attr.name, {"Class-Name", "Auth-Area"});
    attr.is_hierarchical = is_one_of(attr.name, {"ID", "Auth-Area"});
    attr.is_repeatable = attr.name == "Guardian";
    attr.is_private = attr.name == "Private";
  }
  return base;
}

// Gives the attribute's name its number in the area.
int add_global_attribute(const attribute_struct& attr, const class_struct& klass,
                         attribute_refs& attr_ref_list) {
  attribute_ref_struct* ref = find_named(attr_ref_list, attr.name);
  if (ref == nullptr) {
    const int id = attr_ref_list.empty() ? 0 : attr_ref_list.back().global_id + 1;
    ref = &attr_ref_list.append({{attr.name}, id});
  }
  ref->class_list.push_back(klass.name);
  for (const auto& alias : attr.aliases) {
    const attribute_ref_struct* const owner = find_named(attr_ref_list, alias);
    if (owner == nullptr) {
      ref->aliases.push_back(alias);
    } else if (owner != ref) {
      pellard_log(L_LOG_WARNING, CONFIG,
                  "attribute alias '{}' conflicts with the previously defined '{}' attribute {}",
                  alias, owner->name, file_context_str());
    }
  }
  return ref->global_id;
}

void replace_value(std::string& field, std::string_view what, std::string_view value) {
  if (!field.empty()) {
    pellard_log(L_LOG_WARNING, CONFIG, "attribute {} '{}' replaces previous value '{}' {}", what,
                value, field, file_context_str());
  }
  field = value;
}

void apply_tag(attribute_struct& attr, const class_struct& klass, const tag_line& line) {
  const auto is_tag = [&](const attribute_flag& flag) { return iequals(flag.tag, line.tag); };
  if (iequals(line.tag, "attribute")) {
    replace_value(attr.name, "name", line.datum);
  } else if (iequals(line.tag, "attribute-alias")) {
    // An empty alias would have the attribute answer to the empty name.
    if (line.datum.empty()) {
      pellard_log(L_LOG_WARNING, CONFIG, "empty attribute alias; ignored {}", file_context_str());
    } else {
      add_alias(attr, line.datum);
    }
  } else if (iequals(line.tag, "description")) {
    if (!attr.description.empty()) {
      pellard_log(L_LOG_WARNING, CONFIG, "attribute description replaces previous value {} {}",
                  klass.name, file_context_str());
    }
    attr.description = line.datum;
  } else if (iequals(line.tag, "format")) {
    replace_value(attr.format, "format", line.datum);
  } else if (const auto* flag = find_element(attribute_flags, is_tag)) {
    attr.*flag->field = true_false(line.datum);
  } else if (iequals(line.tag, "index")) {
    attr.index = translate_index_type(line.datum);
  } else if (iequals(line.tag, "type")) {
    attr.type = translate_attr_type(line.datum);
  } else {
    pellard_log(L_LOG_WARNING, CONFIG, "attribute tag '{}' unrecognized; ignored {}", line.tag,
                file_context_str());
  }
}

}  // namespace

attr_index_type translate_index_type(std::string_view word) {
  return static_cast<attr_index_type>(position_or_zero(index_words, word));
}

attr_type translate_attr_type(std::string_view word) {
  return static_cast<attr_type>(position_or_zero(type_words, word));
}

std::string_view show_index_type(attr_index_type index) { return index_words[index]; }
std::string_view show_attribute_type(attr_type type) { return type_words[type]; }

bool add_alias(named& item, std::string_view alias) {
  if (item.has_alias(alias)) {
    return log_failure(CONFIG, "attribute alias '{}' already exists for this attribute {}", alias,
                       file_context_str());
  }
  item.aliases.emplace_back(alias);
  return true;
}

bool add_attribute(attribute_struct attr, class_struct& klass, attribute_refs& attr_ref_list) {
  const std::string context = file_context_str();
  if (attr.name.empty()) {
    return log_failure(CONFIG, "attribute in class '{}' missing required data: name {}", klass.name,
                       context);
  }
  if (find_attribute_by_name(klass, attr.name) != nullptr) {
    return log_failure(CONFIG, "attribute '{}' is a duplicate; pick another name {}", attr.name,
                       context);
  }
  for (const auto& alias : attr.aliases) {
    if (const auto* other = find_attribute_by_name(klass, alias)) {
      return log_failure(CONFIG, "attribute alias '{}' conficts with name or alias '{}' {}", alias,
                         other->name, context);
    }
  }
  if (attr.is_primary_key && !attr.is_required) {
    return log_failure(CONFIG, "primary_key '{}' has to be is_required {}", attr.name, context);
  }
  if (attr.is_multi_line && attr.is_repeatable) {
    return log_failure(CONFIG, "attribute '{}' cannot be both multi-line and repeatable {}",
                       attr.name, context);
  }
  attr.local_id = klass.attribute_list.empty() ? 0 : klass.attribute_list.back().local_id + 1;
  attr.global_id = add_global_attribute(attr, klass, attr_ref_list);
  klass.attribute_list.append(std::move(attr));
  return true;
}

void add_base_schema(class_struct& klass, attribute_refs& attr_ref_list) {
  for (auto& attr : base_attributes()) add_attribute(std::move(attr), klass, attr_ref_list);
}

bool is_base_attr(std::string_view name) {
  const auto base = base_attributes();
  return find_named(base, name) != nullptr;
}

bool read_attributes(class_struct& klass, attribute_refs& attr_ref_list) {
  if (klass.attr_file.empty()) return true;
  auto file = tag_reader::open(klass.attr_file);
  if (!file) {
    return log_failure(CONFIG, "could not open attribute template '{}': {}", klass.attr_file,
                       errno_text());
  }
  while (file->next_record()) {
    attribute_struct attr;
    while (const auto line = file->next_in_record()) apply_tag(attr, klass, *line);
    if (file->record_has_content() || !file->at_end()) {
      add_attribute(std::move(attr), klass, attr_ref_list);
    }
  }
  return true;
}

const attribute_struct* find_attribute_by_name(const class_struct& klass, std::string_view name) {
  return find_named(klass.attribute_list, name);
}

const attribute_struct* find_attribute_by_global_id(const class_struct& klass, int global_id) {
  return find_element(klass.attribute_list,
                      [&](auto& attr) { return attr.global_id == global_id; });
}

const attribute_struct* find_attribute_by_id(const class_struct& klass, int id) {
  return find_element(klass.attribute_list, [&](auto& attr) { return attr.local_id == id; });
}

const attribute_ref_struct* find_global_attr_by_name(const attribute_refs& attr_ref_list,
                                                     std::string_view name) {
  return find_named(attr_ref_list, name);
}

const attribute_ref_struct* find_global_attr_by_id(const attribute_refs& attr_ref_list, int id) {
  return find_element(attr_ref_list, [&](auto& ref) { return ref.global_id == id; });
}

}  // namespace pellar
