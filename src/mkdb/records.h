// Records in memory: anonymous as they are read, typed once they are bound to a class.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/client_msgs.h"
#include "common/config/model.h"
#include "mkdb/validate_flag.h"

namespace pellar {

struct anon_av_pair_struct {
  std::string attr_name;
  std::string value;
};

struct anon_record_struct {
  int data_file_no = 0;
  off_t offset = 0;
  std::vector<anon_av_pair_struct> anon_av_pair_list;
};

struct av_pair_struct {
  const attribute_struct* attr;
  std::string value;
};

struct record_struct {
  const class_struct* klass = nullptr;
  auth_area_struct* auth_area = nullptr;
  int data_file_no = 0;
  off_t offset = 0;
  int index_file_no = 0;  // through which a search found it
  std::vector<av_pair_struct> av_pair_list{};
  // The verdict of the search that found it: whether the one it searched for may see its private
  // values.
  bool private_visible = false;
};

using record_list = std::vector<record_struct>;

// The finders give the first such pair, or null. The last three also know the aliases.
const anon_av_pair_struct* find_anon_attr_in_rec(const anon_record_struct& anon,
                                                 std::string_view name);
const anon_av_pair_struct* find_anon_auth_area_in_rec(const anon_record_struct& anon);
const anon_av_pair_struct* find_anon_class_in_rec(const anon_record_struct& anon);
const anon_av_pair_struct* find_anon_updated_in_rec(const anon_record_struct& anon);

// By the attribute's name, never by an alias.
const av_pair_struct* find_attr_in_record_by_name(const record_struct& record,
                                                  std::string_view attr_name);
const av_pair_struct* find_attr_in_record_by_id(const record_struct& record, int local_id);
// The first value of that attribute; empty when the record has none.
std::string_view value_of(const record_struct& record, std::string_view attr_name);
// Whether the whole record is hidden from those who may not see its private values.
bool is_private_record(const record_struct& record);

// False when the class has no such attribute.
bool append_attribute_to_record(record_struct& record, std::string_view attrib_name,
                                std::string value);
// Replaces the first value of the attribute, or else appends one.
void set_attribute_in_record(record_struct& record, std::string_view attrib_name,
                             std::string value);
// False when there was nothing to remove.
bool delete_attribute_from_record(record_struct& record, std::string_view attrib_name);

struct translated_record {
  record_struct record;
  std::optional<client_error> fault;  // the first name that the class does not define
};

// Supplies a missing Auth-Area and Class-Name, and drops unknown names and empty values.
translated_record mkdb_translate_anon_record(anon_record_struct anon, const class_struct& klass,
                                             auth_area_struct& auth_area, validate_flags flags);

// "<name>:<value>".
std::string encode_av_pair(const av_pair_struct& pair);
// The record's lines as a data file holds them, without a separator.
std::string mkdb_write_record(const record_struct& record);

}  // namespace pellar
