// "-security on request <scheme> <password>" and "-security off": the credentials that guardians
// are asked about. No scheme exists for responses.
#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "server/directives/handlers.h"
#include "server/guardian.h"

namespace pellar {
namespace {

void log_request(std::string_view mode, std::string_view direction, std::string_view scheme) {
  pellard_log(L_LOG_DEBUG, CLIENT, "security directive: {} {} {} {}", mode, direction, scheme,
              hidden_text);
}

bool security_on(const std::vector<std::string>& words) {
  if (words.size() < 3 || !is_one_of(words[1], {"request", "response"})) {
    return refuse(INVALID_DIRECTIVE_PARAM);
  }
  const std::string_view scheme = normal_scheme(words[2]);
  if (scheme.empty()) return refuse(INVALID_SECURITY);
  log_request(words[0], words[1], scheme);
  if (iequals(words[1], "response")) return refuse(INVALID_DIRECTIVE_PARAM, "Scheme not supported");

  state_info.request_auth.reset();
  forget_verdicts();
  // Credentials that were dropped leave no secure mode behind, which no guardian could satisfy and
  // which no "off" line could end.
  if (words.size() < 4) {
    state_info.secure_mode = false;
    return refuse(INVALID_DIRECTIVE_PARAM, "Password not supplied");
  }
  state_info.request_auth = {words[0], std::string(scheme), words[3]};
  state_info.secure_mode = true;
  return true;
}

bool security_off(std::string_view mode) {
  log_request(mode, "", "");
  if (!state_info.request_auth) return refuse(INVALID_DIRECTIVE_PARAM);
  state_info.request_auth.reset();
  forget_verdicts();
  state_info.secure_mode = false;
  return true;
}

}  // namespace

bool security_directive(std::string_view args) {
  const auto words = split_arg_list(args);
  if (words.empty() || !is_one_of(words[0], {"on", "off"})) return refuse(INVALID_DIRECTIVE_PARAM);
  return iequals(words[0], "on") ? security_on(words) : security_off(words[0]);
}

void print_auth_struct() {
  if (const auto& auth = state_info.request_auth) {
    print_response(RESP_QUERY,
                   "request->mode:   <{}>\nrequest->scheme: <{}>\nrequest->type:   <{}>",
                   auth->mode, auth->scheme, auth->type);
  }
}

}  // namespace pellar
