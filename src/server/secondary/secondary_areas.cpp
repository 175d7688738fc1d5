#include "server/secondary/secondary_areas.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/base/locks.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "common/config/settings.h"
#include "common/config/soa.h"
#include "server/secondary/fetch.h"

namespace pellar {
namespace {

constexpr std::chrono::hours pass_interval{1};

bool run_fetch(auth_area_struct& area, action_type action, bool initial) {
  if (area.master.empty())
    return log_failure(SECONDARY, "authority area '{}' has no master", area.name);
  if (area.data_dir.empty() || area.schema_file.empty() || area.soa_file.empty()) {
    return log_failure(
        SECONDARY, "authority area '{}' needs a data-dir, a schema-file and a soa-file", area.name);
  }
  const master_source master = std::bind_front(fetch_from, area.master.front());
  if (action == ACTION_SOA) return create_soa_file(area, master);
  if (action == ACTION_SCHEMA) return create_schema_file(area, master);
  return create_data_files(area, master, initial);
}

bool is_waiting(const slave_state_struct* state) { return state->status == STATUS_WAIT; }

bool is_transferring(const slave_state_struct& state) {
  return state.action == ACTION_XFER &&
         (state.status == STATUS_WAIT || dot_lock_is_held(get_area_lock_path(*state.area)));
}

// Has the area take what its fetch wrote. After a failed fetch the file of an earlier one, if there
// is any, still describes the copy on disk, which is better than no answers.
void take_file(slave_state_struct& state, const std::string& file,
               bool (*read)(auth_area_struct&)) {
  if (state.status != STATUS_OK && !file_exists(file)) return;
  if (!read(*state.area)) state.status = STATUS_ERROR;
}

}  // namespace

void secondary_areas::init_slave_auth_areas() {
  initial_time_ = std::chrono::steady_clock::now();
  next_pass_.reset();
  slave_state_list_.clear();
  for (auto& area : get_auth_area_list()) {
    if (area.type == AUTH_AREA_SECONDARY && is_daemon_server())
      slave_state_list_.push_back({&area});
  }
  if (slave_state_list_.empty()) return;
  state_list all;
  for (auto& state : slave_state_list_) all.push_back(&state);

  fetch_and_wait(all, ACTION_SOA, true);
  for (auto* state : all) take_file(*state, state->area->soa_file, read_soa_file);
  state_list reached = all;
  std::erase_if(reached, [](const auto* state) { return state->status != STATUS_OK; });
  fetch_and_wait(reached, ACTION_SCHEMA, true);
  for (auto* state : all) take_file(*state, state->area->schema_file, read_schema);
  finish_pass(all, get_time_elapsed(), true);
}

void secondary_areas::update_slave_auth_areas(long now) {
  state_list due;
  for (auto& state : slave_state_list_) {
    if (state.area->xfer_time <= now && !is_transferring(state)) due.push_back(&state);
  }
  fetch_and_wait(due, ACTION_SOA, false);
  for (auto* state : due) {
    const std::string serial_before = state->area->serial_no;
    take_file(*state, state->area->soa_file, read_soa_file);
    if (state->area->serial_no > serial_before) state->needs_records = true;
  }
  finish_pass(due, now, false);
}

void secondary_areas::finish_pass(const state_list& states, long now, bool initial) {
  for (auto* state : states) {
    auth_area_struct& area = *state->area;
    if (state->status == STATUS_OK && state->needs_records && area.schema) {
      start_child(*state, ACTION_XFER, initial);
    }
    area.xfer_time =
        now + (state->status == STATUS_ERROR ? area.retry_interval : area.refresh_interval);
  }
  last_pass_ = now;
  next_pass_ = deadline_after(pass_interval);
}

void secondary_areas::start_child(slave_state_struct& state, action_type action, bool initial) {
  state.action = action;
  state.pid = stop_requested() ? -1 : fork();
  state.status = state.pid < 0 ? STATUS_ERROR : STATUS_WAIT;
  if (state.pid == 0) {
    leave_daemon_();
    _exit(run_fetch(*state.area, action, initial) ? 0 : 1);
  }
  if (state.pid < 0 && !stop_requested()) {
    log_failure(SECONDARY, "{}_slave_auth_areas: fork error: {}", initial ? "init" : "update",
                errno_text());
  }
}

void secondary_areas::fetch_and_wait(const state_list& states, action_type action, bool initial) {
  for (auto* state : states) start_child(*state, action, initial);
  wait_for_child_processes(states);
}

// Each fetch that ends gives the others the full time again.
void secondary_areas::wait_for_child_processes(const state_list& states) {
  deadline limit = deadline_after(get_fetch_patience());
  auto waiting = std::ranges::count_if(states, is_waiting);
  while (waiting > 0 && !stop_requested() && !has_passed(limit)) {
    wait_for(-1, 0, limit, {SIGCHLD});
    take_signal(SIGCHLD);
    reap_();
    const auto left = std::ranges::count_if(states, is_waiting);
    if (std::exchange(waiting, left) != left) limit = deadline_after(get_fetch_patience());
  }
  for (auto* state : states) {
    if (!is_waiting(state)) continue;
    kill(state->pid, SIGTERM);
    state->status = STATUS_ERROR;
    if (stop_requested()) continue;
    log_failure(SECONDARY, "wait_for_child_processes: time out for authority area '{}'",
                state->area->name);
  }
}

void secondary_areas::child_ended(pid_t pid, int wait_status) {
  auto* state =
      find_element(slave_state_list_, [&](auto& s) { return s.pid == pid && is_waiting(&s); });
  if (state == nullptr) return;
  state->status =
      WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 ? STATUS_OK : STATUS_ERROR;
  if (WIFSIGNALED(wait_status)) {
    log_failure(SECONDARY, "the fetch for authority area '{}' was ended by signal {}",
                state->area->name, WTERMSIG(wait_status));
  }
  if (state->action != ACTION_XFER) return;
  state->needs_records = state->status == STATUS_ERROR;
  if (state->needs_records) {
    long& due = state->area->xfer_time;
    due = std::min(due, last_pass_ + state->area->retry_interval);
  }
}

long secondary_areas::get_time_elapsed() const {
  return duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - initial_time_)
      .count();
}

const slave_state_struct* secondary_areas::get_slave_state(std::string_view name) const {
  return find_element(slave_state_list_,
                      [&](auto& state) { return iequals(state.area->name, name); });
}

}  // namespace pellar
