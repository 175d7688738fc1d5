#include "server/read_ahead.h"

#include <algorithm>

#include "common/base/kept_memory.h"
#include "common/config/auth_area.h"
#include "server/state.h"

namespace pellar {
namespace {

// A list of a few entries names files that a session opens at little cost, and what the daemon kept
// of them would make every fork dearer: a site may have thousands of such classes.
constexpr off_t smallest_list_read_ahead = 4096;

bool is_worth_reading_ahead(const class_struct& klass) {
  const auto list = get_path_status(master_file_path(klass, MFL_READ));
  return !list || list->st_size >= smallest_list_read_ahead;
}

}  // namespace

void read_ahead_schedule::note_activity(clock::time_point now) {
  quiet_from_ = std::max(quiet_from_, now + quiet);
  has_clients_ = true;
}

bool read_ahead_schedule::is_wanted(clock::time_point now, unsigned long commits) const {
  return is_in_pass_ || is_changed_ || commits != commits_ ||
         (has_clients_ && now >= last_pass_ + interval);
}

bool read_ahead_schedule::is_due(clock::time_point now, unsigned long commits) const {
  return now >= earliest() && is_wanted(now, commits);
}

std::optional<read_ahead_schedule::clock::time_point> read_ahead_schedule::next_check(
    clock::time_point now, bool has_sessions) const {
  if (is_in_pass_ || is_changed_) return earliest();
  std::optional<clock::time_point> next;
  if (has_clients_) next = std::max(earliest(), last_pass_ + interval);
  if (has_sessions) next = std::min(next.value_or(clock::time_point::max()), now + commit_poll);
  return next;
}

void read_ahead_schedule::ran(clock::time_point start, clock::time_point end, unsigned long commits,
                              bool finished) {
  if (!is_in_pass_) {
    commits_ = commits;
    is_changed_ = false;
    has_clients_ = false;
  }
  is_in_pass_ = !finished;
  if (finished) last_pass_ = end;
  allowed_from_ = end + (end - start) / 4;
  wanted_from_ = end;
}

bool read_ahead_pass::run(read_ahead_schedule::clock::time_point until,
                          std::unordered_set<const class_struct*>& unreadable) {
  const kept_memory::scope kept;
  if (classes_.empty() && !is_settling_) {
    // A pass looks once at each list, as a request does.
    state_info.begin_request();
    for (auto& area : get_auth_area_list()) {
      if (!area.schema) continue;
      for (const auto& klass : area.schema->class_list) classes_.push_back(&klass);
    }
    std::ranges::reverse(classes_);
  }
  while (!classes_.empty()) {
    const class_struct* const klass = classes_.back();
    if (!is_worth_reading_ahead(*klass)) {
      state_info.files.drop(*klass);
    } else if (!unreadable.contains(klass)) {
      const auto files = state_info.files.files_of(*klass);
      if (!files) {
        unreadable.insert(klass);
      } else if (!files->read_ahead(until)) {
        return false;
      }
    }
    classes_.pop_back();
    if (read_ahead_schedule::clock::now() >= until && !classes_.empty()) return false;
  }
  if (!is_settling_) {
    // The sessions to come need look only at the classes that still hold files.
    state_info.files.let_go_of_replaced();
    is_settling_ = true;
  }
  // Where the pass wrote to pages that children shared, it took copies of 4 KB.
  if (!kept_memory::settle(until)) return false;
  is_settling_ = false;
  return true;
}

}  // namespace pellar
