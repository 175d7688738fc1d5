// Checking a record against the attribute definitions of its class.
#pragma once

#include <optional>

#include "mkdb/records.h"

namespace pellar {

// Checks that required attributes are there, that single ones are not repeated, and that values
// have their formats. Gives the first fault. Values with a "re:" format end up in upper case.
[[nodiscard]] std::optional<client_error> check_record(record_struct& record, validate_flags flags);

// Only "re:<pattern>" is enforced, and only when the pattern compiles. The value is upper-cased
// before it is matched, and stays so.
[[nodiscard]] bool validate_format(const std::string& format_str, std::string& value);

std::size_t count_record_attr_by_id(const record_struct& record, int local_id);

}  // namespace pellar
