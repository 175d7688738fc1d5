// One client's session on standard input and output: the banner, then line after line, each a
// directive, a query or a line of a registration.
#pragma once

#include <string_view>
#include <unordered_set>

#include "common/config/model.h"

namespace pellar {

inline constexpr std::string_view protocol_version = "V-1.5";

// Returns when the session is over and the client has had everything. Without `real_flag` the
// client gets only the banner and the refusal for too many sessions.
void run_session(bool real_flag);

void print_welcome_header();

// What a session would find out first of the database, found out by the daemon for the sessions
// that it forks next, which inherit it: what each class's list holds, whether the files that a
// newer list names as before are still the ones that were read, and the small files whole. A
// class whose list cannot be read joins `unreadable` and is passed over while it is there, so
// that its failure is logged once.
void read_ahead_for_sessions(std::unordered_set<const class_struct*>& unreadable);

}  // namespace pellar
