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

bool run_fetch(auth_area_struct& area, const slave_state_struct& state, action_type action) {
  if (area.master.empty())
    return log_failure(SECONDARY, "authority area '{}' has no master", area.name);
  if (area.data_dir.empty() || area.schema_file.empty() || area.soa_file.empty()) {
    return log_failure(
        SECONDARY, "authority area '{}' needs a data-dir, a schema-file and a soa-file", area.name);
  }
  const master_source master = std::bind_front(fetch_from, area.master.front());
  if (action == ACTION_SOA) return create_soa_file(area, master);
  if (action == ACTION_SCHEMA) return create_schema_file(area, master);
  return create_data_files(area, master, state.starting, state.fetches_schema);
}

bool is_waiting(const slave_state_struct& state) { return state.status == STATUS_WAIT; }

bool is_fetching(const slave_state_struct& state) {
  return is_waiting(state) && state.action != ACTION_XFER;
}

bool is_transferring(const slave_state_struct& state) {
  return state.action == ACTION_XFER &&
         (is_waiting(state) || dot_lock_is_held(get_area_lock_path(*state.area)));
}

// Has the area take what its fetch wrote. After a failed fetch the file of an earlier one, if there
// is any, still describes the copy on disk, which is better than no answers.
void take_file(slave_state_struct& state, const std::string& file,
               bool (*read)(auth_area_struct&)) {
  if (state.status != STATUS_OK && !file_exists(file)) return;
  if (!read(*state.area)) state.status = STATUS_ERROR;
}

// A fetch child ends by itself once its master has been silent for the idle time-out, at the
// connection and at each line, or once a lock has not come; only one that does neither is ended.
deadline fetch_limit() { return deadline_after(2 * get_fetch_patience() + file_lock_wait); }

}  // namespace

void secondary_areas::init_slave_auth_areas(bool wait) {
  initial_time_ = std::chrono::steady_clock::now();
  next_pass_.reset();
  slave_state_list_.clear();
  for (auto& area : get_auth_area_list()) {
    if (area.type == AUTH_AREA_SECONDARY && is_daemon_server())
      slave_state_list_.push_back({&area});
  }
  if (slave_state_list_.empty()) return;
  // Until the fetches have ended, the copy on disk answers.
  for (auto& state : slave_state_list_) {
    if (!state.area->soa_file.empty() && file_exists(state.area->soa_file)) {
      [[maybe_unused]] const bool read = read_soa_file(*state.area);
    }
    if (!state.area->schema_file.empty() && file_exists(state.area->schema_file)) {
      [[maybe_unused]] const bool read = read_schema(*state.area);
    }
  }
  last_pass_ = get_time_elapsed();
  next_pass_ = deadline_after(pass_interval);
  for (auto& state : slave_state_list_) {
    state.starting = true;
    state.pass_time = last_pass_;
    start_child(state, ACTION_SOA, true);
    if (state.status == STATUS_ERROR) finish_pass(state);
  }
  if (wait) wait_for_fetches();
}

void secondary_areas::update_slave_auth_areas(long now, bool wait) {
  if (slave_state_list_.empty()) return;
  last_pass_ = now;
  next_pass_ = deadline_after(pass_interval);
  for (auto& state : slave_state_list_) {
    if (state.area->xfer_time > now || is_transferring(state) || is_fetching(state)) continue;
    state.starting = false;
    state.pass_time = now;
    state.serial_before = state.area->serial_no;
    start_child(state, ACTION_SOA, false);
    if (state.status == STATUS_ERROR) finish_pass(state);
  }
  if (wait) wait_for_fetches();
}

void secondary_areas::soa_fetched(slave_state_struct& state) {
  take_file(state, state.area->soa_file, read_soa_file);
  if (state.status != STATUS_OK) return finish_pass(state);
  if (!state.starting) {
    if (state.area->serial_no > state.serial_before) state.needs_records = true;
    return finish_pass(state);
  }
  // A copy changes as a whole: a new schema of an area with records comes with the records.
  state.needs_records = true;
  state.fetches_schema = state.area->schema.has_value();
  if (state.fetches_schema) return finish_pass(state);
  start_child(state, ACTION_SCHEMA, true);
  if (state.status == STATUS_ERROR) finish_pass(state);
}

void secondary_areas::schema_fetched(slave_state_struct& state) {
  take_schema_file(state);
  finish_pass(state);
}

void secondary_areas::take_schema_file(slave_state_struct& state) {
  if (replacing_classes_) replacing_classes_();
  take_file(state, state.area->schema_file, read_schema);
}

void secondary_areas::finish_pass(slave_state_struct& state) {
  auth_area_struct& area = *state.area;
  if (state.status == STATUS_OK && state.needs_records && area.schema) {
    start_child(state, ACTION_XFER, state.starting);
  }
  area.xfer_time = state.pass_time +
                   (state.status == STATUS_ERROR ? area.retry_interval : area.refresh_interval);
}

void secondary_areas::records_fetched(slave_state_struct& state) {
  state.needs_records = state.status == STATUS_ERROR;
  if (state.needs_records) {
    // The transfer that tries again asks for the schema too, should it have asked.
    long& due = state.area->xfer_time;
    due = std::min(due, last_pass_ + state.area->retry_interval);
    return;
  }
  if (state.fetches_schema) {
    // The transfer may have brought a new schema with its records.
    take_schema_file(state);
  }
  state.fetches_schema = false;
}

void secondary_areas::start_child(slave_state_struct& state, action_type action, bool initial) {
  state.action = action;
  state.limit = fetch_limit();
  state.pid = stop_requested() ? -1 : fork();
  state.status = state.pid < 0 ? STATUS_ERROR : STATUS_WAIT;
  if (state.pid == 0) {
    leave_daemon_();
    _exit(run_fetch(*state.area, state, action) ? 0 : 1);
  }
  if (state.pid < 0 && !stop_requested()) {
    log_failure(SECONDARY, "{}_slave_auth_areas: fork error: {}", initial ? "init" : "update",
                errno_text());
  }
}

void secondary_areas::wait_for_fetches() {
  while (std::ranges::any_of(slave_state_list_, is_fetching) && !stop_requested()) {
    wait_for(-1, 0, next_event(), {SIGCHLD});
    take_signal(SIGCHLD);
    reap_();
    end_overdue_fetches();
  }
}

void secondary_areas::end_overdue_fetches() {
  for (auto& state : slave_state_list_) {
    if (!is_fetching(state) || !(stop_requested() || has_passed(state.limit))) continue;
    kill(state.pid, SIGTERM);
    state.status = STATUS_ERROR;
    if (stop_requested()) continue;
    log_failure(SECONDARY, "wait_for_child_processes: time out for authority area '{}'",
                state.area->name);
    finish_pass(state);
  }
}

deadline secondary_areas::next_event() const {
  deadline next = next_pass_;
  for (const auto& state : slave_state_list_) {
    if (is_fetching(state) && state.limit && (!next || *state.limit < *next)) next = state.limit;
  }
  return next;
}

bool secondary_areas::child_ended(pid_t pid, int wait_status) {
  auto* state =
      find_element(slave_state_list_, [&](auto& s) { return s.pid == pid && is_waiting(s); });
  if (state == nullptr) return false;
  state->status =
      WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 ? STATUS_OK : STATUS_ERROR;
  if (WIFSIGNALED(wait_status)) {
    log_failure(SECONDARY, "the fetch for authority area '{}' was ended by signal {}",
                state->area->name, WTERMSIG(wait_status));
  }
  if (state->action == ACTION_SOA) {
    soa_fetched(*state);
  } else if (state->action == ACTION_SCHEMA) {
    schema_fetched(*state);
  } else {
    records_fetched(*state);
  }
  return true;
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
