#include "server/answer.h"

#include "common/config/server_state.h"
#include "common/config/settings.h"
#include "mkdb/search.h"
#include "server/guardian.h"
#include "server/referral.h"
#include "server/state.h"

namespace pellar {
namespace {

// A "security" directive that has lost its dash, or follows other text, still holds a password.
std::string as_logged(std::string_view line, bool may_hold_password) {
  if (may_hold_password) return std::string(hidden_text);
  const auto at = strSTR(line, "on request ");
  if (!at || !strSTR(line.substr(0, *at), "security")) return without_password(line);
  return fmt::format("{}{}", without_password(line.substr(0, *at)), hidden_text);
}

}  // namespace

void run_query(std::string_view line, bool may_hold_password) {
  const std::string logged = as_logged(line, may_hold_password);
  pellard_log(L_LOG_INFO, CLIENT, "query: {}", logged);
  const auto query = parse_query(line);
  if (!query) {
    pellard_log(L_LOG_INFO, CLIENT, "invalid query syntax: {}", strupr(logged));
    print_error(INVALID_QUERY_SYNTAX);
    return;
  }
  if (!check_query_complexity(*query)) {
    print_error(QUERY_TOO_COMPLEX);
    return;
  }

  const search_result found = search_for_client(*query);
  pellard_log(L_LOG_INFO, CLIENT, "query response: {} hits", found.hit_count);
  for (const auto& record : found.records) display_dump_format(record);
  const bool referred = !get_skip_referral_search() && refer_query(*query);

  if (found.ret_code == HIT_LIMIT_EXCEEDED) {
    print_error(EXCEEDED_MAXOBJ);
  } else if (found.ret_code != SEARCH_SUCCESSFUL) {
    print_error(UNIDENT_ERROR);
  } else if (found.records.empty() && !referred) {
    print_error(NO_OBJECTS_FOUND);
  } else {
    print_ok();
  }
}

search_result search_for_client(const query_struct& query) {
  // A record that the client may not see is not found at all, so that neither the closing line
  // nor the limit tells of it.
  return search(
      query, state_info.files,
      as_seen_by_client({.max_hits = get_hit_limit(), .session_is_held = get_holdconnect()}));
}

void display_dump_format(const record_struct& record) {
  constexpr std::array<std::string_view, 3> type_marks = {"", ";I", ";S"};
  // The search has settled what the client may see: a record that it may not see at all is no
  // hit, and the others carry the verdict on their private values.
  for (const auto& [attr, value] : record.av_pair_list) {
    if (attr->is_private && !record.private_visible) continue;
    print_response(RESP_QUERY, "{}:{}{}:{}", record.klass->name, attr->name, type_marks[attr->type],
                   value);
  }
  print_response(RESP_QUERY);
}

}  // namespace pellar
