// Everything that a client sends in a session.
#include "common/config/server_state.h"
#include "fuzz.h"
#include "server/directives/dispatch.h"
#include "server/session.h"
#include "server/state.h"

void pellar::test::fuzz(std::string_view input) {
  const fuzzed_site example;
  init_directive_functions();
  init_server_state();
  state_info = {};
  const unique_fd output = input_of("");
  require(dup2(input_of(input).get(), STDIN_FILENO) >= 0 && dup2(output.get(), STDOUT_FILENO) >= 0);
  run_session(true);

  lseek(output.get(), 0, SEEK_SET);
  const std::string answer = read_all(output.get()).value();
  require(answer.starts_with("%rwhois") && answer.ends_with('\n'));
  // The private number shows only to a client that gave credentials, or sent it itself.
  const std::string sent = strip_control(input);
  require(!strSTR(answer, "Phone:+1-202-555-0101") || strSTR(sent, "security") ||
          strSTR(sent, "0101"));
}
