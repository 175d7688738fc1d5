/*
 * Turns a directive line into an answer. run_directive looks the word up in the configured list,
 * turns away unknown, disabled and empty entries, asks the access rules, and then calls the
 * built-in handler or runs the entry's program. init_directive_functions has to bind the handlers
 * to the list first, or the built-in names have no function to call.
 */
#include "server/directives/dispatch.h"

#include "common/base/client_msgs.h"
#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "common/base/procutils.h"
#include "common/base/text.h"
#include "common/config/directive_conf.h"
#include "common/config/settings.h"
#include "server/access.h"
#include "server/directives/handlers.h"

namespace pellar {
namespace {

constexpr auto handlers = std::to_array<std::pair<std::string_view, directive_handler>>({
    {"class", class_directive},
    {"directive", directive_directive},
    {"display", display_directive},
    {"forward", forward_directive},
    {"holdconnect", holdconnect_directive},
    {"limit", limit_directive},
    {"security", security_directive},
    {"notify", notify_directive},
    {"quit", quit_directive},
    {"register", register_directive},
    {"rwhois", rwhois_directive},
    {"schema", schema_directive},
    {"soa", soa_directive},
    {"status", status_directive},
    {"xfer", xfer_directive},
});

// A program that ran and exited has answered the client itself; one that could not be started, or
// was ended by a signal, has left the client without its closing line.
bool run_extended_directive(const directive_struct& directive, std::string_view word,
                            std::string_view args) {
  // The arguments may carry a password, so the log gets them without it.
  pellard_log(L_LOG_DEBUG, CLIENT, "extended directive: {} {}", word, without_password(args));
  // Cutting the command line would change what it means.
  if (directive.program.size() + 1 + args.size() > max_line) return refuse(INVALID_DIRECTIVE_PARAM);
  // The program writes to the client by itself, so lines still buffered here must leave first, or
  // they would come after its answer.
  flush_output();
  const auto status = run_answering_program(directive.program, args, get_bin_path());
  if (!status) return refuse(UNIDENT_ERROR);
  return *status == 0;
}

}  // namespace

// The length test keeps line[1] in range: "-" alone is no directive, and neither is "-1".
bool is_directive(std::string_view line) {
  return line.size() > 1 && line[0] == '-' && is_letter(line[1]);
}

// Needs a line that is_directive accepts, as the first character is dropped unchecked. get_word
// then takes the word off args, so for "-limit 20" the handler is left with the "20".
bool run_directive(std::string_view line, bool may_hold_password) {
  std::string_view args = line.substr(1);
  const std::string_view word = get_word(args);
  const directive_struct* const directive = find_directive(word);
  if (directive == nullptr) {
    pellard_log(L_LOG_DEBUG, CLIENT, "invalid directive: {}",
                may_hold_password ? hidden_text : word);
    return refuse(INVALID_DIRECTIVE);
  }
  // The client gets the same error as for an unknown word; the log tells the two apart.
  if (directive->disabled_flag) {
    pellard_log(L_LOG_DEBUG, CLIENT, "disabled directive: {}", word);
    return refuse(INVALID_DIRECTIVE);
  }
  if (directive->function == nullptr && directive->program.empty()) {
    pellard_log(L_LOG_WARNING, CLIENT, "directive has no program or function: {}", word);
    return refuse(INVALID_DIRECTIVE);
  }
  // By its listed name, or another spelling would slip past the rules.
  const access_verdict verdict = check_access(directive->name);
  if (verdict == access_verdict::unknown) return refuse(UNIDENT_ERROR);
  if (verdict == access_verdict::refused) {
    pellard_log(L_LOG_DEBUG, CLIENT, "rejected directive: {}", word);
    return refuse(UNAUTH_DIRECTIVE);
  }
  // A bound handler wins over a program named in the same entry.
  if (directive->function != nullptr) return directive->function(args);
  return run_extended_directive(*directive, word, args);
}

// A name that the list lacks is skipped. A listed entry with no handler in the table is left as it
// was, for its program to answer.
void init_directive_functions() {
  for (const auto& [name, handler] : handlers) {
    if (directive_struct* directive = find_directive(name)) directive->function = handler;
  }
}

}  // namespace pellar
