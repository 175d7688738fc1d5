#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>

#include "support/network.h"

namespace pellar::test {
namespace {

// A daemon that detaches is ended by the test, through its pid file.
struct Detached : testing::Test {
  site example;

  void SetUp() override { example.index(); }
  void TearDown() override {
    if (const auto pid = daemon_pid()) kill(*pid, SIGTERM);
  }

  [[nodiscard]] std::optional<pid_t> daemon_pid() const {
    if (!example.has("pellard.pid")) return std::nullopt;
    return std::stoi(example.read("pellard.pid"));
  }
  // In the line, {} stands for pellard. Its process group is killed at the end of the run, so the
  // run lasts until the daemon has left it.
  outcome start(std::string_view shell_line = "{}") const {
    process started({{"sh", "-c", fmt::format(fmt::runtime(shell_line), program_path("pellard"))},
                     example.path()});
    outcome ended = started.wait();
    EXPECT_TRUE(eventually(
        [&] { return example.read("pellard.log").find("ready to answer") != std::string::npos; }));
    return ended;
  }
};

TEST_F(Detached, ADaemonThatCannotListenSaysWhereAndWhyBeforeItDetaches) {
  const unique_fd taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in any{AF_INET, 0, {INADDR_ANY}, {}};
  ASSERT_EQ(bind(taken.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(taken.get(), 1), 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(taken.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const struct {
    std::string port, cause;
  } cases[] = {
      {std::to_string(ntohs(bound.sin_port)), "Address already in use"},
      {"70000", "no such port"},
      {"43", "Permission denied"},
  };
  for (const auto& [port, cause] : cases) {
    const site fresh;
    fresh.set("local-port", port);
    if (getuid() == 0) {
      // Started by root, the daemon binds as the configured user.
      fresh.set("userid", "nobody");
      fresh.run({"chown", "-R", "nobody", "."});
    }
    const outcome started = fresh.run({program_path("pellard")});
    const std::string said =
        fmt::format("run_daemon: Can not bind socket: 0.0.0.0 port {}: {}", port, cause);
    EXPECT_EQ(started.status, 1) << port;
    EXPECT_THAT(started.err, HasSubstr(fmt::format("error: {}\n", said))) << port;
    EXPECT_THAT(fresh.read("pellard.log"), HasSubstr(fmt::format("CONFIG: {}\n", said))) << port;
    EXPECT_FALSE(fresh.has("pellard.pid")) << port;
  }
}

TEST_F(Detached, ADaemonLetsGoOfItsCallersInputAndOutputButKeepsItsStandardError) {
  example.set("local-port", std::to_string(free_port()));
  // Each command ends once the daemon has started, for nothing else holds its pipe.
  const outcome started = start("{} | cat; echo started");
  EXPECT_EQ(started.out, "started\n");
  ASSERT_TRUE(eventually([&] { return daemon_pid().has_value(); }));
  const std::string fds = fmt::format("/proc/{}/fd/", *daemon_pid());
  ASSERT_TRUE(
      eventually([&] { return example.read("pellard.log").find("ready") != std::string::npos; }));
  EXPECT_EQ(std::filesystem::read_symlink(fds + "0"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fds + "1"), "/dev/null");
  EXPECT_NE(std::filesystem::read_symlink(fds + "2"), "/dev/null");
}

TEST_F(Detached, ADaemonInTheForegroundLetsGoOfItsInputAndOutputToo) {
  server pellard(example);
  const std::string fds = fmt::format("/proc/{}/fd/", pellard.daemon().pid());
  EXPECT_EQ(std::filesystem::read_symlink(fds + "0"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fds + "1"), "/dev/null");
  EXPECT_THAT(pellard.ask("-quit\n"), "%ok\n");
}

// The port that a word gives is 0, on which the system chooses one.
TEST_F(Detached, ALocalPortThatIsNoNumberIsSaidWithThePortThatWasChosen) {
  example.set("local-port", "abc");
  const outcome started = start();
  EXPECT_EQ(started.status, 0);
  const std::string said = "run_daemon: local-port is 0 or not a number; listening on port ";
  const auto at = started.err.find("warning: " + said);
  ASSERT_NE(at, std::string::npos) << started.err;
  const int port = std::stoi(started.err.substr(at + said.size() + 9));
  EXPECT_THAT(example.read("pellard.log"), HasSubstr(fmt::format("{}{},", said, port)));
  client asker(port);
  EXPECT_THAT(asker.line(), StartsWith("%rwhois V-1.5")) << example.read("pellard.log");
}

}  // namespace
}  // namespace pellar::test
