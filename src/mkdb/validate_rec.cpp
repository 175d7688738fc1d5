/*
 * Checks typed records against the definition of their class and gives the first fault as a code
 * and an attribute name. Both entry points run the same three passes; check_record also turns
 * values with a pattern into upper case, while find_record_fault leaves the record alone. The
 * format tests share one table of compiled patterns, which lasts as long as the process.
 */
#include "mkdb/validate_rec.h"

#include <unordered_map>

#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "mkdb/index_line.h"
#include "regexp/regexp.h"

namespace pellar {
namespace {

// Serves a single run, which moves the fault out, and holds a reference to the record, which must
// outlive it. When values are to be changed, both constructor arguments must be the same record,
// as one index is used for both lists.
class record_check {
 public:
  // The values of `to_upper_case`, which is `record` or null, take their formats' upper case.
  record_check(const record_struct& record, record_struct* to_upper_case, validate_flags flags)
      : record_(record), to_upper_case_(to_upper_case), flags_(flags) {}

  std::optional<client_error> run() && {
    // The order of the passes decides which fault is given: a record that lacks a required
    // attribute and also has a malformed value yields MISSING_REQ_ATTRIB.
    check_required();
    check_repeated();
    check_formats();
    return std::move(first_fault_);
  }

 private:
  // With find_all, later faults are still logged, but the first one remains the result.
  [[nodiscard]] bool goes_on() const { return !first_fault_ || flags_.find_all; }

  void report(error_codes_type code, const attribute_struct& attr, std::string_view message) {
    if (!goes_on()) return;
    if (!first_fault_) first_fault_ = {code, attr.name};
    if (!flags_.quiet && !flags_.protocol_errors) {
      log_failure(UNKNOWN, "{} {}", message, file_context_str());
    }
  }

  void check_required() {
    for (const auto& attr : record_.klass->attribute_list) {
      // The pair is what counts, not its value: a required attribute with an empty value is
      // present.
      if (attr.is_required && find_attr_in_record_by_id(record_, attr.local_id) == nullptr) {
        report(MISSING_REQ_ATTRIB, attr, "required attribute missing: " + attr.name);
      }
    }
  }

  void check_repeated() {
    for (const auto& attr : record_.klass->attribute_list) {
      if (attr.is_repeatable || attr.is_multi_line) continue;
      // The loop runs over the attributes of the class, so one that occurs 3 times is reported
      // once.
      if (count_record_attr_by_id(record_, attr.local_id) > 1) {
        report(INVALID_ATTRIBUTE, attr,
               fmt::format("attribute '{}' cannot be repeated", attr.name));
      }
    }
  }

  void check_formats() {
    for (std::size_t n = 0; n < record_.av_pair_list.size(); ++n) {
      const av_pair_struct& pair = record_.av_pair_list[n];
      // The test comes before goes_on() is asked, because validate_format also changes the value.
      // In the other order, values after the first fault would keep their lower case.
      const bool fits =
          to_upper_case_ == nullptr
              ? has_format(pair.attr->format, pair.value)
              : validate_format(pair.attr->format, to_upper_case_->av_pair_list[n].value);
      if (goes_on() && !fits) {
        report(
            INVALID_ATTR_SYNTAX, *pair.attr,
            fmt::format("invalid attribute format: <{}>", without_password(encode_av_pair(pair))));
      }
    }
  }

  const record_struct& record_;
  record_struct* to_upper_case_;
  validate_flags flags_;
  std::optional<client_error> first_fault_;
};

// The pattern of a "re:" format; null for any other format and for a pattern that does not compile.
const regexp* pattern_of(const std::string& format_str) {
  const auto format = parse_line(format_str);
  if (!format || !iequals(format->tag, "re")) return nullptr;
  // Indexing asks about the same few formats for every record.
  static std::unordered_map<std::string, regexp> compiled;
  // A pattern that fails to compile stays in the table too, so it is not compiled again. Elements
  // of an unordered_map keep their address when others are added, so the pointer returned remains
  // valid.
  const auto [entry, is_new] = compiled.try_emplace(format_str);
  regexp& pattern = entry->second;
  if (is_new) pattern = regexp::regcomp(format->datum);
  // Null makes both format tests accept the value, whatever it is.
  return pattern.regerror().empty() ? &pattern : nullptr;
}

}  // namespace

std::optional<client_error> check_record(record_struct& record, validate_flags flags) {
  return record_check(record, &record, flags).run();
}

std::optional<client_error> find_record_fault(const record_struct& record, validate_flags flags) {
  return record_check(record, nullptr, flags).run();
}

bool validate_format(const std::string& format_str, std::string& value) {
  const regexp* const pattern = pattern_of(format_str);
  if (pattern == nullptr) return true;
  // With the format "re:^[A-Z]+$", "abc" becomes "ABC" and fits. The value stays in upper case
  // even when it does not match; without a pattern it is not touched.
  value = strupr(value);
  return pattern->matches(value);
}

bool has_format(const std::string& format_str, std::string_view value) {
  const regexp* const pattern = pattern_of(format_str);
  if (pattern == nullptr) return true;
  if (std::ranges::none_of(value, [](char c) { return c >= 'a' && c <= 'z'; })) {
    return pattern->matches(value);
  }
  return pattern->matches(strupr(value));
}

const av_pair_struct* find_unfindable_key(const record_struct& record) {
  return find_element(record.av_pair_list, [](const av_pair_struct& pair) {
    // Gives the first primary key whose value yields no key for its kind of index. Null also comes
    // back for a record that has no primary key at all.
    return pair.attr->is_primary_key && !has_index_key(pair.attr->index, pair.value);
  });
}

std::size_t count_record_attr_by_id(const record_struct& record, int local_id) {
  // Counts pairs, so one with an empty value counts as well.
  return std::ranges::count_if(record.av_pair_list,
                               [&](const auto& pair) { return pair.attr->local_id == local_id; });
}

}  // namespace pellar
