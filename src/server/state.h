// What a session remembers from one line to the next. A process serves one session.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "mkdb/file_cache.h"
#include "mkdb/records.h"
#include "server/registration/spool.h"

namespace pellar {

// The credentials that the "security" directive stores.
struct auth_struct {
  std::string mode;
  std::string scheme;  // "pw" or "crypt-pw"
  std::string info;    // the password
  std::string type = "auth";
};

// What the guardians decided, so that a guardian costs a request one look-up and a session one
// crypt however many records it guards; and how much of that work was done.
struct guardian_cache {
  unsigned long request = 0;
  // For this request alone, since the records may change between requests.
  std::map<std::string, std::optional<record_struct>, std::less<>> by_link;
  std::optional<bool> opens_any;                     // whether the credentials open a guardian
  std::set<std::string, std::less<>> failures_told;  // records whose failure has been logged
  // For as long as the session holds the same credentials.
  std::map<std::string, bool, std::less<>> verdicts;  // by the guardian's ID, scheme and info
  long lookups = 0;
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
};

inline rwhois_state_struct state_info;

inline const std::optional<auth_struct>& get_request_auth_struct() {
  return state_info.request_auth;
}
// No scheme exists for responses.
inline std::optional<auth_struct> get_response_auth_struct() { return std::nullopt; }

}  // namespace pellar
