// Answers on a file system that keeps whole seconds, where a rebuilt index file may have the name,
// the size, the inode and the times of one before it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/network.h"

namespace pellar::test {
namespace {

// An ext4 file system with 128-byte inodes, which have no room for finer times, on a loop device
// that goes with the object.
class coarse_file_system {
 public:
  // Nothing, with the reason in `why`, where this process may not make one.
  static std::unique_ptr<coarse_file_system> make(const directory& place, std::string& why) {
    if (geteuid() != 0) {
      why = "it needs root, for a loop device and a mount";
      return nullptr;
    }
    auto made = std::unique_ptr<coarse_file_system>(new coarse_file_system(place));
    const std::string image = place.path("image");
    const outcome formatted =
        run({{"sh", "-c", "truncate -s 32M " + image + " && mkfs.ext4 -q -F -I 128 " + image}});
    if (formatted.status != 0) {
      why = "mkfs.ext4 -I 128 failed: " + formatted.err;
      return nullptr;
    }
    const outcome attached = run({{"losetup", "--find", "--show", image}});
    if (attached.status != 0) {
      why = "losetup failed: " + attached.err;
      return nullptr;
    }
    made->device_ = attached.out.substr(0, attached.out.find('\n'));
    std::filesystem::create_directory(made->mount_point_);
    if (mount(made->device_.c_str(), made->mount_point_.c_str(), "ext4", 0, nullptr) != 0) {
      why = std::string("the mount failed: ") + std::strerror(errno);
      return nullptr;
    }
    made->is_mounted_ = true;
    return made;
  }

  coarse_file_system(const coarse_file_system&) = delete;
  coarse_file_system& operator=(const coarse_file_system&) = delete;
  ~coarse_file_system() {
    if (is_mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
    if (!device_.empty()) static_cast<void>(run({{"losetup", "-d", device_}}));
  }

  [[nodiscard]] const std::string& path() const { return mount_point_; }

 private:
  explicit coarse_file_system(const directory& place) : mount_point_(place.path("mounted")) {}

  std::string mount_point_;
  std::string device_;
  bool is_mounted_ = false;
};

// The site is made where the temporary directory is.
std::unique_ptr<site> site_in(const std::string& where) {
  const char* const before = std::getenv("TMPDIR");
  const std::optional<std::string> kept = before == nullptr ? std::nullopt : std::optional(before);
  setenv("TMPDIR", where.c_str(), 1);
  auto made = std::make_unique<site>();
  if (kept) {
    setenv("TMPDIR", kept->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return made;
}

// Bob's e-mail, edited by hand and indexed anew three times in a row, each of the same length, so
// the third build has the first one's names and sizes, and mostly its inodes, and within a second
// its times. Every answer, held or on a new connection, must come from the index in force.
TEST(FileTimes, ARebuildWithinASecondIsAnsweredFromTheNewIndexOnWholeSecondTimes) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can mount a file system with whole-second times";
  const directory scratch;
  std::string why;
  const auto file_system = coarse_file_system::make(scratch, why);
  if (!file_system) GTEST_SKIP() << "no file system with whole-second times: " << why;
  const auto example = site_in(file_system->path());
  struct stat written {};
  ASSERT_EQ(stat(example->path("pellard.conf").c_str(), &written), 0);
  ASSERT_EQ(written.st_mtim.tv_nsec, 0) << "the file system keeps finer times";
  example->index();
  const server pellard(*example);
  client held(pellard.port());
  ASSERT_EQ(held.ask("-holdconnect on\n"), "%ok\n");

  std::string email = "bob@example.com";
  int edits = 0;
  const auto edit_and_index = [&] {
    // Of the same length, as each file that it is indexed into.
    const std::string next = fmt::format("b{:02}@example.com", edits++ % 100);
    example->replace(contacts + "/contacts.txt", "Email:" + email + "\n", "Email:" + next + "\n");
    EXPECT_EQ(
        example->run({"pellar_indexer", "-i", "-A", "example.com", "-C", "contact", "-s", ".txt"})
            .status,
        0);
    return std::exchange(email, next);
  };
  const auto expect_answers = [&](const std::string& old) {
    EXPECT_THAT(ids_in(held.ask(email + "\n")), ElementsAre("C2.example.com")) << email;
    EXPECT_EQ(last_line(held.ask(old + "\n")), "%error 230 No Objects Found") << old;
    EXPECT_THAT(ids_in(pellard.ask(email + "\n")), ElementsAre("C2.example.com")) << email;
    EXPECT_EQ(last_line(pellard.ask(old + "\n")), "%error 230 No Objects Found") << old;
  };
  for (int round = 0; round < 12 && !HasFailure(); ++round) {
    // The sessions have read the first build, whose names the third takes.
    expect_answers(edit_and_index());
    static_cast<void>(edit_and_index());
    expect_answers(edit_and_index());
  }
}

}  // namespace
}  // namespace pellar::test
