// What a registration needs to know about the stored records. IDs and key values are taken
// literally, never as query syntax. Each function prints its error before it fails.
#pragma once

#include "mkdb/records.h"

namespace pellar {

// The stored records with the ID and the Updated value of `anon`; none after an error.
[[nodiscard]] record_list get_real_object_from_anon(const anon_record_struct& anon);

// Whether no other record of the class has the same primary-key values: ignoring case, and
// networks as networks. `replaced` are the records that it is to replace.
[[nodiscard]] bool check_uniq_record(const record_struct& record, const record_list& replaced);

// Gives a record without an ID a new one, and refuses an ID that a parse program took from
// another record. The record's area must be locked.
[[nodiscard]] bool settle_id(record_struct& record, const record_list& replaced);

}  // namespace pellar
