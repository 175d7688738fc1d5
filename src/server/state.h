// What a session remembers from one line to the next. A process serves one session.
#pragma once

#include <optional>
#include <string>

#include "mkdb/file_cache.h"
#include "server/registration/spool.h"

namespace pellar {

// The credentials that the "security" directive stores.
struct auth_struct {
  std::string mode;
  std::string scheme;  // "pw" or "crypt-pw"
  std::string info;    // the password
  std::string type = "auth";
};

// How much work the guardians have cost.
struct guardian_cache {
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
