// What a site of thousands of classes costs the daemon and its sessions in descriptors.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "support/network.h"

namespace pellar::test {
namespace {

constexpr int extra_classes = 2400;
constexpr rlim_t usual_limit = 1024;

long descriptors_of(pid_t pid) {
  const std::filesystem::directory_iterator open(fmt::format("/proc/{}/fd", pid));
  return std::distance(begin(open), end(open));
}

// The files that the process holds open and that no longer bear their names, but for those in
// memory.
words held_but_gone(pid_t pid) {
  words gone;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error);
    if (target.ends_with(" (deleted)") && !target.starts_with("/memfd:")) gone.push_back(target);
  }
  return gone;
}

// A daemon started under the usual soft limit of descriptors.
std::unique_ptr<server> start_under_usual_limit(const site& served) {
  rlimit before{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit usual = before;
  usual.rlim_cur = std::min(usual_limit, before.rlim_max);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  auto started = std::make_unique<server>(served);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  return started;
}

struct Descriptors : testing::Test {
  site example;

  // Classes of contacts beside the first, each indexed, with a record of its own.
  void SetUp() override {
    std::string schema;
    for (int n = 0; n < extra_classes; ++n) {
      schema += fmt::format(
          "---\nname: extra{0}\ndbdir: example.com/data/extra{0}\n"
          "attributedef: example.com/attribute_defs/contact.tmpl\n"
          "schema-version: 20260101000000000\n",
          n);
      example.write(fmt::format("example.com/data/extra{0}/extra.txt", n),
                    fmt::format("ID:E{0}.example.com\nName:Extra {0}\nEmail:extra{0}@example.com\n"
                                "Updated:20260101000000000\n",
                                n));
    }
    example.append("example.com/schema", schema);
    example.index();
  }
};

TEST_F(Descriptors, ThousandsOfClassesAreServedHeldAndNewUnderTheUsualLimit) {
  const auto pellard = start_under_usual_limit(example);
  client held(pellard->port());
  ASSERT_EQ(held.ask("-holdconnect on\n"), "%ok\n");
  for (int round = 0; round < 3; ++round) {
    // Every class is searched, on a new connection and on the held one.
    EXPECT_THAT(ids_in(pellard->ask("extra2399@example.com\n")), ElementsAre("E2399.example.com"));
    EXPECT_THAT(ids_in(held.ask("extra7@example.com\n")), ElementsAre("E7.example.com"));
    held.send(registering("add", contact(fmt::format("held{}@example.com", round))));
    EXPECT_EQ(held.answer(), "%ok\n");
    EXPECT_THAT(held.answer(), StartsWith("%register"));
    EXPECT_THAT(pellard->ask(registering("add", contact(fmt::format("new{}@example.com", round)))),
                HasSubstr("\n%ok\n"));
  }
  EXPECT_THAT(ids_in(held.ask("new2@example.com\n")), SizeIs(1));
  EXPECT_EQ(held.ask("-quit\n"), "%ok\n");
  pellard->settle();
  // The budget of kept files, and a few of the daemon's own.
  EXPECT_LE(descriptors_of(pellard->daemon().pid()), 220);
  EXPECT_FALSE(pellard->logs("Too many open files"));
}

// Contacts enough that an index file is too large to be kept whole, and is held open.
std::string many_contacts() {
  std::string records;
  for (int n = 0; n < 200; ++n) {
    records += fmt::format(
        "---\nID:M{0}.example.com\nName:Many {0}\nEmail:many{0}@example.com\n"
        "Updated:20260101000000000\n",
        n);
  }
  return records;
}

TEST(ReplacedFiles, AreLetGoOfByAHeldSessionWhicheverClassItAsksOfNext) {
  const site example;
  example.append(contacts + "/contacts.txt", many_contacts());
  example.index();
  server pellard(example);
  client held(pellard.port());
  ASSERT_EQ(held.ask("-holdconnect on\n"), "%ok\n");
  ASSERT_THAT(ids_in(held.ask("many7@example.com\n")), ElementsAre("M7.example.com"));
  const auto sessions = pellard.daemon().children();
  ASSERT_THAT(sessions, SizeIs(1));
  ASSERT_EQ(
      example.run({"pellar_indexer", "-i", "-A", "example.com", "-C", "contact", "-s", ".txt"})
          .status,
      0);
  EXPECT_THAT(ids_in(held.ask("domain example.com\n")), Not(IsEmpty()));
  EXPECT_THAT(held_but_gone(sessions.front()), IsEmpty());
}

TEST(ReplacedFiles, OfADirectoryThatTheConfigurationNoLongerNamesAreNotKeptByTheDaemon) {
  const site example;
  example.index();
  server pellard(example);
  std::string directory = contacts;
  for (int move = 0; move < 4; ++move) {
    EXPECT_THAT(ids_in(pellard.ask("bob@example.com\n")), ElementsAre("C2.example.com"));
    const std::string moved = fmt::format("example.com/data/moved{}", move);
    example.write(moved + "/contacts.txt", example.read(directory + "/contacts.txt"));
    example.replace("example.com/schema", "dbdir: " + directory + "\n", "dbdir: " + moved + "\n");
    ASSERT_EQ(
        example.run({"pellar_indexer", "-A", "example.com", "-C", "contact", "-s", ".txt"}).status,
        0);
    pellard.reload();
    std::filesystem::remove_all(example.path(std::exchange(directory, moved)));
  }
  EXPECT_THAT(ids_in(pellard.ask("bob@example.com\n")), ElementsAre("C2.example.com"));
  pellard.settle();
  EXPECT_THAT(held_but_gone(pellard.daemon().pid()), IsEmpty());
}

// However few descriptors are left when the access rules are read, a directive is answered as they
// say or with 402 and the cause in the log; never refused as unauthorized for want of a descriptor.
TEST(FewDescriptors, LeaveADirectiveAnswered402WithTheCauseLoggedAndNever401) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Their check of whether memory may be read opens a pipe, and finds none free here.
  GTEST_SKIP() << "the sanitizers' own checks need descriptors that this test takes away";
#endif
#endif
  const site example;
  example.index();
  int unidentified = 0;
  for (int limit = 4; limit <= 24; ++limit) {
    const outcome session = example.run(
        {"sh", "-c", fmt::format("ulimit -n {} && exec {} -i", limit, program_path("pellard"))},
        registering("add", contact(fmt::format("limit{}@example.com", limit))));
    EXPECT_THAT(session.out, Not(HasSubstr("%error 401"))) << limit;
    if (session.out.find("%error 402") == std::string::npos) continue;
    ++unidentified;
    // Where the log file cannot be opened either, the log goes to standard error.
    EXPECT_THAT(session.err + example.read("pellard.log"), HasSubstr("Too many open files"))
        << limit;
  }
  EXPECT_GT(unidentified, 0);
}

}  // namespace
}  // namespace pellar::test
