// The work that a query costs the server, counted: it must not tell a client what it may not see.
#include <crypt.h>

#include "common/base/client_msgs.h"
#include "common/config/server_state.h"
#include "server/answer.h"
#include "server/guardian.h"
#include "server/state.h"
#include "support/site.h"

namespace pellar::test {
namespace {

// What one query cost, beside what it found.
struct work {
  long records_read = 0;
  long guardian_lookups = 0;
  long crypt_calls = 0;
  std::size_t hits = 0;

  bool operator==(const work&) const = default;
};

void PrintTo(const work& done, std::ostream* out) {
  *out << fmt::format("{} reads, {} look-ups, {} crypts, {} hits", done.records_read,
                      done.guardian_lookups, done.crypt_calls, done.hits);
}

struct GuardianWork : testing::Test {
  site example;

  void SetUp() override {
    // A guardian line makes every record of the area a guarded one.
    example.replace("pellard.auth_area", "#guardian: G1.example.com", "guardian: G1.example.com");
    example.index();
    ASSERT_TRUE(example.load());
  }

  void TearDown() override { present({}); }

  // As the security directive does.
  static void present(std::string_view password) {
    state_info.secure_mode = !password.empty();
    state_info.request_auth.reset();
    forget_verdicts();
    if (!password.empty())
      state_info.request_auth = auth_struct{"on", "crypt-pw", std::string(password)};
  }

  // The crypts that a whole answer costs, and the private values that it shows.
  static std::pair<long, std::size_t> crypts_and_phones(const std::string& line) {
    state_info.begin_request();
    const long before = state_info.counters.crypt_calls;
    testing::internal::CaptureStdout();
    run_query(line);
    flush_output();
    const std::string answer = testing::internal::GetCapturedStdout();
    EXPECT_THAT(values_in(answer, "Email"), SizeIs(300)) << line;
    return {state_info.counters.crypt_calls - before, values_in(answer, "Phone").size()};
  }

  // Each query is a request of its own, and the first in its session unless `held`.
  static work cost_of(std::string_view line, bool held = false) {
    if (!held) forget_verdicts();
    state_info.begin_request();
    const work_counters before = state_info.counters;
    const search_result found = search_for_client(parse_query(line).value());
    EXPECT_EQ(found.ret_code, SEARCH_SUCCESSFUL) << line;
    return {found.records_read, state_info.counters.guardian_lookups - before.guardian_lookups,
            state_info.counters.crypt_calls - before.crypt_calls, found.records.size()};
  }
};

long count_of(std::string_view text, std::string_view part) {
  long count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string in_branches(std::string_view term, int count) {
  std::string line(term);
  for (int n = 1; n < count; ++n) line += fmt::format(" or {}", term);
  return line;
}

TEST_F(GuardianWork, ARightGuessCostsWhatAWrongOneCosts) {
  const struct {
    std::string_view klass, right, wrong;
  } guesses[] = {
      // A private indexed value.
      {"contact ", "phone=+1-202*", "phone=+9-999*"},
      {"", "+1-202-555-0101", "+9-999-555-0101"},
      // A private value that an AND term asks for, in a record that is shown.
      {"guardian ", "ID=G1* and Guard-Info=pL*", "ID=G1* and Guard-Info=qL*"},
      {"", "C1.example.com and phone=+1*", "C1.example.com and phone=+9*"},
      // A public value of a hidden record.
      {"", "Email=carol@example.com and Name=c*", "Email=carol@example.com and Name=x*"},
  };
  for (const std::string_view password : {"", "made-up"}) {
    present(password);
    for (const auto& [klass, right, wrong] : guesses) {
      for (const int branches : {1, 8}) {
        const std::string right_line = fmt::format("{}{}", klass, in_branches(right, branches));
        const std::string wrong_line = fmt::format("{}{}", klass, in_branches(wrong, branches));
        const work done = cost_of(right_line);
        EXPECT_EQ(done, cost_of(wrong_line)) << right_line << " with '" << password << "'";
        if (password.empty()) {
          EXPECT_EQ(done.guardian_lookups, 0) << right_line;
        }
      }
    }
  }
}

// A private key's line, which leads such a client nowhere, still has to be passed over in the
// index; a term that several branches repeat walks its lines once, however many they are. Each
// branch still has its own further terms.
TEST_F(GuardianWork, ATermThatBranchesRepeatWalksItsIndexLinesOnce) {
  const auto lines_for = [](std::string_view term, int branches) {
    state_info.begin_request();
    return search_for_client(parse_query(in_branches(term, branches)).value()).index_lines_read;
  };
  for (const std::string_view password : {"", "made-up"}) {
    present(password);
    const long once = lines_for("+1-202-555-0101", 1) - lines_for("+9-999-555-0101", 1);
    EXPECT_EQ(lines_for("+1-202-555-0101", 28) - lines_for("+9-999-555-0101", 28), once);
  }
  EXPECT_EQ(cost_of("bob@example.com or bob@example.com and Name=x*").hits, 1);
  EXPECT_EQ(cost_of("Name=Alice* and Country=GB or Name=Alice* and Country=US").hits, 1);
  EXPECT_EQ(cost_of("Name=Bob* and Country=US or Name=Bob* and Country=GB").hits, 1);
}

TEST_F(GuardianWork, ARecordRefusedInOneBranchIsNotReadAgain) {
  for (const std::string_view password : {"", "made-up"}) {
    present(password);
    const work once = cost_of("Email=carol@example.com and Name=c*");
    EXPECT_EQ(cost_of(in_branches("Email=carol@example.com and Name=c*", 28)), once) << password;
    EXPECT_EQ(once.records_read, 1) << password;
  }
}

// The password of another guardian lets a guess at a private key cost one record read, once in a
// query however many branches repeat it, and shows nothing. No crypt tells it either, wherever
// that guardian stands among the others.
TEST_F(GuardianWork, AnotherGuardiansPasswordPaysOneReadForAPrivateKey) {
  const std::string guardians = example.read("example.com/data/guardian/guardians.txt");
  const struct {
    std::string_view scheme, info;
  } others[] = {{"pw", "other"}, {"crypt-pw", "ablevSdGaUmRA"}};
  for (const auto& [scheme, info] : others) {
    example.write("example.com/data/guardian/guardians.txt",
                  fmt::format("ID:G2.example.com\nGuard-Scheme:{}\nGuard-Info:{}\n"
                              "Updated:20260101000000000\n---\n{}",
                              scheme, info, guardians));
    example.index();
    state_info.secure_mode = true;
    state_info.request_auth = auth_struct{"on", std::string(scheme), "other"};
    for (const int branches : {1, 28}) {
      const work right = cost_of("contact " + in_branches("phone=+1-202*", branches));
      const work wrong = cost_of("contact " + in_branches("phone=+9-999*", branches));
      EXPECT_EQ(right.hits + wrong.hits, 0) << scheme << branches;
      EXPECT_LE(right.records_read - wrong.records_read, 1) << scheme << branches;
      EXPECT_EQ(right.crypt_calls, wrong.crypt_calls) << scheme << branches;
    }
    EXPECT_EQ(cost_of("G2.example.com and guard-info=" + std::string(info.substr(0, 3)) + "*").hits,
              1)
        << scheme;
  }
}

// A record that the password fails is told once in the log for a query, however often the search
// and the answer need its verdict: a hidden one, and one that is shown without its private values.
TEST_F(GuardianWork, APasswordThatFailsARecordIsLoggedOnceInAQuery) {
  state_info.secure_mode = true;
  state_info.request_auth = auth_struct{"on", "crypt-pw", "made-up"};
  for (const std::string_view line :
       {"carol@example.com", "alice@example.com", "Name=Alice* or alice@example.com"}) {
    const std::string log = log_of([&, query = line] {
      state_info.begin_request();
      testing::internal::CaptureStdout();
      run_query(query);
      flush_output();
      static_cast<void>(testing::internal::GetCapturedStdout());
    });
    EXPECT_EQ(count_of(log, "failed to authenticate"), 1) << line << "\n" << log;
  }
}

// The search's verdict on a record goes with it to the answer, so that a query asks the record's
// guardians once: a stale link among them is told once, whether the record is shown whole, is
// private, or is shown without its private values.
TEST_F(GuardianWork, AQueryAsksTheGuardiansOfEachRecordOnce) {
  example.write(contacts + "/stale.txt",
                "ID:S1.example.com\nName:Sam Stale\nEmail:sam@example.com\nPhone:+1-505-555-0101\n"
                "Guardian:GONE.example.com\nUpdated:20260101000000000\n---\n"
                "ID:S2.example.com\nName:Sue Stale\nEmail:sue@example.com\nPhone:+1-505-555-0102\n"
                "Private:ON\nGuardian:GONE.example.com\nUpdated:20260101000000000\n");
  example.index();
  const struct {
    std::string_view password, line;
    std::size_t phones;
  } asked[] = {{"example", "sam@example.com", 1},
               {"example", "sue@example.com", 1},
               {"made-up", "sam@example.com", 0}};
  for (const auto& [password, line, phones] : asked) {
    present(password);
    std::string answer;
    const std::string log = log_of([&, query = line] {
      state_info.begin_request();
      testing::internal::CaptureStdout();
      run_query(query);
      flush_output();
      answer = testing::internal::GetCapturedStdout();
    });
    EXPECT_THAT(values_in(answer, "Email"), ElementsAre(line)) << password;
    EXPECT_THAT(values_in(answer, "Phone"), SizeIs(phones)) << line << " " << password;
    EXPECT_EQ(count_of(log, "stale guardian link 'GONE.example.com'"), 1)
        << line << " " << password << "\n"
        << log;
  }
}

TEST_F(GuardianWork, APasswordCostsOneCryptForEachGuardianWhateverTheRecords) {
  std::string records;
  for (int n = 0; n < 300; ++n) {
    records += fmt::format(
        "---\nID:P{0}.example.com\nName:Pat Many\nEmail:pat{0}@example.com\n"
        "Phone:+1-303-555-{0:04}\nGuardian:G1.example.com\n"
        "Updated:20260101000000000\n",
        n);
  }
  example.write(contacts + "/many.txt", records);
  example.index();
  set_hit_limit(0);

  const struct {
    std::string_view password;
    long crypts;
    std::size_t phones_seen;
  } askers[] = {{"", 0, 0}, {"made-up", 1, 0}, {"example", 1, 300}};
  for (const auto& [password, crypts, phones_seen] : askers) {
    present(password);
    EXPECT_THAT(crypts_and_phones("Name=Pat*"), testing::Pair(crypts, phones_seen)) << password;
    EXPECT_EQ(cost_of("phone=+1-303*").hits, phones_seen) << password;
  }
}

// A made-up password pays for the guardians of the records that a query meets. Only a term that
// may meet a private key asks whether it opens any guardian of the server, and a session learns
// each guardian's verdict on its credentials once.
TEST_F(GuardianWork, APasswordPaysForEveryGuardianOnlyWhereAPrivateKeyMayBeMet) {
  std::string guardians;
  for (int n = 0; n < 20; ++n) {
    guardians += fmt::format(
        "---\nID:GX{0}.example.com\nGuard-Scheme:crypt-pw\nGuard-Info:x{1}{0:011}\n"
        "Updated:20260101000000000\n",
        n, char('a' + n));
  }
  example.append("example.com/data/guardian/guardians.txt", guardians);
  example.index();

  present("made-up");
  // Bob's record is guarded by the area's guardian alone.
  EXPECT_EQ(cost_of("contact Email=bob@example.com").crypt_calls, 1);
  EXPECT_EQ(cost_of("contact Email=bob@example.com or Name=Bob*", true).crypt_calls, 0);
  EXPECT_EQ(cost_of("bob@example.com", true).crypt_calls, 20);
  EXPECT_EQ(cost_of("bob@example.com", true).crypt_calls, 0);
  present("made-up-too");
  EXPECT_EQ(cost_of("bob@example.com", true).crypt_calls, 21);
  present("example");
  EXPECT_EQ(cost_of("phone=+1-202*").hits, 1);
}

std::string crypted(std::string_view password, const char* method, unsigned long cost) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  const char* const made = crypt_gensalt_rn(method, cost, nullptr, 0, salt.data(), salt.size());
  if (made == nullptr || *made == '*') return "";
  const char* const hash = crypt(std::string(password).c_str(), made);
  return hash == nullptr || *hash == '*' ? "" : hash;
}

std::string guardian_text(std::string_view id, std::string_view info) {
  return fmt::format(
      "---\nID:{}\nGuard-Scheme:crypt-pw\nGuard-Info:{}\nUpdated:20260101000000000\n", id, info);
}

// Guardians whose values share a salt cost a password one crypt between them: the password is
// crypted once for each salt, and each value is then a comparison. The cost grows with the salts
// and not with the guardians, and a right password costs what a wrong one does.
TEST_F(GuardianWork, APasswordCostsOneCryptForEachSaltWhateverTheGuardians) {
  const std::string first = crypted("secret-0", "$y$", 1);
  const std::string_view setting = std::string_view(first).substr(0, first.rfind('$'));
  std::string guardians;
  for (int n = 0; n < 200; ++n) {
    const char* const hash =
        crypt(fmt::format("secret-{}", n).c_str(), std::string(setting).c_str());
    guardians += guardian_text(fmt::format("GS{}.example.com", n), hash);
  }
  example.append("example.com/data/guardian/guardians.txt", guardians);
  example.index();
  for (const std::string_view password : {"made-up", "secret-150", "example"}) {
    present(password);
    // Bob's record is guarded by the area's guardian, crypted by DES, and the others are met too.
    EXPECT_EQ(cost_of("bob@example.com").crypt_calls, 2) << password;
    EXPECT_EQ(cost_of("bob@example.com", true).crypt_calls, 0) << password;
  }
  present("secret-150");
  EXPECT_EQ(cost_of("GS150.example.com and guard-info=$y*").hits, 1);
  EXPECT_EQ(cost_of("GS151.example.com and guard-info=$y*").hits, 0);
}

// Each stored value opens with its password, by whichever method it was crypted, and neither with
// another password nor with a part of its own (DES reads eight characters, so its password is
// shorter). A value that its setting alone does not give, as a DES value longer than thirteen
// characters, is crypted whole and opens to nothing.
TEST_F(GuardianWork, AStoredValueOfEachMethodOpensWithItsPasswordAlone) {
  const struct {
    const char* method;
    unsigned long cost;
    std::string_view password;
  } methods[] = {{"$y$", 0, "open-sesame"},    {"$y$", 1, "open-sesame"},
                 {"$6$", 5000, "open-sesame"}, {"$5$", 0, "open-sesame"},
                 {"$2b$", 4, "open-sesame"},   {"$1$", 0, "open-sesame"},
                 {"_", 0, "open-sesame"},      {"", 0, "sesame"}};
  std::string guardians;
  std::vector<std::pair<std::string, std::string_view>> stored;
  for (const auto& [method, cost, password] : methods) {
    const std::string id = fmt::format("GM{}.example.com", stored.size());
    const std::string info = crypted(password, method, cost);
    if (info.empty()) continue;  // a method that this system's crypt leaves out
    guardians += guardian_text(id, info);
    stored.emplace_back(id, password);
  }
  guardians += guardian_text("GLONG.example.com", crypted("sesame", "", 0) + "AAAA");
  example.append("example.com/data/guardian/guardians.txt", guardians);
  example.index();
  ASSERT_GE(stored.size(), 4U);
  for (const auto& [id, password] : stored) {
    std::string other(password);
    other.back() = 'x';
    for (const std::string_view given :
         {password, password.substr(0, password.size() - 1), std::string_view(other)}) {
      present(given);
      state_info.begin_request();
      const auto guardian = lookup_guardian_record(id);
      ASSERT_TRUE(guardian) << id;
      EXPECT_EQ(check_credentials(*guardian, *state_info.request_auth), given == password)
          << id << " " << given;
    }
  }
  present("sesame");
  const auto long_des = lookup_guardian_record("GLONG.example.com");
  ASSERT_TRUE(long_des);
  EXPECT_FALSE(check_credentials(*long_des, *state_info.request_auth));
}

}  // namespace
}  // namespace pellar::test
