// The lines of index files, and their keys.
//
// A line is "<offset>:<data file>:<deleted>:<attribute>:<key>". A file is sorted by key, byte by
// byte, so that a search can bisect it on disk; the key comes last because it may hold colons.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "mkdb/fileinfo.h"

namespace pellar {

struct index_struct {
  off_t offset = 0;
  int data_file_no = 0;
  int deleted_flag = 0;
  int attribute_id = 0;    // the global id
  std::string_view value;  // the key, borrowed from the line
};

// Appends the line, with its newline.
void encode_index_line(const index_struct& item, std::string& to);
// Takes a line without its newline.
std::optional<index_struct> decode_index_line(std::string_view line);
// The line from the start of a field, counted from 1; empty when it has no such field.
std::string_view from_field(std::string_view line, int field);

// The keys of a value. An empty key means that the value has none of that kind.
std::string exact_index(std::string_view value);
std::string cidr_index(std::string_view value);
std::string soundex_index(std::string_view value);
std::string index_key(mkdb_file_type type, std::string_view value);

// Whether a query's value can be looked up by its sound: letters and white space alone.
bool is_soundexable(std::string_view str);

// Whether the value gives a key of some kind that the index holds. A value without one is in no
// index file, and no search by its attribute finds its record.
bool has_index_key(attr_index_type index, std::string_view value);

// The kind of file for an attribute's index; MKDB_ALL_INDEX_FILES for INDEX_ALL.
mkdb_file_type convert_file_type(attr_index_type index);

}  // namespace pellar
