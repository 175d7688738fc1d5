#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "support/network.h"

namespace pellar::test {
namespace {

// Root without a userid: a check, a daemon and an inetd session, each registering, and a parse
// program that writes its work file. The site's user then indexes the site and reads the records.
TEST(SiteOwnership, WhatTheServerMakesAsRootBelongsToTheSitesUser) {
  if (getuid() != 0) GTEST_SKIP() << "only root can give a site to another user";
  site example;
  example.index();
  example.replace("example.com/schema", "alias: person", "parse-program: parse");
  example.script("bin/parse", "exit 0");
  example.remove("register_spool");
  example.run({"chown", "-R", "nobody:nogroup", "."});
  const passwd* const nobody = getpwnam("nobody");

  ASSERT_EQ(example.run({program_path("pellard"), "-i"}).status, 0);
  EXPECT_THAT(not_the_users(example, nobody->pw_uid), IsEmpty());
  {
    const server pellard(example);
    EXPECT_THAT(pellard.ask(registering("add", contact("daemon@example.com"))), EndsWith("%ok\n"));
  }
  EXPECT_THAT(last_line(example.ask(registering("add", contact("inetd@example.com")))), "%ok");
  EXPECT_THAT(example.find("register_spool/tmp"), SizeIs(2));
  EXPECT_THAT(not_the_users(example, nobody->pw_uid), IsEmpty());

  const auto as_site_user = [&](const words& argv) {
    words line = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    line.insert(line.end(), argv.begin(), argv.end());
    return example.run(line, registering("add", contact("site@example.com")));
  };
  EXPECT_EQ(as_site_user({program_path("pellar_indexer"), "-i", "-s", ".txt"}).status, 0);
  const outcome asked = as_site_user({program_path("pellard"), "-i"});
  EXPECT_THAT(asked.out, EndsWith("%ok\n"));
  EXPECT_THAT(values_in(example.ask("daemon@example.com or inetd@example.com\n"), "Email"),
              UnorderedElementsAre("daemon@example.com", "inetd@example.com"));
}

}  // namespace
}  // namespace pellar::test
