// Referrals: where else the client should ask. A value inside one of this server's areas is
// referred down, to the servers of the nearest referral record around it. A value outside all of
// them is referred up, to the servers of the punt file.
#pragma once

#include <optional>

#include "mkdb/query.h"
#include "mkdb/records.h"

namespace pellar {

// Prints the referrals of the first term in each branch that has any. False when there were none.
bool refer_query(const query_struct& query);

// Whether what a referral record delegates lies inside the record's own area.
bool referral_rec_check(const record_struct& record);

}  // namespace pellar
