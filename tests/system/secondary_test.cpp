/*
 * Runs a secondary site against a master and checks that its copy of an area is whole and current,
 * or else left as it was. Records come from a real server in the first fixture, and from a
 * scripted master, whose replies a test can cut, stall or forge, in the rest. The master comes up
 * first, since its port goes into the secondary's pellard.auth_area; then the secondary starts or
 * is sent SIGHUP, fetches the SOA, the schema and the records, and is mostly left to settle before
 * its answers and files are compared. Injected faults stop or fail a transfer at a chosen step.
 */
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <regex>

#include "support/network.h"

namespace pellar::test {
namespace {

// Areas are appended, so a caller that wants these alone first empties the file. What is fetched
// for the area, its schema, soa and data, comes to lie below the one directory.
void add_secondary(const site& copy, std::string_view name, std::string_view directory, int port) {
  copy.append(
      "pellard.auth_area",
      fmt::format("---\ntype: secondary\nname: {0}\ndata-dir: {1}/data\nschema-file: {1}/schema\n"
                  "soa-file: {1}/soa\nmaster: 127.0.0.1 {2}\n",
                  name, directory, port));
}

// A real master, which lists its secondary.
struct Secondary : testing::Test {
  site original;
  site copy;
  // The master is built in SetUp, after its site has been changed and indexed. It is declared
  // after both sites and so is destroyed before the one it serves.
  std::optional<server> master;

  void SetUp() override {
    original.replace("pellard.auth_area", "#slave: 192.0.2.53", "slave: 127.0.0.1");
    original.index();
    master.emplace(original);
    copy.write("pellard.auth_area", "");
    add_secondary(copy, "198.51.100.0/24", "copies/net", master->port());
    add_secondary(copy, "example.com", "copies/com", master->port());
  }
};

TEST_F(Secondary, AnswersAsItsMasterDoes) {
  original.append("example.com/attribute_defs/contact.tmpl",
                  "---\nattribute: Long-Remark\nattribute-alias: R\n");
  // The remark holds %ok and %error, which must pass as text and not end the transfer. Its line is
  // 2 + 11 + 498 = 511 characters long under the alias R, and ten more under the full name
  // Long-Remark.
  original.append(contacts + "/contacts.txt",
                  "---\n" + contact("x@y.z", "R:%ok %error " + std::string(498, 'x') + "\n"));
  original.index();
  master->reload();
  const server secondary(copy);
  secondary.settle();
  for (const std::string lines :
       {"198.51.100.20", "198.51.100.200", "a.lab.example.com", "name=\"alis smyth\"",
        "C3.example.com", "-security on request crypt-pw example\nC3.example.com", "x@y.z",
        "-soa example.com", "-status"}) {
    // Class-Name is not stored, and so moves to the front of a record.
    const auto without_class = [&](const server& asked) {
      return std::regex_replace(asked.ask(lines + "\n"), std::regex("[a-z]+:Class-Name:.*\n"), "");
    };
    EXPECT_EQ(without_class(secondary), without_class(*master)) << lines;
  }
  EXPECT_EQ(secondary.ask("-xfer example.com\n"), "%error 333 Not Master for Authority Area\n");
  for (const auto& change :
       {registering("add", contact("a@b.c")), registering("del", stored("C2.example.com"))}) {
    EXPECT_EQ(last_line(secondary.ask(change)),
              "%error 333 Not Master for Authority Area: example.com");
  }
  EXPECT_THAT(copy.read("copies/com/schema"),
              StartsWith("name: contact\nattributedef: copies/com/attribute_defs/contact.tmpl\n"
                         "dbdir: copies/com/data/contact\n---\n"));
}

TEST_F(Secondary, ACopyFetchedByRootWithoutAUserBelongsToTheSitesUser) {
  if (getuid() != 0) GTEST_SKIP() << "only root can give a site to another user";
  copy.write("pellard.log", "");  // which the test makes
  copy.run({"chown", "-R", "nobody:nogroup", "."});
  const server secondary(copy);
  secondary.settle();
  EXPECT_THAT(ids_in(secondary.ask("bob@example.com\n")), ElementsAre("C2.example.com"));
  EXPECT_THAT(copy.find("copies/com/data/contact/.*\\.txt$"), Not(IsEmpty()));
  EXPECT_THAT(not_the_users(copy, getpwnam("nobody")->pw_uid), IsEmpty());
}

TEST_F(Secondary, LeavesOutARecordThatItsMasterRefusesToo) {
  original.append(contacts + "/contacts.txt", "---\n" + stored("C8.example.com") +
                                                  contact("nor@example.com", "Country:NORWAY\n") +
                                                  "---\n" + stored("C9.example.com") +
                                                  contact("nor@example.com", "Country:no\n"));
  EXPECT_THAT(original.run({"pellar_indexer", "-i", "-s", ".txt"}).err,
              HasSubstr("error found in record 'C8.example.com'"));
  EXPECT_THAT(ids_in(master->ask("-xfer example.com class=contact\n")),
              AllOf(Contains("C9.example.com"), Not(Contains("C8.example.com"))));
  EXPECT_TRUE(master->logs("left out record 'C8.example.com'"));
  const server secondary(copy);
  secondary.settle();
  for (const std::string query : {"nor@example.com", "ID=C8.example.com", "ID=C9.example.com"}) {
    const std::string answer = master->ask(query + "\n");
    EXPECT_EQ(ids_in(secondary.ask(query + "\n")), ids_in(answer)) << query;
    EXPECT_EQ(last_line(secondary.ask(query + "\n")), last_line(answer)) << query;
  }
}

TEST_F(Secondary, TransferredRecordsAreForTheirOwnerAlone) {
  const server secondary(copy);
  secondary.settle();
  // The index files as well: their keys are values of the records.
  const words files = copy.find("copies/.*/data/.*\\.(txt|ndx)$");
  EXPECT_THAT(files, AllOf(Contains(HasSubstr("/guardian/")), Contains(EndsWith(".ndx"))));
  for (const auto& path : files) {
    const auto mode = std::filesystem::status(copy.path(path)).permissions();
    EXPECT_EQ(fmt::format("{:o}", static_cast<int>(mode)), "600") << path;
  }
}

TEST_F(Secondary, AnXferArgSelectsWhatIsReplaced) {
  server secondary(copy);
  secondary.settle();
  // The master loses contacts and domains, but with class=contact just the contacts are fetched
  // again: C2 goes from the copy, while D1 and D2 stay from the first transfer.
  original.run({"pellar_deleter", "-ql0", "ID=C2* or ID=D*"});
  copy.append("pellard.auth_area", "xfer-arg: class=contact\n");
  secondary.reload();
  secondary.settle();
  EXPECT_THAT(ids_in(secondary.ask("ID=C2* or ID=D*\n")),
              ElementsAre("D1.example.com", "D2.example.com"));

  // A stamp in place of a class leaves no class out, so the domains go as well. Of the two
  // directories just the contacts' one then has a data file.
  copy.replace("pellard.auth_area", "class=contact", "20000101000000000");
  secondary.reload();
  secondary.settle();
  EXPECT_THAT(ids_in(secondary.ask("ID=C1* or ID=D*\n")), ElementsAre("C1.example.com"));
  EXPECT_THAT(copy.find("copies/com/data/(domain|contact)/.*txt"), SizeIs(1));
}

// The daemon reads ahead for a client while a transfer runs, at a start and after SIGHUP, and takes
// the schema in again once the transfer has ended. The class that the transfer replaced was
// swapped, the others were not: none may then answer from another's files.
TEST_F(Secondary, EachClassAnswersFromItsOwnFilesOnceATransferHasBroughtTheSchemaAgain) {
  const words queries = {"ID=C*", "ID=D*", "ID=G*", "referral ID=R1.example.com", "domain ID=D*"};
  const auto answers = [&](const server& secondary) {
    words answered;
    for (const auto& query : queries) answered.push_back(secondary.ask(query + "\n"));
    return answered;
  };
  // The lambda ends this first server before another runs on the same copy, and its answers are
  // the measure for all the rounds.
  const words before = [&] {
    const server secondary(copy);
    secondary.settle();
    return answers(secondary);
  }();
  ASSERT_THAT(ids_in(before[1]), ElementsAre("D1.example.com", "D2.example.com"));

  copy.append("pellard.auth_area", "xfer-arg: class=contact\n");
  // Where a new class comes to lie is the allocator's affair, and differs from one daemon to the
  // next, so a few of them.
  for (int round = 1; round <= 4 && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    copy.remove("struck");
    server secondary(copy, {},
                     injecting({"FAULT_AT=1", "FAULT_KIND=stop", "FAULT_PATH=copies/com/data/",
                                "FAULT_MARK=struck"}));
    for (const bool hung_up : {false, true}) {
      SCOPED_TRACE(hung_up ? "after SIGHUP" : "at the start");
      if (hung_up) {
        copy.remove("struck");
        secondary.reload();
      }
      // The mark shows that the transfer has stopped inside the class's data, so the questions
      // below are certain to be asked while it is under way.
      ASSERT_TRUE(eventually([&] { return copy.has("struck"); }));
      EXPECT_EQ(answers(secondary), before);
      for (const pid_t child : secondary.daemon().children()) kill(child, SIGCONT);
      secondary.settle();
      EXPECT_EQ(answers(secondary), before);
    }
  }
}

TEST_F(Secondary, ClientsGetAWholeCopyDuringSwaps) {
  server secondary(copy);
  secondary.settle();
  std::atomic<int> asked = 0;
  const auto keep_asking = [&](const std::stop_token& stop) {
    client held(secondary.port());
    held.ask("-holdconnect on\n");
    for (; !stop.stop_requested(); ++asked) {
      // A half-swapped class would give fewer or more than the four records. An ASSERT in a lambda
      // leaves that lambda alone, so a failing thread ends its loop while the test goes on.
      ASSERT_THAT(held.ask("198.51.100.20 or \"widget works\"\n"),
                  AllOf(EndsWith("%ok\n"), testing::ResultOf(ids_in, SizeIs(4))));
    }
  };
  // Destroying a jthread asks it to stop and joins it. Declared after the server and the counter,
  // both threads end before what they use is gone.
  const std::jthread first(keep_asking);
  const std::jthread second(keep_asking);
  for (int n = 0; n < 8; ++n) secondary.reload();
  // Two children means that the two held sessions are left and no fetch is running.
  EXPECT_TRUE(eventually([&] { return secondary.daemon().children().size() == 2; }));
  EXPECT_GT(asked, 0);
  EXPECT_THAT(secondary.log(), Not(HasSubstr("SECONDARY")));
  EXPECT_THAT(copy.find("copies/net/data/network/.*(txt|ndx)"), SizeIs(4));
}

TEST_F(Secondary, AnAreaThatCannotBeFetchedFailsAlone) {
  // Nothing listens on this port, and example.org has no data-dir: one area fails to connect and
  // the other cannot be set up, while the rest are still copied.
  add_secondary(copy, "example.net", "down", free_port());
  copy.append("pellard.auth_area", "---\ntype: slave\nname: example.org\nmaster: 127.0.0.1 1\n");
  server secondary(copy, {}, injecting({"FAULT_FORK=no-forks"}));
  secondary.settle();
  EXPECT_THAT(secondary.log(), AllOf(HasSubstr("connect_server: connect error"),
                                     HasSubstr("'example.org' needs a data-dir")));
  EXPECT_EQ(secondary.ask("-schema example.net\n"), "%ok\n");

  // While this file exists forks fail, so the reload can start no fetch. It has to go before the
  // next question, as a client's session is a process of its own.
  copy.write("no-forks", "");
  secondary.reload();
  copy.remove("no-forks");
  EXPECT_TRUE(secondary.logs("init_slave_auth_areas: fork error"));
  EXPECT_THAT(ids_in(secondary.ask("shop.example.com\n")), SizeIs(1));
}

TEST_F(Secondary, AFailedWriteAnywhereInATransferLeavesTheEarlierCopy) {
  copy.write("pellard.auth_area", "");
  add_secondary(copy, "198.51.100.0/24", "net", master->port());
  const std::string query = "-holdconnect on\n198.51.100.20\n198.51.100.200\n-status\n";
  const std::string before = [&] {
    const server secondary(copy);
    secondary.settle();
    return secondary.ask(query);
  }();
  // The next transfer now brings something different, so a copy that was replaced in spite of a
  // failure could not pass for the earlier one.
  original.run({"pellar_deleter", "-q", "ID=N2*"});

  // Round n makes the nth operation under net/data/ fail. Once n is past the last one nothing is
  // struck, the transfer goes through, and the loop ends there; an n above 30 shows that the
  // faults did hit the transfer.
  for (int n = 1;; ++n) {
    copy.remove("struck");
    const words files = copy.find("net/data/.*(txt|ndx|lock)");
    const server secondary(
        copy, {},
        injecting({fmt::format("FAULT_AT={}", n), "FAULT_PATH=net/data/", "FAULT_MARK=struck"}));
    secondary.settle();
    if (!copy.has("struck")) {
      EXPECT_THAT(ids_in(secondary.ask("198.51.100.20\n")), SizeIs(2));
      EXPECT_GT(n, 30);
      break;
    }
    ASSERT_THAT(secondary.log(), HasSubstr("SECONDARY")) << n;
    ASSERT_EQ(secondary.ask(query), before) << n;
    ASSERT_EQ(copy.find("net/data/.*(txt|ndx|lock)"), files) << n;
  }
}

TEST(ScriptedMaster, CannotDamageTheCopy) {
  // The records of class a come before and after the one of b, and a line of noise that ends in
  // %ok lies between: neither may end or upset the transfer.
  const std::map<std::string, std::string> good = {
      {"-soa",
       "%soa ttl:1\n%soa serial:1\n%soa refresh:1\n%soa increment:1\n%soa retry:1\n%soa "
       "hostmaster:h\n"
       "%soa primary:a.example.com:1\n%soa\n%ok\n"},
      {"-schema",
       "%schema a:attribute:ID\n%schema\n%schema b:attribute:Name\n%schema "
       "b:indexed:ON\n%schema\n%ok\n"},
      {"-xfer",
       "%xfer a:ID:X1\n%xfer\n%xfer b:ID:X2\n%xfer\nnoise %ok\n%xfer a:ID:X3\n%xfer\n%ok\n"},
  };
  std::vector<std::pair<std::string, std::string>> bad = {
      {"-soa", "%soa serial:2\n%soa primary:none\n%soa\n%ok\n"},
      {"-soa", "%soa serial:2\n<stall>"},
      {"-schema", "%schema ../../evil:attribute:x\n%schema\n%ok\n"},
      {"-schema", "%schema :attribute:x\n%schema\n%ok\n"},
      {"-xfer", "%error 332 Nothing To Transfer\n"},
      {"-xfer", "%xfer a:ID:Y\n%xfer\n%error 402 Unidentified Error\n"},
      {"-xfer", "%xfer a:ID:Y\n%xfer\n<stall>"},
      {"-xfer", "%xfer ../evil:ID:Y\n%xfer\n%ok\n"},
      {"-xfer", "%xfer a:ID:" + std::string(100000, 'y') + "\n%xfer\n%ok\n"},
  };
  // Every good reply is also tried cut off after each of its lines but the last, where it would be
  // whole. The -soa reply has nine lines and so gives eight cases.
  for (const auto& [word, text] : good) {
    for (auto end = text.find('\n'); end + 1 < text.size(); end = text.find('\n', end + 1)) {
      bad.emplace_back(word, text.substr(0, end + 1));
    }
  }

  scripted_master master;
  for (const auto& [word, text] : good) master.answer(word, text);
  const site copy;
  // The stalled replies would hold a fetch for as long as the idle time lasts, so it is set to a
  // second.
  copy.set("deadman-time", "1");
  copy.write("pellard.auth_area", "");
  add_secondary(copy, "example.net", "deep/copy", master.port());
  server secondary(copy);
  secondary.settle();
  const auto before = copy.snapshot("deep");
  for (const auto& [word, text] : bad) {
    // Just the log written from here on is searched, or an earlier case's message would do for
    // this one.
    const std::size_t logged = secondary.log().size();
    master.answer(word, text);
    secondary.reload();
    secondary.settle();
    EXPECT_THAT(secondary.log().substr(logged), ContainsRegex("SECONDARY|SOA: ")) << text;
    EXPECT_THAT(ids_in(secondary.ask("ID=X*\n")), ElementsAre("X1", "X3", "X2")) << text;
    EXPECT_EQ(copy.snapshot("deep"), before) << text;
    // The good reply is put back, so each round has one bad reply and fails for that alone.
    master.answer(word, good.at(word));
  }
}

// A copy of one area from a scripted master, made once at the start.
struct Copy : testing::Test {
  static constexpr std::string_view soa =
      "%soa ttl:1\n%soa serial:1\n%soa refresh:1\n%soa increment:1\n%soa retry:1\n"
      "%soa hostmaster:h\n%soa primary:a.example.com:1\n%soa\n%ok\n";
  static constexpr std::string_view schema =
      "%schema host:attribute:Name\n%schema host:indexed:ON\n%schema\n%ok\n";
  static constexpr std::string_view records =
      "%xfer host:ID:H1\n%xfer host:Name:alpha\n%xfer\n%xfer host:ID:H2\n%xfer host:Name:beta\n"
      "%xfer\n%ok\n";

  scripted_master master;
  site copy;
  std::optional<server> secondary;

  void SetUp() override {
    master.answer("-soa", std::string(soa));
    master.answer("-schema", std::string(schema));
    master.answer("-xfer", std::string(records));
    copy.write("pellard.auth_area", "");
    add_secondary(copy, "example.net", "net", master.port());
  }

  void start() {
    secondary.emplace(copy);
    secondary->settle();
  }

  // Sends SIGHUP once the master has been asked for the SOA, and waits for that request.
  void hang_up() {
    // Counted before the signal, so a quick request is not missed. A failed ASSERT returns from
    // this method alone; the test that called it goes on.
    const std::size_t asked = master.requests().size();
    secondary->daemon().signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return master.requests().size() > asked; }));
  }

  [[nodiscard]] words answers(const words& queries) const {
    words answered;
    for (const auto& query : queries) answered.push_back(secondary->ask(query + "\n"));
    return answered;
  }
};

TEST_F(Copy, AnswersWhileASilentMasterIsAskedAndTheFetchEndsItself) {
  // An hour keeps the first fetch waiting on the silent master, so the answer below comes while
  // the master is still being asked and not after a time-out.
  copy.set("deadman-time", "3600");
  start();
  master.answer("-soa", "%soa serial:2\n<stall>");
  hang_up();
  EXPECT_THAT(ids_in(secondary->ask("ID=H*\n")), ElementsAre("H1", "H2"));
  EXPECT_THAT(secondary->log(), Not(HasSubstr("deadman")));

  // The new idle time-out applies to the fetches after the next SIGHUP, and to idle clients.
  copy.set("deadman-time", "1");
  hang_up();
  EXPECT_TRUE(secondary->logs("deadman time exceeded - terminating connection."));
  client idle(secondary->port());
  EXPECT_EQ(idle.answer(), "%error 503 Idle Time Exceeded\n");
  EXPECT_TRUE(secondary->logs("'-soa example.net' from 127.0.0.1"));
  EXPECT_THAT(ids_in(secondary->ask("ID=H*\n")), ElementsAre("H1", "H2"));
  EXPECT_THAT(secondary->log(), AllOf(Not(HasSubstr("time out for authority area")),
                                      Not(HasSubstr("ended by signal"))));
}

TEST_F(Copy, AnAlarmRunsTheRefreshAndTheDaemonServesOn) {
  start();
  const std::size_t asked = master.requests().size();
  // The area is due once its refresh interval of a second has passed.
  ASSERT_TRUE(eventually([&] {
    // An alarm that comes before the area is due asks for nothing, so it is sent again until the
    // master has one more request.
    secondary->daemon().signal(SIGALRM);
    return master.requests().size() > asked;
  }));
  EXPECT_THAT(master.requests().at(asked), StartsWith("-soa example.net"));
  EXPECT_THAT(ids_in(secondary->ask("ID=H*\n")), ElementsAre("H1", "H2"));
  // An unhandled SIGALRM ends a process, so the daemon itself is checked to be still running.
  EXPECT_TRUE(secondary->daemon().is_running());
  EXPECT_THAT(secondary->log(), Not(HasSubstr("Exiting")));
}

TEST_F(Copy, KeepsItsSchemaUntilTheRecordsOfTheNewOneHaveArrived) {
  start();
  const words queries = {"Name=alpha", "Name=b*", "ID=H2", "-schema example.net",
                         "-soa example.net"};
  const words before = answers(queries);
  ASSERT_THAT(ids_in(before[0]), ElementsAre("H1"));
  const std::string schema_file = copy.read("net/schema");

  // Each class now begins with another attribute, so the attributes number otherwise.
  master.answer("-schema", "%schema host:attribute:Alias\n%schema host:indexed:ON\n%schema\n" +
                               std::string(schema));
  // The first reply breaks off without its %ok and the second is an error. In both cases the new
  // schema has already arrived, and neither it nor its files may be put to use.
  for (const std::string cut :
       {"%xfer host:ID:H1\n%xfer host:Name:alpha\n%xfer\n", "%error 402 Unidentified Error\n"}) {
    master.answer("-xfer", cut);
    secondary->reload();
    secondary->settle();
    EXPECT_EQ(answers(queries), before) << cut;
    EXPECT_EQ(copy.read("net/schema"), schema_file) << cut;
    EXPECT_THAT(copy.find("net/.*\\.new\\."), IsEmpty());
  }

  // With whole records the new schema takes over: Alias can be searched, and Name is still found
  // although it is no longer the class's first attribute.
  master.answer("-xfer",
                "%xfer host:ID:H1\n%xfer host:Alias:one\n%xfer host:Name:alpha\n%xfer\n%ok\n");
  secondary->reload();
  secondary->settle();
  EXPECT_THAT(ids_in(secondary->ask("Name=alpha\n")), ElementsAre("H1"));
  EXPECT_THAT(ids_in(secondary->ask("Alias=one\n")), ElementsAre("H1"));
  EXPECT_THAT(secondary->ask("-schema example.net\n"), HasSubstr("host:attribute:Alias"));
  EXPECT_THAT(copy.read("net/attribute_defs/host.tmpl"), HasSubstr("attribute: Alias\n"));
}

TEST_F(Copy, TheNextTransferRemovesWhatAKilledOneLeft) {
  start();
  const words listed = copy.find("net/data/host/[^/]*$");
  master.answer("-soa", std::string(soa));
  // The stall keeps the fetch alive with one record written, so the kill catches it with a second
  // data file beside the old one.
  master.answer("-xfer", "%xfer host:ID:H3\n%xfer\n<stall>");
  secondary->reload();
  ASSERT_TRUE(eventually([&] { return copy.find("net/data/host/.*\\.txt$").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return master.requests().back().starts_with("-xfer"); }));
  // SIGKILL cannot be caught, so the fetch has no chance to tidy up. That the half-made file is
  // still there is checked first, or the next transfer would have nothing to remove.
  for (const pid_t child : secondary->daemon().children()) kill(child, SIGKILL);
  secondary->settle();
  ASSERT_THAT(copy.find("net/data/host/.*\\.txt$"), SizeIs(2));

  master.answer("-xfer", std::string(records));
  secondary->reload();
  secondary->settle();
  EXPECT_THAT(copy.find("net/data/host/[^/]*$"), SizeIs(listed.size()));
  EXPECT_THAT(copy.find("net/data/host/.*\\.txt$"), SizeIs(1));
  EXPECT_THAT(copy.find("lock$"), IsEmpty());
  EXPECT_THAT(ids_in(secondary->ask("ID=H*\n")), ElementsAre("H1", "H2"));
}

// The secondary is killed, daemon and fetch alike, while its transfer is stopped at each step in
// turn. The fetch is then left uncollected, as it is where init collects no orphans, or until it
// does: the next whole transfer still removes what it left.
TEST_F(Copy, AKillOfTheSecondaryAtAnyStepOfATransferLeavesNothingAfterTheNextWholeOne) {
  start();
  const std::size_t files = copy.find("net/data/host/[^/]*$").size();
  secondary.reset();
  // This process collects the orphans, and only once the next transfer has run.
  struct collector {
    std::vector<pid_t> orphans;
    // As subreaper this process, and not init, inherits the fetches whose daemon has died. They
    // stay zombies until the destructor waits for them, so their process ids still exist while the
    // next transfer decides whose leftovers it may remove.
    collector() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    collector(const collector&) = delete;
    collector& operator=(const collector&) = delete;
    ~collector() {
      prctl(PR_SET_CHILD_SUBREAPER, 0);
      for (const pid_t orphan : orphans) waitpid(orphan, nullptr, 0);
    }
  } uncollected;
  int n = 1;
  for (; !testing::Test::HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("kill at {}", n));
    {
      server stopped(copy, {},
                     injecting({fmt::format("FAULT_AT={}", n), "FAULT_KIND=stop", "FAULT_NAMES=1",
                                "FAULT_PATH=net/data/host/", "FAULT_MARK=struck"}));
      // Either the transfer stops at step n, or it has fewer steps, ends and leaves no child; in
      // that case the break ends the loop.
      ASSERT_TRUE(
          eventually([&] { return copy.has("struck") || stopped.daemon().children().empty(); }));
      if (!copy.has("struck")) break;
      // The fetch has to be noted while its daemon lives, since the block's end takes the server
      // away.
      std::ranges::copy(stopped.daemon().children(), std::back_inserter(uncollected.orphans));
    }
    copy.remove("struck");
    start();
    EXPECT_THAT(copy.find("net/data/host/[^/]*$"), SizeIs(files));
    EXPECT_THAT(copy.find("lock$"), IsEmpty());
    EXPECT_THAT(ids_in(secondary->ask("ID=H*\n")), ElementsAre("H1", "H2"));
    secondary.reset();
  }
  EXPECT_GT(n, 10);
}

TEST_F(Copy, TheNextTransferRemovesTheIndexLinesThatAKilledOneLeftUnsorted) {
  start();
  const words listed = copy.find("net/data/host/[^/]*$");
  // What a transfer leaves when it is killed while it sorts a large class's index lines, or while
  // its worker processes write their sorted runs.
  copy.write("net/data/host/index-exact-tmp.AbC123.ndx", "");
  copy.write("net/data/host/index-exact-tmp.AbC123.ndx.tmp", "0:1:0:1:H9\n");
  copy.write("net/data/host/index-soundex-tmp.XyZ789.ndx", "");
  copy.write("net/data/host/index-soundex-tmp.XyZ789.ndx.0.0.tmp", "0:1:0:1:H9\n");
  copy.write("net/data/host/index-soundex-tmp.XyZ789.ndx.11.23.tmp", "0:1:0:1:H9\n");
  secondary->reload();
  secondary->settle();
  EXPECT_THAT(copy.find("net/data/host/[^/]*$"), SizeIs(listed.size()));
  EXPECT_THAT(ids_in(secondary->ask("ID=H*\n")), ElementsAre("H1", "H2"));
}

TEST_F(Copy, TheNextTransferRemovesWhatAFetchLeftThatIsKilledButNotYetCollected) {
  start();
  const words listed = copy.find("net/data/host/[^/]*$");
  const pid_t uncollected = fork();
  // _exit leaves out the exit handlers and buffers that the child has copied from the test
  // program.
  if (uncollected == 0) _exit(0);
  // In /proc the state follows the name in brackets, and Z is a zombie. Until the child is one it
  // may still be running, and its locks would then be those of a live process.
  ASSERT_TRUE(eventually([&] {
    return read_file(fmt::format("/proc/{}/stat", uncollected)).value_or("").find(") Z ") !=
           std::string::npos;
  }));
  // What a large transfer leaves when it is killed while it sorts, each file with its lock.
  const std::string holder = fmt::format("{}\n", uncollected);
  for (const std::string name : {"index-exact-tmp.AbC123.ndx", "20260101000000000.AbC123.txt"}) {
    copy.write("net/data/host/" + name, "0:1:0:1:H9\n");
    copy.write("net/data/host/." + name + ".lock", holder);
  }
  copy.write("net/data/host/index-exact-tmp.AbC123.ndx.tmp", "0:1:0:1:H9\n");
  copy.write("net/data/host/index-exact-tmp.AbC123.ndx.sort/sortAbC123", "0:1:0:1:H9\n");
  copy.write("net/data/host/.local.db.write." + std::to_string(uncollected) + ".lock", holder);
  secondary->reload();
  secondary->settle();
  EXPECT_THAT(copy.find("net/data/host/[^/]*$"), SizeIs(listed.size()));
  EXPECT_THAT(copy.find("lock$|sort"), IsEmpty());
  EXPECT_THAT(ids_in(secondary->ask("ID=H*\n")), ElementsAre("H1", "H2"));
  // Collecting it earlier would free the process id, and the locks would be those of a process
  // that is plainly gone.
  waitpid(uncollected, nullptr, 0);
}

}  // namespace
}  // namespace pellar::test
