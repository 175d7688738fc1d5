// What goes to the log, and what never reaches a client instead.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base/line_syntax.h"
#include "support/network.h"

namespace pellar::test {
namespace {

const std::string banner_start = "%rwhois V-1.5:";
const std::string registered = "\n%register ID: [^\n]*\n%register Updated: [0-9]{17}\n%ok\n";

long count_of(std::string_view text, std::string_view part) {
  long count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// `pellard` as inetd starts it: descriptors 0, 1 and 2 are one socket, whose other end is the
// client's. Gives the exit status and all that the client received.
std::pair<int, std::string> under_inetd(const directory& site, const words& options,
                                        std::string_view lines) {
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const unique_fd ours(ends[0]);
  unique_fd theirs(ends[1]);
  words argv = {program_path("pellard")};
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<char*> pointers;
  for (auto& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), fd);
  }
  posix_spawn_file_actions_addchdir_np(&actions, site.path().c_str());
  pid_t pid = 0;
  const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  theirs.reset();
  EXPECT_EQ(error, 0);
  // A server that has already ended takes nothing.
  send(ours.get(), lines.data(), lines.size(), MSG_NOSIGNAL);
  shutdown(ours.get(), SHUT_WR);
  std::string received;
  std::array<char, 4096> block{};
  for (ssize_t count = 0; (count = read(ours.get(), block.data(), block.size())) > 0;) {
    received.append(block.data(), count);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, received};
}

// The lines of an answer to a query for a domain that are not the protocol's.
words foreign_lines(std::string_view received) {
  words foreign;
  for (const auto line : split_list(received, '\n')) {
    if (!line.empty() && !line.starts_with('%') && !line.starts_with("domain:")) {
      foreign.emplace_back(line);
    }
  }
  return foreign;
}

TEST(Inetd, TheClientGetsTheProtocolAloneAndTheLogTheRest) {
  site example;
  example.index();
  // An area that is left out with a message, whoever starts the server.
  example.append("pellard.auth_area",
                 "---\ntype: primary\nname: example.org\ndata-dir: example.com/data\n"
                 "schema-file: example.com/schema\nsoa-file: broken.soa\n");
  example.write("broken.soa", "Serial-Number: 1\n");
  example.set("syslog-facility", "nowhere");

  const auto [status, received] = under_inetd(example, {"-i", "-V"}, "example.com\n");
  EXPECT_EQ(status, 0);
  EXPECT_THAT(received, AllOf(StartsWith(banner_start), HasSubstr("\ndomain:ID:D1.example.com\n"),
                              EndsWith("%ok\n")));
  EXPECT_THAT(foreign_lines(received), IsEmpty());
  const std::string log = example.read("pellard.log");
  EXPECT_THAT(log, HasSubstr("CONFIG: SOA: Refresh-Interval required for 'example.org'\n"));
  EXPECT_THAT(log, HasSubstr("CONFIG: Error: invalid log facility specified nowhere\n"));
  // The settings that -V shows.
  EXPECT_THAT(log, HasSubstr("CONFIG: auth-area-file:   pellard.auth_area\n"));
  if (getuid() == 0) {
    EXPECT_THAT(log, HasSubstr("CONFIG: running as root\n"));
  }

  // A log on standard error would be on the connection too.
  example.set("default-log-file", "stderr");
  const auto [logged_status, logged_received] = under_inetd(example, {"-i"}, "example.com\n");
  EXPECT_EQ(logged_status, 0);
  EXPECT_THAT(logged_received, StartsWith(banner_start));
  EXPECT_THAT(foreign_lines(logged_received), IsEmpty());
}

TEST(Inetd, AServerThatCannotStartSaysNothingToTheClient) {
  const site example;
  const struct {
    words options;
    int status;
  } cases[] = {
      {{"-i", "-x"}, 64},
      {{"-i", "-c", "missing.conf"}, 1},
  };
  for (const auto& [options, status] : cases) {
    EXPECT_EQ(under_inetd(example, options, "example.com\n"), std::make_pair(status, std::string()))
        << options.back();
  }
}

// A site program inherits the connection as its standard input and output, but what it says on
// standard error is for the operator.
TEST(Inetd, WhatASiteProgramSaysOnStandardErrorGoesToTheLog) {
  site example;
  example.index();
  example.append("pellard.x.dir", "---\ncommand: loud\nprogram: loud\n");
  example.script("bin/loud", "echo 'loud: trouble' >&2\necho '%ok'");
  example.replace("example.com/schema", "alias: person", "parse-program: parse");
  example.script("bin/parse", "echo 'parse: trouble' >&2\nexit 0");
  // Also where no temporary file can be made, as in a chroot without /tmp.
  for (const std::string tmpdir : {"", "/nonexistent"}) {
    if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
    const struct {
      std::string lines;
      std::string said;
    } cases[] = {
        {"-X-loud\n", "loud: trouble"},
        {registering("add", contact(fmt::format("pat{}@example.com", tmpdir.size()))),
         "parse: trouble"},
    };
    for (const auto& [lines, said] : cases) {
      example.remove("pellard.log");
      const auto [status, received] = under_inetd(example, {"-i"}, lines);
      EXPECT_EQ(status, 0);
      EXPECT_THAT(received, AllOf(StartsWith(banner_start), EndsWith("%ok\n")));
      EXPECT_THAT(received, Not(HasSubstr(said)));
      EXPECT_THAT(example.read("pellard.log"), HasSubstr(": " + said + "\n")) << tmpdir;
    }
  }
  unsetenv("TMPDIR");
}

// Whatever else went to standard error, the trouble is there once.
void expect_told_once(const std::string& errors, const std::string& trouble) {
  EXPECT_EQ(count_of(errors, "going on without it"), 1) << errors;
  EXPECT_THAT(errors, HasSubstr("error: could not " + trouble + "; going on without it\n"));
}

// A log file that fails while the server runs takes nothing from the answers.
TEST(LogFile, ThatCannotBeOpenedOrWrittenLeavesEveryAnswerWholeAndIsToldOnce) {
  const std::string added = registering("add", contact("pat@example.com"));
  {
    site example;
    example.index();
    example.set("default-log-file", "/dev/full");
    const outcome inetd = example.run({"pellard", "-i"}, "-holdconnect on\n" + added + "-quit\n");
    EXPECT_THAT(inetd.out, ContainsRegex(registered + "%ok\n$"));
    expect_told_once(inetd.err, "write file /dev/full: No space left on device");
  }
  // In a daemon, for all its sessions together.
  site example;
  example.index();
  server pellard(example);
  example.remove("pellard.log");
  example.write("pellard.log/in-the-way", "");
  EXPECT_THAT(pellard.ask(added + "-quit\n"), ContainsRegex(registered));
  EXPECT_THAT(ids_in(pellard.ask("pat@example.com\n")), SizeIs(1));
  pellard.settle();
  expect_told_once(pellard.daemon().errors(), "open file pellard.log: Is a directory");
}

// A log file that has reached the size limit of the process (ulimit -f) cannot be written either.
TEST(LogFile, AtTheFileSizeLimitLeavesEveryAnswerWholeAndIsToldOnce) {
  site example;
  example.index();
  example.write("pellard.log", std::string(4096, 'x'));
  const std::string added = registering("add", contact("pat@example.com"));
  const outcome limited =
      example.run({"sh", "-c", "ulimit -f 2 && exec " + program_path("pellard") + " -i"},
                  "-holdconnect on\nexample.com\n" + added + "-quit\n");
  EXPECT_EQ(limited.status, 0);
  EXPECT_THAT(limited.out, AllOf(HasSubstr("\ndomain:ID:D1.example.com\n"),
                                 ContainsRegex(registered + "%ok\n$")));
  expect_told_once(limited.err, "write file pellard.log: File too large");
  EXPECT_THAT(ids_in(example.ask("pat@example.com\n")), SizeIs(1));
}

}  // namespace
}  // namespace pellar::test
