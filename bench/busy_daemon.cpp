#include "busy_daemon.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/base/text.h"
#include "generator.h"
#include "harness.h"
#include "unrepacked.h"

namespace pellar::bench {
namespace {

constexpr int samples = 31;
constexpr int turns = 3;
constexpr int extra_classes = 2400;

struct build {
  std::string name;
  std::string programs;
};

// Nanoseconds that the process has spent on a CPU.
long cpu_of(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/schedstat", pid));
  long nanoseconds = 0;
  stat >> nanoseconds;
  return nanoseconds;
}

double median_of(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// A site's files are seldom all new: a daemon holds those that are, for a moment (kept_file.h).
void let_files_settle() { sleep(2); }

// The daemon's CPU for a connection that asks nothing, once it has read ahead.
double daemon_cpu_for_a_connection(const server& pellard) {
  usleep(500'000);
  const long before = cpu_of(pellard.pid());
  for (int n = 0; n < 10 * samples; ++n) connection(pellard.port()).ask("-quit\r\n");
  return static_cast<double>(cpu_of(pellard.pid()) - before) / (10 * samples) / 1e3;
}

struct cost {
  double seconds;              // the median of a query's time
  double daemon_microseconds;  // the daemon's CPU for each connection
};

cost queries_on_new_connections(const server& pellard, long records) {
  std::mt19937 random(static_cast<unsigned>(records));
  std::vector<double> times;
  const long before = cpu_of(pellard.pid());
  for (int n = 0; n < samples; ++n) {
    const long asked = static_cast<long>(random() % static_cast<unsigned long>(records));
    times.push_back(seconds_for([&] {
      connection session(pellard.port());
      const std::string& answer = session.ask("ID=" + id_of(asked) + "\r\n");
      require(answer.starts_with("network:ID:" + id_of(asked) + "\n"), answer);
    }));
  }
  return {median_of(times), static_cast<double>(cpu_of(pellard.pid()) - before) / samples / 1e3};
}

enum class company { none, held_adds, held_queries };

// A client on a held connection that sends one request after another until it goes.
class busy_client {
 public:
  busy_client(int port, company kind, long records, long& next_add) {
    if (kind == company::none) return;
    connection session(port);
    session.ask("-holdconnect on\r\n");
    thread_ = std::jthread([this, kind, records, &next_add,
                            session = std::move(session)](const std::stop_token& stop) mutable {
      std::mt19937 random(7);
      while (!stop.stop_requested()) {
        if (kind == company::held_adds) {
          session.ask("-register on add noc@example.com\r\n");
          session.ask(record_lines(next_add++) + "-register off\r\n");
        } else {
          const long asked = static_cast<long>(random() % static_cast<unsigned long>(records));
          session.ask("ID=" + id_of(asked) + "\r\n");
        }
        ++requests_;
      }
    });
  }

 private:
  std::atomic<long> requests_ = 0;
  std::jthread thread_;
};

std::string ms(double seconds) { return fmt::format("{:.1f} ms", seconds * 1e3); }

void compare_among_registrations(const std::string& directory, long base, long count,
                                 const std::vector<build>& builds) {
  const std::string indexed = directory + "/busy-indexed";
  std::vector<std::string> sites;
  for (std::size_t b = 0; b < builds.size(); ++b) {
    sites.push_back(fmt::format("{}/busy-{}", directory, b));
    std::filesystem::remove_all(sites.back());
    std::filesystem::copy(indexed, sites.back(), std::filesystem::copy_options::recursive);
    add_unrepacked(sites.back(), base, base + count);
  }
  // The ADDs last, so that the other figures do not include the daemon's catching up with them.
  const std::array<std::pair<company, std::string_view>, 3> companies = {
      {{company::none, "quiet"},
       {company::held_queries, "beside held queries"},
       {company::held_adds, "beside held ADDs"}}};
  // [build][company]
  std::vector<std::array<std::vector<cost>, 3>> costs(builds.size());
  std::vector<std::vector<double>> idle_cpu(builds.size());
  std::vector<long> next_add(builds.size(), 900'000);
  for (int turn = 0; turn < turns; ++turn) {
    for (std::size_t b = 0; b < builds.size(); ++b) {
      // The ADDs of the turn before are not this turn's to catch up with.
      let_files_settle();
      const server pellard(sites[b], builds[b].programs + "/pellard");
      idle_cpu[b].push_back(daemon_cpu_for_a_connection(pellard));
      for (std::size_t c = 0; c < companies.size(); ++c) {
        const busy_client other(pellard.port(), companies[c].first, base + count, next_add[b]);
        costs[b][c].push_back(queries_on_new_connections(pellard, base + count));
      }
    }
  }
  const auto median_cost = [&](std::size_t b, std::size_t c) {
    std::vector<double> seconds;
    std::vector<double> cpu;
    for (const auto& one : costs[b][c]) {
      seconds.push_back(one.seconds);
      cpu.push_back(one.daemon_microseconds);
    }
    return cost{median_of(seconds), median_of(cpu)};
  };
  for (std::size_t c = 0; c < companies.size(); ++c) {
    const cost ours = median_cost(0, c);
    const cost quiet = median_cost(0, 0);
    std::string beside = fmt::format("{} quiet", ms(quiet.seconds));
    std::string ratio = fmt::format("{:.2f} of quiet", ours.seconds / quiet.seconds);
    if (builds.size() > 1) {
      const cost theirs = median_cost(1, c);
      beside = fmt::format("{}: {}, daemon {:.0f} µs", builds[1].name, ms(theirs.seconds),
                           theirs.daemon_microseconds);
      ratio = fmt::format("{:.2f}, {:.2f} of quiet; daemon {:.2f}", ours.seconds / theirs.seconds,
                          ours.seconds / quiet.seconds,
                          ours.daemon_microseconds / theirs.daemon_microseconds);
    }
    row(fmt::format("query by ID, new connection, {}, among {} unrepacked registrations",
                    companies[c].second, count),
        fmt::format("{}, daemon {:.0f} µs", ms(ours.seconds), ours.daemon_microseconds), beside,
        ratio);
  }
  row(fmt::format("the daemon's CPU for a connection, among {} unrepacked registrations", count),
      fmt::format("{:.0f} µs", median_of(idle_cpu[0])),
      builds.size() > 1 ? fmt::format("{}: {:.0f} µs", builds[1].name, median_of(idle_cpu[1])) : "",
      builds.size() > 1 ? fmt::format("{:.2f}", median_of(idle_cpu[0]) / median_of(idle_cpu[1]))
                        : "");
  for (const auto& site : sites) std::filesystem::remove_all(site);
}

// The site with thousands of classes of contacts beside its own, each indexed.
void add_classes(const std::string& site) {
  std::ofstream schema(site + "/example.com/schema", std::ios::app);
  for (int n = 0; n < extra_classes; ++n) {
    schema << fmt::format(
        "---\nname: extra{0}\ndbdir: example.com/data/extra{0}\n"
        "attributedef: example.com/attribute_defs/contact.tmpl\n"
        "schema-version: 20260101000000000\n",
        n);
    const std::string dir = fmt::format("{}/example.com/data/extra{}", site, n);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/extra.txt") << fmt::format(
        "ID:E{0}.example.com\nName:Extra {0}\nEmail:extra{0}@example.com\n"
        "Updated:20260101000000000\n",
        n);
  }
}

void compare_among_classes(const std::string& directory, long records,
                           const std::vector<build>& builds) {
  const std::string site = directory + "/classes";
  generate_site(site, records);
  add_classes(site);
  static_cast<void>(run_measured(site, {builds[0].programs + "/pellar_indexer", "-s", ".txt"}));
  let_files_settle();
  std::vector<std::vector<double>> per_connection(builds.size());
  for (int turn = 0; turn < turns; ++turn) {
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const server pellard(site, builds[b].programs + "/pellard");
      per_connection[b].push_back(daemon_cpu_for_a_connection(pellard));
    }
  }
  const double ours = median_of(per_connection[0]);
  row(fmt::format("the daemon's CPU for a connection, {} classes", extra_classes + 7),
      fmt::format("{:.0f} µs", ours),
      builds.size() > 1 ? fmt::format("{}: {:.0f} µs", builds[1].name, median_of(per_connection[1]))
                        : "",
      builds.size() > 1 ? fmt::format("{:.2f}", ours / median_of(per_connection[1])) : "");
  std::filesystem::remove_all(site);
}

}  // namespace

void measure_busy_daemon(const std::string& directory, long records, const std::string& beside) {
  std::vector<build> builds = {{"this build", BIN_DIR}};
  if (!beside.empty()) builds.push_back({"beside", beside});
  const long base = std::max(records / 10, 100L);
  const std::string indexed = directory + "/busy-indexed";
  generate_site(indexed, base);
  static_cast<void>(run_measured(indexed, {BIN_DIR "/pellar_indexer", "-s", ".txt"}));
  const std::vector<long> counts =
      records >= 100'000 ? std::vector<long>{2000, 10'000} : std::vector<long>{base / 10};
  for (const long count : counts) compare_among_registrations(directory, base, count, builds);
  std::filesystem::remove_all(indexed);
  compare_among_classes(directory, std::min(records / 100, 1000L), builds);
}

}  // namespace pellar::bench
