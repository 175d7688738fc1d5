/*
 * Exercises the helpers for paths, files, locks, logs and site programs on real files in a scratch
 * directory. Cases that end the process, or change its user or limits, run in a child process, and
 * the parent then checks what is left on disk. Lock tests use short timeouts and compare processor
 * time with waiting time.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "common/base/file_names.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"
#include "common/base/procutils.h"
#include "common/base/timestamps.h"
#include "support/site.h"

namespace pellar::test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWithCode;

TEST(Paths, AreComparedByWholeComponents) {
  EXPECT_EQ(path_full_to_rel("/srv/r/a", "/srv/r"), "a");
  // As text, '/srv/rx' begins with '/srv/r', so the comparison has to stop at a slash to tell the
  // two apart.
  EXPECT_FALSE(path_full_to_rel("/srv/rx", "/srv/r"));
  // Relative names are taken from the root: '../r/a' climbs to /srv and comes back into /srv/r,
  // while '../rx' ends in its neighbour.
  for (const auto* inside : {"a", "/srv/r", "/srv/r/a/../b", "../r/a"}) {
    EXPECT_TRUE(path_under_root_dir(inside, "/srv/r")) << inside;
  }
  for (const auto* outside : {"/srv/rx", "../rx", "./../x", "/../.."}) {
    EXPECT_FALSE(path_under_root_dir(outside, "/srv/r")) << outside;
  }
  EXPECT_EQ(get_reduced_path("a//b/./../c"), "a/b/c");
  EXPECT_FALSE(get_reduced_path("../x"));
  EXPECT_EQ(canonicalize_path(" /srv/r/a/ ", "/srv/r", true, false), "a");
  EXPECT_FALSE(canonicalize_path("/etc/a", "/srv/r", true, false));
}

TEST(NewFiles, HaveUniqueNamesAndGoUnlessKept) {
  const directory dir;
  create_filename(dir.path(), "tmp")->keep();
  // The result is a temporary that nobody keeps, so its file is gone by the end of the statement
  // and only the first file is found below.
  EXPECT_TRUE(create_db_filename(dir.path(), ".txt"));
  EXPECT_THAT(dir.find(""), ElementsAre(MatchesRegex("tmp[0-9]{17}\\.[A-Za-z0-9]{6}")));
}

TEST(NewFiles, AFailedReplacementLeavesTheOldFile) {
  const directory dir;
  dir.write("soa", "old");
  chmod(dir.path("soa").c_str(), 0640);
  const auto replace_beyond_limit = [&] {
    // A write beyond the size limit raises SIGXFSZ, which would kill the child; ignored, it lets
    // the write fail with an error that replace_file can report. The limit is 2 bytes and the text
    // has 8.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{2, 2};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(replace_file(dir.path("soa"), "too long") ? 0 : 1);
  };
  EXPECT_EXIT(replace_beyond_limit(), ExitedWithCode(1), "");
  // The snapshot holds the whole directory, so it also shows that no half-written new file stays
  // behind.
  EXPECT_THAT(dir.snapshot(), ElementsAre(testing::Pair("soa", "old")));

  EXPECT_TRUE(replace_file(dir.path("soa"), "new"));
  EXPECT_THAT(dir.snapshot(), ElementsAre(testing::Pair("soa", "new")));
  // The new file takes over the permissions of the one it replaces.
  EXPECT_EQ(get_path_status(dir.path("soa"))->st_mode & 0777, 0640);
}

// Each maker's name is taken by its own recogniser and by none of the others.
TEST(GeneratedNames, AreRecognisedByTheirOwnKindAlone) {
  const std::string stamp = make_timestamp();
  const std::string unique = unique_part();
  const std::string spool = split_path(stamped_name_start("d") + unique).file;
  struct kind {
    std::string_view name;
    std::function<bool(std::string_view)> recognises;
  };
  // As checked below, build_file_of also takes a build name with '.tmp' added and gives it back
  // without the ending. Comparing the result with the name keeps this kind to the build file
  // itself.
  const std::vector<kind> kinds = {
      {"spool", is_spool_file_name},
      {"data", is_data_file_name},
      {"staged", [](std::string_view name) { return is_staged_name(name, "soa"); }},
      {"build", [](std::string_view name) { return build_file_of(name) == name; }},
      {"index", is_index_file_name},
      {"lock", [](std::string_view name) { return locked_file_of(name).has_value(); }},
  };
  // Maps each made name to the one kind that may recognise it. A staged file and its '.old' form
  // share a kind, as do a lock file and a taker file.
  const std::map<std::string, std::string_view> made = {
      {spool, "spool"},
      {data_file_name(stamp, unique), "data"},
      {split_path(staged_name_start("d/soa") + unique).file, "staged"},
      {split_path(staged_name_start("d/soa") + unique + ".old").file, "staged"},
      {build_file_name("addind", "soundex", unique), "build"},
      {std::regex_replace(index_file_pattern("index", "cidr"), std::regex("%d"), "12"), "index"},
      {lock_file_name("local.db.write"), "lock"},
      {taker_file_name("local.db.write", 123), "lock"},
  };
  for (const auto& [name, maker] : made) {
    for (const auto& [kind_name, recognises] : kinds) {
      // Eight names meet six recognisers, so each name must get one yes and five noes. A new kind
      // of generated file belongs in both tables.
      EXPECT_EQ(recognises(name), kind_name == maker) << name << " as " << kind_name;
    }
  }
  // Near misses: a character too many or too few at an end, a part that is missing, or a wrong one
  // in its place.
  for (const std::string& name :
       words{spool + "x", spool.substr(1), "x" + data_file_name(stamp, unique),
             "index-exact-tmp.ab.ndx", "index-word-1.ndx", "index-exact-.ndx", "soa.new.abc",
             ".lock", "x.lock"}) {
    for (const auto& [kind_name, recognises] : kinds) {
      EXPECT_FALSE(recognises(name)) << name << " as " << kind_name;
    }
  }
  EXPECT_EQ(build_file_of(build_file_name("index", "exact", unique) + ".tmp"),
            build_file_name("index", "exact", unique));
  EXPECT_EQ(taker_in_name(taker_file_name("x.txt", 4321)), 4321);
  EXPECT_FALSE(taker_in_name(lock_file_name("x.txt")));
}

TEST(DotLock, IsWaitedForWithoutSpinningAndNeverBroken) {
  const directory dir;
  // An empty lock file names no process, so nothing shows that its holder has ended and the taker
  // has to wait.
  dir.write(".file.lock", "");
  // std::clock counts processor time. A busy loop would use about a whole second of it during the
  // wait, while a sleeping one stays far below the quarter allowed.
  const std::clock_t before = std::clock();
  EXPECT_THAT(log_of([&] { EXPECT_FALSE(dot_lock::take(dir.path("file"), 1s)); }),
              HasSubstr(dir.path(".file.lock")));
  EXPECT_LT(std::clock() - before, CLOCKS_PER_SEC / 4);
  EXPECT_THAT(dir.find(""), ElementsAre(".file.lock"));

  // The thread may remove the file before or during the wait; the lock is taken either way. The
  // jthread joins at the end of the test, while `dir` still exists.
  const std::jthread holder([&] { dir.remove(".file.lock"); });
  EXPECT_TRUE(dot_lock::take(dir.path("file"), 30s));
  // The lock just taken was a temporary, so its own file is gone again too.
  EXPECT_THAT(dir.find(""), IsEmpty());
}

TEST(DotLock, IsBrokenOnlyWhenTheProcessThatItNamesHasEnded) {
  const directory dir;
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  // Until it is waited for, an ended child keeps its process id, and the lock would seem to have a
  // living holder.
  waitpid(ended, nullptr, 0);
  dir.write(".file.lock", fmt::format("{}\n", ended));
  EXPECT_THAT(log_of([&] { EXPECT_TRUE(dot_lock::take(dir.path("file"), 1s)); }),
              HasSubstr(fmt::format("broke the lock on '{}': its holder, process {}, has ended",
                                    dir.path("file"), ended)));
  EXPECT_THAT(dir.find(""), IsEmpty());

  // No id that can be read, or a holder that runs, is waited for.
  for (const std::string& text : {fmt::format("{}\n", getppid()), fmt::format("{}", ended),
                                  fmt::format("{}x\n", ended), std::string("-1\n")}) {
    dir.write(".file.lock", text);
    // The second text holds the id of an ended process but no newline. A half-written id would
    // look the same, 12 for 1234, so it must not be acted on.
    EXPECT_FALSE(dot_lock::take(dir.path("file"), 1s)) << text;
    EXPECT_EQ(dir.read(".file.lock"), text);
  }

  // Nor is a holder that runs as another user, though it may not be signalled.
  if (geteuid() != 0) GTEST_SKIP() << "only root can take the lock as another user";
  // The other user must be able to create files here, or the taking would fail for want of
  // permission and prove nothing about the holder.
  chmod(dir.path().c_str(), 0777);
  dir.write(".file.lock", fmt::format("{}\n", getpid()));
  const auto take_as_nobody = [&] {
    // The group goes first, since a process that has given up root may no longer change it. Status
    // 2 keeps a failed switch apart from a lock that was refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(dot_lock::take(dir.path("file"), 1s) ? 0 : 1);
  };
  EXPECT_EXIT(take_as_nobody(), ExitedWithCode(1), "");
  EXPECT_EQ(dir.read(".file.lock"), fmt::format("{}\n", getpid()));
}

TEST(DotLock, IsReleasedByAnOrderlyStop) {
  const directory dir;
  // Neither a signal nor std::exit runs the destructors of local variables, so `lock` cannot clean
  // up by going out of scope; the removal has to be tied to the stop itself.
  const auto while_locked = [&](void (*stop)()) {
    const auto lock = dot_lock::take(dir.path("file"), 1s);
    stop();
  };
  // The process must still die of the signal after tidying up, so that its parent sees the true
  // cause.
  EXPECT_EXIT(while_locked([] { raise(SIGTERM); }), testing::KilledBySignal(SIGTERM), "");
  EXPECT_THAT(dir.find(""), IsEmpty());
  EXPECT_EXIT(while_locked([] { std::exit(1); }), ExitedWithCode(1), "");
  EXPECT_THAT(dir.find(""), IsEmpty());
}

TEST(KernelLock, IsWaitedForWithoutSpinningAndGivenUpAfterItsTime) {
  const directory dir;
  dir.write("file", "");
  // The file is opened twice because the lock belongs to the opening and not to the process;
  // through a single descriptor the two takers would not conflict.
  const unique_fd holder = open_file(dir.path("file"), O_RDONLY);
  const unique_fd taker = open_file(dir.path("file"), O_RDONLY);
  const auto held = kernel_lock::take(holder.get(), kernel_lock::shared, 1s, "file");
  ASSERT_TRUE(held);
  // Shared locks go together. This one is dropped at once, so only `held` stands in the way of the
  // exclusive one.
  EXPECT_TRUE(kernel_lock::take(taker.get(), kernel_lock::shared, 1s, "file"));
  const std::clock_t before = std::clock();
  EXPECT_THAT(log_of([&] {
                EXPECT_FALSE(kernel_lock::take(taker.get(), kernel_lock::exclusive, 1s, "file"));
              }),
              HasSubstr("gave up waiting for the lock on 'file'"));
  EXPECT_LT(std::clock() - before, CLOCKS_PER_SEC / 4);
}

TEST(LockWaitAllowance, IsSpentByTheFirstWaitThatRunsOutAndLimitsEveryLaterOne) {
  const directory dir;
  dir.write("file", "");
  // A time of zero is enough for a lock that is free.
  const auto held = dot_lock::take(dir.path("file"), 0s);
  ASSERT_TRUE(held);
  const unique_fd holder = open_file(dir.path("file"), O_RDONLY);
  const unique_fd taker = open_file(dir.path("file"), O_RDONLY);
  const auto kernel_held = kernel_lock::take(holder.get(), kernel_lock::exclusive, 0s, "file");
  ASSERT_TRUE(kernel_held);

  const lock_wait_allowance allowance(100ms);
  const std::string log = log_of([&] {
    // The allowance cuts the 5 seconds to 100 ms and is then used up, so the next two takers are
    // refused without a wait of their own.
    EXPECT_FALSE(dot_lock::take(dir.path("file"), 5s));
    EXPECT_EQ(allowance.left(), 0ns);
    EXPECT_FALSE(dot_lock::take(dir.path("file"), 5s));
    EXPECT_FALSE(kernel_lock::take(taker.get(), kernel_lock::shared, 5s, "file"));
    // An allowance made inside another cannot add time to it.
    const lock_wait_allowance inner(5s);
    EXPECT_EQ(inner.left(), 0ns);
  });
  // The first refusal is logged as a wait that ran out, the later two as time already spent.
  EXPECT_EQ(count_of(log, "gave up waiting for the lock"), 1) << log;
  EXPECT_EQ(count_of(log, "this change has spent its time to wait for locks"), 2) << log;
}

TEST(Memory, RunningOutEndsTheProgramWithAnAlert) {
  // A direct call of operator new, unlike a new expression, may not be optimised away. 1 << 60 is
  // the number of bytes in the message.
  const auto allocate = [] { operator delete(operator new (std::size_t{1} << 60)); };
  EXPECT_EXIT(allocate(), ExitedWithCode(1), "alert: can not allocate 1152921504606846976 bytes");
}

TEST(Log, GoesToTheFileOfItsLevelOnceSetUpAndGoesOnWithoutOneThatCannotBeOpened) {
  const directory dir;
  dir.enter();
  const auto log_some = [] {
    pellard_log(L_LOG_WARNING, CONFIG, "early");
    log_destinations to{
        .use_syslog = false, .hostname = "h", .default_file = "all", .level_files = {}};
    to.level_files[L_LOG_ERR] = "errors";
    to.level_files[L_LOG_CRIT] = "no/such/file";
    setup_logging(to);
    EXPECT_EQ(chdir("/"), 0);
    // With standard output closed there is no client socket, which gives '<no host>' in the CLIENT
    // line and the complaint expected in 'errors'.
    close(STDOUT_FILENO);
    pellard_log(L_LOG_DEBUG, MKDB, "unseen");
    pellard_log(L_LOG_CRIT, MKDB, "lost");
    pellard_log(L_LOG_CRIT, MKDB, "lost too");
    pellard_log(L_LOG_INFO, CLIENT, "seen");
    std::exit(0);
  };
  // The pattern is anchored at both ends: two messages are lost, yet the file that cannot be
  // opened is reported once.
  EXPECT_EXIT(log_some(), ExitedWithCode(0),
              "^warning: early\nerror: could not open file no/such/file: No such file or "
              "directory; going on without it\n$");
  const std::string prefix = "[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} h pellard\\[[0-9]+\\]: ";
  EXPECT_THAT(dir.read("all"),
              MatchesRegex(prefix + "LOG: logging setup\n" + prefix + "CLIENT: <no host>: seen\n"));
  EXPECT_THAT(dir.read("errors"), HasSubstr("get_client_hostname not given a real socket"));
}

TEST(SitePrograms, AreFoundUnderTheBinPathAndGetALimitedEnvironment) {
  const directory dir;
  dir.enter();
  // The program records its arguments, one before each bar, and the environment it was started
  // with; its status of 3 must come back unchanged.
  dir.script("bin/show",
             "printf '%s|' \"$@\" >args; tr '\\0' '\\n' </proc/$$/environ >env; exit 3");
  dir.script("bin/die", "kill -9 $$");
  // These 25 are more than the limit lets through, so the counts below show the cut.
  for (int n = 0; n < 25; ++n) setenv(fmt::format("FILLER{}", n).c_str(), "x", 1);

  // The added text is split at blanks but no shell reads it: '$b;c' arrives as it is.
  EXPECT_EQ(run_program("show -q", "a $b;c", "bin"), 3);
  EXPECT_EQ(dir.read("args"), "-q|a|$b;c|");
  EXPECT_EQ(count_char(dir.read("env"), '\n'), 20);
  EXPECT_EQ(run_env_program({"show"}, {"MINE=1"}, "bin"), 3);
  EXPECT_THAT(dir.read("env"), StartsWith("MINE=1\n"));
  // The 18 lines include MINE=1.
  EXPECT_EQ(count_char(dir.read("env"), '\n'), 18);
  // Death by a signal gives -1, which keeps it apart from the 255 of a program that could not be
  // started.
  EXPECT_EQ(run_program("die", "", "bin"), -1);
  EXPECT_THAT(log_of([] { EXPECT_EQ(run_program("absent", "", "bin"), 255); }),
              HasSubstr("exec of 'bin/absent' failed"));
}

}  // namespace
}  // namespace pellar::test
