#include "server/registration/request.h"

#include <map>

#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "mkdb/data_file.h"

namespace pellar {
namespace {

std::string_view value_or_empty(const anon_av_pair_struct* pair) {
  return pair == nullptr ? std::string_view() : pair->value;
}

// The request's lines as a data file would give them back, with no more than the first piece of a
// line that is too long for one.
struct request_lines {
  std::string text;
  // The attribute of the first line that was too long, by the number of the record that holds it.
  std::map<int, std::string> cut_tags;
  bool has_separator = false;
};

request_lines read_lines(std::string text) {
  request_lines result;
  auto reader = line_reader::of_text(std::move(text), max_line);
  int record_no = 0;
  bool continues = false;
  std::optional<std::string> cut;  // the attribute of the line whose tail follows
  while (const auto line = reader.readline()) {
    if (std::exchange(continues, reader.was_cut())) {
      // What readers would trim away anyway is no loss.
      if (cut && !line->empty()) result.cut_tags.try_emplace(record_no, *cut);
      continue;
    }
    const bool separates = new_record(*line);
    const auto pair = parse_line(*line);
    cut.reset();
    if (reader.was_cut() && pair && !separates && !line->starts_with('_')) cut = pair->tag;
    result.has_separator = result.has_separator || separates;
    record_no += separates ? 1 : 0;
    result.text.append(*line).append("\n");
  }
  return result;
}

// Each of the bool functions prints its error before it gives false.
class request_reader {
 public:
  explicit request_reader(request_lines request)
      : lines_(line_reader::of_text(std::move(request.text), max_line)),
        cut_tags_(std::move(request.cut_tags)),
        has_separator_(request.has_separator) {}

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
    if (get_class_and_aa_from_anon_rec()) return is_whole(0) && translate();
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
           get_class_and_aa_from_anon_rec() && is_whole(1) && translate();
  }

  // A record is stored whole or not at all. Of a modification only the new record is stored.
  [[nodiscard]] bool is_whole(int record_no) const {
    const auto cut = cut_tags_.find(record_no);
    if (cut == cut_tags_.end()) return true;
    const attribute_struct* const attr = find_attribute_by_name(*klass_, cut->second);
    return refuse(INVALID_ATTR_SYNTAX,
                  attr != nullptr ? std::string_view(attr->name) : cut->second);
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
    // The attribute is dropped, and the registration goes on without it.
    if (typed.fault) print_error(typed.fault->err_no, typed.fault->detail);
    return true;
  }

  line_reader lines_;
  std::map<int, std::string> cut_tags_;
  bool has_separator_ = false;
  std::optional<anon_record_struct> new_record_;
  auth_area_struct* area_ = nullptr;
  const class_struct* klass_ = nullptr;
  registration_request request_;
};

}  // namespace

std::optional<registration_request> read_request(std::string text, register_action_type action) {
  return request_reader(read_lines(std::move(text))).run(action);
}

}  // namespace pellar
