#include "mkdb/query.h"

#include "common/base/log.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "common/config/settings.h"

namespace pellar {
namespace {

enum class token { and_word, or_word, equals, not_equals, class_word, attribute, value, star, end };

// Takes the longest token at each point.
class scanner {
 public:
  explicit scanner(std::string_view line) : line_(line) { advance(); }

  [[nodiscard]] bool at(token kind) const { return kind_ == kind; }

  // The token's text when it is of that kind.
  std::optional<std::string_view> take(token kind) {
    if (!at(kind)) return std::nullopt;
    const std::string_view text = text_;
    advance();
    return text;
  }

 private:
  [[nodiscard]] std::size_t past(std::size_t from, char c) const {
    return from < line_.size() && line_[from] == c ? from + 1 : from;
  }
  [[nodiscard]] std::size_t up_to(std::size_t from, std::string_view any_of) const {
    return std::min(line_.find_first_of(any_of, from), line_.size());
  }

  // The two give the end of such a token, or `start` when none begins there.
  [[nodiscard]] std::size_t end_of_word(std::size_t start) const {
    const std::size_t body = past(start, '*');
    const std::size_t end = up_to(body, " \t\n*=");
    return end == body ? start : past(end, '*');
  }
  [[nodiscard]] std::size_t end_of_quoted(std::size_t start) const {
    const std::size_t opening = past(start, '*');
    if (past(opening, '"') == opening) return start;
    const std::size_t body = past(opening + 1, '*');
    const std::size_t end = up_to(body, "\"*\n");
    const std::size_t closing = past(end, '*');
    if (end == body || past(closing, '"') == closing) return start;
    return past(closing + 1, '*');
  }

  [[nodiscard]] token classify_word(std::size_t start) const {
    if (text_ == "AND") return token::and_word;
    if (text_ == "OR") return token::or_word;
    if (start == 0 && find_global_class_by_name(text_) != nullptr) return token::class_word;
    return find_truly_global_attr_by_name(text_) != nullptr ? token::attribute : token::value;
  }

  void advance() {
    const std::size_t start = std::min(line_.find_first_not_of(" \t\n", next_), line_.size());
    const std::string_view rest = line_.substr(start);
    const auto found = [&](token kind, std::size_t end) {
      kind_ = kind;
      text_ = rest.substr(0, end - start);
      next_ = end;
    };
    const std::size_t word = end_of_word(start);
    const std::size_t quoted = end_of_quoted(start);
    if (rest.empty()) {
      found(token::end, start);
    } else if (rest.starts_with('=')) {
      found(token::equals, start + 1);
    } else if (rest.starts_with("!=")) {
      found(token::not_equals, start + 2);
    } else if (word == start) {
      found(token::star, start + 1);
    } else {
      found(token::value, std::max(word, quoted));
      if (word > quoted) kind_ = classify_word(start);
    }
  }

  std::string_view line_;
  std::size_t next_ = 0;
  token kind_ = token::end;
  std::string_view text_;
};

query_term_struct set_query_term(std::string_view attribute, std::string_view written,
                                 bool negated) {
  const std::string unquoted = stripchar(written, '"');
  std::string_view value = trim(unquoted);
  query_term_struct term{std::string(attribute), {}};
  if (value.ends_with('*')) {
    term.comp_type = MKDB_PARTIAL_COMPARE;
    value = strip_trailing(value, '*');
  }
  if (value.starts_with('*')) {
    term.search_type = MKDB_FULL_SCAN;
    term.comp_type = MKDB_SUBSTR_COMPARE;
    value = strip_leading(value, '*');
  }
  if (negated) term.comp_type = mkdb_compare_type(term.comp_type + MKDB_NOT_FULL_COMPARE);
  term.search_value = value;
  return term;
}

std::optional<query_term_struct> parse_term(scanner& tokens) {
  const auto attribute = tokens.take(token::attribute);
  const bool negated = attribute && tokens.take(token::not_equals);
  // An attribute's name that stands alone is a value like any other.
  if (attribute && !negated && !tokens.take(token::equals)) {
    return set_query_term({}, *attribute, false);
  }
  const auto value = tokens.take(token::value);
  if (!value) return std::nullopt;
  return set_query_term(attribute.value_or(""), *value, negated);
}

// What the settings forbid in the term; empty when nothing.
std::string_view forbidden_in(const query_term_struct& term) {
  if (!get_query_allow_wild() && term.comp_type != MKDB_FULL_COMPARE) return "disallowed wildcard";
  if (!get_query_allow_substr() && term.search_type == MKDB_FULL_SCAN) {
    return "disallowed substring search";
  }
  return term.is_negated() ? "unsupported comparison type" : "";
}

}  // namespace

std::optional<query_struct> parse_query(std::string_view line) {
  const std::string upper = strupr(line);
  scanner tokens(upper);
  query_struct query;
  query.class_name = tokens.take(token::class_word).value_or("");
  do {
    and_list& branch = query.query_tree.emplace_back();
    do {
      auto term = parse_term(tokens);
      if (!term) return std::nullopt;
      branch.push_back(std::move(*term));
    } while (tokens.take(token::and_word));
  } while (tokens.take(token::or_word));
  if (!tokens.at(token::end)) return std::nullopt;
  return query;
}

query_struct literal_query(std::string_view attribute, std::string_view value) {
  return {.query_tree = {{{strupr(attribute), strupr(value)}}}};
}

bool check_query_complexity(const query_struct& query) {
  for (const auto& branch : query.query_tree) {
    for (const auto& term : branch) {
      if (forbidden_in(term).empty()) continue;
      pellard_log(L_LOG_INFO, CLIENT, "query was too complex -- contained {}", forbidden_in(term));
      return false;
    }
  }
  return true;
}

std::string display_query(const query_struct& query) {
  std::string text;
  if (!query.class_name.empty())
    text = fmt::format("query: class restrictor '{}'\n", query.class_name);
  for (const auto& branch : query.query_tree) {
    if (&branch != &query.query_tree.front()) text += " -or-\n";
    for (const auto& term : branch) {
      if (&term != &branch.front()) text += " -and-\n";
      text += fmt::format(" val: '{}' ", term.search_value);
      if (!term.attribute_name.empty()) text += fmt::format("attr: '{}' ", term.attribute_name);
      text += term.comp_type == MKDB_PARTIAL_COMPARE ? "(partial) \n" : "\n";
    }
  }
  return query.query_tree.empty() ? text + " NULL\n" : text;
}

std::string print_query_details(const query_struct& query) {
  std::string text;
  const auto add = [&](std::string_view label, std::string_view value) {
    if (!value.empty()) text += fmt::format("{}: {}\n", label, value);
  };
  add("Auth-Area", query.auth_area_name);
  add("Class-Name", query.class_name);
  if (!query.query_tree.empty()) {
    add("Attribute-Name", query.query_tree.front().front().attribute_name);
    add("Search-Value", query.query_tree.front().front().search_value);
  }
  return text;
}

}  // namespace pellar
