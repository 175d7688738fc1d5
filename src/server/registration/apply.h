// Applying a registration that has passed its checks.
//
// The order is: write the SOA files with the new serial numbers beside the old ones, store the new
// record, delete the old ones, move the SOA files into place. A process that is killed on the way
// leaves the old record, the new one or both, and a secondary that sees the new serial finds the
// change. Every write that needs room on the disk comes before the new record can be seen, and a
// step that fails has the steps before it undone.
#pragma once

#include <vector>

#include "mkdb/records.h"

namespace pellar {

// `record` is null for a deletion, and `replaced` is empty for an addition.

// Each area once.
std::vector<auth_area_struct*> areas_changed(const record_struct* record,
                                             const record_list& replaced);

// Those areas must be locked. The record gets its Updated value. A failure has been logged.
[[nodiscard]] bool apply_registration(record_struct* record, const record_list& replaced);

}  // namespace pellar
