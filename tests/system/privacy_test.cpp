// What a client without the password can learn, tried over the wire as an outsider would.
#include <filesystem>

#include "support/network.h"

namespace pellar::test {
namespace {

// Sent in front of the lines it is meant for, as it ends in its own newline. It gets an %ok of its
// own, which comes ahead of the answer to the query.
const std::string password = "-security on request crypt-pw example\n";
// Compared with whole answers, so a record that is hidden and one that does not exist must give
// the same bytes.
const std::string nothing = "%error 230 No Objects Found\n";

struct Privacy : testing::Test {
  site example;
  // Optional because the server can start only once SetUp has indexed the site. Declared after the
  // site, it is also destroyed before it.
  std::optional<server> pellard;

  void SetUp() override {
    example.index();
    pellard.emplace(example);
  }

  [[nodiscard]] std::string ask(const std::string& lines) const { return pellard->ask(lines); }

  // The new record's ID and Updated value.
  std::pair<std::string, std::string> add(const std::string& record) const {
    // Registers without the password, as a stranger would. When the answer lacks an ID or an
    // Updated value the result is a pair of empty strings, so a caller that builds on the ID has
    // to check it.
    const std::string answer = ask(registering("add", record));
    EXPECT_EQ(last_line(answer), "%ok") << answer;
    const words ids = ids_in(answer);
    const words updated = values_in(answer, "Updated");
    if (ids.empty() || updated.empty()) return {};
    return {ids.front(), updated.front()};
  }

  [[nodiscard]] words referrals(const std::string& query) const {
    const std::string answer = ask(query + "\n");
    words found;
    for (std::size_t at = 0; (at = answer.find("%referral ", at)) != std::string::npos;) {
      at += 10;
      found.push_back(answer.substr(at, answer.find('\n', at) - at));
    }
    return found;
  }
};

// The link goes into the Guardian attribute as it is, so it can be a plain ID or a whole query.
// The record's own password is "mine".
std::string guardian(std::string_view link) {
  return fmt::format(
      "Class-Name:guardian\nAuth-Area:example.com\nGuard-Scheme:pw\nGuard-Info:mine\n"
      "Guardian:{}\n",
      link);
}

// A registrant's own guardian whose link is a guess: when the link finds a guardian, the
// registrant's password no longer opens its own record.
TEST_F(Privacy, AGuardianLinkTellsNothingOfWhatTheRegistrantCannotRead) {
  // Both links of a pair have the same form and differ only in the guessed value, so a difference
  // in outcome could come only from what the link found.
  const std::pair<std::string, std::string> guesses[] = {
      {"ID=G1* and Guard-Info=pLse*", "ID=G1* and Guard-Info=qLse*"},
      {"Guard-Info=pLse*", "Guard-Info=qLse*"},
      {"ID=C3* and Name=Carol*", "ID=C3* and Name=Xarol*"},
      {"ID=C1* and Phone=+1-202*", "ID=C1* and Phone=+9-999*"},
      {"Email=alice*", "Email=nobody*"},
  };
  // Each call registers a new guardian and asks for it with its own password. The result holds
  // "mine" if that password opened the record and is empty if it did not.
  const auto opens_own = [&](const std::string& link) {
    const std::string id = add(guardian(link)).first;
    return values_in(ask("-security on request pw mine\nID=" + id + "\n"), "Guard-Info");
  };
  for (const auto& [right, wrong] : guesses) {
    // Equality alone would also hold if both links shut the registrant out, so the next check
    // demands that the record did open.
    EXPECT_EQ(opens_own(right), opens_own(wrong)) << right;
    EXPECT_THAT(opens_own(right), ElementsAre("mine")) << right;
  }
  // What anybody may read still finds a guardian, and that guardian's password still counts.
  const std::string id = add(guardian("guardian ID=G1*")).first;
  EXPECT_THAT(values_in(ask("-security on request pw mine\nID=" + id + "\n"), "Guard-Info"),
              IsEmpty());
  // The record is there and opens to the other password, so the empty result above means a refusal
  // and not a failed registration.
  EXPECT_THAT(values_in(ask(password + "ID=" + id + "\n"), "Guard-Info"), ElementsAre("mine"));
}

TEST_F(Privacy, APrivateRecordMatchesNoTermOfAStranger) {
  const std::pair<std::string, std::string> guesses[] = {
      {"ID=C3.example.com AND Name=Carol*", "ID=C3.example.com AND Name=Xarol*"},
      {"Name=Carol*", "Name=Xarol*"},
      {"carol@example.com", "xarol@example.com"},
      {"C3.example.com and Email=carol*", "C3.example.com and Email=xarol*"},
      {"C3.example.com", "C9.example.com"},
  };
  for (const auto& [right, wrong] : guesses) {
    EXPECT_EQ(ask(right + "\n"), nothing) << right;
    EXPECT_EQ(ask(wrong + "\n"), nothing) << wrong;
    // With the password the same query finds the record, which proves that the terms do match and
    // that only its being private kept it from the stranger.
    EXPECT_THAT(ids_in(ask(password + right + "\n")), ElementsAre("C3.example.com")) << right;
  }
}

TEST_F(Privacy, AStrangerCannotTellAHiddenRecordByChangingIt) {
  // Two different Updated values must get the same refusal, or a stranger could tell which of them
  // is current.
  for (const auto* updated : {"20260101000000000", "20250101000000000"}) {
    EXPECT_EQ(ask(registering("del", stored("C3.example.com", updated))),
              "%ok\n%error 336 Object Not Found\n")
        << updated;
    EXPECT_EQ(last_line(ask(registering("mod", stored("C3.example.com", updated) + "_NEW_\n" +
                                                   contact("c@example.com")))),
              "%error 336 Object Not Found")
        << updated;
  }
  // The first %ok answers the password and the other two the registration, which is answered once
  // when it opens and once with its outcome. The refused deletion above has the same first %ok,
  // then the error.
  EXPECT_EQ(ask(password + registering("del", stored("C3.example.com"))), "%ok\n%ok\n%ok\n");
  EXPECT_EQ(ask(password + "C3.example.com\n"), "%ok\n" + nothing);
}

TEST_F(Privacy, AHiddenRecordTakesNoPlaceWithinTheLimit) {
  // Two records match but one fits. If the hidden one were counted, the stranger would lose C2 or
  // get the limit error, and either would show that something else matched.
  const std::string query = "-limit 1\nC3.example.com or C2.example.com\n";
  const std::string answer = ask(query);
  EXPECT_THAT(ids_in(answer), ElementsAre("C2.example.com"));
  EXPECT_EQ(last_line(answer), "%ok");
  const std::string owners = ask(password + query);
  EXPECT_THAT(ids_in(owners), ElementsAre("C3.example.com"));
  // The owner may see both records, so C3 fills the limit and C2 goes over it.
  EXPECT_EQ(last_line(owners), "%error 330 Exceeded Max Objects Limit");
}

TEST_F(Privacy, APlantedReferralIsChangedAndDeletedOverTheWire) {
  const auto planted = [](std::string_view target) {
    return fmt::format(
        "Class-Name:referral\nAuth-Area:example.com\nReferred-Auth-Area:evil.example.com\n"
        "Referral:{}\n",
        target);
  };
  const auto [id, updated] = add(planted("rwhois://evil.example.net:4321"));
  // The steps below address the record by this ID, so nothing after this point makes sense without
  // it.
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(referrals("host.evil.example.com"),
              ElementsAre("rwhois://evil.example.net:4321/auth-area=evil.example.com"));

  const std::string moved = "rwhois://good.example.net:4321";
  // A change names the old record by ID and Updated value, then gives the whole new record after
  // _NEW_.
  EXPECT_EQ(ask(registering("mod", stored(id, updated) + "_NEW_\n" + planted(moved))),
            "%ok\n%ok\n");
  EXPECT_THAT(referrals("host.evil.example.com"),
              ElementsAre(moved + "/auth-area=evil.example.com"));

  // The change gave the record a new Updated value, so the one from its creation can no longer be
  // used to delete it.
  const std::string current = values_in(ask("referral ID=" + id + "\n"), "Updated").at(0);
  EXPECT_EQ(ask(registering("del", stored(id, current))), "%ok\n%ok\n");
  EXPECT_THAT(referrals("host.evil.example.com"), IsEmpty());
  // Another referral still works, so the deletion took only its own record and the empty list
  // above does not come from referrals failing altogether.
  EXPECT_THAT(referrals("host.lab.example.com"), SizeIs(1));
}

TEST(Delegations, ADownReferralNeverNamesABlockOutsideItsArea) {
  const std::string outside = "rwhois://outside.example.net:4321";
  for (const auto* index : {"CIDR", "ALL", "EXACT"}) {
    const site example;
    example.replace(net_area + "/attribute_defs/referral.tmpl", "index: CIDR",
                    fmt::format("index: {}", index));
    int count = 0;
    for (const auto* block : {"198.0.0.0/8", "0.0.0.0/0", "198.51.0.0/16", "198.51.100.0/23"}) {
      example.append(net_area + "/data/referral/referrals.txt",
                     fmt::format("---\nID:O{}.198.51.100.0/24\nReferred-Auth-Area:{}\nReferral:{}\n"
                                 "Updated:20260101000000000\n",
                                 ++count, block, outside));
    }
    // Indexed only now, so that both the changed index type and the added records are in what the
    // server reads.
    example.index();
    const server pellard(example);
    for (const auto* value : {"198.51.100.7", "198.51.100.0/24", "198.51.100.200"}) {
      EXPECT_THAT(pellard.ask(std::string(value) + "\n"), Not(HasSubstr(outside)))
          << index << " " << value;
    }
    EXPECT_THAT(pellard.ask("198.51.100.200\n"),
                HasSubstr("%referral rwhois://rwhois.lab.example.com:4321/"
                          "auth-area=198.51.100.128/25\n"))
        << index;
  }
}

TEST(HiddenDelegations, LeadNobodyButTheirOwnerThere) {
  const site example;
  // The hidden argument is either empty, for a public delegation, or whole attribute lines with
  // their newlines, which are placed before Updated.
  const auto delegation = [](std::string_view id, std::string_view block, std::string_view to,
                             std::string_view hidden) {
    return fmt::format(
        "---\nID:{}\nReferred-Auth-Area:{}\nReferral:rwhois://{}:4321\n{}"
        "Updated:20260101000000000\n",
        id, block, to, hidden);
  };
  const std::string hidden = "Private:ON\nGuardian:G1.example.com\n";
  // The hidden /27 covers .64 to .95 and lies inside the public /26, which covers .64 to .127. An
  // address such as .70 is in both, so the answer shows which of them the asker was allowed to
  // see.
  example.append(net_area + "/data/referral/referrals.txt",
                 delegation("R2.198.51.100.0/24", "198.51.100.64/26", "open.example.net", "") +
                     delegation("R3.198.51.100.0/24", "198.51.100.64/27",
                                "secret-partner.example.net", hidden));
  // No public delegation is added around this one, so a stranger should get no referral at all.
  example.append(
      "example.com/data/referral/referrals.txt",
      delegation("R2.example.com", "secret.example.com", "secret-partner.example.net", hidden));
  example.index();
  const server pellard(example);
  const auto referrals = [&](const std::string& lines) {
    const std::string answer = pellard.ask(lines);
    words found;
    for (std::size_t at = 0; (at = answer.find("%referral ", at)) != std::string::npos;) {
      at += 10;
      found.push_back(answer.substr(at, answer.find('\n', at) - at));
    }
    return found;
  };

  const std::string open = "rwhois://open.example.net:4321/auth-area=198.51.100.64/26";
  const std::string secret = "rwhois://secret-partner.example.net:4321/auth-area=";
  const struct {
    std::string query;
    words stranger, owner;
  } cases[] = {
      // The walk goes on past what the stranger may not see, to the block around it.
      {"198.51.100.70", {open}, {secret + "198.51.100.64/27"}},
      {"referral Referred-Auth-Area=198.51.100.64/27", {open}, {secret + "198.51.100.64/27"}},
      {"host.secret.example.com", {}, {secret + "secret.example.com"}},
  };
  for (const auto& [query, stranger, owner] : cases) {
    // A password that is wrong must give the same referrals as none.
    for (const auto* asker : {"", "-security on request crypt-pw made-up\n"}) {
      EXPECT_EQ(referrals(asker + query + "\n"), stranger) << asker << query;
    }
    EXPECT_EQ(referrals(password + query + "\n"), owner) << query;
  }
}

TEST_F(Privacy, FilesThatHoldRecordsAreForTheirOwnerAlone) {
  example.replace("example.com/schema", "alias: person", "parse-program: parse");
  example.script("bin/parse", "exit 0");
  // The running server has to take in the changed schema before the registrations below can go
  // through the parse program.
  pellard->reload();
  // Files that came with the site have modes the server did not choose, so they are left out of
  // the check.
  const auto before = example.find("example.com/data/.*\\.txt$");
  ASSERT_FALSE(add(guardian("G1.example.com")).first.empty());
  ASSERT_FALSE(add(contact("pat@example.com")).first.empty());

  words written;
  for (const auto& path : example.find("(example.com/data|register_spool)/.")) {
    if (std::ranges::count(before, path) == 0) written.push_back(path);
  }
  // These three make sure that both registrations and the parse step left files. With an empty
  // list the loop below would check nothing.
  EXPECT_THAT(written, Contains(ContainsRegex("data/guardian/.*\\.txt$")));
  EXPECT_THAT(written, Contains(ContainsRegex("data/contact/.*\\.txt$")));
  EXPECT_THAT(written, Contains(ContainsRegex("register_spool/tmp")));
  for (const auto& path : written) {
    if (!path.ends_with(".txt") && !path.starts_with("register_spool")) continue;
    const auto mode = std::filesystem::status(example.path(path)).permissions();
    // Printed in octal, so "600" means that the owner may read and write and nobody else may do
    // anything.
    EXPECT_EQ(fmt::format("{:o}", static_cast<int>(mode)), "600") << path;
  }
}

TEST_F(Privacy, ALineTooLongForTheDataFilesIsRefusedWhole) {
  // "Name:" takes five characters, so a length of 512 gives 507 times 'n'. The newline is not
  // counted, and the length must be at least 5.
  const auto with_name = [](std::size_t line_length) {
    return "Class-Name:contact\nAuth-Area:example.com\nName:" + std::string(line_length - 5, 'n') +
           "\nEmail:pat@example.com\n";
  };
  const auto before = example.snapshot("example.com/data");
  const std::string refused = "%error 321 Invalid Attribute Syntax: Name";
  // 512 is the shortest line that is refused, as 511 is accepted at the end of the test.
  for (const std::size_t length : {512, 600, 2000}) {
    EXPECT_EQ(last_line(ask(registering("add", with_name(length)))), refused) << length;
    EXPECT_EQ(last_line(ask(
                  registering("mod", stored("C2.example.com") + "_NEW_\n" + with_name(length)))),
              refused)
        << length;
  }
  example.replace("example.com/schema", "alias: person", "parse-program: parse");
  // The client's own lines are short here. The program adds "Country:" and 600 zeros, a line of
  // 608 characters, so the limit has to be applied to what the parse program returns as well.
  example.script("bin/parse", "printf 'Country:%0600d\\n' 0 >>\"$1\"");
  pellard->reload();
  EXPECT_EQ(last_line(ask(registering("add", contact("pat@example.com")))),
            "%error 321 Invalid Attribute Syntax: Country");
  // Covers all the refusals so far: neither the additions nor the changes may leave part of a
  // record in the data files.
  EXPECT_EQ(example.snapshot("example.com/data"), before);
  EXPECT_EQ(last_line(ask("pat@example.com\n")), "%error 230 No Objects Found");

  // A line that just fits is kept whole.
  example.script("bin/parse", "exit 0");
  // The longest line that fits: 5 characters of "Name:" and 506 of the value, all of which must
  // come back.
  EXPECT_EQ(last_line(ask(registering("add", with_name(511)))), "%ok");
  EXPECT_THAT(values_in(ask("pat@example.com\n"), "Name"), ElementsAre(std::string(506, 'n')));
}

}  // namespace
}  // namespace pellar::test
