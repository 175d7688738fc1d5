/*
 * Looks up, edits, translates and writes the attribute lists of records. Translation turns the
 * names and values of an anonymous record into pairs that point at the attributes of one class;
 * the typed finders, the editors and the writer then work on those pairs. A pair borrows its
 * attribute from the class, so the class must outlive the record. The finders give pointers into
 * the record's own list, and an append or a removal may leave these dangling.
 */
#include "mkdb/records.h"

#include "common/base/log.h"
#include "common/config/attributes.h"

namespace pellar {
namespace {

// The order of `names` gives no precedence: the record's own order decides. With "cn" on its first
// line and "Class-Name" on its second, the "cn" pair is found.
const anon_av_pair_struct* find_anon(const anon_record_struct& anon,
                                     std::initializer_list<std::string_view> names) {
  return find_element(anon.anon_av_pair_list,
                      [&](const auto& pair) { return is_one_of(pair.attr_name, names); });
}

// The predicate keeps a view of the name, so it must not outlive the string behind it.
auto is_named(std::string_view name) {
  return [name](const av_pair_struct& pair) { return iequals(pair.attr->name, name); };
}

}  // namespace

const anon_av_pair_struct* find_anon_attr_in_rec(const anon_record_struct& anon,
                                                 std::string_view name) {
  // An empty name finds nothing, even where a pair has an empty name too.
  return name.empty() ? nullptr : find_anon(anon, {name});
}

const anon_av_pair_struct* find_anon_auth_area_in_rec(const anon_record_struct& anon) {
  return find_anon(anon, {"Auth-Area", "AA"});
}

const anon_av_pair_struct* find_anon_class_in_rec(const anon_record_struct& anon) {
  return find_anon(anon, {"Class-Name", "cn", "Schema-Name", "Object-Type"});
}

const anon_av_pair_struct* find_anon_updated_in_rec(const anon_record_struct& anon) {
  return find_anon(anon, {"Updated", "UP"});
}

const av_pair_struct* find_attr_in_record_by_name(const record_struct& record,
                                                  std::string_view attr_name) {
  return find_element(record.av_pair_list, is_named(attr_name));
}

const av_pair_struct* find_attr_in_record_by_id(const record_struct& record, int local_id) {
  return find_element(record.av_pair_list,
                      [&](const av_pair_struct& pair) { return pair.attr->local_id == local_id; });
}

std::string_view value_of(const record_struct& record, std::string_view attr_name) {
  // The view leads into the record and lasts until that value changes or its pair moves. An absent
  // attribute and one with an empty value look the same here.
  const av_pair_struct* const pair = find_attr_in_record_by_name(record, attr_name);
  return pair == nullptr ? std::string_view() : pair->value;
}

bool is_private_record(const record_struct& record) {
  return true_false(value_of(record, "Private"));
}

bool append_attribute_to_record(record_struct& record, std::string_view attrib_name,
                                std::string value) {
  // The record must be bound to a class already, as `klass` is dereferenced without a test. An
  // unknown name leaves the record as it was.
  const attribute_struct* const attr = find_attribute_by_name(*record.klass, attrib_name);
  if (attr != nullptr) record.av_pair_list.push_back({attr, std::move(value)});
  return attr != nullptr;
}

void set_attribute_in_record(record_struct& record, std::string_view attrib_name,
                             std::string value) {
  // Later pairs of the same name keep their values. An empty value is stored as well, and
  // mkdb_write_record then leaves its line out.
  if (auto* pair = find_element(record.av_pair_list, is_named(attrib_name))) {
    pair->value = std::move(value);
  } else {
    append_attribute_to_record(record, attrib_name, std::move(value));
  }
}

bool delete_attribute_from_record(record_struct& record, std::string_view attrib_name) {
  // Removes every pair of that name, not just the first.
  return std::erase_if(record.av_pair_list, is_named(attrib_name)) > 0;
}

translated_record mkdb_translate_anon_record(anon_record_struct anon, const class_struct& klass,
                                             auth_area_struct& auth_area, validate_flags flags) {
  // The file number and offset go along, so that the typed record can still be located in its data
  // file.
  translated_record result{{&klass, &auth_area, anon.data_file_no, anon.offset}, std::nullopt};
  record_struct& record = result.record;
  record.av_pair_list.reserve(anon.anon_av_pair_list.size() + 2);
  // The aliases count here, so a record that says "AA" gets no second area. Supplied pairs come
  // before the record's own, and the two extra places reserved above are for them.
  if (find_anon_auth_area_in_rec(anon) == nullptr) {
    append_attribute_to_record(record, "Auth-Area", auth_area.name);
  }
  if (find_anon_class_in_rec(anon) == nullptr) {
    append_attribute_to_record(record, "Class-Name", klass.name);
  }
  for (auto& [name, value] : anon.anon_av_pair_list) {
    if (const attribute_struct* attr = find_attribute_by_name(klass, name)) {
      // An empty value is dropped without counting as a fault. The value can be moved out because
      // `anon` was passed by value.
      if (!value.empty()) record.av_pair_list.push_back({attr, std::move(value)});
      continue;
    }
    // The first unknown name becomes the fault, while later ones are at most logged. The loop goes
    // on, so the caller gets the rest of the record along with the fault.
    if (!result.fault) result.fault = {INVALID_ATTRIBUTE, name};
    if (!flags.quiet) {
      log_failure(MKDB, "attribute name '{}' not valid for class '{}'", without_password(name),
                  klass.name);
    }
  }
  return result;
}

std::string encode_av_pair(const av_pair_struct& pair) {
  return pair.attr->name + ':' + pair.value;
}

std::string mkdb_write_record(const record_struct& record) {
  std::string text;
  for (const auto& pair : record.av_pair_list) {
    // A record with Class-Name "host" and an empty Updated gives the single line
    // "Class-Name:host".
    if (!pair.value.empty()) text += encode_av_pair(pair) + '\n';
  }
  return text;
}

}  // namespace pellar
