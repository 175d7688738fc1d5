/*
 * Runs the real daemon, and the programs around it, and checks from outside how it accepts,
 * limits, serves and ends sessions, how it rereads its configuration, and under which user it
 * works. Each test changes its own copy of the site, starts a server on it and then watches
 * answers, log files, /proc and the process list. As the daemon works in other processes, a test
 * either polls for an effect or first waits for a sign, such as the banner, that a session exists.
 * Log files only grow, so tests note a length or a count before an action and look at what came
 * after it.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <list>

#include "common/base/line_syntax.h"
#include "support/network.h"

namespace pellar::test {
namespace {

// The site is indexed but not loaded: the configuration is read by the programs that a test
// starts, not by the test itself. Settings that a server needs at its start must therefore be
// written before it is constructed.
struct Daemon : testing::Test {
  site example;

  void SetUp() override { example.index(); }

  // More than the kernel will buffer for a client that does not read.
  static std::string long_answers() {
    std::string lines;
    // The requests are small, 1500 times 20 bytes, but each asks for a whole schema.
    for (int n = 0; n < 1500; ++n) lines += "-schema example.com\n";
    return lines;
  }
};

TEST_F(Daemon, AnswersWhois) {
  const server pellard(example);
  // The name does not begin with "pellar", so the system's own whois is taken from the PATH.
  const outcome whois =
      run({{"whois", "-h", "127.0.0.1", "-p", std::to_string(pellard.port()), "198.51.100.20"}});
  EXPECT_THAT(values_in(whois.out, "Network-Name"),
              ElementsAre("WIDGET-SHOP", "WIDGET-NET", "EXAMPLE-NET"));
  EXPECT_TRUE(pellard.logs("CLIENT: 127.0.0.1: query response: 3 hits\n"));
}

TEST_F(Daemon, ASingleSessionRunsBehindALauncher) {
  // The second rule would turn all clients away from the daemon. A session behind a launcher must
  // still answer, while the rule for a single directive keeps working.
  example.write("hosts.deny", "status: 127.0.0.2\npellard: ALL\n");
  const int port = free_port();
  // With nofork, socat replaces itself by pellard, which then has the socket itself as its
  // standard input and output and can see the client's address.
  const process socat({{"socat", fmt::format("TCP4-LISTEN:{},reuseaddr,fork", port),
                        fmt::format("EXEC:{} -i,nofork", program_path("pellard"))},
                       example.path()});
  // The launcher gives no sign that it is listening, so new connections are tried until one brings
  // a banner; a failed connection reads as an empty line.
  ASSERT_TRUE(eventually([&] { return !client(port).line().empty(); }));
  EXPECT_THAT(ids_in(client(port).ask("shop.example.com\r\n")), ElementsAre("D2.example.com"));
  EXPECT_EQ(client(port, "127.0.0.2").ask("-status\n"),
            "%error 401 Not Authorized for Directive\n");
  EXPECT_FALSE(example.has("pellard.pid"));
}

TEST_F(Daemon, AccessRulesGovernConnectionsAndDirectivesByTheirListedNames) {
  const server pellard(example);
  // Each list covers the daemon in another way: by case-blind name, in a list with spaces or
  // commas, by a pattern on a continued line, or by an exception that leaves it in.
  for (const auto* services :
       {"PELLARD", "xfer pellard", "xfer, ALL", "xfer,\\\n pel*", "ALL EXCEPT xfer"}) {
    // Rewritten while the daemon runs and without a reload, so the rules have to be read afresh
    // for new connections.
    example.write("hosts.deny",
                  fmt::format("# rules\nclass: 127.0.0.2\n{}: 127.0.0.3\n", services));
    // Empty even without a banner: the connection is closed before a session begins.
    EXPECT_EQ(client(pellard.port(), "127.0.0.3").line(), "") << services;
  }
  example.write("hosts.deny", "class: 127.0.0.2\n");
  // An entry in the file of allowed clients can still refuse through its DENY option.
  example.append("hosts.allow", "pellard: 127.0.0.4: DENY\n");
  EXPECT_EQ(client(pellard.port(), "127.0.0.4").line(), "");
  // The rule names "class" and the client writes "-CLASSES"; the rule must hold all the same, and
  // for the listed address alone, as the next check shows.
  EXPECT_EQ(pellard.ask("-CLASSES example.com\n", "127.0.0.2"),
            "%error 401 Not Authorized for Directive\n");
  EXPECT_THAT(pellard.ask("-CLASSES example.com\n"), EndsWith("%ok\n"));
  EXPECT_TRUE(pellard.logs("127.0.0.3: rejected pellard connection"));
}

TEST_F(Daemon, RefusesSessionsBeyondItsLimitUntilOneEnds) {
  example.set("max-children", "1");
  const server pellard(example);
  std::optional<client> first(pellard.port());
  // The banner shows that the first session has started and counts towards the limit before the
  // second client comes.
  first->line();
  client second(pellard.port());
  // Closing a socket with unread data can reset the connection and lose what was sent. The refusal
  // has to arrive even so.
  second.send(std::string(100000, 'x'));
  EXPECT_THAT(second.rest(),
              EndsWith("\n%error 501 Service Not Available: exceeded max client sessions\n"));
  first.reset();
  // Polled, because the place is free only when the daemon has noticed that the first session
  // ended.
  EXPECT_TRUE(eventually([&] { return pellard.ask("-quit\n") == "%ok\n"; }));
}

// One client address holds at most half of the sessions, and the others are still served.
TEST_F(Daemon, OneAddressHoldsAtMostHalfOfTheSessions) {
  const std::string refused = "\n%error 501 Service Not Available: exceeded max client sessions\n";
  example.set("deadman-time", "10");  // a session that should have been refused ends in time
  // The half is rounded down: of 3 sessions, one address gets 1.
  for (const auto& [most, per_address] : {std::pair{8, 4}, std::pair{3, 1}, std::pair{2, 1}}) {
    example.set("max-children", std::to_string(most));
    const server pellard(example);
    std::list<client> held;
    for (int n = 0; n < per_address; ++n) {
      // Waiting for "%ok" makes sure that the session is running, and holdconnect keeps it there,
      // before the next client is counted against it.
      EXPECT_EQ(held.emplace_back(pellard.port()).ask("-holdconnect on\n"), "%ok\n") << most;
    }
    // A refusal comes only after a pause, so that a client that comes straight back after each
    // takes little of the processors' time however fast it is.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(client(pellard.port()).rest(), EndsWith(refused)) << most;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << most;
    // The address above has used up its share, but the total has not been reached, so another
    // address must get in.
    EXPECT_EQ(client(pellard.port(), "127.0.0.2").ask("-holdconnect on\n"), "%ok\n") << most;
  }
}

// The sessions of one address crypt one at a time: while one holds the turn of its address, the
// others of that address wait for it, and those of another address do not.
TEST_F(Daemon, TheSessionsOfOneAddressCryptOneAtATime) {
  example.set("max-children", "8");
  server pellard(example);
  EXPECT_EQ(pellard.ask("-quit\n"), "%ok\n");
  // The daemon's file of turns, opened here to hold the turn of 127.0.0.1 as a session would.
  unique_fd turns;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pellard.daemon().pid()))) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("/memfd:")) {
      // Opening the link under /proc reaches the same file in memory, so a lock set here stands in
      // the way of the sessions' locks. Such locks belong to the process: closing any descriptor
      // of the file here would give up the turn.
      turns = unique_fd(open(entry.path().c_str(), O_RDWR | O_CLOEXEC));
    }
  }
  ASSERT_TRUE(turns);
  const off_t loopback = 0x7f000001;
  struct flock place {};
  place.l_type = F_WRLCK;
  place.l_whence = SEEK_SET;
  place.l_start = loopback;
  place.l_len = 1;
  // F_SETLK does not wait, so the test fails at once if something else holds the turn.
  ASSERT_EQ(fcntl(turns.get(), F_SETLK, &place), 0);

  const std::string asked = "-security on request crypt-pw example\nC1.example.com\n";
  const auto phones_for = [&](client&& asker) {
    asker.send(asked);
    return values_in(asker.rest(), "Phone");
  };
  client waiting(pellard.port());
  waiting.send(asked);
  const auto waits_for_its_turn = [&] {
    // A waiting lock is listed in /proc/locks with "->" before its type and with its first and
    // last byte at the end of the line. For one byte both are the same number, hence the offset
    // twice.
    const std::string waiter = fmt::format(" {0} {0}", loopback);
    return std::ranges::any_of(
        split_list(read_file("/proc/locks").value_or(""), '\n'), [&](std::string_view line) {
          return line.find("-> POSIX") != std::string_view::npos && line.ends_with(waiter);
        });
  };
  EXPECT_TRUE(eventually(waits_for_its_turn));
  EXPECT_THAT(phones_for(client(pellard.port(), "127.0.0.2")), SizeIs(1));

  place.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(turns.get(), F_SETLK, &place), 0);
  // The client that was seen waiting gets its answer on the same connection once the turn is free.
  EXPECT_THAT(values_in(waiting.rest(), "Phone"), SizeIs(1));
  EXPECT_THAT(phones_for(client(pellard.port())), SizeIs(1));
}

TEST_F(Daemon, ACrowdOfSilentRefusedClientsKeepsTheProcessesNearTheLimit) {
  example.set("max-children", "1");
  server pellard(example);
  client held(pellard.port());
  // Takes the only place, so that each client in the crowd is refused.
  held.ask("-holdconnect on\n");
  // A refused process has a tenth of a second, so a new client every 5 ms finds few of them; with
  // a second each, it would find about 200.
  std::list<client> crowd;
  std::size_t most = 0;
  for (int n = 0; n < 300; ++n) {
    // Kept in the list and therefore connected: a refused process has to end by its own time
    // limit, not because its client left.
    crowd.emplace_back(pellard.port());
    usleep(5000);
    most = std::max(most, pellard.daemon().children().size());
  }
  EXPECT_LT(most, 80);
  // What remains is the session of the client that was let in.
  EXPECT_TRUE(eventually([&] { return pellard.daemon().children().size() == 1; }));
  EXPECT_THAT(crowd.back().rest(),
              EndsWith("\n%error 501 Service Not Available: exceeded max client sessions\n"));
  EXPECT_THAT(held.ask("-quit\n"), "%ok\n");
}

TEST_F(Daemon, TheWholeAnswerArrivesThoughTheClientSentMoreThanWasRead) {
  const server pellard(example);
  client greedy(pellard.port());
  // Sending needs a thread of its own. Nobody would read the answers while this thread was blocked
  // in send, so the session would stop reading and both sides would wait for each other. The
  // thread is declared after the client and so is joined before the client goes.
  const std::jthread sender(
      [&] { greedy.send(long_answers() + "example.com\n" + std::string(50000, 'x')); });
  EXPECT_THAT(ids_in(greedy.rest()), ElementsAre("D1.example.com"));
}

// A session looks for its client before each request that it has read: one that sent many and
// left, with its banner read or not, or reset, costs the work of two requests at most.
TEST_F(Daemon, AClientThatSendsAndLeavesCostsTwoRequestsAtMost) {
  server pellard(example);
  std::string pairs = "-holdconnect on\n";
  for (int n = 0; n < 30; ++n) {
    // Each pair holds one query, so a session that worked through everything would log 30.
    pairs += fmt::format("-security on request crypt-pw made-up-{}\nbob@example.com\n", n);
  }
  const struct {
    bool reads_banner, resets;
  } leavers[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  long before = 0;
  for (const auto& [reads_banner, resets] : leavers) {
    // The process that would read first is held until the client has gone, so that what the
    // session works through does not depend on how soon the client's leaving arrives.
    pid_t held = 0;
    {
      // Lives in an inner block, so that the connection is closed before the held process goes on.
      std::optional<client> leaving;
      if (reads_banner) {
        // The process that is there after the banner and was not there before is the session of
        // this client.
        const auto others = pellard.daemon().children();
        leaving.emplace(pellard.port());
        EXPECT_THAT(leaving->line(), StartsWith("%rwhois"));
        for (const pid_t child : pellard.daemon().children()) {
          if (std::ranges::find(others, child) == others.end()) held = child;
        }
        ASSERT_NE(held, 0);
        kill(held, SIGSTOP);
      } else {
        held = pellard.daemon().pid();
        // With the daemon stopped, the kernel still completes the connection and queues it, so the
        // client can connect, send and leave before it is accepted.
        kill(held, SIGSTOP);
        leaving.emplace(pellard.port());
      }
      leaving->send(pairs);
      // Lingering for zero seconds makes close send a reset instead of an orderly end.
      const linger now{1, 0};
      if (resets) setsockopt(leaving->fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    kill(held, SIGCONT);
    pellard.settle();
    const long queries = count_of(pellard.log(), "query: ");
    // The log keeps the queries of the earlier rounds, so the difference is what this client cost.
    EXPECT_LE(queries - before, 2) << reads_banner << resets;
    before = queries;
  }
}

TEST_F(Daemon, DropsAClientThatDribblesALine) {
  example.set("deadman-time", "1");
  const server pellard(example);
  client slow(pellard.port());
  const std::jthread sender([&](const std::stop_token& stop) {
    // Ten bytes a second, so the session never goes idle for as long as its limit; the limit must
    // apply to the whole line.
    for (; !stop.stop_requested(); usleep(100000)) slow.send("x");
  });
  EXPECT_EQ(slow.answer(), "%error 503 Idle Time Exceeded\n");
}

TEST_F(Daemon, HundredsOfBadClientsLeaveNothingBehind) {
  example.set("deadman-time", "2");
  server pellard(example);
  // The daemon holds a class's files for its sessions only while they are too new to be told apart
  // from their successors, so those come and go with the registrations; every other descriptor
  // stays.
  const auto descriptors = [&] {
    long count = 0;
    for (const auto& fd :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pellard.daemon().pid()))) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(fd.path(), error);
      count += target.find("/data/") == std::string::npos ? 1 : 0;
    }
    return count;
  };
  // One session is served before the first count, so that anything the daemon opens with it and
  // keeps is in both counts.
  EXPECT_THAT(pellard.ask("-quit\n"), "%ok\n");
  const auto before = descriptors();
  std::list<client> clients;
  for (int n = 0; n < 300; ++n) {
    const client& next = clients.emplace_back(pellard.port());
    // Clients 0, 30, 60 and so on ask for long answers and never read them.
    if (n % 30 == 0) next.send(long_answers());
    // A third of the clients stop in the middle of a registration and stay connected, with a line
    // cut short.
    if (n % 3 == 1) next.send("-register on add a@example.com\nGuard-Info:secret\nhalf a li");
    // Another third leave right after sending. Among them, numbers such as 20 and 50 send a whole
    // registration, and the others ask for a transfer.
    if (n % 3 == 2) {
      next.send(n % 10 == 0 ? registering("add", contact(fmt::format("{}@example.com", n)))
                            : "-xfer example.com\n");
      clients.pop_back();
    }
  }
  EXPECT_THAT(pellard.ask("-quit\n"), "%ok\n");
  // The clients still in the list are connected, so their sessions have to end by the time limit
  // of two seconds.
  pellard.settle();
  EXPECT_EQ(descriptors(), before);
  EXPECT_THAT(example.find("lock|tmp\\."), IsEmpty());
  // The half-sent registrations had already passed on their "secret", which must not stay behind
  // in a spool file.
  for (const auto& [name, text] : example.snapshot("register_spool"))
    EXPECT_THAT(text, Not(HasSubstr("secret")));
}

TEST_F(Daemon, RereadsItsConfigurationOnHangupAndKeepsItWhenItCannot) {
  example.set("err-log-file", "errors.log");
  server pellard(example);
  client earlier(pellard.port());
  // Makes sure that this session exists before the reload; it has to keep the old contact while
  // new sessions show the new one.
  earlier.line();
  example.set("server-contact", "new");
  pellard.reload();
  EXPECT_THAT(pellard.ask("-status\n"), HasSubstr("contact:new"));
  EXPECT_THAT(earlier.ask("-status\n"), HasSubstr("contact:hostmaster"));
  EXPECT_TRUE(pellard.logs("1 child(ren) did not reinitialize"));

  const auto answers = [&] {
    return pellard.ask("shop.example.com\n") + pellard.ask("198.51.100.20\n") +
           pellard.ask("-status\n");
  };
  const std::string before = answers();
  struct mistake {
    std::string file, from, to, why;
  };
  // Each entry breaks one setting by a misspelt or missing path and names the reason that has to
  // be logged.
  const mistake mistakes[] = {
      {"pellard.auth_area", "data-dir: example.com/data", "data-dir: example.com/dta",
       "auth area data dir 'example.com/dta' unreadable"},
      {"pellard.auth_area", "soa-file: net-198.051.100.000-24/soa",
       "soa-file: net-198.051.100.000-24/sao", "auth area soa file 'net-198.051.100.000-24/sao'"},
      {"pellard.conf", "punt-file: pellard.root", "punt-file: pellard.rot",
       "pellard.rot' does not exist"},
      {"pellard.conf", "default-log-file: pellard.log", "default-log-file: gone/pellard.log",
       "could not open log file 'gone/pellard.log'"},
  };
  for (const auto& [file, from, to, why] : mistakes) {
    SCOPED_TRACE(to);
    const std::string good = example.read(file);
    example.replace(file, from, to);
    // The same message comes in each round, so the search starts at the present end of the log.
    const std::size_t logged = example.read("errors.log").size();
    pellard.daemon().signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
      return example.read("errors.log").find("keeping the one in force", logged) !=
             std::string::npos;
    }));
    EXPECT_THAT(example.read("errors.log").substr(logged), HasSubstr(why));
    EXPECT_EQ(answers(), before);
    // What a running daemon survives by keeping its old configuration must stop a program that
    // starts afresh and has none to keep.
    const outcome checked = example.run({"pellard", "-i"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_THAT(checked.err, EndsWith("error: the configuration cannot be read; exiting\n"));
    // Restored before the next round, so that each mistake is tested alone.
    example.write(file, good);
  }
  EXPECT_TRUE(pellard.daemon().is_running());

  // After all the refused attempts a sound configuration must still be taken.
  example.set("server-contact", "newer");
  pellard.reload();
  EXPECT_THAT(pellard.ask("-status\n"), HasSubstr("contact:newer"));
}

TEST_F(Daemon, KeepsItsAreasWhenAHangupFindsNoneAndWarnsOfNoneAtStartUp) {
  example.set("err-log-file", "errors.log");
  example.set("warn-log-file", "warnings.log");
  server pellard(example);
  const auto answers = [&] {
    return pellard.ask("shop.example.com\n") + pellard.ask("198.51.100.20\n");
  };
  const std::string before = answers();
  const std::string good = example.read("pellard.auth_area");
  // Emptied, cut short before its first record ends, or left with nothing but comments.
  for (const std::string& cut :
       {std::string(), good.substr(0, good.find("soa-file")), std::string("# none yet\n---\n")}) {
    SCOPED_TRACE(cut);
    example.write("pellard.auth_area", cut);
    const std::size_t logged = example.read("errors.log").size();
    pellard.daemon().signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
      return example.read("errors.log")
                 .find("the configuration names no authority area; keeping the one in force",
                       logged) != std::string::npos;
    }));
    EXPECT_EQ(answers(), before);
    const std::size_t warned = example.read("warnings.log").size();
    // A start without areas is allowed, with status 0 and a warning, although a hangup refuses the
    // same file.
    const outcome checked = example.run({"pellard", "-i"}, "-status\n");
    EXPECT_EQ(checked.status, 0);
    EXPECT_THAT(example.read("warnings.log").substr(warned),
                HasSubstr("the configuration names no authority area"));
  }
  example.write("pellard.auth_area", good);
  pellard.reload();
  EXPECT_EQ(answers(), before);
}

// The daemon reads ahead for the sessions that it starts: after a reload they must find each class
// where the new configuration puts it, not where the old one did.
TEST_F(Daemon, AfterAHangupItsSessionsReadTheClassesWhereTheNewConfigurationPutsThem) {
  const std::string moved = net_area + "/data/moved";
  // Copied together with its index, which does not know the record that is appended next until the
  // indexer runs below.
  ASSERT_EQ(example.run({"cp", "-a", networks, moved}).status, 0);
  example.append(
      moved + "/networks.txt",
      "---\nID:N9.198.51.100.0/24\nNetwork-Name:MOVED-NET\nIP-Network:198.51.100.128/25\n"
      "Org-Name:Moved\nTech-Contact:C1.example.com\nUpdated:20260101000000000\n");
  server pellard(example);
  EXPECT_THAT(values_in(pellard.ask("198.51.100.200\n"), "Network-Name"),
              ElementsAre("EXAMPLE-NET"));
  example.replace(net_area + "/schema", "dbdir: " + networks, "dbdir: " + moved);
  // Run after the schema has changed, so that the indexer finds the class in its new directory,
  // and before the daemon is told to reload.
  const outcome indexed =
      example.run({"pellar_indexer", "-i", "-C", "network", "-A", "198.51.100.0/24", "-s", ".txt"});
  ASSERT_EQ(indexed.status, 0) << indexed.err;
  // Repeated, as a later reload must not bring the old place back either.
  for (int round = 0; round < 3; ++round) {
    pellard.reload();
    EXPECT_THAT(values_in(pellard.ask("198.51.100.200\n"), "Network-Name"),
                ElementsAre("MOVED-NET", "EXAMPLE-NET"));
  }
}

TEST_F(Daemon, AnAlarmLeavesItServing) {
  server pellard(example);
  // The default action of SIGALRM would end the daemon.
  pellard.daemon().signal(SIGALRM);
  EXPECT_EQ(pellard.ask("-quit\n"), "%ok\n");
  EXPECT_TRUE(pellard.daemon().is_running());
  EXPECT_TRUE(example.has("pellard.pid"));
}

TEST_F(Daemon, OnlyTheDaemonRemovesThePidFile) {
  server pellard(example);
  client session(pellard.port());
  // Without the banner there might be no child yet, and at(0) would throw.
  session.line();
  kill(pellard.daemon().children().at(0), SIGTERM);
  EXPECT_EQ(session.rest(), "");
  EXPECT_TRUE(pellard.logs("NONE: Exiting"));
  // The session that was ended by the signal must leave the file alone, since it belongs to its
  // parent.
  EXPECT_EQ(example.read("pellard.pid"), fmt::format("{}\n", pellard.daemon().pid()));
  // The configuration names the port that the first daemon holds, so this start has to fail.
  EXPECT_EQ(example.run({"pellard"}).status, 1);
  EXPECT_TRUE(pellard.logs("run_daemon: Can not bind socket"));

  pellard.daemon().signal(SIGINT);
  EXPECT_EQ(pellard.daemon().wait().status, 0);
  EXPECT_FALSE(example.has("pellard.pid"));
}

TEST_F(Daemon, GoesIntoTheBackgroundAndMakesNoFileWritableForAll) {
  // An empty mask is inherited by the daemon, so the mode checked below is the daemon's own doing.
  // The test's mask is put back as soon as the program has returned.
  const mode_t mask = umask(0);
  const int port = free_port();
  example.set("local-port", std::to_string(port));
  // setsid takes pellard out of the process group that run() kills on its return; otherwise the
  // daemon could die with the process that started it. With -w it passes on the exit status.
  const outcome started = example.run({"setsid", "-w", program_path("pellard"), "-V"});
  umask(mask);
  EXPECT_EQ(started.status, 0);
  EXPECT_THAT(started.err, HasSubstr(fmt::format("\nlocal-port:       {}\n", port)));
  // Asked without polling: the port has to be open by the time the starting process exits.
  ASSERT_EQ(client(port).ask("-quit\n"), "%ok\n");
  EXPECT_EQ(get_path_status(example.path("pellard.log"))->st_mode & 0777, 0644);
  // The daemon is no child of the test, so its number comes from its file, and the removal of that
  // file shows that it has ended.
  kill(std::stoi(example.read("pellard.pid")), SIGTERM);
  EXPECT_TRUE(eventually([&] { return !example.has("pellard.pid"); }));
}

TEST_F(Daemon, AFailedForkDropsOneConnection) {
  // The name is relative to the daemon's working directory, the site. The file does not exist yet,
  // so the daemon starts normally, and forks fail while it is there.
  const server pellard(example, {}, injecting({"FAULT_FORK=no-forks"}));
  example.write("no-forks", "");
  EXPECT_EQ(client(pellard.port()).rest(), "");
  EXPECT_TRUE(pellard.logs("run_daemon: fork error"));
  example.remove("no-forks");
  EXPECT_EQ(pellard.ask("-quit\n"), "%ok\n");
}

TEST_F(Daemon, RunsChrootedAsAnotherUser) {
  example.set("root-dir", example.path());
  example.set("punt-file", example.path("pellard.root"));
  example.set("chrooted", "yes");
  example.set("userid", "nobody");
  // Without root the daemon must refuse to start rather than run unprotected, and that is all that
  // can be tested.
  if (getuid() != 0) {
    const outcome refused = example.run({"pellard"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(
        refused.err,
        MatchesRegex("error: Must be root to perform chroot\n.*Security setup failed! Exiting.\n"));
    return;
  }
  // Made before the change of owner, so that the log belongs to the user that writes it later;
  // emptying it again keeps its owner.
  example.write("pellard.log", "");
  example.run({"chown", "-R", "nobody", "."});
  server pellard(example, {"-c", example.path("pellard.conf")});
  const passwd* const nobody = getpwnam("nobody");
  // The real, effective and saved user must all have changed, or the process could return to root.
  // Root's other groups must be gone as well.
  EXPECT_THAT(read_file(fmt::format("/proc/{}/status", pellard.daemon().pid())).value(),
              AllOf(HasSubstr(fmt::format("Uid:\t{0}\t{0}\t{0}\t", nobody->pw_uid)),
                    HasSubstr(fmt::format("Groups:\t{} \n", nobody->pw_gid))));
  // The files now have to be found from inside the new root and read without root's rights.
  pellard.reload();
  EXPECT_THAT(
      pellard.ask(registering("add", contact("new@example.com")) +
                  "new@example.com or example.de\n"),
      AllOf(HasSubstr("contact:Email:new@example.com"), EndsWith("root.example.net:4321\n%ok\n")));
}

TEST_F(Daemon, AToolRunAsRootAndAServerRunAsAnotherUserEachReadWhatTheOtherWrote) {
  if (getuid() != 0) GTEST_SKIP() << "only root can run the server as another user";
  example.set("userid", "nobody");
  example.write("pellard.log", "");
  example.run({"chown", "-R", "nobody", "."});
  // Under a umask that keeps everything from others.
  const auto as_root = [&](const words& argv) {
    // The second "sh" becomes $0 of the script, so that "$@" holds the program and its arguments.
    words line = {"sh", "-c", "umask 077 && exec \"$@\"", "sh", program_path(argv[0])};
    line.insert(line.end(), argv.begin() + 1, argv.end());
    return example.run(line);
  };
  ASSERT_EQ(as_root({"pellar_indexer", "-i", "-s", ".txt"}).status, 0);
  const server pellard(example);
  // Works only if the index that root has just written under that mask can be read by the server's
  // user.
  EXPECT_THAT(ids_in(pellard.ask("bob@example.com\n")), ElementsAre("C2.example.com"));
  for (const auto* email : {"a@b.c", "d@b.c"}) {
    EXPECT_THAT(pellard.ask(registering("add", contact(email))), EndsWith("%ok\n"));
  }
  // Root now rewrites what the server's user has added. The query that follows needs all three
  // records, the old one and both new ones.
  ASSERT_EQ(as_root({"pellar_repack", "-C", "contact"}).status, 0);
  EXPECT_THAT(ids_in(pellard.ask("a@b.c or bob@example.com or d@b.c\n")), SizeIs(3));

  const passwd* const nobody = getpwnam("nobody");
  const words written = example.find("\\.ndx$|local\\.db$");
  // Makes sure that files from the registrations are among those checked, so the loop cannot pass
  // on an empty list.
  EXPECT_THAT(written, Contains(ContainsRegex("addind-exact-[0-9]+\\.ndx$")));
  for (const auto& name : written) {
    const auto status = get_path_status(example.path(name));
    EXPECT_EQ(status->st_uid, nobody->pw_uid) << name;
    if (name.ends_with(".ndx")) {
      EXPECT_EQ(status->st_mode & 0777, 0600) << name;
    }
  }
}

}  // namespace
}  // namespace pellar::test
