#include "server/registration/request.h"

#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "mkdb/data_file.h"

namespace pellar {
namespace {

std::string_view value_or_empty(const anon_av_pair_struct* pair) {
  return pair == nullptr ? std::string_view() : pair->value;
}

// Each of the bool functions prints its error before it gives false.
class request_reader {
 public:
  explicit request_reader(std::string text) : lines_(line_reader::of_text(text, max_line)) {
    auto ahead = line_reader::of_text(std::move(text), max_line);
    while (const auto line = ahead.readline()) has_separator_ = has_separator_ || new_record(*line);
  }

  std::optional<registration_request> run(register_action_type action) && {
    const bool was_read = action == ADD   ? read_add_spool()
                          : action == MOD ? read_mod_spool()
                                          : read_record(request_.current, "read_del_spool");
    return was_read ? std::optional(std::move(request_)) : std::nullopt;
  }

 private:
  bool read_add_spool() {
    if (has_separator_) {
      pellard_log(L_LOG_INFO, DIRECTIVES, "register add contains a record sep");
      return refuse(INVALID_DIRECTIVE_PARAM, "too many records");
    }
    if (!read_record(new_record_, "read_add_spool")) return false;
    if (get_class_and_aa_from_anon_rec()) return translate();
    pellard_log(L_LOG_NOTICE, CLIENT,
                "read_add_spool: add record missing or invalid auth-area or class");
    return false;
  }

  bool read_mod_spool() {
    if (!has_separator_) {
      pellard_log(L_LOG_INFO, DIRECTIVES, "mod operation missing multiple objects");
      return refuse(NO_OBJECT_FOUND);
    }
    return read_record(request_.current, "read_mod_spool (old rec)") &&
           read_record(new_record_, "read_mod_spool (new rec)") &&
           get_class_and_aa_from_anon_rec() && translate();
  }

  bool read_record(std::optional<anon_record_struct>& into, std::string_view reader_name) {
    auto result = mkdb_read_anon_record(lines_, 0, client_validation);
    if (result.status != REC_OK) {
      pellard_log(L_LOG_NOTICE, CLIENT, "{}: no body found", reader_name);
      return refuse(INVALID_DIRECTIVE_PARAM, "record to be registered not found");
    }
    into = std::move(result.record);
    return true;
  }

  bool get_class_and_aa_from_anon_rec() {
    const std::string_view area_name = value_or_empty(find_anon_auth_area_in_rec(*new_record_));
    const std::string_view class_name = value_or_empty(find_anon_class_in_rec(*new_record_));
    if (area_name.empty()) return refuse(MISSING_REQ_ATTRIB, "Auth-Area");
    if (class_name.empty()) return refuse(MISSING_REQ_ATTRIB, "Class-Name");
    area_ = find_auth_area_by_name(area_name);
    if (area_ == nullptr) return refuse(INVALID_AUTH_AREA, area_name);
    klass_ = find_class_by_name(*area_, class_name);
    return klass_ != nullptr || refuse(INVALID_CLASS, class_name);
  }

  bool translate() {
    auto typed =
        mkdb_translate_anon_record(std::move(*new_record_), *klass_, *area_, client_validation);
    request_.record = std::move(typed.record);
    return !typed.fault || refuse(*typed.fault);
  }

  line_reader lines_;
  bool has_separator_ = false;
  std::optional<anon_record_struct> new_record_;
  auth_area_struct* area_ = nullptr;
  const class_struct* klass_ = nullptr;
  registration_request request_;
};

}  // namespace

std::optional<registration_request> read_request(std::string text, register_action_type action) {
  return request_reader(std::move(text)).run(action);
}

}  // namespace pellar
