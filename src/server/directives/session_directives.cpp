// The directives that show or change the session's own settings.
#include <unistd.h>

#include "common/base/client_msgs.h"
#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "common/base/locks.h"
#include "common/base/procutils.h"
#include "common/config/auth_area.h"
#include "common/config/server_state.h"
#include "common/config/settings.h"
#include "server/directives/handlers.h"
#include "server/session.h"
#include "server/state.h"

namespace pellar {
namespace {

// Asks every area afresh and keeps no total, so the cost of a "-status" grows with the number of
// areas.
long get_rec_num() {
  long count = 0;
  for (const auto& area : get_auth_area_list()) count += records_in_auth_area(area);
  return count;
}

}  // namespace

bool rwhois_directive(std::string_view args) {
  if (args.empty()) return refuse(INVALID_DIRECTIVE_PARAM);
  pellard_log(L_LOG_DEBUG, CLIENT, "rwhois directive: {}", args);
  const std::string version = split_arg_list(args).front();
  if (!iequals(version, protocol_version)) {
    pellard_log(L_LOG_NOTICE, CLIENT, "rwhois_directive: incompatible version identifier: {}",
                version);
    return refuse(UNCOMPAT_VERSION);
  }
  // Cuts by the length of the version, which relies on args starting with it just as it was split
  // off: from "X-1 tool 2" the 3 characters of "X-1" go, and trimming leaves "tool 2".
  const std::string_view implementation = trim(args.substr(version.size()));
  // A client that names no implementation keeps the one it gave before.
  if (!implementation.empty()) state_info.client_vendor_id = implementation;
  print_welcome_header();
  return true;
}

bool limit_directive(std::string_view args) {
  pellard_log(L_LOG_DEBUG, CLIENT, "limit directive: {}", args);
  const auto words = split_arg_list(args);
  if (words.size() != 1) return refuse(INVALID_DIRECTIVE_PARAM);
  const int limit = to_int(words.front());
  const int ceiling = get_max_hits_ceiling();
  // A ceiling of 0 means there is none, and any limit from 0 up will do. Otherwise the limit must
  // lie from 1 to the ceiling: with a ceiling of 200, both 0 and 201 are refused, while 1 and 200
  // pass.
  if (ceiling == 0 ? limit < 0 : limit < 1 || limit > ceiling) return refuse(INVALID_LIMIT);
  set_hit_limit(limit);
  return true;
}

bool holdconnect_directive(std::string_view args) {
  pellard_log(L_LOG_DEBUG, CLIENT, "holdconnect directive: {}", args);
  return set_holdconnect(args) || refuse(INVALID_DIRECTIVE_PARAM);
}

bool forward_directive(std::string_view args) {
  // The setter does the checking, and its failure is what makes the argument invalid; a refused
  // line is not logged here.
  if (!set_forward(args)) return refuse(INVALID_DIRECTIVE_PARAM);
  pellard_log(L_LOG_DEBUG, CLIENT, "forward directive: {}", args);
  return true;
}

bool display_directive(std::string_view args) {
  const auto words = split_arg_list(args);
  if (words.size() > 1) return refuse(INVALID_DIRECTIVE_PARAM);
  pellard_log(L_LOG_DEBUG, CLIENT, "display directive: {}", args);
  // Without a word this only describes the format in use and changes nothing.
  if (words.empty()) {
    print_response(RESP_DISPLAY, "name:{}", get_display());
    print_response(RESP_DISPLAY, "length:{}", get_display().size());
    print_response(RESP_DISPLAY, "description:display in {} format", get_display());
    print_response(RESP_DISPLAY);
    return true;
  }
  if (!iequals(words.front(), "dump")) return refuse(UNAUTH_DISPLAY);
  set_display(words.front());
  return true;
}

bool quit_directive(std::string_view /*args*/) {
  // Only the flag is set, and the handler returns true as usual, so "%ok" can still follow before
  // the session ends.
  state_info.quitting = true;
  return true;
}

bool notify_directive(std::string_view args) {
  std::string_view subject = args;
  // get_word takes the keyword off subject, so "badref some text" leaves the text after "badref".
  // A keyword with nothing after it, or an empty line, is refused by the next test.
  const std::string_view keyword = get_word(subject);
  if (subject.empty()) return refuse(INVALID_DIRECTIVE_PARAM);
  pellard_log(L_LOG_DEBUG, CLIENT, "notify directive: {}", args);
  if (!is_one_of(keyword, {"badref", "recurref", "update", "inssec", "delsec"})) {
    return refuse(INVALID_DIRECTIVE_PARAM);
  }
  // The log entry is the whole effect of a notice; no area or record is changed.
  pellard_log(L_LOG_INFO, REFERRAL, "{}: {}", keyword, subject);
  return true;
}

bool status_directive(std::string_view args) {
  if (!args.empty()) return refuse(INVALID_DIRECTIVE_PARAM);
  print_response(RESP_STATUS, "limit:{}", get_hit_limit());
  print_response(RESP_STATUS, "holdconnect:{}", on_off(get_holdconnect()));
  print_response(RESP_STATUS, "forward:{}", on_off(get_forward()));
  print_response(RESP_STATUS, "objects:{}", get_rec_num());
  print_response(RESP_STATUS, "display:{}", get_display());
  print_response(RESP_STATUS, "contact:{}", get_server_contact());
  return true;
}

void forward_request(std::string_view client_program, std::string_view host,
                     std::string_view query) {
  // Pending lines have to go out before the program starts, or its output could overtake them.
  // Unlike an extended directive, a command line that is too long is cut to max_line and still
  // run.
  flush_output();
  run_program(client_program, fmt::format("-h {} {}", host, query).substr(0, max_line),
              get_bin_path());
}

void save_original_query(std::string_view query_str) {
  // Cut to max_line, so a very long query is not kept whole.
  state_info.original_query = query_str.substr(0, max_line);
}

const std::string& original_query() { return state_info.original_query; }

bool log_entry(const std::string& filename, std::string_view message) {
  // The lock is held until file goes out of scope, after the write, so that entries of sessions
  // running side by side do not mix.
  const auto file = get_file_lock(filename, file_lock_wait);
  if (!file) {
    return log_failure(DIRECTIVES, "could not open file '{}' for writing: {}", filename,
                       errno_text());
  }
  // The host and process number are padded to keep the columns even: a PID of 412 is followed by 5
  // spaces to fill its 8 places. Longer values are not cut, and just push the message to the
  // right.
  return write_all(file->fd.get(),
                   fmt::format("{}   [{:<15}] PID: {:<8}{}\n", timestamp(),
                               get_client_hostname(get_out_fp()), getpid(), message));
}

}  // namespace pellar
