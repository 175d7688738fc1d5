/*
 * Makes the keys by which values are found, and writes and reads the colon-separated lines that
 * carry them. index_key() chooses the kind of key by the kind of file. from_field() cuts without
 * copying, so a decoded value lives only as long as its line.
 */
#include "mkdb/index_line.h"

#include <fmt/compile.h>

#include <array>

#include "common/base/ip_network.h"
#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "mkdb/metaphon.h"
#include "mkdb/work_counts.h"

namespace pellar {

void encode_index_line(const index_struct& item, std::string& to) {
  fmt::format_to(std::back_inserter(to), FMT_COMPILE("{}:{}:{}:{}:{}\n"), item.offset,
                 item.data_file_no, item.deleted_flag, item.attribute_id, item.value);
}

// An empty key covers both a missing fifth field and a line that ends at its fourth colon.
std::optional<index_struct> decode_index_line(std::string_view line) {
  const std::string_view key = from_field(line, 5);
  if (key.empty()) return std::nullopt;
  return index_struct{to_long(line), to_int(from_field(line, 2)), to_int(from_field(line, 3)),
                      to_int(from_field(line, 4)), key};
}

// Colons after the field's start stay: "120:3:0:7:a:b" from field 5 is "a:b".
std::string_view from_field(std::string_view line, int field) {
  while (field > 1 && !line.empty()) {
    if (line.front() == ':') --field;
    line.remove_prefix(1);
  }
  return line;
}

std::string exact_index(std::string_view value) {
  std::string scratch;
  return strupr(clean_line(value, scratch));
}

std::string cidr_index(std::string_view value) {
  const auto network = read_valid_network(value);
  return network ? write_network(*network) : "";
}

std::string soundex_index(std::string_view value) {
  std::string cleaned;
  for (const char c : value) {
    // Control characters other than white space vanish, joining the letters around them; anything
    // else but a letter parts words, so "O'Neil" is taken as "O" and "Neil".
    if (is_space(c) || !is_control(c)) cleaned += is_letter(c) ? c : ' ';
  }
  std::string key;
  for (std::string_view rest = cleaned; !rest.empty();) {
    key.append(metaphone(get_word(rest)).value_or("")).append(" ");
  }
  return std::string(trim(key));
}

std::string index_key(mkdb_file_type type, std::string_view value) {
  ++mkdb_work.index_keys;
  if (type == MKDB_CIDR_INDEX_FILE) return cidr_index(value);
  return type == MKDB_SOUNDEX_INDEX_FILE ? soundex_index(value) : exact_index(value);
}

bool is_soundexable(std::string_view str) {
  return std::ranges::all_of(str, [](char c) { return is_letter(c) || is_space(c); });
}

mkdb_file_type convert_file_type(attr_index_type index) {
  // Indexed by the enum's value, so the order here must follow attr_index_type.
  constexpr std::array types = {MKDB_NO_FILE, MKDB_ALL_INDEX_FILES, MKDB_EXACT_INDEX_FILE,
                                MKDB_CIDR_INDEX_FILE, MKDB_SOUNDEX_INDEX_FILE};
  return types[index];
}

bool has_index_key(attr_index_type index, std::string_view value) {
  if (index == INDEX_NONE) return true;
  constexpr std::array kinds = {MKDB_EXACT_INDEX_FILE, MKDB_CIDR_INDEX_FILE,
                                MKDB_SOUNDEX_INDEX_FILE};
  // One kind with a key is enough, even if the value has none for the others.
  return std::ranges::any_of(kinds, [&](mkdb_file_type kind) {
    return mkdb_file_type_equals(convert_file_type(index), kind) && !index_key(kind, value).empty();
  });
}

}  // namespace pellar
