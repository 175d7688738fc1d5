/*
 * Indexes a small sample site on disk and checks which records a search of it returns, in what
 * order and with what status. The fixture indexes and loads the site before each test, and its
 * find() runs one query through a file cache that lasts for the whole test, so what one search
 * leaves open is there for the next. A test that changes data files has to index them again before
 * it searches. Two tests draw random networks or records and compare the search with a plain walk
 * or a model in memory.
 */
#include "mkdb/search.h"

#include <unistd.h>

#include <random>
#include <set>

#include "common/base/ip_network.h"
#include "mkdb/delete.h"
#include "mkdb/index_line.h"
#include "support/site.h"

namespace pellar::test {
namespace {

// status holds the code of the latest find() alone, so a test has to check it before it calls
// find() again.
struct Search : testing::Test {
  site example;
  file_cache files;
  ret_code_type status = SEARCH_SUCCESSFUL;

  void SetUp() override {
    example.index();
    ASSERT_TRUE(example.load());
  }

  // The IDs up to their first dot.
  words find(std::string_view line, const search_options& options = {}) {
    files.begin_request();
    const search_result result = search(parse_query(line).value(), files, options);
    status = result.ret_code;
    words ids;
    for (const auto& record : result.records) {
      // C1.example.com becomes C1; an ID without a dot, such as M12, stays whole because find()
      // then returns npos.
      ids.emplace_back(value_of(record, "ID").substr(0, value_of(record, "ID").find('.')));
    }
    return ids;
  }
};

TEST_F(Search, FindsEachRecordOnceInTheOrderOfAreasBranchesAndKeys) {
  const std::pair<const char*, words> cases[] = {
      {"198.51.100.20", {"N3", "N2", "N1"}},
      {"198.51.100.0/25", {"N1"}},
      {"\"widget works\"", {"D2", "N2", "N3"}},
      {"network \"wijit werks\" or widget-shop", {"N3", "N2"}},
      {"*.100.16/ or *shop", {"D2", "N3"}},
      {"C1.example.com", {"C1"}},
      {"tech-contact=C1.example.com", {"D1"}},
      {"widget* and network-name=*net", {"N2"}},
      {"lab.example.com", {}},
      {"referral lab.example.com", {"R1"}},
      {"class-name=contact", {}},
      // A branch that a class or an area cannot answer must not hide the others.
      {"email=bob@example.com or network-name=example-net or domain-name=example.com",
       {"C2", "D1", "N1"}},
  };
  for (const auto& [line, ids] : cases) {
    // The table checks only which records come, and a record returned twice fails, since each
    // expected ID matches one result. The order is checked after the loop.
    EXPECT_THAT(find(line), testing::UnorderedElementsAreArray(ids)) << line;
    EXPECT_EQ(status, SEARCH_SUCCESSFUL) << line;
  }
  // D1 leads although its term is written last, so the order of the terms in the line does not
  // decide by itself.
  EXPECT_THAT(find("198.51.100.20 or example.com"), ElementsAre("D1", "N3", "N2", "N1"));
}

TEST_F(Search, TheLimitIsExceededOnlyByAFurtherRecord) {
  EXPECT_THAT(find("198.51.100.20", {3}), SizeIs(3));
  EXPECT_EQ(status, SEARCH_SUCCESSFUL);
  // Four records match and the limit keeps the first two of the usual order; the code tells that
  // more were left.
  EXPECT_THAT(find("198.51.100.20 or example.com", {2}), ElementsAre("D1", "N3"));
  EXPECT_EQ(status, HIT_LIMIT_EXCEEDED);
  EXPECT_THAT(find("198.51.100.20", {-1}), IsEmpty());
}

TEST_F(Search, NetworksComeTheMostSpecificFirstWhicheverFileHoldsThem) {
  const std::string more = networks + "/more.txt";
  example.write(more,
                "ID:N4\nNetwork-Name:N4-NET\nIP-Network:198.51.100.16/29\n---\n"
                "ID:N5\nNetwork-Name:N5-NET\nIP-Network:198.51.100.0/25\n");
  ASSERT_EQ(example.run({"pellar_indexer", "-A", "198.51.100.0/24", "-C", "network", more}).err,
            "");
  // N4 and N5 come from the added file and still sort in among the others: N4's /29 covers
  // addresses 16 to 23 and comes first, and N5's /25 comes before N1.
  EXPECT_THAT(find("198.51.100.20"), ElementsAre("N4", "N3", "N2", "N5", "N1"));
  EXPECT_EQ(status, SEARCH_SUCCESSFUL);
  EXPECT_THAT(find("network ip-network=198.51.100.20", {2}), ElementsAre("N4", "N3"));
  EXPECT_EQ(status, HIT_LIMIT_EXCEEDED);
}

// Files of networks of a few lengths each, one large enough to be read in parts; within a file each
// network is held once, and across files some are held again.
TEST_F(Search, AnAddressFindsWhatTheWalkOfEveryLengthFindsInItsOrder) {
  example.remove(networks);
  struct held {
    std::size_t file;
    netinfo network;
    std::string id;
  };
  std::vector<held> table;
  std::mt19937 random(5);
  const std::vector<std::vector<int>> lengths_by_file = {{28, 24}, {16, 8, 32}, {20}, {24, 30, 0}};
  for (std::size_t file = 0; file < lengths_by_file.size(); ++file) {
    const int count = file == 0 ? 3000 : 60;
    std::set<std::pair<std::uint32_t, int>> taken;
    std::string text;
    for (int n = 0; n < count; ++n) {
      const int length = lengths_by_file[file][random() % lengths_by_file[file].size()];
      const netinfo network = mask_addr_to_len(
          {static_cast<std::uint32_t>((10U << 24) + (random() % 4096 << 8))}, length);
      if (!taken.insert({network.prefix, network.masklen}).second) continue;
      table.push_back({file, network, fmt::format("F{}-{}", file, n)});
      text += fmt::format("ID:{}\nNetwork-Name:N\nIP-Network:{}\n---\n", table.back().id,
                          write_plain_network(network));
    }
    const std::string name = fmt::format("{}/{}.txt", networks, file);
    example.write(name, text);
    ASSERT_EQ(example.run({"pellar_indexer", "-A", "198.51.100.0/24", "-C", "network", name}).err,
              "");
  }
  ASSERT_GT(std::filesystem::file_size(example.path(networks + "/index-cidr-0.ndx")), 65536U);

  // The own network and then the wider ones, each through the files in their order.
  const auto walk = [&](netinfo asked) {
    words ids;
    for (int length = asked.masklen; length >= 0; --length) {
      for (std::size_t file = 0; file < lengths_by_file.size(); ++file) {
        for (const auto& entry : table) {
          if (entry.file == file && entry.network == mask_addr_to_len(asked, length)) {
            ids.push_back(entry.id);
          }
        }
      }
    }
    return ids;
  };
  std::vector<netinfo> asked = {{(10U << 24) + (7U << 8) + 9}, {(11U << 24) + 1}};
  for (const auto& entry : table) {
    if (entry.file == 0) continue;
    asked.push_back(entry.network);
    asked.push_back({entry.network.prefix | (entry.network.masklen < 32 ? 1U : 0U), 32});
  }
  for (int n = 0; n < 60; ++n) {
    asked.push_back(table[random() % table.size()].network);
    asked.push_back({static_cast<std::uint32_t>((10U << 24) + random() % (1U << 20)), 32});
  }
  for (const bool held : {false, true}) {
    for (const netinfo network : asked) {
      const std::string line = "network ip-network=" + write_plain_network(network);
      ASSERT_EQ(find(line, {.session_is_held = held}), walk(network)) << line << " held " << held;
      ASSERT_EQ(status, SEARCH_SUCCESSFUL);
    }
  }

  // One look-up for each length that a file holds; a large file that a new connection does not
  // read whole still gets all 33.
  for (const auto& [held, look_ups] : {std::pair{true, 2 + 3 + 1 + 3}, {false, 33 + 3 + 1 + 3}}) {
    // An empty cache makes the bisection counts those of this one query. The files hold 2, 3, 1
    // and 3 lengths, which makes 9 look-ups in a held session; otherwise the large first file
    // costs 33 instead of 2, which makes 40.
    file_cache fresh;
    const auto query = parse_query("network ip-network=10.0.7.9").value();
    ASSERT_EQ(search(query, fresh, {.session_is_held = held}).ret_code, SEARCH_SUCCESSFUL);
    long bisections = 0;
    for (const auto& index :
         fresh.files_of(class_in("198.51.100.0/24", "network"))->index_files()) {
      if (index.type() == MKDB_CIDR_INDEX_FILE) bisections += index.bisection_count();
    }
    EXPECT_EQ(bisections, look_ups) << "held " << held;
  }
}

TEST_F(Search, ARecordThatItReadsLogsItsFaultsWithItsDataFileAndLine) {
  example.append(networks + "/networks.txt",
                 "---\nID:N4\nNetwork-Name:ODD-NET\nIP-Network:198.51.100.64/26\nnot a pair\n");
  example.index();
  // The bad line is the fifth of the appended text, after the 20 lines that the file already held,
  // so the number counts from the start of the data file and not of the record.
  const std::string message =
      fmt::format("error: malformed data file line: 'not a pair' ({}/networks.txt:25)\n", networks);
  EXPECT_THAT(log_of([&] { EXPECT_THAT(find("odd-net"), ElementsAre("N4")); }), HasSubstr(message));
  const auto visit_all = [](const record_struct&) { return true; };
  EXPECT_THAT(log_of([&] {
                EXPECT_TRUE(scan_class(area("198.51.100.0/24"),
                                       class_in("198.51.100.0/24", "network"), visit_all));
              }),
              HasSubstr(message));
}

TEST_F(Search, PassesOverAnAreaWithoutASchemaAndKnowsAliasesOfOtherAreas) {
  // The area without a schema is listed first, so the search meets it before the areas that can
  // answer.
  example.write("pellard.auth_area",
                "type: secondary\nname: example.net\n---\n" + example.read("pellard.auth_area"));
  example.append("example.com/schema", "alias: ref\n");
  ASSERT_TRUE(example.load());
  EXPECT_THAT(find("example.com"), ElementsAre("D1"));
  EXPECT_THAT(find("ref 198.51.100.200"), ElementsAre("R1"));
  EXPECT_EQ(status, SEARCH_SUCCESSFUL);
}

TEST_F(Search, AFileThatIsMissingOrHasShrunkIsAnError) {
  for (int n = 0; n < 500; ++n)
    example.append(networks + "/networks.txt", fmt::format("---\nID:X{}\n", n));
  ASSERT_EQ(example.run({"pellar_indexer", "-ins", ".txt"}).status, 0);
  EXPECT_THAT(find("ID=X1"), SizeIs(1));
  // A rebuild names its files after those in force.
  const words exact = example.find(networks + "/index-exact-[0-9]+\\.ndx$");
  ASSERT_THAT(exact, SizeIs(1));
  ASSERT_EQ(truncate(example.path(exact[0]).c_str(), 10), 0);
  EXPECT_THAT(log_of([&] { find("ID=X99"); }), HasSubstr("could not read file"));
  EXPECT_EQ(status, UNKNOWN_SEARCH_ERROR);

  example.remove(example.find(contacts + "/index-exact-[0-9]+\\.ndx$").at(0));
  // A removed file stays readable through a descriptor that is still open, so the cache has to be
  // emptied for the removal to show.
  files = {};
  EXPECT_THAT(log_of([&] { EXPECT_THAT(find("\"bob thompson\""), ElementsAre("C2")); }),
              HasSubstr("could not open file"));
  EXPECT_EQ(status, UNKNOWN_SEARCH_ERROR);
}

TEST_F(Search, StartsAgainWhenTheListIsReplacedUnderIt) {
  ASSERT_EQ(example.run({"pellar_indexer", "-s", ".txt"}).status, 0);
  bool rebuilt = false;
  const auto rebuild_once = [&](const record_struct&) {
    // exchange() returns the old value, so only the first record seen triggers a rebuild. One on
    // each call would replace the list under every new attempt too.
    if (!std::exchange(rebuilt, true)) example.index();
    return true;
  };
  EXPECT_THAT(find("network widget*", {.accept = rebuild_once}), UnorderedElementsAre("N2", "N3"));
  EXPECT_EQ(status, SEARCH_SUCCESSFUL);
}

TEST_F(Search, ANewerListOpensOnlyTheFilesThatItAdds) {
  const auto add_file = [&](const std::string& name, const std::string& id) {
    example.write(networks + "/" + name,
                  fmt::format("ID:{}\nNetwork-Name:{}-NET\nIP-Network:198.51.100.9\n", id, id));
    ASSERT_EQ(example
                  .run({"pellar_indexer", "-A", "198.51.100.0/24", "-C", "network",
                        networks + "/" + name})
                  .err,
              "");
  };
  for (int n = 0; n < 20; ++n) add_file(fmt::format("{}.txt", n), fmt::format("X{}", n));
  // This fills the cache, X7's data file included, so that the count below covers only what the
  // newer list adds.
  EXPECT_THAT(find("ID=X7"), ElementsAre("X7"));

  add_file("new.txt", "Y1");
  const long opened = cached_fd::opens();
  EXPECT_THAT(find("ID=X7 or ID=Y1"), ElementsAre("X7", "Y1"));
  // The new exact index file, and the new data file for its record.
  EXPECT_EQ(cached_fd::opens() - opened, 2);
}

// A newer list that names a file as before may find another file under its name, holding networks
// of other lengths than the one that was read.
TEST_F(Search, AFileThatTakesTheNameOfOneReadIsSearchedUnderItsOwnLengths) {
  const std::string cidr = networks + "/index-cidr-0.ndx";
  EXPECT_THAT(find("198.51.100.20", {.session_is_held = true}), ElementsAre("N3", "N2", "N1"));
  // The same size, and N1 under a length that the file did not hold.
  example.write(cidr + ".new",
                "0:0:0:8:198.051.100.000/23\n158:0:0:8:198.051.100.000/26\n"
                "311:0:0:8:198.051.100.016/28\n");
  ASSERT_EQ(std::filesystem::file_size(example.path(cidr + ".new")),
            std::filesystem::file_size(example.path(cidr)));
  // Renaming puts a different file under the name, while a descriptor opened earlier still reads
  // the former one.
  std::filesystem::rename(example.path(cidr + ".new"), example.path(cidr));
  example.write(networks + "/more.txt", "ID:N9\nNetwork-Name:N9-NET\nIP-Network:192.0.2.0/24\n");
  ASSERT_EQ(
      example
          .run({"pellar_indexer", "-A", "198.51.100.0/24", "-C", "network", networks + "/more.txt"})
          .err,
      "");
  EXPECT_THAT(find("198.51.100.20", {.session_is_held = true}), ElementsAre("N3", "N2", "N1"));
}

// Network records, and what a query should find among them, without any file.
class model {
 public:
  using record = std::map<std::string, std::string>;

  // IDs are numbered by the count of records held, so all records have to be added before any is
  // erased; after an erasure a new ID could overwrite one that is still there.
  std::string add_record() {
    const std::string id = fmt::format("M{}", records.size());
    records[id] = {
        {"ID", id}, {"NETWORK-NAME", text()}, {"IP-NETWORK", network()}, {"ORG-NAME", text()}};
    std::string lines;
    for (const auto& [name, value] : records[id]) lines += fmt::format("{}:{}\n", name, value);
    return lines;
  }

  std::string query() {
    std::string line = "network " + term();
    while (below(3) == 0) line += (below(2) == 0 ? " and " : " or ") + term();
    return line;
  }

  [[nodiscard]] std::multiset<std::string> answer(const query_struct& query) const {
    std::multiset<std::string> ids;
    for (const auto& [id, held] : records) {
      const auto is_met = [&, &values = held](const and_list& branch) {
        // The first term of a branch is told by its address, so the terms have to be taken by
        // reference; a copy would never equal branch[0].
        return std::ranges::all_of(
            branch, [&](auto& term) { return meets(values, term, &term == &branch[0]); });
      };
      if (std::ranges::any_of(query.query_tree, is_met)) ids.insert(id);
    }
    return ids;
  }

  std::map<std::string, record> records;

 private:
  unsigned below(unsigned bound) { return random_() % bound; }

  // Few letters, so that keys repeat; now and then as long as a line can be.
  std::string text() {
    std::string value(below(15) == 0 ? 300 + below(198) : 1 + below(5), ' ');
    // The colon is also the separator of a data line, and ! and ~ are the first and last printable
    // ASCII characters after the space.
    for (char& c : value) c = "KMZ:!~"[below(6)];
    return value;
  }

  std::string network() {
    return write_plain_network(mask_addr_to_len({(10U << 24) + (below(64) << 18)}, 6 + below(12)));
  }

  std::string term() {
    // The term is built from a record already held, so there has to be one; below(0) would divide
    // by zero.
    const auto& known = std::next(records.begin(), below(records.size()))->second;
    const auto& [name, value] = *std::next(known.begin(), below(known.size()));
    const std::string attribute = below(3) == 0 ? "" : name + "=";
    if (name == "IP-NETWORK") return attribute + (below(2) == 0 ? value : network());
    const words forms = {value, text(), value.substr(0, 3) + "*", "*" + value.substr(0, 4)};
    return fmt::format("{}\"{}\"", attribute, forms[below(forms.size())]);
  }

  static bool compares(const query_term_struct& term, const std::string& wanted,
                       const std::string& key) {
    if (term.comp_type == MKDB_FULL_COMPARE) return key == wanted;
    return term.comp_type == MKDB_PARTIAL_COMPARE ? key.starts_with(wanted)
                                                  : key.find(wanted) != key.npos;
  }

  // Only the first term of a branch is met by containment for IP-NETWORK and also by sound for
  // ORG-NAME; further terms compare the stored text alone. An empty attribute name lets any value
  // of the record answer.
  static bool meets(const record& values, const query_term_struct& term, bool is_first) {
    const std::string& wanted = term.search_value;
    return std::ranges::any_of(values, [&](const auto& pair) {
      const auto& [name, value] = pair;
      if (!term.attribute_name.empty() && term.attribute_name != name) return false;
      if (is_first && name == "IP-NETWORK") {
        // Text that is no valid network never meets a network value, and a record answers when its
        // own network holds the asked one, not the reverse.
        const auto asked = read_valid_network(wanted);
        return asked && network_contains(*read_valid_network(value), *asked);
      }
      const bool by_sound = is_first && name == "ORG-NAME" && is_soundexable(wanted);
      return compares(term, wanted, value) ||
             (by_sound && compares(term, soundex_index(wanted), soundex_index(value)));
    });
  }

  std::mt19937 random_{7};
};

TEST_F(Search, AgreesWithANaiveModelThroughDeletionsAndARepack) {
  model expected;
  example.remove(networks);
  for (const int count : {500, 1, 2, 150}) {
    const std::string name = fmt::format("{}/{}.txt", networks, count);
    std::string text = expected.add_record();
    for (int n = 1; n < count; ++n) text += "---\n" + expected.add_record();
    example.write(name, text);
    ASSERT_EQ(example.run({"pellar_indexer", "-A", "198.51.100.0/24", "-C", "network", name}).err,
              "");
  }
  // Each call asks for every network name that is left and for 300 random lines; the generator
  // runs on, so the three calls draw different ones.
  const auto compare = [&] {
    words lines;
    for (const auto& [id, values] : expected.records) {
      lines.push_back(fmt::format("network-name=\"{}\"", values.at("NETWORK-NAME")));
    }
    for (int n = 0; n < 300; ++n) lines.push_back(expected.query());
    for (const auto& line : lines) {
      const words found = find(line);
      // Multisets keep duplicates, so a record returned twice fails although the order is not
      // compared.
      ASSERT_EQ(std::multiset(found.begin(), found.end()), expected.answer(*parse_query(line)))
          << line;
    }
  };
  compare();

  // M2* matches M2, M20 to M29 and M200 to M299, which is 111 of the 653 records.
  for (const auto& id : find("ID=M2*")) expected.records.erase(id);
  ASSERT_TRUE(mkdb_delete_record_list(search(*parse_query("ID=M2*"), files).records));
  compare();
  ASSERT_EQ(example.run({"pellar_repack", "-d"}).status, 0);
  compare();
}

}  // namespace
}  // namespace pellar::test
