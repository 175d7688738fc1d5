// The editor's write as one transaction, with this process's system calls failing on demand.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>

#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/main_config.h"
#include "common/config/read_config.h"
#include "common/editor/edit.h"
#include "common/editor/editor.h"
#include "support/site.h"

namespace {

struct system_faults {
  long fail_at = 0;  // which call fails, counted from 1; 0: none
  long calls = 0;
  bool struck = false;
  bool kills = false;           // the call kills the process instead
  int signals = 0;              // the call raises this signal, and then goes through
  bool counts_changes = false;  // writes, links, unlinks and made or removed directories too
  // Reads of a path that ends with this fail.
  std::string unreadable;
  // Done once, at the first read of a path that ends with `when_reading`.
  std::string when_reading;
  std::function<void()> meanwhile;
  // Whether link refuses a file that another user owns, as protected hard links do for a user who
  // may not change that file.
  bool protected_links = false;
};

system_faults faults;

bool strikes() {
  if (faults.fail_at == 0 || ++faults.calls != faults.fail_at) return false;
  if (faults.kills) raise(SIGKILL);
  if (faults.signals != 0) {
    raise(faults.signals);
    return false;
  }
  faults.struck = true;
  errno = EIO;
  return true;
}

bool is_read_of(int fd, const std::string& ending) {
  if (ending.empty()) return false;
  std::array<char, 64> link{};
  std::array<char, 4096> path{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link.data(), path.data(), path.size() - 1);
  return length > 0 && std::string_view(path.data(), length).ends_with(ending);
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) noexcept {
  return strikes() ? -1 : renameat(AT_FDCWD, from, AT_FDCWD, to);
}

int fsync(int fd) { return strikes() ? -1 : static_cast<int>(syscall(SYS_fsync, fd)); }

ssize_t write(int fd, const void* data, size_t size) {
  if (faults.counts_changes && fd > STDERR_FILENO && strikes()) return -1;
  return syscall(SYS_write, fd, data, size);
}

ssize_t read(int fd, void* data, size_t size) {
  if (is_read_of(fd, faults.when_reading)) {
    faults.when_reading.clear();
    std::exchange(faults.meanwhile, {})();
  }
  if (!is_read_of(fd, faults.unreadable)) return syscall(SYS_read, fd, data, size);
  errno = EIO;
  return -1;
}

int link(const char* from, const char* to) noexcept {
  struct stat status {};
  if (faults.protected_links && lstat(from, &status) == 0 && status.st_uid != geteuid()) {
    errno = EPERM;
    return -1;
  }
  if (faults.counts_changes && strikes()) return -1;
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int unlink(const char* path) noexcept {
  if (faults.counts_changes && strikes()) return -1;
  return unlinkat(AT_FDCWD, path, 0);
}

int rmdir(const char* path) noexcept {
  if (faults.counts_changes && strikes()) return -1;
  return unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}

int mkdir(const char* path, mode_t mode) noexcept {
  if (faults.counts_changes && strikes()) return -1;
  return mkdirat(AT_FDCWD, path, mode);
}
}

namespace pellar::test {
namespace {

constexpr uid_t other_user = 65534;

uid_t owner_of(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_uid : 0;
}

void give_away(const site& example) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(example.path())) {
    ASSERT_EQ(lchown(entry.path().c_str(), other_user, other_user), 0) << entry.path();
  }
}

// The names of the files that are not as they were.
words changes(const std::map<std::string, std::string>& before,
              const std::map<std::string, std::string>& after) {
  words changed;
  for (const auto& [name, contents] : before) {
    if (!after.contains(name) || after.at(name) != contents) changed.push_back(name);
  }
  for (const auto& [name, contents] : after) {
    if (!before.contains(name)) changed.push_back(name);
  }
  return changed;
}

struct Commit : testing::Test {
  site example;
  rwhois_configs_struct rwconf;

  Commit() { example.enter(); }
  ~Commit() override { faults = {}; }

  bool read() { return read_rwhois_config_files("pellard.conf", rwconf); }

  // Puts the site back as a snapshot saw it.
  void restore(const std::map<std::string, std::string>& snapshot) const {
    for (const auto& [name, contents] : example.snapshot()) {
      if (!snapshot.contains(name)) example.remove(name);
    }
    for (const auto& [name, contents] : snapshot) {
      if (!std::filesystem::is_directory(example.path(name))) example.write(name, contents);
    }
  }
  bool write(const std::string& suffix = ".new") {
    bool written = false;
    log_of([&] { written = write_all_config_files("pellard.conf", suffix, rwconf); });
    return written;
  }

  // The status of a child that writes the set and is killed at its `step`th change of a file, or
  // gets `signo` there and goes on; one with fewer changes ends of itself.
  int write_in_child(long step, int signo = SIGKILL) {
    const pid_t child = fork();
    if (child == 0) {
      faults.fail_at = step;
      faults.kills = signo == SIGKILL;
      faults.signals = signo == SIGKILL ? 0 : signo;
      faults.counts_changes = true;
      _exit(write() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
  }

  // Changes the main file, the directive file, an SOA file and the punt file.
  void change(std::string_view deadman_time) {
    ASSERT_TRUE(read());
    ASSERT_TRUE(set_setting("deadman-time", deadman_time));
    find_directive("notify")->disabled_flag = !find_directive("notify")->disabled_flag;
    area("example.com").refresh_interval += 1;
    rwconf.ref_list.push_back(fmt::format("rwhois://punt{}.example.net:4321/", deadman_time));
  }
};

TEST_F(Commit, AFailureAtAnyStepLeavesEveryFileAsItWas) {
  for (const bool of_another_user : {false, true}) {
    if (of_another_user && geteuid() != 0) GTEST_SKIP() << "only root can give a site away";
    faults = {};
    site fresh;
    fresh.enter();
    // The first write leaves ".old" copies, which a failed commit must keep too.
    change("300");
    ASSERT_TRUE(write());
    if (of_another_user) give_away(fresh);
    faults.protected_links = of_another_user;
    change("400");
    const auto before = fresh.snapshot();

    long steps = 1;
    for (;; ++steps) {
      faults.fail_at = steps;
      faults.calls = 0;
      faults.struck = false;
      const bool written = write();
      if (!faults.struck) {
        EXPECT_TRUE(written);
        break;
      }
      EXPECT_FALSE(written) << "step " << steps;
      EXPECT_THAT(changes(before, fresh.snapshot()), IsEmpty())
          << "step " << steps << ", of another user " << of_another_user;
    }
    EXPECT_GT(steps, 10);
    EXPECT_THAT(fresh.read("pellard.conf"), HasSubstr("deadman-time: 400"));
    EXPECT_THAT(fresh.read("pellard.conf.old"), HasSubstr("deadman-time: 300"));
    EXPECT_EQ(fresh.read("example.com/soa.old"), before.at("example.com/soa"));
    EXPECT_EQ(fresh.read("pellard.root.old"), before.at("pellard.root"));
    EXPECT_THAT(changes(before, fresh.snapshot()),
                UnorderedElementsAre("pellard.conf", "pellard.conf.old", "pellard.dir",
                                     "pellard.dir.old", "example.com/soa", "example.com/soa.old",
                                     "pellard.root", "pellard.root.old"));
  }
}

// Each child is killed at one more step of its commit than the last, until one finishes. Nothing
// is left of it but the old set or the new one: no lock file of a killed taker, no directory of a
// new area that was not made whole. The programs' reader meanwhile finds the old set, the new one,
// or a change cut short, which it refuses.
TEST_F(Commit, ACommitKilledAtAnyStepLeavesTheOldSetOrTheNewOneToTheNextReadOrWrite) {
  change("300");
  ASSERT_TRUE(write());
  const auto before = example.snapshot();
  ASSERT_TRUE(read());
  const int old_refresh = area("example.com").refresh_interval;
  enum seen_type { whole_set, mixed_set, cut_short };
  const auto read_as_the_programs = [&] {
    const pid_t child = fork();
    if (child == 0) {
      bool whole = false;
      const std::string log = log_of([&] {
        init_server_config_data();
        whole = read_all_config_files("pellard.conf");
      });
      if (!whole) _exit(log.find("was cut short") != std::string::npos ? cut_short : mixed_set);
      const bool is_new = get_default_deadman_time() == 400;
      const bool in_step = (is_new || get_default_deadman_time() == 300) &&
                           area("example.com").refresh_interval == old_refresh + (is_new ? 1 : 0) &&
                           (find_auth_area_by_name("10.0.0.0/8") != nullptr) == is_new;
      _exit(in_step ? whole_set : mixed_set);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : mixed_set;
  };
  const auto write_killed_at = [&](long kill_at) {
    restore(before);
    change("400");
    // A new area, whose directories are made on the way.
    auth_area_struct network_area{{"rwhois.example.com:4321"}, AUTH_AREA_PRIMARY, "10.0.0.0/8"};
    network_area.serial_no = "20260101000000000";
    EXPECT_TRUE(create_auth_area(network_area));
    class_struct network{{"network"}};
    network.version = network_area.serial_no;
    network.attribute_list.append({{"IP-Network"}, "", "", INDEX_CIDR});
    EXPECT_TRUE(create_class(network, area("10.0.0.0/8")));
    return write_in_child(kill_at);
  };
  const auto read_in_child = [&](long kill_at) {
    const pid_t child = fork();
    if (child == 0) {
      faults.fail_at = kill_at;
      faults.kills = true;
      faults.counts_changes = true;
      bool whole = false;
      log_of([&] { whole = read(); });
      _exit(whole ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
  };
  ASSERT_EQ(write_killed_at(0), 0);
  const auto after = example.snapshot();

  bool interrupted = false;
  bool refused_by_reader = false;
  long step = 1;
  for (int status = 0; (status = write_killed_at(step)) != 0; ++step) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
    interrupted = interrupted || example.has("pellard.conf.commit");
    const int seen = read_as_the_programs();
    EXPECT_NE(seen, mixed_set) << "killed at step " << step;
    refused_by_reader = refused_by_reader || seen == cut_short;
    // The next write, of the same set, finds the interrupted commit as well.
    const bool by_writing = step % 2 == 0;
    if (!by_writing) {
      // A read that is killed while it undoes the commit leaves the rest to the next one.
      for (long again = 1; WIFSIGNALED(read_in_child(again)); ++again) {
      }
    }
    bool recovered = false;
    std::string log;
    if (by_writing) {
      log = log_of([&] { recovered = write_all_config_files("pellard.conf", ".new", rwconf); });
      // Where the killed commit had put the new set in place, the set is no longer the one read.
      recovered = recovered ||
                  log.find("has changed since the configuration was read") != std::string::npos;
    } else {
      log_of([&] { recovered = read(); });
    }
    EXPECT_TRUE(recovered) << "killed at step " << step << ": " << log;
    const auto now = example.snapshot();
    EXPECT_TRUE(now == after || (!by_writing && now == before))
        << "killed at step " << step << ": " << testing::PrintToString(changes(after, now));
  }
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(refused_by_reader);
  EXPECT_GT(step, 10);
  EXPECT_EQ(example.snapshot(), after);
}

TEST_F(Commit, AnotherEditorWritesTheSetOnlyOnceItHasBeenRead) {
  change("300");
  ASSERT_TRUE(write());
  pid_t writer = 0;
  int status = -1;
  // After the main file, and before the punt file.
  faults.when_reading = "/pellard.auth_area";
  faults.meanwhile = [&] {
    writer = fork();
    if (writer == 0) {
      faults = {};
      change("400");
      _exit(write() ? 0 : 1);
    }
    // Until the other has written, or waits for the lock that this read holds.
    const std::string waiting = fmt::format(".pellard.conf.commit.{}.lock", writer);
    const std::string held = fmt::format("{}\n", getpid());
    EXPECT_TRUE(eventually([&] {
      return waitpid(writer, &status, WNOHANG) == writer ||
             (example.has(waiting) && example.has(".pellard.conf.commit.lock") &&
              example.read(".pellard.conf.commit.lock") == held);
    }));
  };
  ASSERT_TRUE(read());
  ASSERT_NE(writer, 0);
  EXPECT_EQ(get_setting("deadman-time"), "300");
  EXPECT_THAT(rwconf.ref_list, Not(Contains("rwhois://punt400.example.net:4321/")));
  if (status == -1) waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(example.read("pellard.conf"), HasSubstr("deadman-time: 400"));
}

TEST_F(Commit, AFileThatCannotBeComparedFailsTheWrite) {
  change("300");
  ASSERT_TRUE(write());
  // The main file is the same, so only its reading can tell.
  ASSERT_TRUE(read());
  area("example.com").refresh_interval += 1;
  const auto before = example.snapshot();
  faults.unreadable = "/pellard.conf";
  EXPECT_FALSE(write());
  faults.unreadable.clear();
  EXPECT_THAT(changes(before, example.snapshot()), IsEmpty());
  EXPECT_TRUE(write());
}

TEST_F(Commit, ANameThatTheSuffixOrABackupMakesMayNotBeAFileOfTheSet) {
  const struct {
    std::string_view key, file, message;
  } cases[] = {
      {"security-deny", "hosts.allow.new",
       "hosts.allow.new' cannot be both a file of the configuration and the temporary name of"},
      {"security-deny", "pellard.root.old",
       "pellard.root.old' cannot be both a file of the configuration and the backup of"},
      {"security-allow", "hosts.deny.old.new",
       "hosts.deny.old.new' cannot be both a file of the configuration and the name that keeps"},
  };
  for (const auto& [key, file, message] : cases) {
    const site fresh;
    fresh.enter();
    fresh.write(std::string(file), "");
    fresh.set(key, file);
    ASSERT_TRUE(read());
    rwconf.ref_list.emplace_back("rwhois://punt.example.net:4321/");
    const auto before = fresh.snapshot();
    std::string log;
    log = log_of([&] { EXPECT_FALSE(write_all_config_files("pellard.conf", ".new", rwconf)); });
    EXPECT_THAT(log, HasSubstr(message));
    EXPECT_THAT(changes(before, fresh.snapshot()), IsEmpty()) << file;
  }
}

TEST_F(Commit, AFileThatMayNotBeLinkedIsCopiedToItsBackup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a site away";
  const std::string original = example.read("pellard.dir");
  give_away(example);
  faults.protected_links = true;
  change("300");
  ASSERT_TRUE(write());

  EXPECT_EQ(example.read("pellard.dir.old"), original);
  EXPECT_THAT(example.read("pellard.dir"), HasSubstr("notify: no"));
  for (const auto* file : {"pellard.dir", "pellard.dir.old", "pellard.conf.old"}) {
    EXPECT_EQ(owner_of(example.path(file)), other_user) << file;
  }
}

TEST_F(Commit, ASuffixThatNoWriteCanUseIsRefusedBeforeAnythingIsWritten) {
  const std::string too_long(250, 'x');
  const struct {
    std::string suffix, message;
  } cases[] = {
      {".old", "'.old' cannot be the suffix"},   {"", "'' cannot be the suffix"},
      {"/x", "'/x' cannot be the suffix"},       {"a/b", "'a/b' cannot be the suffix"},
      {".new\nfile: x", "cannot be the suffix"}, {too_long, "is longer than a file name may be"},
  };
  for (const auto& row : cases) {
    const std::string& suffix = row.suffix;
    const std::string& message = row.message;
    change("300");
    const auto before = example.snapshot();
    const std::string log =
        log_of([&] { EXPECT_FALSE(write_all_config_files("pellard.conf", suffix, rwconf)); });
    EXPECT_THAT(log, HasSubstr(message));
    EXPECT_THAT(changes(before, example.snapshot()), IsEmpty()) << suffix;
  }
}

// Left by versions that took such suffixes: the undo meets names under a file, or in a directory
// that is not there.
TEST_F(Commit, AJournalWhoseUndoMeetsAMissingDirectoryIsFinished) {
  for (const auto* suffix : {"/x", "a/b"}) {
    const auto before = example.snapshot();
    example.write("pellard.conf.commit",
                  fmt::format("suffix: {}\nfile: {}\nfile: {}\n", suffix,
                              example.path("pellard.conf"), example.path("example.com/soa")));
    EXPECT_TRUE(read()) << suffix;
    EXPECT_EQ(example.snapshot(), before) << suffix;
  }
}

TEST_F(Commit, TheMainFileIsWrittenWhereItWasRead) {
  const directory elsewhere;
  example.set("root-dir", example.path());
  elsewhere.write("pellard.conf", example.read("pellard.conf"));
  example.remove("pellard.conf");
  elsewhere.enter();
  change("300");
  ASSERT_TRUE(write());

  EXPECT_THAT(elsewhere.read("pellard.conf"), HasSubstr("deadman-time: 300"));
  EXPECT_TRUE(elsewhere.has("pellard.conf.old"));
  EXPECT_FALSE(example.has("pellard.conf"));

  // Wherever the process is when it writes.
  change("400");
  example.enter();
  ASSERT_TRUE(write());
  EXPECT_THAT(elsewhere.read("pellard.conf"), HasSubstr("deadman-time: 400"));
  EXPECT_FALSE(example.has("pellard.conf"));
}

TEST_F(Commit, AWriteOfASetThatChangedSinceItWasReadIsRefused) {
  const struct {
    std::string_view how, file;
    std::function<void()> change_on_disk;
  } cases[] = {
      {"by hand", "example.com/soa",
       [&] { example.replace("example.com/soa", "Retry-Interval: 60", "Retry-Interval: 61"); }},
      {"by another editor", "pellard.conf",
       [&] {
         const pid_t other = fork();
         if (other == 0) {
           bool whole = false;
           log_of([&] { whole = read() && set_setting("local-port", "4444"); });
           _exit(whole && write() ? 0 : 1);
         }
         int status = 0;
         waitpid(other, &status, 0);
         EXPECT_EQ(status, 0);
       }},
  };
  int round = 0;
  for (const auto& [how, file, change_on_disk] : cases) {
    change(std::to_string(300 + ++round));
    change_on_disk();
    const auto before = example.snapshot();
    const std::string log =
        log_of([&] { EXPECT_FALSE(write_all_config_files("pellard.conf", ".new", rwconf)); });
    EXPECT_THAT(log, HasSubstr(fmt::format("{}' has changed since the configuration was read",
                                           example.path(std::string(file)))))
        << how;
    EXPECT_THAT(changes(before, example.snapshot()), IsEmpty()) << how;
    // Read again, it is written.
    change(std::to_string(310 + round));
    EXPECT_TRUE(write()) << how;
  }
}

// The programs often run as a user of their own, and the editor as root: they read its journal too.
TEST_F(Commit, AProgramOfAnotherUserRefusesASetThatACommitLeftHalfInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can read the set as another user";
  ASSERT_EQ(chmod(example.path().c_str(), 0755), 0);
  change("300");
  ASSERT_TRUE(write());
  const auto before = example.snapshot();
  ASSERT_TRUE(read());
  const int old_refresh = area("example.com").refresh_interval;
  enum seen_type { whole_set, mixed_set, refused };
  const auto read_as_another_user = [&] {
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(other_user) != 0 || setuid(other_user) != 0) _exit(mixed_set);
      bool whole = false;
      log_of([&] {
        init_server_config_data();
        whole = read_all_config_files("pellard.conf");
      });
      if (!whole) _exit(refused);
      const bool is_new = get_default_deadman_time() == 400;
      _exit((is_new || get_default_deadman_time() == 300) &&
                    area("example.com").refresh_interval == old_refresh + (is_new ? 1 : 0)
                ? whole_set
                : mixed_set);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : mixed_set;
  };
  long step = 1;
  for (;; ++step) {
    restore(before);
    change("400");
    if (!WIFSIGNALED(write_in_child(step))) break;
    EXPECT_NE(read_as_another_user(), mixed_set) << "killed at step " << step;
    ASSERT_TRUE(read()) << "killed at step " << step;
  }
  EXPECT_GT(step, 10);
}

// Anyone may read the example's main file, and so take any lock that reading it allows.
TEST_F(Commit, OneWhoMayOnlyReadTheSetCannotHoldOffItsReadersNorItsEditor) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can lock the set as another user";
  ASSERT_EQ(chmod(example.path().c_str(), 0755), 0);
  std::array<int, 2> ready{};
  ASSERT_EQ(pipe(ready.data()), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    if (setgid(other_user) != 0 || setuid(other_user) != 0) _exit(1);
    const int fd = open("pellard.conf", O_RDONLY);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    // Refused: the file is not open for writing.
    if (fcntl(fd, F_OFD_SETLK, &whole) == 0) _exit(1);
    [[maybe_unused]] const auto told = ::write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  close(ready[0]);
  bool whole = false;
  const std::string log = log_of([&] {
    init_server_config_data();
    whole = read_all_config_files("pellard.conf");
  });
  EXPECT_TRUE(whole) << log;
  change("300");
  EXPECT_TRUE(write());
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// Both read the set, and then both write: each change is either on disk or refused.
TEST_F(Commit, OfTwoEditorsAtOnceNoneReportsAChangeWrittenThatIsLost) {
  int both_written = 0;
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    std::array<int, 2> go{};
    std::array<int, 2> ready{};
    ASSERT_EQ(pipe(go.data()), 0);
    ASSERT_EQ(pipe(ready.data()), 0);
    const std::string port = std::to_string(5000 + round);
    const std::string punt = fmt::format("rwhois://punt{}.example.net:4321/", round);
    const auto edit = [&](const std::function<void()>& change_in_memory) {
      const pid_t child = fork();
      if (child != 0) return child;
      close(go[1]);
      char byte = 0;
      const bool whole = read();
      change_in_memory();
      [[maybe_unused]] const auto told = ::write(ready[1], "r", 1);
      [[maybe_unused]] const auto heard = ::read(go[0], &byte, 1);
      _exit(whole && write() ? 0 : 1);
    };
    const pid_t setter = edit([&] { set_setting("local-port", port); });
    const pid_t adder = edit([&] { rwconf.ref_list.push_back(punt); });
    close(ready[1]);
    std::array<char, 2> both{};
    ASSERT_EQ(::read(ready[0], both.data(), 1) + ::read(ready[0], both.data() + 1, 1), 2);
    close(go[1]);
    int set_status = 0;
    int add_status = 0;
    waitpid(setter, &set_status, 0);
    waitpid(adder, &add_status, 0);
    close(go[0]);
    close(ready[0]);
    const bool set = WIFEXITED(set_status) && WEXITSTATUS(set_status) == 0;
    const bool added = WIFEXITED(add_status) && WEXITSTATUS(add_status) == 0;
    EXPECT_TRUE(set || added) << "round " << round << " " << set_status << " " << add_status;
    if (set) {
      EXPECT_THAT(example.read("pellard.conf"), HasSubstr("local-port: " + port))
          << "round " << round;
    }
    if (added) {
      EXPECT_THAT(example.read("pellard.root"), HasSubstr(punt)) << "round " << round;
    }
    both_written += set && added ? 1 : 0;
    refused += set && added ? 0 : 1;
  }
  // Both may be written, one after the other's commit has been read.
  EXPECT_EQ(both_written + refused, 20);
}

// The reader is the one that every program uses; the editor's commits keep the main file and an
// SOA file in step.
TEST_F(Commit, AReaderDuringACommitSeesTheOldSetOrTheNewOne) {
  constexpr int commits = 100;
  const pid_t writer = fork();
  if (writer == 0) {
    for (int commit = 1; commit <= commits; ++commit) {
      bool whole = false;
      log_of([&] {
        whole = read() && set_setting("deadman-time", std::to_string(1000 + commit));
        area("example.com").refresh_interval = 1000 + commit;
      });
      if (!whole || !write()) _exit(1);
    }
    _exit(0);
  }
  int reads = 0;
  int mixed = 0;
  int failed = 0;
  int status = 0;
  while (waitpid(writer, &status, WNOHANG) == 0) {
    bool whole = false;
    log_of([&] {
      init_server_config_data();
      whole = read_all_config_files("pellard.conf");
    });
    ++reads;
    if (!whole) {
      ++failed;
      continue;
    }
    const int deadman = get_default_deadman_time();
    const int refresh = area("example.com").refresh_interval;
    if (deadman >= 1000 && deadman != refresh) ++mixed;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_EQ(failed, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, commits);
}

// A journal that a program cannot read may tell of a change half put in place.
TEST_F(Commit, AJournalThatCannotBeReadMakesTheProgramsRefuseTheSet) {
  change("300");
  ASSERT_TRUE(write());
  example.write("pellard.conf.commit",
                fmt::format("suffix: .new\nfile: {}\ncommit\nreplaced: {}\nend\n",
                            example.path("pellard.conf"), example.path("pellard.conf")));
  faults.unreadable = "/pellard.conf.commit";
  bool whole = true;
  const std::string log = log_of([&] {
    init_server_config_data();
    whole = read_all_config_files("pellard.conf");
  });
  EXPECT_FALSE(whole);
  EXPECT_THAT(log, HasSubstr(fmt::format("cannot read the journal '{}': Input/output error",
                                         "pellard.conf.commit")));
}

// A site that belongs to the server's user, with a main file that only that user may read, and
// an editor run as root that is killed at each step of its commit: the programs, run as that
// user, find the old set, the new one, or a change that they refuse; and that user's editor
// finishes or takes back the change.
TEST_F(Commit, TheSitesUserReadsAndSettlesTheJournalOfACommitOfRoots) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root may run the editor and the programs as two users";
  }
  ASSERT_EQ(chmod(example.path().c_str(), 0755), 0);
  change("300");
  ASSERT_TRUE(write());
  const auto belong_to_the_sites_user = [&] {
    give_away(example);
    ASSERT_EQ(chown(example.path().c_str(), other_user, other_user), 0);
    ASSERT_EQ(chmod(example.path("pellard.conf").c_str(), 0600), 0);
  };
  belong_to_the_sites_user();
  const auto before = example.snapshot();
  ASSERT_TRUE(read());
  const int old_refresh = area("example.com").refresh_interval;
  enum seen_type { whole_set, mixed_set, refused, settled, unsettled };
  const auto as_the_sites_user = [&](const std::function<int()>& action) {
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(other_user) != 0 || setuid(other_user) != 0) _exit(mixed_set);
      _exit(action());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : mixed_set;
  };
  const auto read_as_the_programs = [&] {
    bool whole = false;
    const std::string log = log_of([&] {
      init_server_config_data();
      whole = read_all_config_files("pellard.conf");
    });
    if (!whole) return log.find("was cut short") != std::string::npos ? refused : mixed_set;
    const bool is_new = get_default_deadman_time() == 400;
    return (is_new || get_default_deadman_time() == 300) &&
                   area("example.com").refresh_interval == old_refresh + (is_new ? 1 : 0)
               ? whole_set
               : mixed_set;
  };
  const auto settle_as_the_editor = [&] {
    bool whole = false;
    log_of([&] { whole = read(); });
    return whole ? settled : unsettled;
  };
  long step = 1;
  bool interrupted = false;
  for (;; ++step) {
    restore(before);
    belong_to_the_sites_user();
    change("400");
    if (!WIFSIGNALED(write_in_child(step))) break;
    interrupted = interrupted || example.has("pellard.conf.commit");
    EXPECT_NE(as_the_sites_user(read_as_the_programs), mixed_set) << "killed at step " << step;
    EXPECT_EQ(as_the_sites_user(settle_as_the_editor), settled) << "killed at step " << step;
    const auto now = example.snapshot();
    EXPECT_FALSE(now.contains("pellard.conf.commit")) << "killed at step " << step;
    EXPECT_EQ(as_the_sites_user(read_as_the_programs), whole_set) << "killed at step " << step;
  }
  EXPECT_TRUE(interrupted);
  EXPECT_GT(step, 10);
}

// Anyone who may read the main file may lock it as a reader does; the editor's write goes through
// all the same, and the programs read the set.
TEST_F(Commit, AReadersLockOfTheMainFileHoldsOffNoWrite) {
  const bool as_another_user = geteuid() == 0;
  if (as_another_user) {
    ASSERT_EQ(chmod(example.path().c_str(), 0755), 0);
  }
  const struct {
    std::string_view kind;
    std::function<bool(int)> lock;
  } holders[] = {
      {"a shared lock of its records",
       [](int fd) {
         struct flock whole {};
         whole.l_type = F_RDLCK;
         whole.l_whence = SEEK_SET;
         return fcntl(fd, F_SETLK, &whole) == 0;
       }},
      {"a shared lock of its records, of the open file",
       [](int fd) {
         struct flock whole {};
         whole.l_type = F_RDLCK;
         whole.l_whence = SEEK_SET;
         return fcntl(fd, F_OFD_SETLK, &whole) == 0;
       }},
      {"a shared lock of the file", [](int fd) { return flock(fd, LOCK_SH) == 0; }},
  };
  int round = 0;
  for (const auto& [kind, lock] : holders) {
    std::array<int, 2> ready{};
    ASSERT_EQ(pipe(ready.data()), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      close(ready[0]);
      if (as_another_user && (setgid(other_user) != 0 || setuid(other_user) != 0)) _exit(1);
      const int fd = open("pellard.conf", O_RDONLY);
      if (fd < 0 || !lock(fd)) _exit(1);
      [[maybe_unused]] const auto told = ::write(ready[1], "r", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << kind;
    close(ready[0]);
    const std::string deadman = std::to_string(300 + ++round);
    change(deadman);
    EXPECT_TRUE(write()) << kind;
    EXPECT_THAT(example.read("pellard.conf"), HasSubstr("deadman-time: " + deadman)) << kind;
    bool whole = false;
    const std::string log = log_of([&] {
      init_server_config_data();
      whole = read_all_config_files("pellard.conf");
    });
    EXPECT_TRUE(whole) << kind << ": " << log;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
}

// The editor, started from a terminal that goes away, is sent SIGHUP at each step of its commit.
// It ends once the commit has ended, leaving the old set or the new one and nothing else.
TEST_F(Commit, AHangUpAtAnyStepOfACommitWaitsForItsEnd) {
  change("300");
  ASSERT_TRUE(write());
  const auto before = example.snapshot();
  const auto hang_up_at = [&](long step) {
    restore(before);
    change("400");
    return write_in_child(step, SIGHUP);
  };
  ASSERT_EQ(hang_up_at(0), 0);
  const auto after = example.snapshot();
  long step = 1;
  for (int status = 0; (status = hang_up_at(step)) != 0; ++step) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << step;
    const auto now = example.snapshot();
    EXPECT_TRUE(now == before || now == after)
        << "hung up at step " << step << ": " << testing::PrintToString(changes(after, now));
  }
  EXPECT_GT(step, 10);
}

// The site's tool changes the set under the fault injector, which fails its Nth write, sync,
// rename, link or unlink. A write that it reports is on disk; one that it reports failed is not,
// once the next read has taken back what it left. Only the dot locks of the tool, which no longer
// runs, may stay; whoever takes them next removes them.
TEST_F(Commit, AFailedUnlinkAtAnyStepOfACommitFailsItOrLeavesTheNewSetToTheNextRead) {
  const directory marks;
  const auto without_locks = [](std::map<std::string, std::string> files) {
    std::erase_if(files, [](const auto& file) { return file.first.ends_with(".lock"); });
    return files;
  };
  ASSERT_EQ(example.run({"edit_config", "deadman-time=300"}).status, 0);
  const auto before = example.snapshot();
  ASSERT_EQ(example.run({"edit_config", "deadman-time=400"}).status, 0);
  const auto after = example.snapshot();
  long step = 1;
  int failed = 0;
  for (;; ++step) {
    restore(before);
    const std::string mark = marks.path(fmt::format("struck-{}", step));
    const auto edited = example.run({"edit_config", "deadman-time=400"}, "",
                                    injecting({fmt::format("FAULT_AT={}", step), "FAULT_KIND=once",
                                               "FAULT_NAMES=1", "FAULT_MARK=" + mark}));
    if (!marks.has(fmt::format("struck-{}", step))) {
      EXPECT_EQ(edited.status, 0) << edited.err;
      break;
    }
    // Status 2: its read failed, and it wrote nothing.
    ASSERT_TRUE(edited.status >= 0 && edited.status <= 2) << step << ": " << edited.err;
    if (edited.status == 0) {
      EXPECT_EQ(example.read("pellard.conf"), after.at("pellard.conf")) << "step " << step;
    } else if (edited.status == 1) {
      ++failed;
    }
    bool whole = false;
    const std::string log = log_of([&] { whole = read(); });
    EXPECT_TRUE(whole) << "step " << step << ": " << log;
    const auto now = without_locks(example.snapshot());
    EXPECT_EQ(now, without_locks(edited.status == 0 ? after : before))
        << "step " << step << ", exit status " << edited.status << ": " << edited.err
        << testing::PrintToString(changes(edited.status == 0 ? after : before, now));
  }
  EXPECT_GT(step, 20);
  EXPECT_GT(failed, 10);
}

}  // namespace
}  // namespace pellar::test
