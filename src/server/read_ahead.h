// What the daemon reads ahead for the sessions that it forks, and when. A session inherits what
// the daemon knew when it forked it, and checks for itself whatever it uses: the list of each class
// that it asks of (one look), and the files that a newer list names as before. The daemon reads
// ahead so that those checks find little to do: each class's list, a look at each file that a newer
// list still names, and the small index files whole; and only of the classes whose lists name more
// than a few files, since a session opens a few at little cost, and all that the daemon keeps makes
// each fork dearer.
//
// What it keeps lies apart from the rest of its memory, in huge pages where the kernel gives them
// (kept_memory.h), so that a fork costs little more for a large site than for a small one.
//
// It does so while no client is waiting, a slice at a time, so that a client that comes meanwhile
// waits at most for the slice at hand; when clients keep coming, it takes a slice once they have
// kept it waiting for a while. It reads ahead when its sessions have committed a change to a
// list, when a fetch has ended or the configuration is new, and once a second for the changes of
// other programs while clients come. It spends at most four fifths of its time on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/config/model.h"

namespace pellar {

class read_ahead_schedule {
 public:
  using clock = std::chrono::steady_clock;

  static constexpr auto quiet = std::chrono::milliseconds(10);  // since the last client or end
  static constexpr auto slice = std::chrono::milliseconds(2);
  // How long a pass waits for a quiet moment at most, so that clients that keep coming do not each
  // do its work for themselves.
  static constexpr auto patience = std::chrono::milliseconds(20);
  static constexpr auto interval = std::chrono::seconds(1);
  // How often a daemon with sessions looks at the count of their commits.
  static constexpr auto commit_poll = std::chrono::milliseconds(50);

  explicit read_ahead_schedule(clock::time_point now)
      : quiet_from_(now + quiet), wanted_from_(now), last_pass_(now) {}

  // A client has come or a child has ended: the next slice waits for a quiet moment.
  void note_activity(clock::time_point now);
  // A change that no count shows: a fetch has ended, or the configuration is new.
  void note_change() { is_changed_ = true; }

  // Whether a slice should run now, `commits` being how many list changes the daemon's sessions
  // have committed so far.
  [[nodiscard]] bool is_due(clock::time_point now, unsigned long commits) const;
  // When to ask is_due again; nothing when only an event can make it due. `has_sessions`: the
  // count of commits may grow meanwhile.
  [[nodiscard]] std::optional<clock::time_point> next_check(clock::time_point now,
                                                            bool has_sessions) const;
  // A slice ran from `start` to `end`, and `finished` the pass; `commits` is the count when it
  // began.
  void ran(clock::time_point start, clock::time_point end, unsigned long commits, bool finished);

 private:
  [[nodiscard]] bool is_wanted(clock::time_point now, unsigned long commits) const;
  [[nodiscard]] clock::time_point earliest() const {
    return std::max(std::min(quiet_from_, wanted_from_ + patience), allowed_from_);
  }

  clock::time_point quiet_from_;
  clock::time_point allowed_from_{};
  clock::time_point wanted_from_;  // when the last slice ended
  clock::time_point last_pass_;    // when the last whole pass ended
  unsigned long commits_ = 0;      // the count when the last pass began
  bool is_changed_ = true;
  bool has_clients_ = false;  // since the last pass began
  bool is_in_pass_ = false;
};

// One pass over every class of the configuration in force, made a slice at a time.
class read_ahead_pass {
 public:
  // Until the deadline; true when every class has been read ahead. A class whose list cannot be
  // read is passed over from then on, until the next idle sweep clears `unreadable`, so that its
  // failure is logged once.
  bool run(read_ahead_schedule::clock::time_point until,
           std::unordered_set<const class_struct*>& unreadable);
  // For a new configuration.
  void reset() {
    classes_.clear();
    is_settling_ = false;
  }

 private:
  std::vector<const class_struct*> classes_;  // still to do, the next one last
  bool is_settling_ = false;                  // every class is done
};

}  // namespace pellar
