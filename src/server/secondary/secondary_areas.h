// The daemon's schedule for its secondary areas. Every fetch runs in a child process that reports
// by its exit status, and each area goes on to its next step when its fetch has ended: SOA, then
// a schema where the area has none yet, then the records. Only the first start waits for the SOA
// and schema fetches; after that the daemon answers clients meanwhile, and takes what a fetch
// wrote when it hears of its end. One area's failure never holds up another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/signals.h"
#include "common/config/model.h"

namespace pellar {

enum action_type { ACTION_NULL, ACTION_SOA, ACTION_SCHEMA, ACTION_XFER };
enum status_type { STATUS_NULL, STATUS_WAIT, STATUS_ERROR, STATUS_OK };

struct slave_state_struct {
  auth_area_struct* area;
  pid_t pid = 0;
  action_type action = ACTION_NULL;  // what was started last
  status_type status = STATUS_NULL;  // and how it ended
  bool needs_records = true;         // until a transfer for the serial in hand has succeeded
  bool starting = false;             // in the pass of a start or a SIGHUP
  bool fetches_schema = false;       // the next transfer asks for the schema too
  long pass_time = 0;                // the refresh clock when the area's pass began
  std::string serial_before{};       // the serial held then
  deadline limit{};                  // when a SOA or schema fetch is given up
};

class secondary_areas {
 public:
  // `reap` collects the process's ended children without blocking, and tells child_ended about
  // them. `leave_daemon` runs in each new child. `replacing_classes` runs before an area's classes
  // give way to those of its schema file while the daemon serves, since whatever is kept by class
  // would pass to a new class that comes to lie where another lay. SIGCHLD must be caught.
  secondary_areas(std::function<void()> reap, std::function<void()> leave_daemon,
                  std::function<void()> replacing_classes = {})
      : reap_(std::move(reap)),
        leave_daemon_(std::move(leave_daemon)),
        replacing_classes_(std::move(replacing_classes)) {}

  // Starts the schedule afresh: has every area answer from the copy on disk, fetches its SOA and
  // its schema, and starts its transfer. To be called whenever the configuration has been read.
  // With `wait`, it returns once the SOA and schema fetches have ended.
  void init_slave_auth_areas(bool wait = true);

  // One pass: fetches the SOA of each area that is due at `now`, on the refresh clock, and starts
  // a transfer where the copy is behind. Without a secondary area there is nothing to do.
  void update_slave_auth_areas(long now, bool wait = true);

  // Gives up the SOA and schema fetches that have run for too long. A fetch ends by itself when
  // its master falls silent; this is for one that would not.
  void end_overdue_fetches();
  // The next time that anything here is due.
  [[nodiscard]] deadline next_event() const;

  // Seconds since the schedule was started.
  [[nodiscard]] long get_time_elapsed() const;
  // An hour after the last pass; never when there is no secondary area.
  [[nodiscard]] deadline next_pass() const { return next_pass_; }

  // False when the child was no fetch of theirs.
  bool child_ended(pid_t pid, int wait_status);

  [[nodiscard]] const slave_state_struct* get_slave_state(std::string_view name) const;

 private:
  using state_list = std::vector<slave_state_struct*>;

  void start_child(slave_state_struct& state, action_type action, bool initial);
  void soa_fetched(slave_state_struct& state);
  void schema_fetched(slave_state_struct& state);
  void finish_pass(slave_state_struct& state);
  void records_fetched(slave_state_struct& state);
  void take_schema_file(slave_state_struct& state);
  void wait_for_fetches();

  std::function<void()> reap_;
  std::function<void()> leave_daemon_;
  std::function<void()> replacing_classes_;
  std::vector<slave_state_struct> slave_state_list_;
  std::chrono::steady_clock::time_point initial_time_;
  deadline next_pass_;
  long last_pass_ = 0;
};

}  // namespace pellar
