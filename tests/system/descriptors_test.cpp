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

// However few descriptors are left when the access rules are read, a directive is answered as they
// say or with 402 and the cause in the log; never refused as unauthorized for want of a descriptor.
TEST(FewDescriptors, LeaveADirectiveAnswered402WithTheCauseLoggedAndNever401) {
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
