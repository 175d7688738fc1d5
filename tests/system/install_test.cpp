#include <unistd.h>

#include <cstdlib>

#include "common/base/line_syntax.h"
#include "support/site.h"

namespace pellar::test {
namespace {

const std::string unit_path = "share/doc/pellar/examples/pellard.service";

// Installs the build under `prefix`, below `stage` unless that is empty.
outcome install(const std::string& prefix, const std::string& stage = {}) {
  const directory here;
  return here.run({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix}, {},
                  stage.empty() ? words{} : words{"DESTDIR=" + stage});
}

// The value of a setting of the unit, as its last line gives it.
std::string setting(std::string_view unit, std::string_view key) {
  std::string value;
  for (const auto line : split_list(unit, '\n')) {
    if (line.starts_with(fmt::format("{}=", key))) value = line.substr(key.size() + 1);
  }
  return value;
}

bool is_on_path(const std::string& name) {
  const char* const path = std::getenv("PATH");
  for (const auto dir : split_list(path == nullptr ? "" : path, ':')) {
    if (access(fmt::format("{}/{}", dir, name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(ServiceUnit, NamesTheInstalledPellardAndHidesNothingThatItNeeds) {
  const directory stage;
  const struct {
    std::string prefix, protect_home, private_tmp;
  } cases[] = {
      {"/usr/local", "yes", "yes"},
      {"/opt/pellar", "yes", "yes"},
      {"/home/alice/pellar", "read-only", "yes"},
      {"/root/pellar", "read-only", "yes"},
      {"/tmp/pellar", "yes", "no"},
      {"/var/tmp/pellar", "yes", "no"},
  };
  for (const auto& [prefix, protect_home, private_tmp] : cases) {
    const outcome installed = install(prefix, stage.path());
    ASSERT_EQ(installed.status, 0) << installed.err;
    const std::string unit = stage.read(prefix.substr(1) + "/" + unit_path);
    EXPECT_EQ(setting(unit, "ExecStart"), prefix + "/sbin/pellard -n -d");
    EXPECT_EQ(setting(unit, "ProtectHome"), protect_home) << prefix;
    EXPECT_EQ(setting(unit, "PrivateTmp"), private_tmp) << prefix;
    EXPECT_EQ(setting(unit, "ProtectSystem"), "strict");
  }
}

TEST(ServiceUnit, PassesSystemdsCheckWhereItIsInstalled) {
  if (!is_on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const directory prefix;
  const outcome installed = install(prefix.path());
  ASSERT_EQ(installed.status, 0) << installed.err;
  // The check also finds the unit's man page, from where it was installed.
  const outcome checked = prefix.run({"systemd-analyze", "verify", prefix.path(unit_path)}, {},
                                     {"MANPATH=" + prefix.path("share/man")});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.err, "");
}

}  // namespace
}  // namespace pellar::test
