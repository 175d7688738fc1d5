#include "many_guardians.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "harness.h"

namespace pellar::bench {
namespace {

constexpr std::string_view guardians_file = "/example.com/data/guardian/guardians.txt";
// A term that may meet a private key, so that a password is tried on every guardian.
constexpr std::string_view public_query = "bob@example.com\r\n";

// One session from `from`, to its end: a query ends it. A refused one is answered all the same.
std::string exchange(int port, const char* from, std::string_view lines) {
  const unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{AF_INET, 0, {}, {}};
  sockaddr_in remote{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
  require(inet_pton(AF_INET, from, &local.sin_addr) == 1 &&
              bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
              connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0,
          "connect");
  require(write_all(fd.get(), lines), "send");
  std::string answer;
  std::array<char, 16384> block{};
  for (ssize_t count = 0; (count = read(fd.get(), block.data(), block.size())) > 0;) {
    answer.append(block.data(), count);
  }
  return answer;
}

std::string password_lines(std::string_view password) {
  return fmt::format("-security on request crypt-pw {}\r\n{}", password, public_query);
}

double median_of(std::vector<double> times) {
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// The times of new sessions that send the lines, from 127.0.0.2, added to `times`.
void add_times(std::vector<double>& times, int port, int rounds,
               const std::function<std::string(int)>& lines_of_round) {
  for (int round = 0; round < rounds; ++round) {
    const std::string lines = lines_of_round(round);
    times.push_back(seconds_for([&] {
      require(exchange(port, "127.0.0.2", lines).ends_with("%ok\n"), "an answer from 127.0.0.2");
    }));
  }
}

double time_of(int port, int rounds, const std::function<std::string(int)>& lines_of_round) {
  std::vector<double> times;
  add_times(times, port, rounds, lines_of_round);
  return median_of(times);
}

std::string copy_of_example(const std::string& directory, std::string_view name) {
  std::string site = fmt::format("{}/{}", directory, name);
  std::filesystem::remove_all(site);
  std::filesystem::create_directories(directory);
  std::filesystem::copy(EXAMPLE_SITE, site, std::filesystem::copy_options::recursive);
  return site;
}

void index(const std::string& site) {
  run_measured(site, {BIN_DIR "/pellar_indexer", "-i", "-s", ".txt"});
}

void add_guardians(int port, int from, int count) {
  connection session(port);
  for (int n = from; n < from + count; ++n) {
    session.ask("-register on add noc@example.com\r\n");
    session.ask(
        fmt::format("Class-Name:guardian\nAuth-Area:example.com\nGuard-Scheme:crypt-pw\n"
                    "Guard-Info:password-{}\n-register off\r\n",
                    n));
  }
}

std::string crypted(const std::string& password, const std::string& setting) {
  const char* const hash = crypt(password.c_str(), setting.c_str());
  if (hash == nullptr || *hash == '*') require(false, "crypt");
  return hash == nullptr ? "" : hash;
}

std::string new_setting(const char* method, unsigned long cost) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  require(crypt_gensalt_rn(method, cost, nullptr, 0, salt.data(), salt.size()) != nullptr,
          "crypt_gensalt");
  return salt.data();
}

// Guardians written to the files, crypted by the method at its default cost or its lowest, each
// with a salt of its own or all with one: the ways that stored values may be made.
std::string site_of_written_guardians(const std::string& directory, int count, bool lowest_cost,
                                      bool one_salt) {
  std::string site = copy_of_example(directory, "written-guardians");
  const std::string shared = new_setting("$y$", lowest_cost ? 1 : 0);
  std::ofstream out(site + std::string(guardians_file), std::ios::app);
  for (int n = 0; n < count; ++n) {
    const std::string setting = one_salt ? shared : new_setting("$y$", lowest_cost ? 1 : 0);
    out << fmt::format(
        "---\nID:W{}.example.com\nGuard-Scheme:crypt-pw\nGuard-Info:{}\nUpdated:"
        "20260101000000000\n",
        n, crypted(fmt::format("password-{}", n), setting));
  }
  out.close();
  index(site);
  return site;
}

void row(const std::string& work, double measured, double beside) {
  print_to(STDOUT_FILENO, "| {} | {:.1f} ms | public query: {:.1f} ms | {:.1f} |\n", work,
           measured * 1e3, beside * 1e3, measured / beside);
}

// A made-up password, new in each round, beside a public query, in new sessions.
void measure_made_up(int port, int rounds, const std::string& work) {
  static int made_up = 0;
  const double made_up_time = time_of(
      port, rounds, [](int) { return password_lines(fmt::format("made-up-{}", ++made_up)); });
  const double public_time = time_of(port, rounds, [](int) { return std::string(public_query); });
  row(work, made_up_time, public_time);
}

// Clients of 127.0.0.1 each loop over new made-up passwords, on a server held to two processors,
// while a client of 127.0.0.2 asks a public query and gives its own password.
void measure_crowd(int pellard_pid, int port, int rounds, int crowd_size) {
  cpu_set_t two{};
  CPU_ZERO(&two);
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  for (int cpu = 0; cpu < std::min(2L, processors); ++cpu) CPU_SET(cpu, &two);
  require(sched_setaffinity(pellard_pid, sizeof two, &two) == 0, "sched_setaffinity");

  const auto own_password = [](int) { return password_lines("password-7"); };
  const auto public_lines = [](int) { return std::string(public_query); };
  // The quiet figures are taken before the crowd comes and after it has gone.
  std::vector<double> quiet_public;
  std::vector<double> quiet_own;
  add_times(quiet_public, port, rounds, public_lines);
  add_times(quiet_own, port, rounds, own_password);

  std::atomic<bool> stop = false;
  std::atomic<long> refused = 0;
  std::atomic<long> served = 0;
  double loaded_public = 0;
  double loaded_own = 0;
  {
    std::vector<std::jthread> crowd;
    crowd.reserve(crowd_size);
    for (int n = 0; n < crowd_size; ++n) {
      crowd.emplace_back([&, n] {
        for (long round = 0; !stop; ++round) {
          const std::string answer =
              exchange(port, "127.0.0.1", password_lines(fmt::format("crowd-{}-{}", n, round)));
          ++(answer.find("exceeded max client sessions") == std::string::npos ? served : refused);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    loaded_public = time_of(port, rounds, public_lines);
    loaded_own = time_of(port, rounds, own_password);
    stop = true;
  }
  add_times(quiet_public, port, rounds, public_lines);
  add_times(quiet_own, port, rounds, own_password);
  print_to(STDOUT_FILENO,
           "| public query from another address, 2 processors, {} clients of one address making "
           "up passwords ({} served, {} refused) | {:.1f} ms | quiet: {:.1f} ms | {:.2f} |\n",
           crowd_size, served.load(), refused.load(), loaded_public * 1e3,
           median_of(quiet_public) * 1e3, loaded_public / median_of(quiet_public));
  print_to(STDOUT_FILENO,
           "| own password from another address, the same | {:.1f} ms | quiet: {:.1f} ms | "
           "{:.2f} |\n",
           loaded_own * 1e3, median_of(quiet_own) * 1e3, loaded_own / median_of(quiet_own));
}

}  // namespace

void measure_many_guardians(const std::string& directory, double seconds) {
  const int count = seconds < 0.1 ? 10 : 200;
  const int rounds = seconds < 0.1 ? 3 : 9;
  {
    const std::string site = copy_of_example(directory, "added-guardians");
    std::string conf = read_file(site + "/pellard.conf").value_or("");
    const auto at = conf.find("\nmax-children:");
    require(at != std::string::npos, "the example's max-children");
    conf.replace(at, conf.find('\n', at + 1) - at, "\nmax-children: 8");
    std::ofstream(site + "/pellard.conf", std::ios::trunc) << conf;
    index(site);
    const server pellard(site);
    add_guardians(pellard.port(), 0, count);
    measure_made_up(pellard.port(), rounds,
                    fmt::format("made-up password, {} guardians made by ADD", count));
    measure_crowd(pellard.pid(), pellard.port(), rounds, 8);
    add_guardians(pellard.port(), count, count);
    measure_made_up(pellard.port(), rounds,
                    fmt::format("made-up password, {} guardians made by ADD", 2 * count));
    std::filesystem::remove_all(site);
  }
  struct way {
    bool lowest_cost, one_salt;
    std::string_view name;
  };
  const std::array<way, 3> ways = {{{false, false, "the method's default cost, a salt for each"},
                                    {false, true, "the method's default cost, one salt for all"},
                                    {true, true, "the lowest cost, one salt for all"}}};
  for (const auto& [lowest_cost, one_salt, name] : ways) {
    const std::string site = site_of_written_guardians(directory, count, lowest_cost, one_salt);
    {
      const server pellard(site);
      measure_made_up(pellard.port(), rounds,
                      fmt::format("made-up password, {} guardians of {}", count, name));
    }
    std::filesystem::remove_all(site);
  }
}

}  // namespace pellar::bench
