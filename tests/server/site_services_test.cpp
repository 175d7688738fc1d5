// What the server library offers beyond what pellard itself uses.
#include "common/config/server_state.h"
#include "server/directives/handlers.h"
#include "server/referral.h"
#include "server/registration/spool.h"
#include "support/site.h"

namespace pellar::test {
namespace {

// Calls the server library in this process against a fresh copy of the example site. SetUp loads
// that site's configuration and makes the site the working directory, so relative names in the
// tests, such as "spool" and "notes", resolve inside it. A failed load ends the test before its
// body runs.
struct Services : testing::Test {
  site example;

  void SetUp() override { ASSERT_TRUE(example.load()); }
};

TEST_F(Services, AReferralRecordMustDelegateSomethingInsideItsArea) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"example.com", "a.example.com", true},
      {"example.com", "myexample.com", false},
      {"198.51.100.0/24", "198.51.100.0/25", true},
      {"198.51.100.0/24", "198.51.100.0/23", false},
  };
  for (const auto& [name, delegated, inside] : cases) {
    record_struct record{&class_in(name, "referral"), &area(name)};
    append_attribute_to_record(record, "Referred-Auth-Area", delegated);
    const std::string log = log_of([&] { referral_rec_check(record); });
    EXPECT_EQ(log.empty(), inside) << log;
  }
}

TEST_F(Services, ASpoolFileMovesButNeverOverAnotherFile) {
  auto spool = registration_spool::open("spool", ADD, "a@b.c");
  spool->add_line("Name:x");
  // The site already has a pellard.conf, so this move must fail and leave the spool usable: the
  // next move still succeeds and carries the line along.
  EXPECT_FALSE(spool->move_spool_file("pellard.conf"));
  EXPECT_TRUE(spool->move_spool_file("queued"));
  EXPECT_EQ(spool->contents(), "Name:x\n");
  EXPECT_THAT(example.find("^spool/|queued"), ElementsAre("queued"));
}

TEST_F(Services, ASessionCanBeSavedForwardedAndNoted) {
  set_hit_limit(5);
  save_server_state();
  init_server_state();
  restore_server_state();
  EXPECT_EQ(get_hit_limit(), 5);

  // The script stands in for the client program and records its arguments, so the file shows
  // exactly what was forwarded.
  example.script("bin/client", "echo \"$@\" >forwarded");
  save_original_query("domain example.net");
  forward_request("client", "rwhois.example.net", original_query());
  EXPECT_EQ(example.read("forwarded"), "-h rwhois.example.net domain example.net\n");

  log_of([] { EXPECT_TRUE(log_entry("notes", "forwarded")); });
  EXPECT_THAT(example.read("notes"), MatchesRegex(".{15}   \\[.{15}\\] PID: [0-9 ]{8}forwarded\n"));
}

}  // namespace
}  // namespace pellar::test
