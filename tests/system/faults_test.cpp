// Failing disks and sudden deaths.
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/network.h"

namespace pellar::test {
namespace {

const std::string change_bob =
    registering("mod", stored("C2.example.com") + "_NEW_\n" + contact("bob@example.net"));

// Runs `attempt` on a fresh site with the fault at each write, sync and rename in turn (with
// `names`, each link and unlink too), and `check` after each, until a run has no such call left.
void at_every_step(std::string_view kind, const std::function<void(const site&)>& prepare,
                   const std::function<outcome(const site&, const words&)>& attempt,
                   const std::function<void(const site&, const outcome&)>& check,
                   bool names = false) {
  const site prepared;
  prepared.index();
  prepare(prepared);
  for (int n = 1; !testing::Test::HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("{} at {}", kind, n));
    const site example;
    example.run({"cp", "-rT", prepared.path(), "."});
    const outcome result = attempt(
        example, injecting({fmt::format("FAULT_AT={}", n), fmt::format("FAULT_KIND={}", kind),
                            "FAULT_MARK=struck", names ? "FAULT_NAMES=1" : "FAULT_NAMES=0"}));
    if (!example.has("struck")) {
      EXPECT_THAT(result.out, ContainsRegex("(%ok|done.)\n$"));
      EXPECT_GT(n, 4);
      return;
    }
    check(example, result);
  }
}

std::string contacts_in(const site& example) {
  return example.ask(
      "-holdconnect on\nID=C* or ID=2* or bob*\nname=\"pat doe\"\n-xfer example.com\n");
}

void remove_stale_locks(const site& example) {
  for (const auto& lock : example.find("\\.lock$")) example.remove(lock);
}

// The entries of a class's list, each as its tags and values.
std::vector<std::map<std::string, std::string>> entries_in(const site& example) {
  std::vector<std::map<std::string, std::string>> entries(1);
  std::istringstream list(example.read(contacts + "/local.db"));
  for (std::string line; std::getline(list, line);) {
    if (line == "---") {
      entries.emplace_back();
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      entries.back()[line.substr(0, colon)] = line.substr(colon + 1);
    }
  }
  return entries;
}

// What a program left in the class directory: files that the list does not name, other than the
// list's own and the temporary file of a lock's taker, and entries that stay locked.
words leftovers_in(const site& example) {
  std::set<std::string> listed;
  words left;
  for (auto& entry : entries_in(example)) {
    listed.insert(entry["file"]);
    if (entry["lock"] == "ON") left.push_back("locked " + entry["file"]);
  }
  const testing::Matcher<std::string> ours = ContainsRegex("/local\\.db[^/]*$|\\.[0-9]+\\.lock$");
  for (const auto& path : example.find("^" + contacts + "/.")) {
    if (!listed.contains(path) && !ours.Matches(path)) left.push_back(path);
  }
  return left;
}

// Listed files in use whose size is not the one that the list gives.
words misfits_in(const site& example) {
  words misfits;
  for (auto& entry : entries_in(example)) {
    if (entry["lock"] != "OFF") continue;
    const std::string size = std::to_string(example.read(entry["file"]).size());
    if (size != entry["size"]) misfits.push_back(entry["file"] + " of " + size + " bytes");
  }
  return misfits;
}

void expect_failures_to_change_nothing(
    const words& argv, const std::string& input, const std::string& failure,
    const std::function<void(const site&)>& prepare = [](auto&) {}) {
  std::string before;
  std::string status;
  const auto prepare_and_look = [&](const site& example) {
    prepare(example);
    before = contacts_in(example);
    status = example.ask("-status\n");
  };
  const auto attempt = [&](const site& example, const words& fault) {
    return example.run(argv, input, fault);
  };
  for (const std::string_view kind : {"once", "lasting"}) {
    at_every_step(kind, prepare_and_look, attempt, [&](const site& example, const outcome& result) {
      EXPECT_THAT(result.out, EndsWith(failure));
      EXPECT_EQ(contacts_in(example), before);
      EXPECT_THAT(example.find("lock$|tmp\\.|\\.new\\.|\\.write|\\.replaces$"), IsEmpty());
      EXPECT_THAT(misfits_in(example), IsEmpty());
      // On a disk that stays full, a count may be left wrong.
      EXPECT_TRUE(kind == "lasting" || example.ask("-status\n") == status);
    });
  }
}

const std::string unidentified = "%error 402 Unidentified Error\n";

TEST(FailedWrites, UndoAnAddition) {
  expect_failures_to_change_nothing({"pellard", "-i"}, registering("add", contact("a@b.c")),
                                    unidentified);
}

TEST(FailedWrites, UndoAModification) {
  expect_failures_to_change_nothing({"pellard", "-i"}, change_bob, unidentified);
}

TEST(FailedWrites, UndoADeletion) {
  expect_failures_to_change_nothing({"pellard", "-i"}, registering("del", stored("C2.example.com")),
                                    unidentified);
}

TEST(FailedWrites, FailAnIndexBuild) {
  expect_failures_to_change_nothing(
      {"pellar_indexer", "-C", "contact", "-s", ".txt"}, "", "indexing failed\n",
      [](const site& example) { example.write(contacts + "/new.txt", contact("a@b.c")); });
}

TEST(FailedWrites, FailARepack) {
  expect_failures_to_change_nothing(
      {"pellar_repack", "-d"}, "", "repack failed\n",
      [](const site& example) { example.ask(registering("add", contact("a@b.c"))); });
}

TEST(Kills, AtAnyStepOfAModificationLeaveTheOldRecordTheNewOneOrBoth) {
  const auto attempt = [](const site& example, const words& fault) {
    return example.run({"pellard", "-i"}, change_bob, fault);
  };
  at_every_step(
      "kill", [](auto&) {}, attempt,
      [](const site& example, const outcome&) {
        EXPECT_THAT(values_in(example.ask("ID=C2.example.com\n"), "Email"), Not(IsEmpty()));
        remove_stale_locks(example);
        EXPECT_THAT(ids_in(example.ask(registering("add", contact("a@b.c")) + "a@b.c\n")),
                    SizeIs(2));
      });
}

// Each answer of the ID is read after the next change of its class: the one that a retry is, or an
// addition.
TEST(Kills, AtAnyStepOfAModificationLeaveItsIdAnsweringOneRecordAndSoDoesARetry) {
  const auto attempt = [](const site& example, const words& fault) {
    return example.run({"pellard", "-i"}, change_bob, fault);
  };
  const auto answers = [](const site& example) {
    return values_in(example.ask("ID=C2.example.com\n"), "Email");
  };
  at_every_step(
      "kill", [](auto&) {}, attempt,
      [&](const site& example, const outcome&) {
        const site added;
        added.run({"cp", "-rT", example.path(), "."});
        EXPECT_EQ(last_line(added.ask(registering("add", contact("a@b.c")))), "%ok");
        EXPECT_THAT(answers(added), SizeIs(1));
        EXPECT_THAT(added.find("\\.replaces$"), IsEmpty());

        // The client was not told, and sends the change again.
        EXPECT_THAT(last_line(example.ask(change_bob)),
                    testing::AnyOf("%ok", "%error 325 Failed to Update Outdated Object"));
        EXPECT_THAT(answers(example), ElementsAre("bob@example.net"));
        EXPECT_EQ(last_line(example.ask(registering("add", contact("a@b.c")))), "%ok");
        EXPECT_THAT(answers(example), ElementsAre("bob@example.net"));
        EXPECT_THAT(example.find("\\.replaces$"), IsEmpty());
      },
      true);
}

// A session that has just swept the class does not sweep it again before it changes it. Its retry
// of a modification that was killed meanwhile, the locks that it left gone, still leaves one
// record.
TEST(Kills, OfAModificationBetweenItsRecordsLeaveTheRetryOfAHeldSessionOneRecord) {
  const site example;
  example.index();
  const server pellard(example);
  client held(pellard.port());
  held.ask("-holdconnect on\n");
  const auto submit = [&](const std::string& lines) {
    held.send(lines);
    held.answer();
    return last_line(held.answer());
  };
  ASSERT_EQ(submit(registering("add", contact("a@b.c"))), "%ok");
  // Killed as it marks the old record, the new one listed.
  example.run({"pellard", "-i"}, change_bob,
              injecting({"FAULT_AT=1", "FAULT_KIND=kill", "FAULT_PATH=/contacts.txt",
                         "FAULT_MARK=struck"}));
  ASSERT_TRUE(example.has("struck"));
  const std::string bob = "ID=C2.example.com\n";
  ASSERT_THAT(values_in(pellard.ask(bob), "Email"), SizeIs(2));
  remove_stale_locks(example);
  EXPECT_EQ(submit(change_bob), "%ok");
  EXPECT_THAT(values_in(pellard.ask(bob), "Email"), ElementsAre("bob@example.net"));
}

TEST(Kills, AtAnyStepOfAModificationLeaveNoLockThatStopsTheNextChange) {
  const auto attempt = [](const site& example, const words& fault) {
    return example.run({"pellard", "-i"}, change_bob, fault);
  };
  at_every_step(
      "kill", [](auto&) {}, attempt,
      [](const site& example, const outcome&) {
        const outcome added =
            example.run({"pellard", "-i"}, registering("add", contact("a@b.c")) + "a@b.c\n");
        EXPECT_THAT(ids_in(added.out), SizeIs(2));
        // Only the temporary file of a taker that was killed may stay.
        EXPECT_THAT(example.find("(^|/)\\.[^/]*[^0-9/]\\.lock$"), IsEmpty());
      });
}

TEST(Stops, OfALockHolderCostTheNextRegistrationOnlyTheWaitForTheLock) {
  const site example;
  example.index();
  // The first session to write a contact's data file stops there, holding the area's lock.
  server pellard(example, {},
                 injecting({"FAULT_AT=1", "FAULT_KIND=stop", "FAULT_PATH=/" + contacts + "/",
                            "FAULT_MARK=stopped"}));
  client holder(pellard.port());
  holder.send(registering("add", contact("held@b.c")));
  ASSERT_TRUE(eventually([&] { return example.has("stopped"); }));
  EXPECT_EQ(last_line(pellard.ask(registering("add", contact("next@b.c")))),
            "%error 402 Unidentified Error");
  EXPECT_TRUE(pellard.logs("gave up waiting for the lock on 'example.com/data'"));
  for (const pid_t child : pellard.daemon().children()) kill(child, SIGCONT);
  EXPECT_EQ(holder.answer(), "%ok\n");
  EXPECT_THAT(holder.answer(), EndsWith("%ok\n"));
  EXPECT_THAT(ids_in(pellard.ask("held@b.c or next@b.c\n")), SizeIs(1));
}

TEST(Stops, OfAListLockHolderOrOfATakerJudgingItCostAnAdditionOneWaitInAll) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  // A taker that is stopped while it judges a lock left by a process that has ended holds the
  // kernel's lock of its file.
  for (const auto& [holder, judged] : {std::pair{getpid(), false}, std::pair{ended, true}}) {
    SCOPED_TRACE(judged ? "judged" : "held");
    const site example;
    example.index();
    const std::string lock = contacts + "/.local.db.write.lock";
    example.write(lock, fmt::format("{}\n", holder));
    const unique_fd judging = open_file(example.path(lock), O_RDONLY);
    ASSERT_TRUE(!judged || flock(judging.get(), LOCK_EX) == 0);
    EXPECT_EQ(last_line(example.ask(registering("add", contact("a@b.c")))),
              "%error 402 Unidentified Error");
    // Each wait that runs out says so; the later ones are not waited.
    const std::string log = example.read("pellard.log");
    EXPECT_EQ(count_of(log, "gave up waiting"), 1) << log;
    EXPECT_THAT(log, HasSubstr("this change has spent its time to wait for locks"));
    EXPECT_THAT(ids_in(example.ask("a@b.c\n")), IsEmpty());
  }
}

// The rebuild stops once it writes its first index file, long after it has read the class.
TEST(Stops, OfARebuildMakeRegistrationsWaitAndThenFailWithNothingChanged) {
  const site example;
  example.index();
  const server pellard(example);
  const std::string both = "-holdconnect on\nalice@example.com\nbob@example.com\n";
  const std::string before = pellard.ask(both);
  ASSERT_THAT(ids_in(before), ElementsAre("C1.example.com", "C2.example.com"));
  process rebuild(
      {{"pellar_indexer", "-i", "-s", ".txt"},
       example.path(),
       "",
       injecting({"FAULT_AT=1", "FAULT_KIND=stop", "FAULT_PATH=.ndx", "FAULT_MARK=stopped"})});
  ASSERT_TRUE(eventually([&] { return example.has("stopped"); }));
  const std::string changes[] = {
      registering("add", contact("alice@example.com")),
      registering("del", stored("C2.example.com")),
  };
  for (const auto& change : changes) {
    EXPECT_EQ(last_line(pellard.ask(change)), "%error 402 Unidentified Error") << change;
  }
  EXPECT_EQ(pellard.ask(both), before);
  rebuild.signal(SIGCONT);
  EXPECT_EQ(rebuild.wait().out, "done.\n");
  EXPECT_EQ(pellard.ask(both), before);
  EXPECT_EQ(last_line(pellard.ask(changes[0])), "%error 324 Primary Key Not Unique");
}

TEST(Kills, AtAnyStepOfAnAdditionLeaveTheWholeRecordOrNothingThatARetryOrARebuildTakesUp) {
  const std::string adding = registering("add", contact("a@b.c"));
  const auto attempt = [&](const site& example, const words& fault) {
    return example.run({"pellard", "-i"}, adding, fault);
  };
  at_every_step(
      "kill", [](auto&) {}, attempt,
      [&](const site& example, const outcome&) {
        // The retry changes the class only when nothing of the record was left.
        const std::string retried = last_line(example.ask(adding));
        EXPECT_THAT(retried, testing::AnyOf("%ok", "%error 324 Primary Key Not Unique"));
        if (retried == "%ok") {
          EXPECT_THAT(leftovers_in(example), IsEmpty());
        }
        EXPECT_EQ(example.run({"pellar_indexer", "-i", "-s", ".txt"}).out, "done.\n");
        EXPECT_THAT(ids_in(example.ask("a@b.c\n")), SizeIs(1));
        EXPECT_THAT(leftovers_in(example), IsEmpty());
      });
}

TEST(Kills, AtAnyStepOfAnAdditionLeaveNothingBesideTheSoaFileAfterTheNextRegistration) {
  const auto attempt = [](const site& example, const words& fault) {
    return example.run({"pellard", "-i"}, registering("add", contact("a@b.c")), fault);
  };
  at_every_step(
      "kill", [](auto&) {}, attempt,
      [](const site& example, const outcome&) {
        EXPECT_EQ(last_line(example.ask(registering("add", contact("d@e.f")))), "%ok");
        EXPECT_THAT(example.find("^example\\.com/[^/]*soa."), IsEmpty());
      });
}

TEST(Kills, WhileTakingALockLeaveATemporaryFileThatTheNextRegistrationRemoves) {
  const site example;
  example.index();
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const words left = {fmt::format("example.com/.soa.{}.lock", ended),
                      fmt::format("{}/.local.db.write.{}.lock", contacts, ended),
                      fmt::format("{}/.20261230000000000.abc123.txt.{}.lock", contacts, ended)};
  const std::string id = fmt::format("{}\n", ended);
  for (const auto& name : left) example.write(name, id);
  const words kept = {
      // Its taker runs, and may link it yet.
      fmt::format("{}/.local.db.write.{}.lock", contacts, getpid()),
      // The lock of a file named "notes.<digits>", whose holder runs.
      fmt::format("{}/.notes.{}.lock", contacts, ended),
  };
  for (const auto& name : kept) example.write(name, fmt::format("{}\n", getpid()));
  // Without an id, as a taker killed before it wrote it would leave it; its shape tells nothing.
  const std::string unknown = fmt::format("{}/.notes.{}.lock", contacts, ended + 1);
  example.write(unknown, "");
  EXPECT_EQ(last_line(example.ask(registering("add", contact("a@b.c")))), "%ok");
  for (const auto& name : left) EXPECT_FALSE(example.has(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(example.has(name)) << name;
  EXPECT_TRUE(example.has(unknown));
}

// Kills the tool at each of its writes, syncs and renames in turn, and runs it whole afterwards.
void expect_the_next_whole_run_to_leave_nothing(const words& tool) {
  const auto prepare = [](const site& example) {
    for (const auto* email : {"a@b.c", "d@e.f"}) example.ask(registering("add", contact(email)));
  };
  const auto attempt = [&](const site& example, const words& fault) {
    return example.run(tool, "", fault);
  };
  at_every_step("kill", prepare, attempt, [&](const site& example, const outcome&) {
    EXPECT_EQ(example.run(tool).out, "done.\n");
    EXPECT_THAT(leftovers_in(example), IsEmpty());
    EXPECT_THAT(values_in(example.ask("-holdconnect on\na@b.c\nd@e.f\n"), "Email"),
                UnorderedElementsAre("a@b.c", "d@e.f"));
  });
}

TEST(Kills, AtAnyStepOfARepackLeaveNothingAfterTheNextWholeRun) {
  expect_the_next_whole_run_to_leave_nothing({"pellar_repack"});
}

TEST(Kills, AtAnyStepOfARebuildLeaveNothingAfterTheNextWholeRun) {
  expect_the_next_whole_run_to_leave_nothing({"pellar_indexer", "-i", "-s", ".txt"});
}

// What comes after a killed rebuild, in turn: each of them must clear what it left.
const std::array<std::pair<std::string_view, words>, 4> next_changes = {{
    {"rebuild", {"pellar_indexer", "-i", "-s", ".txt"}},
    {"registration", {"pellard", "-i"}},
    {"deletion", {"pellar_deleter", "-q", "d@e.f"}},
    {"repack", {"pellar_repack"}},
}};

TEST(Kills, AtAnyStepOfARebuildLeaveTheIndexInForceAnsweringAndNothingAfterTheNextChange) {
  const site prepared;
  prepared.index();
  for (const auto* email : {"a@b.c", "d@e.f"}) prepared.ask(registering("add", contact(email)));
  const std::string before = contacts_in(prepared);
  ASSERT_THAT(values_in(before, "Email"), Contains("d@e.f"));
  int n = 1;
  for (; !testing::Test::HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("kill at {}", n));
    const site example;
    example.run({"cp", "-rT", prepared.path(), "."});
    const outcome killed = example.run({"pellar_indexer", "-i", "-s", ".txt"}, "",
                                       injecting({fmt::format("FAULT_AT={}", n), "FAULT_KIND=kill",
                                                  "FAULT_NAMES=1", "FAULT_MARK=struck"}));
    if (!example.has("struck")) {
      EXPECT_EQ(killed.out, "done.\n");
      break;
    }
    EXPECT_EQ(contacts_in(example), before);
    for (auto& entry : entries_in(example)) EXPECT_NE(entry["lock"], "ON") << entry["file"];

    const auto& [change, argv] = next_changes.at(n % next_changes.size());
    SCOPED_TRACE(change);
    const std::string input = change == "registration" ? registering("add", contact("g@h.i")) : "";
    EXPECT_EQ(example.run(argv, input).status, 0);
    EXPECT_THAT(leftovers_in(example), IsEmpty());
    const words expected = change == "deletion" ? words{"a@b.c"} : words{"a@b.c", "d@e.f"};
    EXPECT_THAT(values_in(example.ask("-holdconnect on\na@b.c\nd@e.f\n"), "Email"),
                testing::UnorderedElementsAreArray(expected));
  }
  EXPECT_GT(n, 20);
}

// The daemon reads ahead for its sessions what the files hold. A rebuild killed at any step while
// it serves leaves its new sessions answering as the index in force does, whether they start at
// once or after the daemon has had a quiet moment to read ahead again; so do the registrations
// that follow, through the daemon.
TEST(Kills, AtAnyStepOfARebuildBesideADaemonLeaveItsSessionsAnsweringAsTheIndexInForce) {
  const site example;
  example.index();
  const server pellard(example);
  words expected;
  const auto register_one = [&](const std::string& email) {
    ASSERT_EQ(last_line(pellard.ask(registering("add", contact(email)))), "%ok") << email;
    expected.push_back(email);
  };
  const auto answered = [&] {
    std::string lines = "-holdconnect on\n";
    for (const auto& email : expected) lines += email + "\n";
    return values_in(pellard.ask(lines), "Email");
  };
  register_one("a@b.c");
  register_one("d@e.f");
  int n = 1;
  for (; !testing::Test::HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("kill at {}", n));
    EXPECT_THAT(answered(), testing::UnorderedElementsAreArray(expected));
    const outcome killed = example.run({"pellar_indexer", "-i", "-s", ".txt"}, "",
                                       injecting({fmt::format("FAULT_AT={}", n), "FAULT_KIND=kill",
                                                  "FAULT_NAMES=1", "FAULT_MARK=struck"}));
    if (!example.has("struck")) {
      EXPECT_EQ(killed.out, "done.\n");
      break;
    }
    example.remove("struck");
    EXPECT_THAT(answered(), testing::UnorderedElementsAreArray(expected));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_THAT(answered(), testing::UnorderedElementsAreArray(expected));
    if (n % 8 == 0) register_one(fmt::format("r{}@b.c", n));
  }
  EXPECT_GT(n, 20);
  EXPECT_THAT(answered(), testing::UnorderedElementsAreArray(expected));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_THAT(answered(), testing::UnorderedElementsAreArray(expected));
}

// A class that has never been indexed has no index in force to keep answering, but a killed build
// must still leave no entry locked: neither a repack nor a registration would unlock it.
TEST(Kills, AtAnyStepOfAFirstRebuildLeaveNoEntryLocked) {
  int n = 1;
  for (; !testing::Test::HasFailure(); ++n) {
    SCOPED_TRACE(fmt::format("kill at {}", n));
    const site example;
    const outcome killed = example.run({"pellar_indexer", "-i", "-s", ".txt"}, "",
                                       injecting({fmt::format("FAULT_AT={}", n), "FAULT_KIND=kill",
                                                  "FAULT_NAMES=1", "FAULT_MARK=struck"}));
    if (!example.has("struck")) {
      EXPECT_EQ(killed.out, "done.\n");
      break;
    }
    EXPECT_EQ(example.run({"pellar_repack"}).status, 0);
    for (const auto& path : example.find("/local\\.db$")) {
      EXPECT_THAT(example.read(path), Not(HasSubstr("lock:ON"))) << path;
    }
  }
  EXPECT_GT(n, 20);
}

TEST(Kills, OfARepackThatWaitsToRemoveTheMergedFilesLeaveThemToTheNextRun) {
  const site example;
  example.index();
  for (const auto* email : {"a@b.c", "d@e.f"}) example.ask(registering("add", contact(email)));
  process repack({{"pellar_repack"}, example.path()});
  ASSERT_TRUE(eventually(
      [&] { return example.read(contacts + "/local.db").find("-2.ndx") != std::string::npos; }));
  repack.signal(SIGKILL);
  repack.wait();
  ASSERT_THAT(leftovers_in(example), Not(IsEmpty()));
  EXPECT_EQ(example.run({"pellar_repack"}).out, "done.\n");
  EXPECT_THAT(leftovers_in(example), IsEmpty());
  EXPECT_THAT(values_in(example.ask("-holdconnect on\na@b.c\nd@e.f\n"), "Email"),
              UnorderedElementsAre("a@b.c", "d@e.f"));
}

// Adds records and then changes them, as one client would until it loses its connection.
class registrant {
 public:
  explicit registrant(int port) : session_(port) {}

  // The process that serves it.
  pid_t server_process() { return to_int(session_.ask("-X-pid\n")); }

  [[nodiscard]] bool has_added() const { return has_added_; }

  void work(int name, std::set<std::string>& acknowledged) {
    for (int n = 0;; ++n) {
      const std::string email = fmt::format("{}-{}@b.c", name, n);
      const std::string added = submit(registering("add", contact(email, "Phone:1\nTTL:1\n")));
      if (!added.ends_with("%ok\n")) return;
      acknowledged.insert(email);
      has_added_ = true;
      const std::string current = stored(ids_in(added).at(0), values_in(added, "Updated").at(0));
      if (submit(registering("mod", current + "_NEW_\n" + contact(email, "Phone:2\nTTL:2\n"))) !=
          "%ok\n")
        return;
      acknowledged.insert(email + " and ttl=2");
    }
  }

 private:
  std::string submit(const std::string& lines) { return session_.ask(lines), session_.answer(); }

  client session_;
  std::atomic<bool> has_added_ = false;
};

TEST(Kills, AtRandomLoseNothingThatWasAcknowledgedAndShowNoPartOfARecord) {
  const site example;
  example.index();
  example.append("pellard.x.dir", "---\ncommand: pid\nprogram: pid\n");
  example.script("bin/pid", "echo $PPID");
  const server pellard(example);
  const std::jthread reader([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const std::string answer = pellard.ask("-limit 2048\nname=\"pat doe\" or bob*\n");
      ASSERT_THAT(answer, EndsWith("%ok\n"));
      ASSERT_EQ(values_in(answer, "Phone"), values_in(answer, "TTL"));
      ASSERT_EQ(values_in(answer, "Name").size(), values_in(answer, "Updated").size());
    }
  });

  std::mt19937 random(std::random_device{}());
  std::array<std::set<std::string>, 2> acknowledged;
  for (int round = 0; round < 15; ++round) {
    process repack({{"pellar_repack", "-d"}, example.path()});
    std::array clients = {registrant(pellard.port()), registrant(pellard.port())};
    const std::array victims = {clients[0].server_process(), clients[1].server_process()};
    ASSERT_TRUE(victims[0] > 1 && victims[1] > 1);
    {
      const std::jthread first([&] { clients[0].work(2 * round, acknowledged[0]); });
      const std::jthread second([&] { clients[1].work(2 * round + 1, acknowledged[1]); });
      EXPECT_TRUE(eventually([&] { return clients[0].has_added() || clients[1].has_added(); }));
      for (const pid_t victim : victims) {
        usleep(random() % 60000);
        kill(victim, SIGKILL);
      }
    }
    // It may be waiting for a lock that a victim has left.
    repack.signal(SIGTERM);
    repack.wait();
    remove_stale_locks(example);
  }

  EXPECT_EQ(example.run({"pellar_repack", "-d"}).out, "done.\n");
  acknowledged[0].merge(acknowledged[1]);
  for (const auto& query : acknowledged[0])
    EXPECT_THAT(ids_in(pellard.ask(query + "\n")), Not(IsEmpty())) << query;
}

// What one client has been told of the records that it changed: "1" or "2" for the Phone of the
// record that stands, "deleted", or "unknown" where its change was cut off.
using told = std::map<std::string, std::string>;

// Adds records, and modifies or deletes each, through its own connection.
void register_beside_rebuilds(int port, std::string_view name, int count, told& acknowledged) {
  client session(port);
  const auto submit = [&](const std::string& lines) {
    return session.ask(lines), session.answer();
  };
  for (int n = 0; n < count; ++n) {
    const std::string email = fmt::format("{}-{}@b.c", name, n);
    const std::string added = submit(registering("add", contact(email, "Phone:1\n")));
    if (!added.ends_with("%ok\n")) continue;
    acknowledged[email] = "1";
    const std::string current = stored(ids_in(added).at(0), values_in(added, "Updated").at(0));
    if (n % 3 == 0) {
      if (submit(registering("del", current)) == "%ok\n") acknowledged[email] = "deleted";
    } else if (submit(registering("mod", current + "_NEW_\n" + contact(email, "Phone:2\n"))) ==
               "%ok\n") {
      acknowledged[email] = "2";
    }
  }
}

// The records of an answer, each as its lines, in order.
std::multiset<std::string> records_in(const std::string& answer) {
  std::multiset<std::string> records;
  std::istringstream lines(answer);
  std::string record;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("%")) {
      if (!record.empty()) records.insert(std::exchange(record, {}));
    } else {
      record += line + "\n";
    }
  }
  return records;
}

// Registrations, deleter runs and rebuilds side by side, the rebuilds and the deleter runs killed
// at random. The randomness is seeded; what is checked holds whatever the order of events.
TEST(Storms, OfRegistrationsDeletionsAndKilledRebuildsLoseNothingAndKeepEachKeyOnce) {
  const site example;
  example.index();
  const server pellard(example);
  std::mt19937 random(25);
  std::array<told, 3> acknowledged;
  std::atomic<bool> done = false;
  {
    const std::jthread first(
        [&] { register_beside_rebuilds(pellard.port(), "r0", 40, acknowledged[0]); });
    const std::jthread second(
        [&] { register_beside_rebuilds(pellard.port(), "r1", 40, acknowledged[1]); });
    const std::jthread deleter([&] {
      std::mt19937 chance(52);
      for (int n = 0; !done; ++n) {
        const std::string email = fmt::format("d-{}@b.c", n);
        if (last_line(pellard.ask(registering("add", contact(email)))) != "%ok") continue;
        acknowledged[2][email] = "1";
        process deletion({{"pellar_deleter", "-q", email}, example.path()});
        if (chance() % 3 == 0) {
          usleep(chance() % 20000);
          deletion.signal(SIGKILL);
        }
        const outcome result = deletion.wait();
        acknowledged[2][email] = result.status == 0 ? "deleted" : "unknown";
      }
    });
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(round);
      process rebuild({{"pellar_indexer", "-i", "-s", ".txt"}, example.path()});
      if (round % 2 == 1) {
        usleep(random() % 60000);
        rebuild.signal(SIGKILL);
        rebuild.wait();
      } else {
        const outcome result = rebuild.wait();
        EXPECT_EQ(result.out, "done.\n") << result.err;
      }
    }
    done = true;
  }

  for (const auto& told_one : acknowledged) {
    for (const auto& [email, state] : told_one) {
      if (state == "unknown") continue;
      const std::string answer = pellard.ask("-holdconnect on\n" + email + "\n");
      EXPECT_EQ(values_in(answer, "Phone"), state == "deleted" ? words{}
                                            : state == "1"     ? words{"1"}
                                                               : words{"2"})
          << email << " " << state;
      EXPECT_THAT(ids_in(answer), SizeIs(state == "deleted" ? 0 : 1)) << email;
    }
  }
  for (auto& entry : entries_in(example)) EXPECT_NE(entry["lock"], "ON") << entry["file"];

  const site copy;
  copy.run({"cp", "-rT", example.path(), "."});
  EXPECT_EQ(copy.run({"pellar_indexer", "-i", "-s", ".txt"}).out, "done.\n");
  const std::string all = "-holdconnect on\n-limit 2048\nname=\"pat doe\"\nID=C*\n";
  EXPECT_EQ(records_in(pellard.ask(all)), records_in(copy.ask(all)));
  EXPECT_THAT(records_in(copy.ask(all)), SizeIs(testing::Gt(40)));
}

// Kills the sessions while one of them holds a lock, and now and then the daemon too; nobody
// removes a lock by hand.
TEST(Kills, OfTheDaemonAndItsChildrenNeverStopLaterRegistrations) {
  const site example;
  example.index();
  example.append("pellard.x.dir", "---\ncommand: pid\nprogram: pid\n");
  example.script("bin/pid", "echo $PPID");
  std::mt19937 random(std::random_device{}());
  std::array<std::set<std::string>, 2> acknowledged;
  bool broken = false;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::optional<server> pellard(example);
    std::array clients = {registrant(pellard->port()), registrant(pellard->port())};
    const std::array victims = {clients[0].server_process(), clients[1].server_process()};
    ASSERT_TRUE(victims[0] > 1 && victims[1] > 1);
    {
      const std::jthread first([&] { clients[0].work(2 * round, acknowledged[0]); });
      const std::jthread second([&] { clients[1].work(2 * round + 1, acknowledged[1]); });
      EXPECT_TRUE(eventually([&] {
        return example.has(contacts + "/.local.db.write.lock") ||
               example.has("example.com/.soa.lock");
      }));
      for (const pid_t victim : victims) kill(victim, SIGKILL);
      if (round % 2 == 1) {
        usleep(random() % 20000);
        pellard->daemon().signal(SIGKILL);
      }
    }
    if (round % 2 == 1) {
      EXPECT_TRUE(eventually([&] { return !pellard->daemon().is_running(); }));
      pellard.reset();
      pellard.emplace(example);
    }
    const std::string email = fmt::format("after-{}@b.c", round);
    EXPECT_EQ(last_line(pellard->ask(registering("add", contact(email)))), "%ok");
    acknowledged[0].insert(email);
    broken = broken || pellard->log().find("broke the lock on") != std::string::npos;
    EXPECT_THAT(pellard->log(), Not(HasSubstr("gave up waiting")));
  }
  EXPECT_TRUE(broken);
  const server pellard(example);
  acknowledged[0].merge(acknowledged[1]);
  for (const auto& query : acknowledged[0])
    EXPECT_THAT(ids_in(pellard.ask(query + "\n")), Not(IsEmpty())) << query;
}

}  // namespace
}  // namespace pellar::test
