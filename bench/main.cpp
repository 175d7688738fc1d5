// pellar_bench DIRECTORY RECORDS SECONDS: measures the programs on a generated site, and prints a
// table. Machines differ and are noisy, so each figure stands beside a floor measured in the same
// run; rates are medians of rounds in which the floor and the server take turns.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "busy_daemon.h"
#include "common/base/text.h"
#include "generator.h"
#include "harness.h"
#include "many_guardians.h"
#include "private_guesses.h"
#include "unrepacked.h"

namespace pellar::bench {
namespace {

constexpr int rounds = 5;
constexpr long max_records = 1'000'000;

struct workload {
  std::string_view name;
  bool held;
  bool by_address;
};

constexpr std::array<workload, 4> workloads = {{
    {"new connection, by ID", false, false},
    {"new connection, by address", false, true},
    {"held connection, by ID", true, false},
    {"held connection, by address", true, true},
}};

// A server and how many records it has; none for the floor.
struct target {
  int port;
  long records;
};

long ask_until(const std::atomic<bool>& stop, target to, const workload& work) {
  std::mt19937 random(std::random_device{}());
  std::optional<connection> session;
  long answered = 0;
  do {
    if (!session || !work.held) {
      session.emplace(to.port);
      if (work.held) session->ask("-holdconnect on\r\n");
    }
    const long n = static_cast<long>(random() % std::max(to.records, 1L));
    const std::string& answer =
        session->ask((work.by_address ? address_in(n) : "ID=" + id_of(n)) + "\r\n");
    require(to.records == 0 ? answer.size() == 400
                            : answer.starts_with("network:ID:" + id_of(n) + "\n") &&
                                  count_char(answer, '\n') == 10,
            answer);
    ++answered;
  } while (!stop);
  return answered;
}

double rate_of(target to, const workload& work, int clients, double seconds) {
  std::atomic<bool> stop = false;
  std::atomic<long> answered = 0;
  const double taken = seconds_for([&] {
    std::vector<std::jthread> threads(clients);
    for (auto& thread : threads)
      thread = std::jthread([&] { answered += ask_until(stop, to, work); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  });
  return static_cast<double>(answered) / taken;
}

std::pair<double, double> rates_of(target first, target second, const workload& work, int clients,
                                   double seconds) {
  std::array<std::array<double, rounds>, 2> rates{};
  for (int round = 0; round < rounds; ++round) {
    rates[0][round] = rate_of(first, work, clients, seconds);
    rates[1][round] = rate_of(second, work, clients, seconds);
  }
  for (auto& series : rates) std::ranges::sort(series);
  return {rates[0][rounds / 2], rates[1][rounds / 2]};
}

// The time that sort alone needs for the class's index lines, in the order in which they are made.
double sort_floor(const std::string& site) {
  double seconds = 0;
  setenv("LC_ALL", "C", 1);
  for (const auto& file :
       std::filesystem::directory_iterator(fmt::format("{}/{}", site, network_dir))) {
    if (file.path().extension() != ".ndx") continue;
    run_measured(site,
                 {"sort", "-t", ":", "-k", "1,1n", "-k", "4,4n", "-o", "unsorted", file.path()});
    seconds +=
        run_measured(site, {"sort", "-t", ":", "-k", "5", "-k", "4", "-o", "sorted", "unsorted"})
            .seconds;
  }
  return seconds;
}

// Rounds in which the indexer and the floor take turns; the round of the median ratio stands, with
// the largest memory of any round.
void measure_indexing(const std::string& site) {
  struct round {
    usage indexer;
    double floor;
  };
  std::array<round, 3> results{};
  long peak = 0;
  for (auto& result : results) {
    sync();
    result.indexer = run_measured(site, {BIN_DIR "/pellar_indexer", "-i", "-s", ".txt"});
    result.floor = sort_floor(site);
    peak = std::max(peak, result.indexer.peak_megabytes);
  }
  std::ranges::sort(results, {}, [](const round& r) { return r.indexer.seconds / r.floor; });
  const round& median = results[results.size() / 2];
  row("indexing", fmt::format("{:.2f} s, {} MB", median.indexer.seconds, peak),
      fmt::format("sort: {:.2f} s", median.floor),
      fmt::format("{:.2f}", median.indexer.seconds / median.floor));
  sync();
}

void measure_queries(target large, target small, double seconds) {
  const server floor;
  for (const int clients : {1, 8}) {
    for (const auto& work : workloads) {
      const auto [rate, least] = rates_of(large, {floor.port(), 0}, work, clients, seconds);
      row(fmt::format("{}{}", work.name, clients == 1 ? "" : ", 8 clients"),
          fmt::format("{:.0f}/s", rate), fmt::format("floor: {:.0f}/s", least),
          fmt::format("{:.2f}", rate / least));
    }
  }
  for (const auto& work : workloads) {
    const auto [rate, fewer] = rates_of(large, small, work, 1, seconds);
    row(fmt::format("{}, time", work.name), fmt::format("{:.0f} us", 1e6 / rate),
        fmt::format("{} records: {:.0f} us", small.records, 1e6 / fewer),
        fmt::format("{:.2f}", fewer / rate));
  }
}

void measure_transfer(const server& pellard, long records) {
  connection session(pellard.port());
  long lines = 0;
  long peak = 0;
  const double seconds = seconds_for([&] {
    session.send(fmt::format("-xfer {} class=network\r\n", area_name));
    for (long pieces = 0; lines < 9 * records + 1; ++pieces) {
      lines += static_cast<long>(count_char(session.receive(), '\n'));
      if (pieces % 256 != 0) continue;
      for (const pid_t child : children_of(pellard.pid())) {
        peak = std::max(peak, kilobytes_of(child, "smaps_rollup", "Private_Dirty:"));
      }
    }
  });
  require(lines == 9 * records + 1, "the length of the transfer");
  row("xfer", fmt::format("{:.2f} s, {:.1f} MB private", seconds, static_cast<double>(peak) / 1024),
      "", "");
}

void measure_registrations(const std::string& site, int port, long records) {
  const long count = std::min(1000L, records / 10);
  const long sample = std::max(count / 20, 1L);
  connection session(port);
  long next = records;
  const auto rate_of_adding = [&](long additions) {
    return static_cast<double>(additions) / seconds_for([&] {
             for (long n = 0; n < additions; ++n) {
               session.ask("-register on add noc@example.com\r\n");
               session.ask(record_lines(next++) + "-register off\r\n");
             }
           });
  };
  const double at_first = rate_of_adding(sample);
  rate_of_adding(count - sample);
  row("registrations", fmt::format("{:.0f}/s at the start", at_first),
      fmt::format("{:.0f}/s after {}", rate_of_adding(sample), count), "");

  // The repacker waits two seconds before it removes the merged files.
  const double seconds = run_measured(site, {BIN_DIR "/pellar_repack"}).seconds - 2;
  const double floor = sort_floor(site);
  row("repack, without its wait", fmt::format("{:.2f} s", seconds),
      fmt::format("sort: {:.2f} s", floor), fmt::format("{:+.2f} s", seconds - floor));
  require(connection(port).ask(address_in(next - 1) + "\r\n").starts_with("network:"),
          "a registered record");
}

void run(const std::string& directory, long records, double seconds, const std::string& beside) {
  const std::string large = directory + "/large";
  const std::string small = directory + "/small";
  generate_site(large, records);
  generate_site(small, records / 100);
  run_measured(small, {BIN_DIR "/pellar_indexer", "-s", ".txt"});

  print_to(STDOUT_FILENO, "| {} records | measured | beside | ratio |\n|---|---|---|---|\n",
           records);
  measure_indexing(large);
  measure_logging_indexer(directory, records);
  {
    const server pellard(large);
    const server smaller(small);
    measure_queries({pellard.port(), records}, {smaller.port(), records / 100}, seconds);
    measure_transfer(pellard, records);
    measure_registrations(large, pellard.port(), records);
  }
  std::filesystem::remove_all(large);
  std::filesystem::remove_all(small);
  measure_private_guesses(directory, seconds);
  measure_many_guardians(directory, seconds);
  measure_unrepacked(directory, records);
  measure_busy_daemon(directory, records, beside);
}

}  // namespace
}  // namespace pellar::bench

int main(int argc, char** argv) {
  using namespace pellar;
  const long records = argc == 4 || argc == 5 ? to_long(argv[2]) : 0;
  bench::require(records >= 100 && records <= bench::max_records,
                 "usage: pellar_bench DIRECTORY RECORDS(100 to 1000000) SECONDS-A-ROUND "
                 "[BIN-DIR-OF-ANOTHER-BUILD]");
  bench::run(std::filesystem::absolute(argv[1]), records, std::strtod(argv[3], nullptr),
             argc == 5 ? argv[4] : "");
}
