// Answering a query, and the form in which records are shown.
#pragma once

#include <string_view>

#include "mkdb/search.h"

namespace pellar {

// Prints the records, the referrals and the closing line. `may_hold_password` keeps the line's
// text out of the log.
void run_query(std::string_view line, bool may_hold_password = false);

// The records of a query that the client is shown, within the session's limit.
[[nodiscard]] search_result search_for_client(const query_struct& query);

// Prints as much of a record that `search_for_client` found as its verdict lets the session see.
void display_dump_format(const record_struct& record);

}  // namespace pellar
