#include "server/registration/register.h"

#include "common/base/line_reader.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "mkdb/area_locks.h"
#include "mkdb/validate_rec.h"
#include "server/guardian.h"
#include "server/registration/apply.h"
#include "server/registration/lookups.h"
#include "server/registration/parse_program.h"
#include "server/registration/request.h"

namespace pellar {
namespace {

bool compare_record_attr_by_name(const record_struct& a, const record_struct& b,
                                 std::string_view name) {
  return !value_of(a, name).empty() && iequals(value_of(a, name), value_of(b, name));
}

bool is_in_primary_area(const record_struct& record) {
  return record.auth_area->type == AUTH_AREA_PRIMARY ||
         refuse(NOT_MASTER_AUTH_AREA, record.auth_area->name);
}

// A longer line would be read back in pieces, and its tail taken for a line of its own.
bool fits_data_file(const record_struct& record) {
  const auto* too_long = find_element(record.av_pair_list, [](const av_pair_struct& pair) {
    return encode_av_pair(pair).size() > max_line;
  });
  return too_long == nullptr || refuse(INVALID_ATTR_SYNTAX, too_long->attr->name);
}

// A key that its index cannot hold would be stored where no search, not even the check that keeps
// keys unique, could find it.
bool has_findable_key(const record_struct& record) {
  const av_pair_struct* const key = find_unfindable_key(record);
  return key == nullptr || refuse(INVALID_ATTR_SYNTAX, key->attr->name);
}

bool is_valid(record_struct& record) {
  const auto fault = check_record(record, client_validation);
  return fault ? refuse(*fault) : fits_data_file(record) && has_findable_key(record);
}

// The new record takes the current one's ID and Updated, or must repeat them.
bool ensure_objects_match(record_struct& record, const record_struct& current) {
  pellard_log(L_LOG_INFO, UNKNOWN, "in ensure_objects_match()");
  if (const auto id = value_of(record, "ID"); !id.empty()) {
    pellard_log(L_LOG_INFO, UNKNOWN, "ensure_objects_match: new id {}", id);
  }
  pellard_log(L_LOG_INFO, UNKNOWN, "ensure_objects_match: old id {}", value_of(current, "ID"));

  const auto matches = [&](std::string_view name, std::string_view when_missing,
                           std::string_view when_different) {
    if (value_of(record, name).empty()) {
      pellard_log(L_LOG_NOTICE, CLIENT, "modify object (new) missing {}", when_missing);
      set_attribute_in_record(record, name, std::string(value_of(current, name)));
    }
    if (compare_record_attr_by_name(record, current, name)) return true;
    pellard_log(L_LOG_NOTICE, CLIENT, "ensure_objects_match: {}", when_different);
    return false;
  };
  if (!matches("ID", "ID; using ID from old", "ID's failed to match")) {
    return refuse(INVALID_DIRECTIVE_PARAM, "ID's must match");
  }
  return matches("Updated", "updated; using old updated", "new object was outdated") ||
         refuse(OUTDATED_OBJ);
}

// Each of the bool functions prints its error before it gives false.
class registration {
 public:
  registration(registration_request request, register_action_type action, std::string_view email)
      : request_(std::move(request)), record_(request_.record), action_(action), email_(email) {}

  bool run() {
    // However many locks it takes, a registration waits for them as long as for one.
    const lock_wait_allowance allowance(placeholder_wait);
    if (!check() || !run_parse_program() || !lock_areas() || !check_again()) return false;
    if (!apply_registration(record_ ? &*record_ : nullptr, current_)) return refuse(UNIDENT_ERROR);
    if (action_ == ADD) {
      print_response(RESP_REGISTER, "ID: {}", value_of(*record_, "ID"));
      print_response(RESP_REGISTER, "Updated: {}", value_of(*record_, "Updated"));
    }
    return true;
  }

 private:
  bool check() {
    if (action_ == ADD) return check_add(*record_);
    return action_ == MOD ? check_mod(*record_) : check_del();
  }

  bool check_add(record_struct& record) const {
    if (!is_in_primary_area(record)) {
      return log_failure(CLIENT, "check_add: not master auth area ({})", record.auth_area->name);
    }
    delete_attribute_from_record(record, "ID");
    return is_valid(record) && normalise(record);
  }

  bool check_mod(record_struct& record) {
    if (!is_in_primary_area(record)) {
      pellard_log(L_LOG_NOTICE, CLIENT, "check_mod: cannot modify in secondary auth-area ({})",
                  record.auth_area->name);
      return false;
    }
    if (!find_current() || !is_valid(record) || !ensure_objects_match(record, current_.front()) ||
        !may_change_current()) {
      return false;
    }
    // A password that is repeated as it is stored must not be crypted again. A crypted form is
    // compared exactly: in another case it is some other text, which is a new password.
    const std::string_view info = value_of(record, "Guard-Info");
    return (compare_record_attr_by_name(record, current_.front(), "Guard-Scheme") &&
            !info.empty() && info == value_of(current_.front(), "Guard-Info")) ||
           normalise(record);
  }

  bool check_del() { return find_current() && may_change_current(); }

  static bool normalise(record_struct& record) {
    return transform_guardian_record(record) || refuse(UNIDENT_ERROR);
  }

  bool find_current() {
    current_ = get_real_object_from_anon(*request_.current);
    return !current_.empty();
  }

  [[nodiscard]] bool may_change_current() const {
    return std::ranges::all_of(current_, is_in_primary_area) &&
           (std::ranges::all_of(current_, check_guardian) || refuse(UNAUTH_REGIST));
  }

  bool run_parse_program() {
    const record_struct* const current = current_.empty() ? nullptr : &current_.front();
    const std::string& program = (record_ ? *record_ : current_.front()).klass->parse_program;
    if (program.empty()) return true;
    // What comes back is not validated again, but it must be possible to store it.
    return run_external_parser(program, action_, email_, current, record_) &&
           (!record_ || (is_in_primary_area(*record_) && fits_data_file(*record_) &&
                         has_findable_key(*record_)));
  }

  bool lock_areas() {
    const auto areas = areas_changed(record_ ? &*record_ : nullptr, current_);
    locked_areas_.assign(areas.begin(), areas.end());
    auto locks = pellar::lock_areas(locked_areas_);
    if (!locks) return refuse(UNIDENT_ERROR);
    locks_ = std::move(*locks);
    return true;
  }

  // Only now can no other registration take the primary key or the ID before this one is stored.
  bool check_again() {
    state_info.begin_request();
    if (request_.current && !check_del()) return false;
    for (const auto& current : current_) {
      if (std::ranges::count(locked_areas_, current.auth_area) == 0) return refuse(OUTDATED_OBJ);
    }
    return !record_ || (check_uniq_record(*record_, current_) && settle_id(*record_, current_));
  }

  registration_request request_;
  std::optional<record_struct>& record_;
  register_action_type action_;
  std::string_view email_;
  record_list current_;  // the stored records that are replaced or deleted
  std::vector<const auth_area_struct*> locked_areas_;
  std::vector<directory_lock> locks_;
};

}  // namespace

bool process_registration(std::string text, register_action_type action, std::string_view email) {
  // What is pending could otherwise fill the buffer under the lock, and make others wait for a
  // client that does not read.
  flush_output();
  auto request = read_request(std::move(text), action);
  return request && registration(std::move(*request), action, email).run();
}

}  // namespace pellar
