// Guardians: who may see a record's private data, and who may change the record.
//
// A record is guarded by the guardians that its "Guardian" attributes name, by those of its area,
// and, when it is a guardian record that names no other, by itself. A guardian record holds a
// password in "Guard-Info", plain or crypted as its "Guard-Scheme" says.
#pragma once

#include <optional>
#include <string_view>

#include "mkdb/records.h"
#include "mkdb/search.h"
#include "server/state.h"

namespace pellar {

// True when the record is not guarded, or the session's credentials satisfy one of its guardians.
bool check_guardian(const record_struct& record);
bool check_credentials(const record_struct& guardian, const auth_struct& credentials);

// A link with a dot is an ID; any other is a whole query, searched as a client without credentials
// would search. Either way only a guardian record is found, and a link is searched once in a
// request.
std::optional<record_struct> lookup_guardian_record(std::string_view link);

// Drops what the guardians have decided of the session's credentials, which are changing.
void forget_verdicts();

// Whether the session's credentials satisfy some guardian of any area. Until they do, the index
// lines of private values lead such a client to no record, as they lead one without credentials.
bool credentials_open_a_guardian();

// The options for a search made on the client's behalf: it finds only what the client may see,
// and what it reads and which guardians it asks do not depend on what the client may not see.
// `options.accept`, when given, must accept a record too.
search_options as_seen_by_client(search_options options);

bool is_record_guarded(const record_struct& record);
bool is_guardian_record(const record_struct& record);

// "pw" for each spelling of it, "crypt-pw", or empty for an unknown scheme.
std::string_view normal_scheme(std::string_view scheme);

// Gives a guardian record the form in which it is stored: the scheme spelled the usual way, and a
// "crypt-pw" password crypted. False when crypt fails.
[[nodiscard]] bool transform_guardian_record(record_struct& record);

}  // namespace pellar
