// The editor's write as one transaction, with this process's system calls failing on demand.
#include <fcntl.h>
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
#include "common/editor/editor.h"
#include "support/site.h"

namespace {

struct system_faults {
  long fail_at = 0;  // which call fails, counted from 1; 0: none
  long calls = 0;
  bool struck = false;
  bool kills = false;           // the call kills the process instead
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

// Each child is killed at one more step of its commit than the last, until one finishes.
TEST_F(Commit, ACommitKilledAtAnyStepLeavesTheOldSetOrTheNewOneToTheNextReadOrWrite) {
  change("300");
  ASSERT_TRUE(write());
  const auto before = example.snapshot();
  const auto write_in_child = [&](long kill_at) {
    restore(before);
    change("400");
    const pid_t child = fork();
    if (child == 0) {
      faults.fail_at = kill_at;
      faults.kills = true;
      faults.counts_changes = true;
      _exit(write() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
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
  ASSERT_EQ(write_in_child(0), 0);
  const auto after = example.snapshot();

  bool interrupted = false;
  long step = 1;
  for (int status = 0; (status = write_in_child(step)) != 0; ++step) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
    interrupted = interrupted || example.has("pellard.conf.commit");
    // The next write, of the same set, finds the interrupted commit as well.
    const bool by_writing = step % 2 == 0;
    if (!by_writing) {
      // A read that is killed while it undoes the commit leaves the rest to the next one.
      for (long again = 1; WIFSIGNALED(read_in_child(again)); ++again) {
      }
    }
    bool recovered = false;
    if (by_writing) {
      recovered = write();
    } else {
      log_of([&] { recovered = read(); });
    }
    EXPECT_TRUE(recovered) << "killed at step " << step;
    // What a killed process leaves of a dot lock is the lock's: its next taker breaks it (locks.h).
    auto now = example.snapshot();
    std::erase_if(now, [](const auto& file) { return file.first.ends_with(".lock"); });
    EXPECT_TRUE(now == after || (!by_writing && now == before))
        << "killed at step " << step << ": " << testing::PrintToString(changes(before, now));
  }
  EXPECT_TRUE(interrupted);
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

TEST_F(Commit, ASuffixThatNamesNoFileOfItsOwnIsRefused) {
  for (const auto* suffix : {".old", ""}) {
    change("300");
    const auto before = example.snapshot();
    const std::string log =
        log_of([&] { EXPECT_FALSE(write_all_config_files("pellard.conf", suffix, rwconf)); });
    EXPECT_THAT(log, HasSubstr(fmt::format("'{}' cannot be the suffix", suffix)));
    EXPECT_THAT(changes(before, example.snapshot()), IsEmpty()) << suffix;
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

}  // namespace
}  // namespace pellar::test
