// The work that a registration costs the server, counted: what it reads must be what its own
// record needs, however large the class and whatever the values.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "common/base/client_msgs.h"
#include "common/base/kept_memory.h"
#include "common/base/line_syntax.h"
#include "common/base/locks.h"
#include "common/base/procutils.h"
#include "mkdb/cached_fd.h"
#include "mkdb/file_list_update.h"
#include "mkdb/work_counts.h"
#include "server/read_ahead.h"
#include "server/registration/register.h"
#include "server/state.h"
#include "support/site.h"

namespace pellar::test {
namespace {

struct work {
  long list_parses = 0;
  long kept_file_checks = 0;
  long sweeps = 0;
  long record_reads = 0;
  long opens = 0;  // of the files that searches keep
};

work work_since(const mkdb_work_counts& before, long opens_before) {
  return {mkdb_work.list_parses - before.list_parses,
          mkdb_work.kept_file_checks - before.kept_file_checks, mkdb_work.sweeps - before.sweeps,
          mkdb_work.record_reads - before.record_reads, cached_fd::opens() - opens_before};
}

// A whole pass, as an idle daemon makes it.
void read_ahead_for_sessions(std::unordered_set<const class_struct*>& unreadable) {
  read_ahead_pass pass;
  EXPECT_TRUE(pass.run(std::chrono::steady_clock::time_point::max(), unreadable));
}

struct done {
  std::string answer;
  work cost;
};

// An ADD in the session of this process; `state_info.files` holds what it keeps between requests.
done add(std::string_view lines) {
  const mkdb_work_counts before = mkdb_work;
  const long opens_before = cached_fd::opens();
  clear_printed_error_flag();
  testing::internal::CaptureStdout();
  static_cast<void>(process_registration(std::string(lines), ADD, "a@b.c"));
  flush_output();
  std::string answer = testing::internal::GetCapturedStdout();
  return {last_line(answer), work_since(before, opens_before)};
}

// An ADD in a session that this process forks, as a daemon forks one for each connection.
done add_in_forked_session(std::string_view lines) {
  std::array<int, 2> ends{};
  if (pipe(ends.data()) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    const done added = add(lines);
    print_to(ends[1], "{}\n{} {} {} {} {}\n", added.answer, added.cost.list_parses,
             added.cost.kept_file_checks, added.cost.sweeps, added.cost.record_reads,
             added.cost.opens);
    _exit(0);
  }
  close(ends[1]);
  const unique_fd from_child(ends[0]);
  waitpid(child, nullptr, 0);
  const std::string told = read_all(from_child.get()).value_or("");
  const auto lines_told = split_list(told, '\n');
  done added;
  if (lines_told.size() < 2) return added;
  added.answer = std::string(lines_told[0]);
  std::istringstream(std::string(lines_told[1])) >> added.cost.list_parses >>
      added.cost.kept_file_checks >> added.cost.sweeps >> added.cost.record_reads >>
      added.cost.opens;
  return added;
}

std::string network(std::string_view block) {
  return fmt::format("CN:network\nAA:198.51.100.0/24\nNetwork-Name:NEW\nIP-Network:{}\n", block);
}

// A session that has just connected: it has read no list and kept no file.
void start_session() { state_info.files = file_cache(); }

struct RegistrationWork : testing::Test {
  site example;

  void SetUp() override {
    example.index();
    ASSERT_TRUE(example.load());
    start_session();
  }

  void TearDown() override { start_session(); }
};

TEST_F(RegistrationWork, AFirstAdditionReadsTheListOfEachClassOnce) {
  const auto& classes = area("example.com").schema->class_list;
  const done first = add(contact("a@b.c"));
  ASSERT_THAT(first.answer, StartsWith("%register Updated:"));
  // The key is looked for in the record's class and the new ID in every class of the area.
  EXPECT_EQ(first.cost.list_parses, std::ssize(classes));
}

TEST_F(RegistrationWork, AHeldAdditionTakesTheListThatItWroteAndLooksAtNoKeptFileAgain) {
  ASSERT_THAT(add(contact("a@b.c")).answer, StartsWith("%register"));
  for (const auto* email : {"d@e.f", "g@h.i", "j@k.l"}) {
    const done next = add(contact(email));
    ASSERT_THAT(next.answer, StartsWith("%register")) << email;
    EXPECT_EQ(next.cost.list_parses, 0) << email;
    EXPECT_EQ(next.cost.kept_file_checks, 0) << email;
    EXPECT_EQ(next.cost.sweeps, 0) << email;
  }
  EXPECT_EQ(add(contact("a@b.c")).answer, "%error 324 Primary Key Not Unique");
}

TEST_F(RegistrationWork, AListThatAnotherProcessWroteIsReadAndItsFilesLookedAt) {
  ASSERT_THAT(add(contact("a@b.c")).answer, StartsWith("%register"));
  ASSERT_EQ(last_line(example.ask(registering("add", contact("d@e.f")))), "%ok");
  const done next = add(contact("g@h.i"));
  ASSERT_THAT(next.answer, StartsWith("%register"));
  EXPECT_EQ(next.cost.list_parses, 1);
  EXPECT_GT(next.cost.kept_file_checks, 0);
}

// A daemon reads ahead for the sessions that it forks: a new session's ADD among other
// registrations opens none of their files, and checks none again, whoever wrote them. The lists of
// a few entries, of the other classes that an ADD looks at, are left to the session.
TEST_F(RegistrationWork, ASessionForkedAfterAReadAheadOpensNoFileThatTheDaemonHasRead) {
  for (int n = 0; n < 20; ++n) {
    ASSERT_EQ(last_line(example.ask(registering("add", contact(fmt::format("r{}@b.c", n))))),
              "%ok");
  }
  std::unordered_set<const class_struct*> unreadable;
  mkdb_work_counts before = mkdb_work;
  long opens_before = cached_fd::opens();
  read_ahead_for_sessions(unreadable);
  EXPECT_TRUE(unreadable.empty());
  // Each registration has an index file of each kind that it has lines for.
  EXPECT_GE(work_since(before, opens_before).opens, 40);

  const done first = add_in_forked_session(contact("s@b.c"));
  ASSERT_THAT(first.answer, StartsWith("%register Updated:"));
  constexpr long small_lists = 3;
  EXPECT_LE(first.cost.opens, small_lists);
  EXPECT_EQ(first.cost.kept_file_checks, 0);
  EXPECT_LE(first.cost.list_parses, small_lists);

  // That session's list is new to the daemon, which checks again what it had read and reads the
  // session's own files; the next session needs to do neither.
  before = mkdb_work;
  opens_before = cached_fd::opens();
  read_ahead_for_sessions(unreadable);
  const work again = work_since(before, opens_before);
  EXPECT_GE(again.kept_file_checks, 40);
  EXPECT_GE(again.opens, 1);
  EXPECT_LE(again.opens, 3);
  const done second = add_in_forked_session(contact("t@b.c"));
  ASSERT_THAT(second.answer, StartsWith("%register Updated:"));
  EXPECT_EQ(second.cost.opens, first.cost.opens);
  EXPECT_EQ(second.cost.kept_file_checks, 0);
  EXPECT_EQ(add_in_forked_session(contact("s@b.c")).answer, "%error 324 Primary Key Not Unique");
}

// More registrations than descriptors are kept, each read ahead some time after it was written:
// where file times hold fractions of a second, what the daemon read of them still vouches for them
// when another session's list names them again, and the next session opens none of them again.
TEST_F(RegistrationWork, ASessionAfterAnotherOnesAdditionOpensNoFileThatTheDaemonReadOnceSettled) {
  constexpr int registrations = 150;  // of two index files each, beyond the 200 kept
  for (int n = 0; n < registrations; ++n) {
    ASSERT_THAT(add(contact(fmt::format("r{}@b.c", n))).answer, StartsWith("%register Updated:"));
  }
  start_session();
  const auto list = get_path_status(example.path(contacts + "/local.db"));
  ASSERT_TRUE(list);
  if (list->st_ctim.tv_nsec == 0) GTEST_SKIP() << "the file system keeps whole seconds";
  sleep_for(std::chrono::milliseconds(200));
  std::unordered_set<const class_struct*> unreadable;
  read_ahead_for_sessions(unreadable);

  ASSERT_THAT(add_in_forked_session(contact("s@b.c")).answer, StartsWith("%register Updated:"));
  const done next = add_in_forked_session(contact("t@b.c"));
  ASSERT_THAT(next.answer, StartsWith("%register Updated:"));
  EXPECT_GE(next.cost.kept_file_checks, registrations);
  // The files of the registration before, and the short lists of the other classes.
  EXPECT_LE(next.cost.opens, 6);
}

// Bytes of the heap in blocks.
long heap_in_use() {
  const auto heap = mallinfo2();
  return static_cast<long>(heap.uordblks + heap.hblkhd);
}

struct mapping {
  long resident = 0;  // kilobytes
  long in_huge_pages = 0;
};

// What the process's map says of the mapping that holds the address.
std::optional<mapping> mapping_of(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::optional<mapping> found;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    long kilobytes = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &low, &high) == 2) {
      if (found) break;
      inside = low <= wanted && wanted < high;
    } else if (inside && std::sscanf(line.c_str(), "Anonymous: %ld kB", &kilobytes) == 1) {
      found.emplace().resident = kilobytes;
    } else if (inside && found &&
               std::sscanf(line.c_str(), "AnonHugePages: %ld kB", &kilobytes) == 1) {
      found->in_huge_pages = kilobytes;
    }
  }
  return found;
}

// A daemon that keeps what it knows of thousands of files would copy a table entry for each 4 KB
// of it at every fork. What it reads ahead lies apart from its heap, which it writes between forks,
// and in pages of 2 MB where the kernel makes them, of which a fork copies one entry each.
TEST_F(RegistrationWork, WhatIsReadAheadOfHundredsOfRegistrationsLiesApartFromTheHeapInHugePages) {
  if (!kernel_collapses_pages()) GTEST_SKIP() << "this kernel makes no huge pages on request";
  constexpr int registrations = 300;
  for (int n = 0; n < registrations; ++n) {
    ASSERT_THAT(add(contact(fmt::format("r{}@b.c", n))).answer, StartsWith("%register Updated:"));
  }
  start_session();
  forget_file_lists();
  const long heap_before = heap_in_use();
  const std::size_t kept_before = kept_memory::bytes_in_use();
  std::unordered_set<const class_struct*> unreadable;
  read_ahead_for_sessions(unreadable);
  // The list's entries and what is known of each of the registrations' index files.
  EXPECT_GE(kept_memory::bytes_in_use() - kept_before, registrations * 3 * 200);
  EXPECT_LE(heap_in_use() - heap_before, 16 * 1024);

  std::unique_ptr<char> kept;
  {
    const kept_memory::scope keeping;
    kept = std::make_unique<char>();
  }
  // Huge pages may be short for a moment; each pass tries again.
  EXPECT_TRUE(eventually([&] {
    static_cast<void>(kept_memory::settle(std::chrono::steady_clock::time_point::max()));
    const auto mapped = mapping_of(kept.get());
    return mapped && mapped->resident > 0 && mapped->in_huge_pages == mapped->resident;
  })) << mapping_of(kept.get()).value_or(mapping{}).resident;
}

// The daemon learns from that count that a session has changed a list, and reads ahead again.
TEST_F(RegistrationWork, EachListThatAForkedSessionReplacesIsCountedWhereTheDaemonLooks) {
  std::atomic<unsigned long>* const count = make_shared_atomic(0UL);
  ASSERT_NE(count, nullptr);
  list_commits = count;
  const std::string added = add_in_forked_session(contact("a@b.c")).answer;
  const unsigned long after_addition = list_commits->load();
  const std::string refused = add_in_forked_session(contact("a@b.c")).answer;
  const unsigned long after_refusal = list_commits->load();
  list_commits = nullptr;
  munmap(count, sizeof(std::atomic<unsigned long>));
  ASSERT_THAT(added, StartsWith("%register Updated:"));
  EXPECT_GE(after_addition, 1);
  EXPECT_EQ(refused, "%error 324 Primary Key Not Unique");
  EXPECT_EQ(after_refusal, after_addition);
}

TEST_F(RegistrationWork, AStaleLockOrTheFirstChangeOfAClassSweepsItAndOthersDoNot) {
  EXPECT_EQ(add(contact("a@b.c")).cost.sweeps, 1);
  EXPECT_EQ(add(contact("d@e.f")).cost.sweeps, 0);

  // A build that was killed holding the list's lock left an index file that no list names.
  const std::string left = contacts + "/addind-exact-900.ndx";
  example.write(left, "");
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  example.write(contacts + "/.local.db.write.lock", fmt::format("{}\n", ended));
  EXPECT_EQ(add(contact("g@h.i")).cost.sweeps, 1);
  EXPECT_FALSE(example.has(left));
  EXPECT_EQ(add(contact("j@k.l")).cost.sweeps, 0);
}

// Each of a hundred networks more is a record that the key's check could have read.
TEST(RegistrationKeyWork, NoValueOfTheKeyMakesAnAdditionReadTheClass) {
  const std::string kinds[] = {"CIDR", "EXACT", "ALL", "SOUNDEX"};
  const std::string added = "%register Updated:";
  const std::string taken = "%error 324 Primary Key Not Unique";
  const std::string refused = "%error 321 Invalid Attribute Syntax: IP-Network";
  // The answers in the order of the kinds.
  const std::pair<std::string, std::array<std::string, 4>> cases[] = {
      {"10.732.114.80/28", {refused, added, added, refused}},
      {"198.51.100.17/28", {taken, taken, taken, refused}},
      {"10.7.0.0/16", {taken, taken, taken, refused}},
      {"203.0.113.0/24", {added, added, added, refused}},
      {"WIDGET", {refused, added, added, added}},
      {"widget", {refused, taken, taken, taken}},
      // It sounds the same.
      {"WIDGIT", {refused, added, added, added}},
  };
  for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
    SCOPED_TRACE(kinds[kind]);
    const site example;
    example.replace(net_area + "/attribute_defs/network.tmpl", "index: CIDR",
                    "index: " + kinds[kind]);
    std::string more;
    for (int n = 0; n < 100; ++n) {
      more += fmt::format("---\nID:M{}\nNetwork-Name:MORE\nIP-Network:10.{}.0.0/16\n", n, n);
    }
    example.append(networks + "/networks.txt", more);
    example.index();
    ASSERT_TRUE(example.load());
    start_session();
    for (const auto& [value, answers] : cases) {
      const done made = add(network(value));
      EXPECT_THAT(made.answer, StartsWith(answers.at(kind))) << value;
      // The record that holds the key or sounds like it, and the new one as it is stored and
      // indexed.
      EXPECT_LE(made.cost.record_reads, 3) << value;
    }
    start_session();
  }
}

}  // namespace
}  // namespace pellar::test
