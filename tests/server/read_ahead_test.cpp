// When the daemon reads ahead: only while no client is waiting, when something may have changed.
#include "server/read_ahead.h"

#include <gmock/gmock.h>

namespace pellar::test {
namespace {

using namespace std::chrono_literals;
using schedule = read_ahead_schedule;

// Drives the schedule with invented times, so no test sleeps: each reports passes and client
// activity to one plan and asks what is due. A plan remembers the earlier calls, so the order of
// the calls in a test matters.
struct ReadAhead : testing::Test {
  schedule::clock::time_point start = schedule::clock::now();
  schedule plan{start};

  // A failed assertion here leaves only this helper; the test goes on.
  void run_pass(schedule::clock::time_point at, std::chrono::milliseconds taking,
                unsigned long commits) {
    ASSERT_TRUE(plan.is_due(at, commits));
    plan.ran(at, at + taking, commits, true);
  }
};

TEST_F(ReadAhead, RunsAtStartOnceQuietAndThenOnlyForAChange) {
  EXPECT_FALSE(plan.is_due(start + 5ms, 0)) << "too soon after the start";
  run_pass(start + schedule::quiet, 1ms, 0);
  const auto after = start + 20ms;
  EXPECT_FALSE(plan.is_due(after, 0));
  EXPECT_FALSE(plan.is_due(after + 1h, 0)) << "no client came, so nothing is wanted";
  EXPECT_EQ(plan.next_check(after, false), std::nullopt);
  EXPECT_EQ(plan.next_check(after, true), after + schedule::commit_poll);

  EXPECT_TRUE(plan.is_due(after, 1)) << "a session committed a change to a list";
  // The count goes back to 0, the one the pass saw, so only this call can make the next check due.
  plan.note_change();
  EXPECT_TRUE(plan.is_due(after, 0)) << "a fetch ended, or the configuration is new";
}

TEST_F(ReadAhead, WaitsForAQuietMomentAfterEachClient) {
  run_pass(start + schedule::quiet, 1ms, 0);
  const auto client = start + 12ms;
  plan.note_activity(client);
  EXPECT_FALSE(plan.is_due(client + 5ms, 3));
  EXPECT_TRUE(plan.is_due(client + schedule::quiet, 3));
  // With no commit, the client alone calls for a new look, one interval after the pass ended at 11
  // ms, not after the client.
  EXPECT_EQ(plan.next_check(client, false), start + schedule::quiet + 1ms + schedule::interval);
}

TEST_F(ReadAhead, TakesASliceAfterAWhileThoughClientsKeepComing) {
  run_pass(start + schedule::quiet, 1ms, 0);
  const auto ended = start + schedule::quiet + 1ms;
  // Clients 5 ms apart never leave a quiet moment, so only patience, counted from the end of the
  // last pass, can make a slice due.
  for (auto client = ended; client < ended + 2 * schedule::patience; client += 5ms) {
    plan.note_activity(client);
    EXPECT_EQ(plan.is_due(client, 1), client >= ended + schedule::patience);
  }
}

TEST_F(ReadAhead, LooksAgainOnceASecondWhileClientsCome) {
  run_pass(start + schedule::quiet, 1ms, 0);
  const auto ended = start + schedule::quiet + 1ms;
  plan.note_activity(start + 200ms);
  EXPECT_FALSE(plan.is_due(start + 500ms, 0));
  EXPECT_TRUE(plan.is_due(ended + schedule::interval, 0));
}

TEST_F(ReadAhead, GoesOnSliceBySliceAndSpendsAtMostFourFifthsOfTheTime) {
  const auto first = start + schedule::quiet;
  ASSERT_TRUE(plan.is_due(first, 0));
  plan.ran(first, first + 8ms, 0, false);
  EXPECT_FALSE(plan.is_due(first + 9ms, 0));
  // A slice of 8 ms is followed by a pause of 2 ms: 8 of 10 is four fifths.
  EXPECT_TRUE(plan.is_due(first + 10ms, 0)) << "the rest of an unfinished pass";
  plan.note_activity(first + 10ms);
  EXPECT_FALSE(plan.is_due(first + 15ms, 0)) << "a client came between two slices";
  EXPECT_EQ(plan.next_check(first + 10ms, false), first + 20ms);
  plan.ran(first + 20ms, first + 22ms, 0, true);
  // Both the quiet time and the pause are over by now; what holds the next pass back is that the
  // last slice finished this one.
  EXPECT_FALSE(plan.is_due(first + 30ms, 0));
}

}  // namespace
}  // namespace pellar::test
