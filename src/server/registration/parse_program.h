// A class's parse program: the site's say in a registration. It gets a work file with the current
// record, the new one, or both with a "_NEW_" line between them, and has the client's connection
// as its standard input and output.
#pragma once

#include <optional>
#include <string_view>

#include "mkdb/records.h"
#include "server/registration/spool.h"

namespace pellar {

// The program's exit statuses. With the last two, any answer to the client is the program's own.
enum ext_parse_response_type { EXT_PARSE_OK, EXT_PARSE_DEFERRED, EXT_PARSE_ERROR };

// True when the program accepts; `record` is then replaced by what it left in the work file.
[[nodiscard]] bool run_external_parser(std::string_view program, register_action_type action,
                                       std::string_view email, const record_struct* current,
                                       std::optional<record_struct>& record);

}  // namespace pellar
