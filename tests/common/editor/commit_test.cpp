// The editor's write as one transaction, with this process's system calls failing on demand.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/main_config.h"
#include "common/editor/editor.h"
#include "support/site.h"

namespace {

struct system_faults {
  long fail_at = 0;  // which call of rename or fsync fails, counted from 1; 0: none
  long calls = 0;
  bool struck = false;
  // Whether link refuses a file that another user owns, as protected hard links do for a user who
  // may not change that file.
  bool protected_links = false;
};

system_faults faults;

bool strikes() {
  if (faults.fail_at == 0 || ++faults.calls != faults.fail_at) return false;
  faults.struck = true;
  errno = EIO;
  return true;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) noexcept {
  return strikes() ? -1 : renameat(AT_FDCWD, from, AT_FDCWD, to);
}

int fsync(int fd) { return strikes() ? -1 : static_cast<int>(syscall(SYS_fsync, fd)); }

int link(const char* from, const char* to) noexcept {
  struct stat status {};
  if (faults.protected_links && lstat(from, &status) == 0 && status.st_uid != geteuid()) {
    errno = EPERM;
    return -1;
  }
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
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
}

}  // namespace
}  // namespace pellar::test
