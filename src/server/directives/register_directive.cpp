// "-register on <action> <e-mail>" starts spooling the client's lines; "-register off" has them
// processed.
#include "common/base/client_msgs.h"
#include "common/base/line_syntax.h"
#include "common/base/log_context.h"
#include "common/config/names.h"
#include "common/config/settings.h"
#include "server/directives/handlers.h"
#include "server/registration/register.h"
#include "server/state.h"

namespace pellar {
namespace {

// Takes the words after "on". The spool kept in state_info marks a registration as open, so a
// second "on" is turned away until "off" has taken the spool out.
bool register_on(std::span<const std::string> words) {
  if (state_info.spool) {
    log_failure(DIRECTIVES,
                "attempted a '-register on' without completing the previous registration attempt");
    return refuse(INVALID_DIRECTIVE);
  }
  if (get_register_spool().empty()) {
    log_failure(DIRECTIVES, "registration spool directory is null; registration is impossible");
    return refuse(INVALID_DIRECTIVE);
  }
  // With fewer than two words the action is unknown, and the test below then stops before it reads
  // words[1].
  const auto action = words.size() < 2 ? UNKNOWN_ACTION : translate_action_str(words[0]);
  if (action == UNKNOWN_ACTION || !is_email_address(words[1]))
    return refuse(INVALID_DIRECTIVE_PARAM);

  // A failed open leaves the spool empty, so the client may try "on" again.
  state_info.spool = registration_spool::open(get_register_spool(), action, words[1]);
  return state_info.spool || refuse(UNIDENT_ERROR);
}

bool register_off() {
  // Taken out before anything can fail, so the session is no longer spooling whatever the outcome.
  // The local variable holds the spool until its text has been processed.
  auto spool = std::exchange(state_info.spool, std::nullopt);
  if (!spool) return refuse(INVALID_DIRECTIVE_PARAM);
  auto text = spool->contents();
  // Faults of the records are told with the spool's lines.
  const save_log_context callers_context;
  set_log_context(spool->path(), 0);
  return text && process_registration(std::move(*text), spool->action(), spool->email());
}

}  // namespace

bool register_directive(std::string_view args) {
  const auto words = split_arg_list(args);
  if (words.empty() || !is_one_of(words[0], {"on", "off"})) return refuse(INVALID_DIRECTIVE_PARAM);
  return iequals(words[0], "on") ? register_on(std::span(words).subspan(1)) : register_off();
}

}  // namespace pellar
