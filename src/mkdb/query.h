// The query language: an optional class word, then terms joined by AND and OR, with AND binding
// tighter. A term is a value, or an attribute with "=" or "!=" and a value. A value may be quoted,
// and may end or begin with "*".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellar {

enum mkdb_search_type { MKDB_BINARY_SEARCH, MKDB_FULL_SCAN };

enum mkdb_compare_type {
  MKDB_FULL_COMPARE,
  MKDB_PARTIAL_COMPARE,  // "value*"
  MKDB_SUBSTR_COMPARE,   // "*value"
  MKDB_NOT_FULL_COMPARE,
  MKDB_NOT_PARTIAL_COMPARE,
  MKDB_NOT_SUBSTR_COMPARE,
};

struct query_term_struct {
  std::string attribute_name;  // empty: any attribute
  std::string search_value;    // in upper case, without quotes and stars
  mkdb_search_type search_type = MKDB_BINARY_SEARCH;
  mkdb_compare_type comp_type = MKDB_FULL_COMPARE;

  [[nodiscard]] bool is_negated() const { return comp_type >= MKDB_NOT_FULL_COMPARE; }
  bool operator==(const query_term_struct&) const = default;
};

// The terms that a record must all meet. The first is looked up in the index files.
using and_list = std::vector<query_term_struct>;

struct query_struct {
  std::string class_name{};      // empty: every class but "referral"
  std::string auth_area_name{};  // empty: every area; the language cannot set it
  std::vector<and_list> query_tree{};
};

// Nothing for a syntax error. Which words are classes and attributes is up to the configuration.
[[nodiscard]] std::optional<query_struct> parse_query(std::string_view line);

// The query "<attribute>=<value>", with no character of the value taken as syntax.
query_struct literal_query(std::string_view attribute, std::string_view value);

// False, and logged, when the settings do not allow such a query.
[[nodiscard]] bool check_query_complexity(const query_struct& query);

// For debugging: the whole tree, and its restrictions with its first term.
std::string display_query(const query_struct& query);
std::string print_query_details(const query_struct& query);

}  // namespace pellar
