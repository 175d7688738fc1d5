// Checking a record against the attribute definitions of its class.
#pragma once

#include <optional>

#include "mkdb/records.h"

namespace pellar {

// Checks that required attributes are there, that single ones are not repeated, and that values
// have their formats. Gives the first fault. Values with a "re:" format end up in upper case.
[[nodiscard]] std::optional<client_error> check_record(record_struct& record, validate_flags flags);

// The same checks, for a record that is only judged: it stays as it is.
[[nodiscard]] std::optional<client_error> find_record_fault(const record_struct& record,
                                                            validate_flags flags);

// Only "re:<pattern>" is enforced, and only when the pattern compiles. The value is upper-cased
// before it is matched, and stays so.
[[nodiscard]] bool validate_format(const std::string& format_str, std::string& value);
// Whether the value, in upper case, has the format.
[[nodiscard]] bool has_format(const std::string& format_str, std::string_view value);

// The first primary-key value of the record that gives its attribute's index no key, or null. No
// search by that key would find the record, nor a record with the same key.
const av_pair_struct* find_unfindable_key(const record_struct& record);

std::size_t count_record_attr_by_id(const record_struct& record, int local_id);

}  // namespace pellar
