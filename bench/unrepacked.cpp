#include "unrepacked.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "common/base/line_syntax.h"
#include "common/base/text.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "common/config/read_config.h"
#include "common/config/schema.h"
#include "common/config/settings.h"
#include "generator.h"
#include "harness.h"
#include "mkdb/file_list_update.h"
#include "mkdb/index_file.h"
#include "mkdb/index_line.h"

namespace pellar::bench {
namespace {

// Kilobytes of the files, open in the process, that live in memory, each file once.
long memory_file_kilobytes(pid_t pid, std::set<std::pair<dev_t, ino_t>>& seen) {
  long kilobytes = 0;
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
    struct statfs where {};
    struct stat status {};
    if (statfs(fd.path().c_str(), &where) != 0 || where.f_type != TMPFS_MAGIC ||
        stat(fd.path().c_str(), &status) != 0 ||
        !seen.insert({status.st_dev, status.st_ino}).second) {
      continue;
    }
    kilobytes += static_cast<long>(status.st_blocks) / 2;
  }
  return kilobytes;
}

// As run_measured, with the files in memory that the program and its descendants hold open.
usage run_with_memory_files(const std::string& directory, const std::vector<std::string>& argv) {
  long peak = 0;
  int status = 0;
  const double seconds = seconds_for([&] {
    const pid_t child = fork();
    require(child >= 0, "fork");
    if (child == 0) {
      std::vector<char*> pointers;
      pointers.reserve(argv.size() + 1);
      for (const auto& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
      pointers.push_back(nullptr);
      const unique_fd nowhere = open_file("/dev/null", O_WRONLY);
      if (chdir(directory.c_str()) == 0 && dup2(nowhere.get(), STDOUT_FILENO) >= 0 &&
          dup2(nowhere.get(), STDERR_FILENO) >= 0) {
        execv(pointers[0], pointers.data());
      }
      _exit(127);
    }
    for (; waitpid(child, &status, WNOHANG) == 0; usleep(5000)) {
      long total = 0;
      std::set<std::pair<dev_t, ino_t>> seen;
      for (std::vector<pid_t> family = {child}; !family.empty();) {
        const pid_t member = family.back();
        family.pop_back();
        total += kilobytes_of(member, "status", "VmRSS:") + memory_file_kilobytes(member, seen);
        std::ranges::copy(children_of(member), std::back_inserter(family));
      }
      peak = std::max(peak, total);
    }
  });
  require(WIFEXITED(status) && WEXITSTATUS(status) == 0, argv.front());
  return {seconds, peak / 1024};
}

// Every other record carries lines that are no attribute, each of which the indexer logs.
void add_faulty_lines(const std::string& site, long records) {
  const std::string path = fmt::format("{}/{}/networks.txt", site, network_dir);
  std::ofstream networks(path, std::ios::trunc);
  for (long n = 0; n < records; ++n) {
    networks << (n == 0 ? "" : "---\n") << "ID:" << id_of(n) << '\n' << record_lines(n);
    if (n % 2 != 0) continue;
    for (int line = 0; line < 6; ++line) {
      networks << "a remark that somebody wrote without any attribute, line " << line << '\n';
    }
  }
}

constexpr std::array<std::pair<mkdb_file_type, std::string_view>, 3> kinds = {
    {{MKDB_EXACT_INDEX_FILE, "exact"},
     {MKDB_SOUNDEX_INDEX_FILE, "soundex"},
     {MKDB_CIDR_INDEX_FILE, "cidr"}}};

struct index_lines {
  std::array<std::string, kinds.size()> by_kind;
  long count = 0;
};

// The lines that indexing a record's text, alone in data file `file_no`, gives.
index_lines lines_of(const class_struct& klass, std::string_view text, int file_no) {
  index_lines lines;
  for (const auto line : split_list(text, '\n')) {
    const auto colon = line.find(':');
    const attribute_struct* const attr = colon == std::string_view::npos
                                             ? nullptr
                                             : find_attribute_by_name(klass, line.substr(0, colon));
    if (attr == nullptr) continue;
    for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
      if (!mkdb_file_type_equals(convert_file_type(attr->index), kinds[kind].first)) continue;
      const std::string key = index_key(kinds[kind].first, line.substr(colon + 1));
      if (key.empty()) continue;
      encode_index_line({0, file_no, 0, attr->global_id, key}, lines.by_kind[kind]);
      ++lines.count;
    }
  }
  return lines;
}

// In a process of its own, since the configuration is process-wide. Each registration gets a data
// file and an index file of each kind that it has lines for, and all enter the list in one update.
bool write_registrations(long from, long to) {
  auth_area_struct* const area = find_auth_area_by_name(area_name);
  const class_struct* const klass =
      area == nullptr ? nullptr : find_class_by_name(*area, "network");
  auto update = klass == nullptr ? std::nullopt : file_list_update::begin(*klass);
  if (!update) return false;
  const std::string directory = class_directory(*klass);
  for (long n = from; n < to; ++n) {
    const std::string text = fmt::format("ID:{}\n{}", id_of(n), record_lines(n));
    file_struct data{MKDB_DATA_FILE, fmt::format("{}/reg-{}.txt", directory, n), 0,
                     std::ssize(text), 1};
    std::ofstream(data.filename) << text;
    update->add(data, MKDB_LOCK_OFF);

    const index_lines lines = lines_of(*klass, text, data.file_no);
    for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
      if (lines.by_kind[kind].empty()) continue;
      const std::string sorted = sort_index_lines(lines.by_kind[kind]);
      file_struct index{kinds[kind].first,
                        fmt::format("{}/addind-{}-{}.ndx", directory, kinds[kind].second, n), 0,
                        std::ssize(sorted), lines.count};
      std::ofstream(index.filename) << sorted;
      update->add(index, MKDB_LOCK_OFF);
    }
  }
  return update->commit();
}

double median_of(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

std::string milliseconds(double seconds) {
  return seconds >= 0.01 ? fmt::format("{:.0f} ms", seconds * 1e3)
                         : fmt::format("{:.1f} ms", seconds * 1e3);
}

constexpr int samples = 15;

// The median time of one ADD, on a held connection or each on a new one; `next` is the number of
// the next record.
double add_cost(int port, long& next, bool held) {
  std::optional<connection> session;
  std::vector<double> times;
  for (int n = 0; n < samples; ++n) {
    if (!held || !session) {
      session.emplace(port);
      if (held) session->ask("-holdconnect on\r\n");
    }
    const std::string lines = record_lines(next++);
    times.push_back(seconds_for([&] {
      if (!held) session.emplace(port);
      session->ask("-register on add noc@example.com\r\n");
      session->ask(lines + "-register off\r\n");
    }));
  }
  return median_of(times);
}

// The median time of a query for a random record among the first `records`, with a connection
// made for it.
double query_cost(int port, long records, bool by_address) {
  std::mt19937 random(static_cast<unsigned>(records));
  std::vector<double> times;
  for (int n = 0; n < samples; ++n) {
    const long asked = static_cast<long>(random() % static_cast<unsigned long>(records));
    const std::string line = (by_address ? address_in(asked) : "ID=" + id_of(asked)) + "\r\n";
    times.push_back(seconds_for([&] {
      connection session(port);
      const std::string& answer = session.ask(line);
      require(answer.starts_with("network:ID:" + id_of(asked) + "\n"), answer);
    }));
  }
  return median_of(times);
}

struct query_costs {
  double by_id;
  double by_address;
};

}  // namespace

void add_unrepacked(const std::string& site, long from, long to) {
  const pid_t child = fork();
  require(child >= 0, "fork");
  if (child == 0) {
    const bool written = chdir(site.c_str()) == 0 && read_all_config_files("pellard.conf") &&
                         chdir_root_dir() && write_registrations(from, to);
    _exit(written ? 0 : 1);
  }
  int status = 0;
  require(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "writing registrations");
}

void measure_logging_indexer(const std::string& directory, long records) {
  const std::string site = directory + "/logging";
  generate_site(site, records / 2);
  const usage quiet = run_with_memory_files(site, {BIN_DIR "/pellar_indexer", "-i", "-s", ".txt"});
  add_faulty_lines(site, records / 2);
  const usage logging =
      run_with_memory_files(site, {BIN_DIR "/pellar_indexer", "-i", "-s", ".txt"});
  const auto megabytes = [](const std::string& path) {
    return static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  };
  row(fmt::format("indexing {:.0f} MB, half its records with 6 lines logged",
                  megabytes(fmt::format("{}/{}/networks.txt", site, network_dir))),
      fmt::format("{:.2f} s, {} MB", logging.seconds, logging.peak_megabytes),
      fmt::format("without them: {:.2f} s, {} MB", quiet.seconds, quiet.peak_megabytes),
      fmt::format("{:.2f}", static_cast<double>(logging.peak_megabytes) /
                                static_cast<double>(std::max(quiet.peak_megabytes, 1L))));
  std::filesystem::remove_all(site);
}

void measure_unrepacked(const std::string& directory, long records) {
  const std::string indexed = directory + "/indexed";
  const std::string site = directory + "/unrepacked";
  const long base = std::max(records / 10, 100L);
  generate_site(indexed, base);
  static_cast<void>(run_measured(indexed, {BIN_DIR "/pellar_indexer", "-s", ".txt"}));
  // The counts of the issue at a full size, and as many tenths of the records for a small one.
  const std::vector<long> counts = records >= 100'000
                                       ? std::vector<long>{100, 1000, 2000, 3000, 10'000}
                                       : std::vector<long>{base / 10, base};
  const std::set<long> with_add = records >= 100'000 ? std::set<long>{1000, 2000, 10'000}
                                                     : std::set<long>(counts.begin(), counts.end());
  // The registrations' own files hold few lines each; the initial build's hold far more.
  const std::string threshold = "1000";
  const auto shown = [](const query_costs& costs) {
    return fmt::format("by ID {}, by address {}", milliseconds(costs.by_id),
                       milliseconds(costs.by_address));
  };

  for (const long count : counts) {
    std::filesystem::remove_all(site);
    std::filesystem::copy(indexed, site, std::filesystem::copy_options::recursive);
    add_unrepacked(site, base, base + count);
    const server pellard(site);
    const auto costs = [&] {
      return query_costs{query_cost(pellard.port(), base + count, false),
                         query_cost(pellard.port(), base + count, true)};
    };
    const query_costs unrepacked = costs();
    // What ADD stores gets an ID of its own; these numbers lie beyond those of the others.
    long added = 900'000;
    std::pair<double, double> adds;  // held and on a new connection
    if (with_add.contains(count)) {
      adds = {add_cost(pellard.port(), added, true), add_cost(pellard.port(), added, false)};
    }
    // The repacker waits two seconds before it removes the merged files.
    const double partial_repack =
        run_measured(site, {BIN_DIR "/pellar_repack", "-m", threshold}).seconds - 2;
    const query_costs partly = costs();
    const double whole_repack = run_measured(site, {BIN_DIR "/pellar_repack"}).seconds - 2;
    const query_costs repacked = costs();
    if (with_add.contains(count)) {
      const std::pair<double, double> after = {add_cost(pellard.port(), added, true),
                                               add_cost(pellard.port(), added, false)};
      row(fmt::format("ADD among {} unrepacked registrations", count),
          fmt::format("held: {}, new connection: {}", milliseconds(adds.first),
                      milliseconds(adds.second)),
          fmt::format("after a whole repack: {}, {}", milliseconds(after.first),
                      milliseconds(after.second)),
          fmt::format("{:.1f}, {:.1f}", adds.first / after.first, adds.second / after.second));
    }
    const auto ratios = [&](const query_costs& measured) {
      return fmt::format("{:.1f}, {:.1f}", measured.by_id / repacked.by_id,
                         measured.by_address / repacked.by_address);
    };
    row(fmt::format("query, new connection, among {} unrepacked registrations", count),
        shown(unrepacked),
        fmt::format("after both repacks ({:.2f} s more): {}", whole_repack, shown(repacked)),
        ratios(unrepacked));
    row(fmt::format("the same after pellar_repack -m {}", threshold), shown(partly),
        fmt::format("its run: {:.2f} s", partial_repack), ratios(partly));
  }
  std::filesystem::remove_all(site);
  std::filesystem::remove_all(indexed);
}

}  // namespace pellar::bench
