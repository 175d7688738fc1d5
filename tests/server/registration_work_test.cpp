// The work that a registration costs the server, counted: what it reads must be what its own
// record needs, however large the class and whatever the values.
#include <sys/wait.h>
#include <unistd.h>

#include "common/base/client_msgs.h"
#include "common/base/locks.h"
#include "mkdb/work_counts.h"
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
};

struct done {
  std::string answer;
  work cost;
};

// An ADD in the session of this process; `state_info.files` holds what it keeps between requests.
done add(std::string_view lines) {
  const mkdb_work_counts before = mkdb_work;
  clear_printed_error_flag();
  testing::internal::CaptureStdout();
  static_cast<void>(process_registration(std::string(lines), ADD, "a@b.c"));
  flush_output();
  std::string answer = testing::internal::GetCapturedStdout();
  return {last_line(answer),
          {mkdb_work.list_parses - before.list_parses,
           mkdb_work.kept_file_checks - before.kept_file_checks, mkdb_work.sweeps - before.sweeps,
           mkdb_work.record_reads - before.record_reads}};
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
  for (const auto* kind : {"CIDR", "EXACT", "ALL"}) {
    SCOPED_TRACE(kind);
    const site example;
    example.replace(net_area + "/attribute_defs/network.tmpl", "index: CIDR",
                    fmt::format("index: {}", kind));
    std::string more;
    for (int n = 0; n < 100; ++n) {
      more += fmt::format("---\nID:M{}\nNetwork-Name:MORE\nIP-Network:10.{}.0.0/16\n", n, n);
    }
    example.append(networks + "/networks.txt", more);
    example.index();
    ASSERT_TRUE(example.load());
    start_session();
    const bool is_cidr = std::string_view(kind) == "CIDR";
    const std::pair<std::string, std::string> cases[] = {
        {"10.732.114.80/28",
         is_cidr ? "%error 321 Invalid Attribute Syntax: IP-Network" : "%register Updated:"},
        {"198.51.100.17/28", "%error 324 Primary Key Not Unique"},
        {"10.7.0.0/16", "%error 324 Primary Key Not Unique"},
        {"203.0.113.0/24", "%register Updated:"},
        {"WIDGET",
         is_cidr ? "%error 321 Invalid Attribute Syntax: IP-Network" : "%register Updated:"},
    };
    for (const auto& [value, answer] : cases) {
      const done added = add(network(value));
      EXPECT_THAT(added.answer, StartsWith(answer)) << value;
      // The record that holds the key, and the new one as it is indexed.
      EXPECT_LE(added.cost.record_reads, 2) << value;
    }
    start_session();
  }
}

}  // namespace
}  // namespace pellar::test
