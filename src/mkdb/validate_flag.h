// What the readers and the checks of records do about a fault.
#pragma once

namespace pellar {

// The default reads without validation.
struct validate_flags {
  bool validate = false;
  bool protocol_errors = false;  // the caller tells the client, so the checks do not log
  bool quiet = false;            // nothing is logged
  bool find_all = false;         // go on after the first fault
};

constexpr validate_flags encode_validate_flag(bool quiet_mode_flag, bool protocol_error_flag,
                                              bool find_all_flag) {
  return {true, protocol_error_flag && !quiet_mode_flag, quiet_mode_flag,
          find_all_flag && !protocol_error_flag};
}

// For records that a client sends.
inline constexpr validate_flags client_validation = encode_validate_flag(false, true, false);

}  // namespace pellar
