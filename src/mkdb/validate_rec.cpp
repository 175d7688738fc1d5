#include "mkdb/validate_rec.h"

#include <unordered_map>

#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "regexp/regexp.h"

namespace pellar {
namespace {

class record_check {
 public:
  record_check(record_struct& record, validate_flags flags) : record_(record), flags_(flags) {}

  std::optional<client_error> run() && {
    check_required();
    check_repeated();
    check_formats();
    return std::move(first_fault_);
  }

 private:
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
      if (attr.is_required && find_attr_in_record_by_id(record_, attr.local_id) == nullptr) {
        report(MISSING_REQ_ATTRIB, attr, "required attribute missing: " + attr.name);
      }
    }
  }

  void check_repeated() {
    for (const auto& attr : record_.klass->attribute_list) {
      if (attr.is_repeatable || attr.is_multi_line) continue;
      if (count_record_attr_by_id(record_, attr.local_id) > 1) {
        report(INVALID_ATTRIBUTE, attr,
               fmt::format("attribute '{}' cannot be repeated", attr.name));
      }
    }
  }

  void check_formats() {
    for (auto& pair : record_.av_pair_list) {
      if (goes_on() && !validate_format(pair.attr->format, pair.value)) {
        report(
            INVALID_ATTR_SYNTAX, *pair.attr,
            fmt::format("invalid attribute format: <{}>", without_password(encode_av_pair(pair))));
      }
    }
  }

  record_struct& record_;
  validate_flags flags_;
  std::optional<client_error> first_fault_;
};

}  // namespace

std::optional<client_error> check_record(record_struct& record, validate_flags flags) {
  return record_check(record, flags).run();
}

bool validate_format(const std::string& format_str, std::string& value) {
  const auto format = parse_line(format_str);
  if (!format || !iequals(format->tag, "re")) return true;

  // Indexing asks about the same few formats for every record.
  static std::unordered_map<std::string, regexp> compiled;
  const auto [entry, is_new] = compiled.try_emplace(format_str);
  regexp& pattern = entry->second;
  if (is_new) pattern = regexp::regcomp(format->datum);
  if (!pattern.regerror().empty()) return true;
  value = strupr(value);
  return pattern.matches(value);
}

std::size_t count_record_attr_by_id(const record_struct& record, int local_id) {
  return std::ranges::count_if(record.av_pair_list,
                               [&](const auto& pair) { return pair.attr->local_id == local_id; });
}

}  // namespace pellar
