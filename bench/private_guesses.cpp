#include "private_guesses.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

#include "harness.h"

namespace pellar::bench {
namespace {

// A query line holds at most this many characters, which the OR branches fill.
constexpr std::size_t line_room = 510;

struct guess {
  std::string_view name;
  std::string_view klass;
  std::string_view right;
  std::string_view wrong;
};

constexpr std::array<guess, 4> guesses = {{
    {"a private phone", "contact", "phone=+1-202*", "phone=+9-999*"},
    {"a private phone as a bare value", "", "+1-202-555-0101", "+9-999-555-0101"},
    {"a guardian's password", "guardian", "ID=G1* and Guard-Info=pL*", "ID=G1* and Guard-Info=qL*"},
    {"a hidden record's name", "", "Email=carol@example.com and Name=c*",
     "Email=carol@example.com and Name=x*"},
}};

// Each guess repeats its term in as many OR branches as the line holds, so that a difference adds
// up; the right and the wrong term are of one length.
int branches_for(const guess& kind) {
  return static_cast<int>((line_room - kind.klass.size()) / (kind.right.size() + 4));
}

std::string query_of(std::string_view klass, std::string_view term, int branches) {
  std::string line(klass);
  for (int n = 0; n < branches; ++n) {
    line += fmt::format("{}{}", n == 0 ? (klass.empty() ? "" : " ") : " or ", term);
  }
  return line + "\r\n";
}

// The answers may be refusals, which connection::ask does not take.
std::string ask_through(connection& session, const std::string& line) {
  session.send(line);
  std::string answer;
  while (!answer.ends_with('\n') || (answer.find("%error") == std::string::npos &&
                                     answer.find("%ok\n") == std::string::npos)) {
    answer += session.receive();
  }
  return answer;
}

std::string_view asker_of(std::string_view password) {
  if (password.empty()) return "";
  return password == "other" ? ", another guardian's password" : ", made-up password";
}

double median_of(std::vector<double>& times) {
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// The example site, with a guardian over all of its domain area.
std::string make_site(const std::string& directory) {
  std::string site = directory + "/private";
  std::filesystem::remove_all(site);
  std::filesystem::copy(EXAMPLE_SITE, site, std::filesystem::copy_options::recursive);
  std::string text = read_file(site + "/pellard.auth_area").value_or("");
  const std::string_view line = "#guardian: G1.example.com";
  const auto at = text.find(line);
  require(at != std::string::npos, "the example site's guardian line");
  text.replace(at, line.size(), line.substr(1));
  std::ofstream(site + "/pellard.auth_area", std::ios::trunc) << text;
  // Another guardian, whose password "other" opens nothing that the guesses are at. It comes first,
  // so that learning whether a password opens any guardian would stop before the one that counts.
  const std::string guardians = site + "/example.com/data/guardian/guardians.txt";
  const std::string others = read_file(guardians).value_or("");
  std::ofstream(guardians, std::ios::trunc)
      << "ID:G2.example.com\nGuard-Scheme:crypt-pw\nGuard-Info:ablevSdGaUmRA\n"
         "Updated:20260101000000000\n---\n"
      << others;
  run_measured(site, {BIN_DIR "/pellar_indexer", "-i", "-s", ".txt"});
  return site;
}

}  // namespace

void measure_private_guesses(const std::string& directory, double seconds) {
  const int rounds = std::max(25, static_cast<int>(seconds * 300));
  const std::string site = make_site(directory);
  {
    const server pellard(site);
    for (const std::string_view password : {"", "made-up", "other"}) {
      connection session(pellard.port());
      session.ask("-holdconnect on\r\n");
      if (!password.empty())
        session.ask(fmt::format("-security on request crypt-pw {}\r\n", password));
      for (const auto& kind : guesses) {
        const int branches = branches_for(kind);
        const std::string right_line = query_of(kind.klass, kind.right, branches);
        const std::string wrong_line = query_of(kind.klass, kind.wrong, branches);
        // Both find nothing, and refer alike.
        const std::string answer = ask_through(session, right_line);
        require(
            answer == ask_through(session, wrong_line) && answer.find("ID:") == std::string::npos,
            answer);
        std::vector<double> right_times;
        std::vector<double> wrong_times;
        for (int round = 0; round < rounds; ++round) {
          right_times.push_back(seconds_for([&] { ask_through(session, right_line); }));
          wrong_times.push_back(seconds_for([&] { ask_through(session, wrong_line); }));
        }
        const double right_median = median_of(right_times);
        const double wrong_median = median_of(wrong_times);
        print_to(STDOUT_FILENO,
                 "| guess at {}, {} branches{} | right: {:.0f} us | wrong: {:.0f} us | {:.2f} |\n",
                 kind.name, branches, asker_of(password), right_median * 1e6, wrong_median * 1e6,
                 right_median / wrong_median);
      }
    }
  }
  std::filesystem::remove_all(site);
}

}  // namespace pellar::bench
