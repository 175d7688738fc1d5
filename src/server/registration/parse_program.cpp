#include "server/registration/parse_program.h"

#include "common/base/line_syntax.h"
#include "common/base/log_context.h"
#include "common/base/procutils.h"
#include "common/config/settings.h"
#include "server/registration/request.h"
#include "server/state.h"

namespace pellar {
namespace {

bool refuse_work_file(std::string_view path) {
  log_failure(DIRECTIVES, "couldn't open tmp file '{}': {}", path, errno_text());
  return refuse(UNIDENT_ERROR, "couldn't open tmp file");
}

std::string work_text(const record_struct* current, const std::optional<record_struct>& record) {
  std::string text = current == nullptr ? "" : mkdb_write_record(*current);
  if (current != nullptr && record) text += "_NEW_\n";
  return record ? text + mkdb_write_record(*record) : text;
}

word_list environment(register_action_type action, std::string_view email) {
  word_list env;
  add_env_value(env, "BIN_PATH", get_bin_path());
  add_env_value(env, "ACTION", action_to_string(action));
  add_env_value(env, "EMAIL", email);
  add_env_value(env, "CLIENT_VENDOR", state_info.client_vendor_id);
  return env;
}

bool read_back(const std::string& path, register_action_type action,
               std::optional<record_struct>& record) {
  auto text = read_file(path);
  if (!text) return refuse_work_file(path);
  const save_log_context callers_context;
  set_log_context(path, 0);
  auto rewritten = read_request(std::move(*text), action);
  if (!rewritten) return log_failure(DIRECTIVES, "external parse mangled the record");
  record = std::move(rewritten->record);
  return true;
}

}  // namespace

bool run_external_parser(std::string_view program, register_action_type action,
                         std::string_view email, const record_struct* current,
                         std::optional<record_struct>& record) {
  auto work = create_filename(get_register_spool(), "tmp");
  if (!work || !work->write(work_text(current, record)) || !work->finish()) {
    return refuse_work_file(work ? work->path() : get_register_spool());
  }
  work->keep();

  word_list argv = split_arg_list(program);
  argv.push_back(work->path());
  flush_output();
  const int status = run_env_program(argv, environment(action, email), get_bin_path());
  if (status == EXT_PARSE_OK) return action == DEL || read_back(work->path(), action, record);
  if (status == EXT_PARSE_DEFERRED || status == EXT_PARSE_ERROR) return false;
  log_failure(DIRECTIVES, "external parse failed: exit status {}", status);
  return refuse(UNIDENT_ERROR);
}

}  // namespace pellar
