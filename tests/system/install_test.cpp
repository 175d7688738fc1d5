#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/base/line_syntax.h"
#include "support/network.h"

namespace pellar::test {
namespace {

namespace fs = std::filesystem;

const std::string unit_path = "share/doc/pellar/examples/pellard.service";
const std::string guide_path = "share/doc/pellar/docs/operating.md";
const std::string example_path = "share/doc/pellar/examples/site";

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

// The lines of the guide's code blocks.
words code_lines(const std::string& guide) {
  words lines;
  std::istringstream text(guide);
  bool in_block = false;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("```")) {
      in_block = !in_block;
    } else if (in_block) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Its shell blocks, each whole.
words shell_blocks(const std::string& guide) {
  words blocks;
  std::istringstream text(guide);
  bool in_block = false;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("```")) {
      in_block = !in_block && line == "```sh";
      if (in_block) blocks.emplace_back();
    } else if (in_block) {
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

// The commands of its crontab lines, without their times.
words crontab_commands(const std::string& guide) {
  static const std::regex entry(R"(([0-9*/,-]+\s+){5}(.*))");
  words commands;
  for (const auto& line : code_lines(guide)) {
    std::smatch match;
    if (std::regex_match(line, match, entry)) commands.push_back(match[2]);
  }
  return commands;
}

// Runs shell lines with nothing in the environment but what cron gives them, where /usr/local,
// /srv and /etc/systemd/system are those below `world`: the service's install, its site and the
// units that the lines copy there. Laying them over the real ones needs root.
outcome as_cron_runs(const directory& world, const std::string& lines) {
  for (const auto* const dir :
       {"home", "stage/usr/local", "stage/srv", "stage/etc/systemd/system"}) {
    fs::create_directories(world.path(dir));
  }
  const std::string script =
      "for dir in usr/local srv etc/systemd/system; do"
      "  mount --bind \"$0/stage/$dir\" \"/$dir\" || exit 125; "
      "done; "
      "cd \"$0/home\" && exec env -i PATH=/usr/bin:/bin HOME=\"$0/home\" SHELL=/bin/sh sh -c "
      "\"$1\"";
  return world.run({"unshare", "--mount", "sh", "-c", script, world.path(), lines});
}

// Whether as_cron_runs can lay its directories over the real ones.
bool can_lay_directories() {
  const directory here;
  return getuid() == 0 && here.run({"unshare", "--mount", "true"}).status == 0;
}

// A copy of the installed example with two index files of each kind in every class.
void lay_site(const directory& world, const std::string& site) {
  world.remove(site);
  fs::create_directories(fs::path(world.path(site)).parent_path());
  fs::copy(world.path("home/pellar/" + example_path), world.path(site),
           fs::copy_options::recursive);
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(test::run({{"pellar_indexer", "-s", ".txt"}, world.path(site)}).status, 0);
  }
}

// Each crontab line of the guide repacks, as cron runs it after the guide's installs: the user's in
// the home directory, the service's in /usr/local with its site in /srv/pellar.
TEST(Guide, ItsCrontabLinesRepackAsCronRunsThem) {
  if (!can_lay_directories()) GTEST_SKIP() << "only root can lay a test's own /usr/local and /srv";
  const directory world;
  ASSERT_EQ(install(world.path("home/pellar")).status, 0);
  ASSERT_EQ(install("/usr/local", world.path("stage")).status, 0);
  const words commands = crontab_commands(world.read("home/pellar/" + guide_path));
  ASSERT_THAT(commands, Not(IsEmpty()));
  for (const auto& command : commands) {
    const std::string site =
        command.find("/srv/pellar") != std::string::npos ? "stage/srv/pellar" : "home/master";
    lay_site(world, site);
    const outcome ran = as_cron_runs(world, command);
    EXPECT_EQ(ran.status, 0) << command << "\n" << ran.err;
    EXPECT_EQ(ran.out, "done.\n") << command;
    EXPECT_THAT(world.find(site + "/.*/index-[a-z]*-[0-9]*.ndx"), IsEmpty()) << command;
    EXPECT_THAT(world.find(site + "/.*/addind-exact-[0-9]*.ndx"), SizeIs(6)) << command;
  }
}

// The guide's example of a session of directives alone ends by its -quit, long before socat would
// give up waiting for the answer, and every directive is answered.
TEST(Guide, ItsSessionOfDirectivesEndsByQuit) {
  const directory world;
  ASSERT_EQ(install(world.path("home/pellar")).status, 0);
  std::string block;
  for (const auto& line : code_lines(world.read("home/pellar/" + guide_path))) {
    if (line.find("-quit\\n' | socat") != std::string::npos) block = line;
  }
  ASSERT_THAT(block, HasSubstr("-status"));
  site example;
  example.index();
  const server pellard(example);
  const std::string port = std::to_string(pellard.port());
  block = std::regex_replace(block, std::regex("-t 10"), "-t 100000");
  const outcome ran =
      example.run({"sh", "-c", std::regex_replace(block, std::regex(":4321\\b"), ":" + port)});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(count_of(ran.out, "%ok\n"), 3) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("%soa serial:"));
}

// Every shell block of the guide, in order, as one shell session of an ordinary user on a machine
// of its own network. Root's blocks are left out, but a service that they start is there: a
// listener on the port of the example's configuration.
TEST(Guide, ItsShellBlocksRunInOrderBesideItsService) {
  const directory world;
  if (world.run({"unshare", "-rn", "true"}).status != 0) {
    GTEST_SKIP() << "the guide needs a network of its own, and unshare cannot make one here";
  }
  ASSERT_EQ(install(world.path("stage")).status, 0);
  fs::create_directories(world.path("home"));
  // Set in the script, for a shell takes the last of two values that its environment gives.
  std::string script =
      "set -e\nexport HOME='" + world.path("home") +
      "'\n"
      "trap 'kill $service $(cat ~/master/pellard.pid ~/secondary/pellard.pid 2>/dev/null) "
      "2>/dev/null || true' EXIT\n"
      "/usr/sbin/ip link set lo up\n"
      "cd ~\n";
  int blocks = 0;
  for (auto block : shell_blocks(world.read("stage/" + guide_path))) {
    if (block.find("systemctl") != std::string::npos || block.find("/srv/") != std::string::npos) {
      if (std::regex_search(block, std::regex("systemctl (enable --now|start)"))) {
        script += "socat TCP4-LISTEN:4321,reuseaddr,fork SYSTEM:true & service=$!\n";
      }
      continue;
    }
    // It is run from the top of the source tree.
    script += std::regex_replace(block, std::regex("build/release"), BUILD_DIR);
    ++blocks;
  }
  EXPECT_GE(blocks, 10);
  const outcome ran =
      world.run({"unshare", "-rn", "sh", "-c", script}, {}, {"HOME=" + world.path("home")});
  EXPECT_EQ(ran.status, 0) << ran.err;
  for (const auto* name : {"WIDGET-SHOP", "FIRST-CUSTOMER", "SECOND-CUSTOMER"}) {
    EXPECT_THAT(ran.out, HasSubstr("Network-Name:" + std::string(name))) << ran.out;
  }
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

// The guide's own steps, as root takes them in a shell that has only the system's PATH.
TEST(ServiceUnit, PassesSystemdsCheckAsTheGuideInstallsIt) {
  if (!is_on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  if (!can_lay_directories()) GTEST_SKIP() << "only root can lay a test's own /usr/local";
  const directory world;
  ASSERT_EQ(install("/usr/local", world.path("stage")).status, 0);
  std::string steps;
  for (const auto& line : code_lines(world.read("stage/usr/local/" + guide_path))) {
    if (line.find("pellard.service") != std::string::npos) steps += line + "\n";
  }
  ASSERT_THAT(steps, HasSubstr("systemd-analyze verify"));
  const outcome checked = as_cron_runs(world, steps);
  EXPECT_EQ(checked.status, 0) << steps << checked.err;
  EXPECT_EQ(checked.err, "");
}

}  // namespace
}  // namespace pellar::test
