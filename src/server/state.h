// What a session remembers from one line to the next. A process serves one session.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "mkdb/file_cache.h"
#include "mkdb/records.h"
#include "server/crypt_turns.h"
#include "server/registration/spool.h"

namespace pellar {

// The credentials that the "security" directive stores.
struct auth_struct {
  std::string mode;
  std::string scheme;  // "pw" or "crypt-pw"
  std::string info;    // the password
  std::string type = "auth";
};

// What the guardians have told in one request. Their records may change between requests, so
// the session drops it at the start of each.
struct guardian_request_memory {
  std::map<std::string, std::optional<record_struct>, std::less<>> by_link;
  std::optional<bool> opens_any;            // whether the credentials open a guardian
  std::set<std::string, std::less<>> told;  // the kinds of failure logged
};

// What the guardians decided of the session's credentials, for as long as it holds them: a verdict
// rests on nothing but the guardian's own values, so a guardian costs a session one crypt however
// many records it guards.
struct guardian_session_memory {
  std::map<std::string, bool, std::less<>> verdicts;  // by the guardian's ID, scheme and info
  // The password crypted with each setting (method, cost and salt) that guardians have asked for.
  std::map<std::string, std::optional<std::string>, std::less<>> crypted_by_setting;
};

struct guardian_cache {
  guardian_request_memory request;
  guardian_session_memory session;
};

// How much work the guardians cost, counted for the tests and the benchmarks to read. Nothing that
// the server does depends on it.
struct work_counters {
  long guardian_lookups = 0;
  long crypt_calls = 0;
};

struct rwhois_state_struct {
  // While there is one, lines that are not directives go to it instead of being queries.
  std::optional<registration_spool> spool;
  bool secure_mode = false;
  std::optional<auth_struct> request_auth;
  std::string client_vendor_id;
  std::string original_query;
  bool quitting = false;
  file_cache files;
  guardian_cache guardians;
  crypt_turns turns;
  work_counters counters;

  // The session calls it as each request begins: from here on, what other processes have changed
  // is seen, and the guardians are looked up afresh.
  void begin_request() {
    files.begin_request();
    guardians.request = {};
  }
};

inline rwhois_state_struct state_info;

inline const std::optional<auth_struct>& get_request_auth_struct() {
  return state_info.request_auth;
}
// No scheme exists for responses.
inline std::optional<auth_struct> get_response_auth_struct() { return std::nullopt; }

}  // namespace pellar
