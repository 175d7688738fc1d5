/*
 * Adds, modifies and deletes records at a site made anew for each test, and holds the replies, the
 * stored files and the serials against what is expected. Requests go through the site itself, or
 * to a server started on it where sessions must overlap or outlive a change. The reply to an
 * addition carries the record's ID and Updated stamp, which stored() turns into the record that a
 * later modification or deletion has to name. A test that adds records to the data files by hand
 * has to index them again before they can be found.
 */
#include <crypt.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <set>
#include <tuple>

#include "support/network.h"

namespace pellar::test {
namespace {

const std::string password = "-security on request crypt-pw example\n";
const std::string taken = "%error 324 Primary Key Not Unique";

std::string network(std::string_view block) {
  return fmt::format("CN:network\nAA:198.51.100.0/24\nNetwork-Name:NEW\nIP-Network:{}\n", block);
}

// The current record has to end in a newline, or _NEW_ would not stand on a line of its own and
// nothing would part the old record from the new.
std::string modifying(const std::string& current, const std::string& lines) {
  return registering("mod", current + "_NEW_\n" + lines);
}

struct Registration : testing::Test {
  site example;

  void SetUp() override { example.index(); }

  // Earlier lines are dropped: a request that reports a lacking attribute and is then stored ends
  // in %ok, and that is its outcome here.
  [[nodiscard]] std::string outcome_of(const std::string& lines) const {
    return last_line(example.ask(lines));
  }
  // "Serial-Number: " takes 15 characters and the stamp after it 17 digits, so this holds as long
  // as the serial is the first line of the soa file. On a file shorter than 15 characters substr
  // throws.
  [[nodiscard]] std::string serial_of(const std::string& directory) const {
    return example.read(directory + "/soa").substr(15, 17);
  }
  // The schema is edited at the first call alone, told by the missing script, since the line to be
  // replaced is gone afterwards. Later calls just put another body in the script.
  void use_parse_program(std::string_view body) const {
    if (!example.has("bin/parse"))
      example.replace("example.com/schema", "alias: person", "parse-program: parse -q");
    example.script("bin/parse", body);
  }
};

TEST_F(Registration, ARecordIsAddedModifiedAndDeleted) {
  const server pellard(example);
  client watcher(pellard.port());
  watcher.ask("-holdconnect on\n");
  EXPECT_THAT(ids_in(watcher.ask("pat@example.com\n")), IsEmpty());

  const std::string added =
      pellard.ask(registering("Add", contact("pat@example.com", "ID:mine\nCountry:de\n")));
  ASSERT_THAT(
      added, MatchesRegex(
                 "%ok\n%register ID: [0-9]{15,}.example.com\n%register Updated: [0-9]{17}\n%ok\n"));
  const std::string id = ids_in(added)[0];
  const std::string updated = values_in(added, "Updated")[0];
  EXPECT_EQ(serial_of("example.com"), updated);
  EXPECT_THAT(values_in(watcher.ask("ID=" + id + "\n"), "Country"), ElementsAre("DE"));

  const std::string change = modifying(stored(id, updated), contact("pat@example.net"));
  EXPECT_EQ(pellard.ask(change), "%ok\n%ok\n");
  EXPECT_EQ(last_line(pellard.ask(change)), "%error 325 Failed to Update Outdated Object");
  const std::string modified = watcher.ask("ID=" + id + "\n");
  EXPECT_THAT(values_in(modified, "Email"), ElementsAre("pat@example.net"));

  EXPECT_EQ(pellard.ask(registering("del", stored(id, values_in(modified, "Updated").at(0)))),
            "%ok\n%ok\n");
  EXPECT_THAT(ids_in(watcher.ask("ID=" + id + "\n")), IsEmpty());
  EXPECT_THAT(watcher.ask("-status\n"), HasSubstr("objects:11\n"));
}

TEST_F(Registration, ARefusalHasItsErrorAndChangesNothing) {
  const std::string bob = stored("C2.example.com");
  // Each pair is a request and its error, to which the loop adds "%error ". The guardian value is
  // 503 characters long: with GRD: the line sent has 507, but under the full name Guardian: it
  // would have 512, one more than the longest line that is stored below. Name:Twice repeats an
  // attribute that contact() has already given. The last two deletions show that an ID is compared
  // as plain text: neither the star nor the "or" in it finds C2.example.com as a query would.
  const std::pair<std::string, std::string> cases[] = {
      {"-register on add nobody@nowhere\n", "338 Invalid Directive Syntax"},
      {"-register off\n", "338 Invalid Directive Syntax"},
      {"-register on add a@b.c\n-register on add a@b.c\n", "400 Directive Not Available"},
      {registering("add", ""), "338 Invalid Directive Syntax: record to be registered not found"},
      {registering("add", contact("x@y.z", "---\n")),
       "338 Invalid Directive Syntax: too many records"},
      {registering("add", "CN:contact\n"), "322 Required Attribute Missing: Auth-Area"},
      {registering("add", "CN:contact\nAA:nowhere\n"), "340 Invalid Authority Area: nowhere"},
      {registering("add", "CN:network\nAA:example.com\n"), "341 Invalid Class: network"},
      {registering("add", contact("")), "322 Required Attribute Missing: Email"},
      {registering("add", contact("x@y.z", "Name:Twice\n")), "320 Invalid Attribute: Name"},
      {registering("add", contact("x@y.z", "Country:usa\n")),
       "321 Invalid Attribute Syntax: Country"},
      {registering("add", contact("x@y.z", "GRD:" + std::string(503, 'x') + "\n")),
       "321 Invalid Attribute Syntax: Guardian"},
      {registering("add", contact("CAROL@example.com")), "324 Primary Key Not Unique"},
      {registering("mod", bob), "336 Object Not Found"},
      {modifying("ID:C2.example.com\n", contact("x@y.z")),
       "322 Required Attribute Missing: Updated"},
      {modifying(bob, contact("x@y.z", "ID:C1.example.com\n")),
       "338 Invalid Directive Syntax: ID's must match"},
      {modifying(bob, contact("x@y.z", "UP:1\n")), "325 Failed to Update Outdated Object"},
      {modifying(bob, contact("alice@example.com")), "324 Primary Key Not Unique"},
      {modifying(stored("C1.example.com"), contact("x@y.z")), "420 Registration Not Authorized"},
      {registering("del", stored("G1.example.com")), "420 Registration Not Authorized"},
      {registering("del", stored("C2*")), "336 Object Not Found"},
      {registering("del", stored("x or ID=C2.example.com")), "336 Object Not Found"},
  };
  const auto before = example.snapshot("example.com");
  for (const auto& [lines, error] : cases) EXPECT_EQ(outcome_of(lines), "%error " + error) << lines;
  EXPECT_EQ(example.snapshot("example.com"), before);
}

TEST_F(Registration, EveryRecordWithTheIdMustPassItsOwnGuardians) {
  // A network now shares the ID of the contact C2.example.com, and it alone names a guardian.
  // Without the password the deletion would take a guarded record along with the free one, so the
  // whole request is refused.
  example.append(
      networks + "/networks.txt",
      "---\nGuardian:G1.example.com\n" + stored("C2.example.com") + network("198.51.100.8"));
  example.index();
  EXPECT_EQ(outcome_of(registering("del", stored("C2.example.com"))),
            "%error 420 Registration Not Authorized");
  EXPECT_EQ(outcome_of(password + registering("del", stored("C2.example.com"))), "%ok");
  EXPECT_THAT(ids_in(example.ask("ID=C2.example.com\n")), IsEmpty());
}

TEST_F(Registration, ADuplicateHasEqualKeyValuesWhateverTheIndex) {
  // Each kind of index is set for the network's block and the contact's email alike, on a new
  // site, as the additions of one round would be duplicates in the next.
  for (const auto* kind : {"CIDR", "ALL", "EXACT", "NONE"}) {
    const site fresh;
    fresh.replace(net_area + "/attribute_defs/network.tmpl", "index: CIDR",
                  fmt::format("index: {}", kind));
    fresh.replace("example.com/attribute_defs/contact.tmpl", "index: EXACT",
                  fmt::format("index: {}", kind));
    fresh.index();
    const std::pair<std::string, std::string> cases[] = {
        {network("198.51.100.17/28"), taken},
        {network("198.51.100.16/29"), "%ok"},
        {contact("smith"), "%ok"},
        {contact("smyth"), "%ok"},
        {contact("SMITH"), taken},
        {contact("smi*"), "%ok"},
        {contact("\"a\" b"), "%ok"},
        {contact("\"A\" b"), taken},
    };
    for (const auto& [record, expected] : cases) {
      // No search could find a key that its index cannot hold, so it is not stored.
      const bool is_unfindable =
          std::string_view(kind) == "CIDR" && record.starts_with("Class-Name:contact");
      EXPECT_EQ(last_line(fresh.ask(registering("add", record))),
                is_unfindable ? "%error 321 Invalid Attribute Syntax: Email" : expected)
          << kind << record;
    }
  }
}

// No search could find it, not even the check that keeps keys unique.
TEST_F(Registration, AKeyThatItsIndexCannotHoldIsRefusedWithItsName) {
  // 732 is no octet, WIDGET is no address, and a prefix of 33 is longer than the 32 bits of an
  // IPv4 address. The modification must leave the old record in place as well, which the snapshot
  // covers.
  const std::string refused = "%error 321 Invalid Attribute Syntax: IP-Network";
  const std::string cases[] = {
      registering("add", network("10.732.114.80/28")),
      registering("add", network("WIDGET")),
      modifying(stored("N2.198.51.100.0/24"), network("198.51.100.0/33")),
  };
  const auto before = example.snapshot(net_area);
  for (const auto& lines : cases) EXPECT_EQ(outcome_of(lines), refused) << lines;
  EXPECT_EQ(example.snapshot(net_area), before);
}

// Between two additions of a held session, what other processes change is seen: an addition, and a
// rebuild whose files take the names, numbers and sizes of those they replace.
TEST_F(Registration, AHeldSessionAddsAfterWhatOthersAddAndRebuild) {
  const server pellard(example);
  client held(pellard.port());
  held.ask("-holdconnect on\n");
  // A held session stays open after a reply, so the two replies are read one by one: the first
  // answers the directive that opens the registration, the second holds the outcome.
  const auto add = [&](std::string_view email) {
    held.send(registering("add", contact(email)));
    held.answer();
    return last_line(held.answer());
  };
  ASSERT_EQ(add("a@b.c"), "%ok");
  ASSERT_EQ(last_line(pellard.ask(registering("add", contact("d@e.f")))), "%ok");
  EXPECT_EQ(add("d@e.f"), taken);

  // com and cox have the same length, so the size of the file gives no hint of the change. The
  // held session has to refuse the new key and accept the old one; a stale index would answer the
  // other way round.
  example.replace(contacts + "/contacts.txt", "bob@example.com", "bob@example.cox");
  example.index();
  EXPECT_EQ(add("bob@example.cox"), taken);
  EXPECT_EQ(add("bob@example.com"), "%ok");
}

TEST_F(Registration, AGeneratedIdThatAnotherClassHoldsIsNotGivenAgain) {
  server pellard(example);
  client held(pellard.port());
  held.ask("-holdconnect on\n");
  const std::vector<pid_t> sessions = pellard.daemon().children();
  ASSERT_THAT(sessions, SizeIs(1));
  // What the session would make from now on: its seconds, its process id and a count.
  std::string planted;
  std::set<std::string> taken_ids;
  const std::time_t now = std::time(nullptr);
  // The session may make its ID at any second until the request below is served, so 31 seconds are
  // covered, from one before now to 29 after. With four counts each that makes 124 IDs.
  for (std::time_t second = now - 1; second < now + 30; ++second) {
    std::tm local{};
    std::array<char, 16> digits{};
    std::strftime(digits.data(), digits.size(), "%Y%m%d%H%M%S", localtime_r(&second, &local));
    for (const std::string count : {"", "1", "2", "3"}) {
      const std::string id = fmt::format("{}{}{}.example.com", digits.data(), sessions[0], count);
      planted += fmt::format("---\nID:{}\nDomain-Name:{}.example\n", id, taken_ids.size());
      taken_ids.insert(id);
    }
  }
  example.append("example.com/data/domain/domains.txt", planted);
  example.index();

  held.send(registering("add", contact("a@b.c")));
  held.answer();
  const words given = ids_in(held.answer());
  ASSERT_THAT(given, SizeIs(1));
  // The bare ID and the counts 1 to 3 are all held by domains, so the contact must come out with
  // 4. The doubled braces are fmt's escape for the {14} of the expression.
  EXPECT_THAT(given[0], MatchesRegex(fmt::format("[0-9]{{14}}{}4[.]example[.]com", sessions[0])));
  EXPECT_EQ(taken_ids.count(given[0]), 0);
  EXPECT_THAT(ids_in(held.ask("ID=" + given[0] + "\n")), SizeIs(1));
}

TEST_F(Registration, AHeldSessionSeesWhatOthersRebuildAddDeleteAndRepack) {
  const server pellard(example);
  client held(pellard.port());
  held.ask("-holdconnect on\n");
  const auto names = [&](const std::string& query) {
    return values_in(held.ask(query + "\n"), "Network-Name");
  };
  const words before = {"WIDGET-SHOP", "WIDGET-NET", "EXAMPLE-NEU"};
  EXPECT_THAT(names("198.51.100.20"), ElementsAre("WIDGET-SHOP", "WIDGET-NET", "EXAMPLE-NET"));

  // The rebuilt files take the names, numbers and sizes of those they replace.
  example.replace(networks + "/networks.txt", "EXAMPLE-NET", "EXAMPLE-NEU");
  example.index();
  EXPECT_EQ(names("198.51.100.20"), before);
  EXPECT_THAT(names("network-name=EXAMPLE-NET"), IsEmpty());

  const words added = ids_in(pellard.ask(registering("add", network("198.51.100.20/31"))));
  ASSERT_THAT(added, SizeIs(1));
  EXPECT_THAT(names("198.51.100.20"), ElementsAre("NEW", before[0], before[1], before[2]));
  const std::string updated = values_in(held.ask("ID=" + added[0] + "\n"), "Updated").at(0);
  EXPECT_EQ(pellard.ask(registering("del", stored(added[0], updated))), "%ok\n%ok\n");
  EXPECT_EQ(names("198.51.100.20"), before);

  EXPECT_THAT(pellard.ask(registering("add", network("198.51.100.20/32"))), EndsWith("%ok\n"));
  ASSERT_EQ(example.run({"pellar_repack", "-d"}).status, 0);
  EXPECT_THAT(names("198.51.100.20"), ElementsAre("NEW", before[0], before[1], before[2]));
}

// The list before the addition is the one that its rotation keeps as the backup.
TEST_F(Registration, AnAdditionWritesTheListOfItsClassOnce) {
  const std::string before = example.read(contacts + "/local.db");
  ASSERT_EQ(outcome_of(registering("add", contact("a@b.c"))), "%ok");
  // A second write would rotate the result of the first into the backup, which would then differ
  // from the list read before.
  EXPECT_EQ(example.read(contacts + "/local.db.bak"), before);
  EXPECT_THAT(example.read(contacts + "/local.db"), Not(HasSubstr("lock:ON")));
}

TEST_F(Registration, StampsRiseAboveTheSerialOnDiskAndTheRecordsOwn) {
  example.replace(contacts + "/contacts.txt", "GB\nUpdated:2026", "GB\nUpdated:2998");
  const server pellard(example);
  // The soa is changed after the server has started, so the serial and the time to live that count
  // are those on disk, not any read at the start.
  example.replace("example.com/soa", "Serial-Number: 2026", "Serial-Number: 2997");
  example.replace("example.com/soa", "86400", "5");
  // A serial in 2997 is ahead of the clock, so the new stamp is that serial plus one:
  // 29970101000000000 gives 29970101000000001.
  EXPECT_THAT(values_in(pellard.ask(registering("add", contact("a@b.c"))), "Updated"),
              ElementsAre("29970101000000001"));
  EXPECT_THAT(example.read("example.com/soa"), HasSubstr("Time-To-Live: 5\n"));

  // It moves to the other area.
  EXPECT_EQ(pellard.ask(
                modifying(stored("C2.example.com", "29980101000000000"), network("198.51.100.9"))),
            "%ok\n%ok\n");
  EXPECT_EQ(serial_of("example.com"), "29980101000000001");
  EXPECT_EQ(serial_of(net_area), "29980101000000001");
}

TEST_F(Registration, AnAttributeThatTheClassLacksIsReportedAndDroppedAndTheRestStored) {
  // Bogus-Attr and Shoe are both unknown to the class, but the first alone gets an error line; the
  // Country after them is still stored.
  const std::string added =
      example.ask(registering("add", contact("x@y.z", "Bogus-Attr:x\nShoe:9\nCountry:de\n")));
  ASSERT_THAT(added, MatchesRegex("%ok\n%error 320 Invalid Attribute: Bogus-Attr\n"
                                  "%register ID: [^\n]+\n%register Updated: [0-9]{17}\n%ok\n"));
  const std::string id = ids_in(added)[0];
  const std::string shown = example.ask("ID=" + id + "\n");
  EXPECT_THAT(values_in(shown, "Country"), ElementsAre("DE"));
  EXPECT_THAT(shown, AllOf(Not(HasSubstr("Bogus")), Not(HasSubstr("Shoe"))));

  const std::string change = modifying(stored(id, values_in(added, "Updated")[0]),
                                       contact("x@y.z", "Shoe:9\nCountry:fr\n"));
  EXPECT_EQ(example.ask(change), "%ok\n%error 320 Invalid Attribute: Shoe\n%ok\n");
  EXPECT_THAT(values_in(example.ask("ID=" + id + "\n"), "Country"), ElementsAre("FR"));
  // A later refusal has no line of its own: the request has had its error line.
  EXPECT_EQ(example.ask(registering("add", contact("x@y.z", "Shoe:9\n"))),
            "%ok\n%error 320 Invalid Attribute: Shoe\n");
  EXPECT_THAT(ids_in(example.ask("x@y.z\n")), ElementsAre(id));
}

TEST_F(Registration, ALineOfTheLongestLengthIsStoredAndReadWhole) {
  // "Name:" and 506 letters make a line of 511 characters, or 512 with its newline.
  const std::string name(506, 'n');
  const server pellard(example);
  EXPECT_THAT(pellard.ask(registering(
                  "add", "CN:contact\nAA:example.com\nName:" + name + "\nEmail:long@b.c\n")),
              EndsWith("%ok\n"));
  EXPECT_THAT(values_in(pellard.ask("long@b.c\n"), "Name"), ElementsAre(name));
  const outcome indexed = example.run({"pellar_indexer", "-i", "-s", ".txt"});
  EXPECT_EQ(indexed.status, 0);
  EXPECT_EQ(indexed.err, "");
  EXPECT_THAT(values_in(pellard.ask("long@b.c\n"), "Name"), ElementsAre(name));
  EXPECT_THAT(pellard.log(), Not(HasSubstr("malformed")));
  // A line that is malformed is told with the spool's name and its line.
  EXPECT_THAT(pellard.ask(registering("add", contact("odd@b.c", "odd\n"))), EndsWith("%ok\n"));
  EXPECT_TRUE(eventually([&] {
    return testing::Value(pellard.log(),
                          ContainsRegex("malformed data file line: 'odd' "
                                        "\\(register_spool/[0-9]{17}\\.\\w{6}:5\\)"));
  }));
}

TEST_F(Registration, TheSpoolFileGoesWhateverTheOutcome) {
  const words failing_write =
      injecting({"FAULT_AT=1", "FAULT_KIND=once", "FAULT_PATH=" + contacts + "/20"});
  // Each case has a request, the environment to run it in and the last line expected. The last one
  // sends no "-register off": its %ok answers the directive, and the input ends with the
  // registration still open.
  const std::tuple<std::string, words, std::string> cases[] = {
      {registering("add", contact("a@b.c")), {}, "%ok"},
      {registering("add", contact("d@b.c", "Bogus-Attr:x\n")), {}, "%ok"},
      {registering("add", contact("CAROL@example.com")), {}, taken},
      {registering("add", contact("x@y.z", "---\n")),
       {},
       "%error 338 Invalid Directive Syntax: too many records"},
      {registering("mod", stored("C2.example.com")), {}, "%error 336 Object Not Found"},
      {registering("add", contact("e@b.c")), failing_write, "%error 402 Unidentified Error"},
      {"-register on add a@b.c\n" + contact("f@b.c"), {}, "%ok"},
  };
  for (const auto& [lines, environment, last] : cases) {
    EXPECT_EQ(last_line(example.ask(lines, environment)), last) << lines;
    EXPECT_THAT(example.find("register_spool/"), IsEmpty()) << lines;
  }

  // Meanwhile it is there, for the server's user alone, and it goes with a client that leaves.
  const server pellard(example);
  // In the first round the client finishes its registration; in the second it goes out of scope
  // with the registration open, and the session has to tidy up by itself.
  for (const bool leaves : {false, true}) {
    client registrant(pellard.port());
    EXPECT_EQ(registrant.ask("-register on add a@b.c\n"), "%ok\n");
    const words spooled = example.find("register_spool/");
    ASSERT_THAT(spooled, SizeIs(1));
    EXPECT_EQ(get_path_status(example.path(spooled[0]))->st_mode & 0777, 0600);
    if (!leaves) {
      EXPECT_THAT(registrant.ask(contact("g@b.c") + "-register off\n"), EndsWith("%ok\n"));
    }
  }
  pellard.settle();
  EXPECT_THAT(example.find("register_spool/"), IsEmpty());
}

TEST_F(Registration, TheSpoolFileOfAKilledSessionGoesWithTheNextRegistration) {
  const std::string spool = "register_spool/20261230000000000.";
  // Killed sessions leave one with lines and no lock, or, killed before they took it, an old empty
  // one.
  example.write(spool + "abc123", "Class-Name:contact\n");
  example.write(spool + "def456", "");
  // UTIME_OMIT leaves the access time alone, and the modification time goes back 120 seconds. That
  // age is what sets this empty file apart from jkl012 below, which is empty too but new and has
  // to stay.
  const timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, example.path(spool + "def456").c_str(), old, 0), 0);
  // Sessions that run hold their lock, or are about to take it.
  example.write(spool + "ghi789", "Class-Name:contact\n");
  // The lock belongs to the open file, so the descriptor has to live until the end of the test;
  // closing it would make ghi789 look abandoned.
  const unique_fd held = open_file(example.path(spool + "ghi789"), O_RDONLY);
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  example.write(spool + "jkl012", "");

  EXPECT_EQ(last_line(example.ask(registering("add", contact("a@b.c")))), "%ok");
  EXPECT_THAT(example.find("register_spool/"), ElementsAre(spool + "ghi789", spool + "jkl012"));
}

TEST_F(Registration, AGuardiansPasswordIsStoredCryptedAndLeavesNoSpoolFile) {
  const std::string guardian = "CN:guardian\nAA:example.com\nGuard-Scheme:crypt-pw\nGuard-Info:";
  const std::string id = ids_in(example.ask(registering("add", guardian + "sesame\n"))).at(0);
  example.ask("-register on add a@b.c\nguard-info:sesame\n");
  example.ask(registering("add", contact("a@b.c")));
  for (const auto& [name, text] : example.snapshot())
    EXPECT_THAT(text, Not(HasSubstr("sesame"))) << name;
  EXPECT_THAT(example.find("register_spool/"), IsEmpty());

  // Repeating the stored form keeps the password.
  const std::string login = "-security on request crypt-pw sesame\n";
  const std::string shown = example.ask(login + "ID=" + id + "\n");
  const words hash = values_in(shown, "Guard-Info");
  // Guard-Info is sent back just as it was shown. Were it crypted again, sesame would no longer
  // open the guardian and the last search would show no Guard-Info.
  EXPECT_EQ(outcome_of(login + modifying(stored(id, values_in(shown, "Updated").at(0)),
                                         guardian + hash.at(0) + "\n")),
            "%ok");
  EXPECT_EQ(values_in(example.ask(login + "ID=" + id + "\n"), "Guard-Info"), hash);
}

// The stored form in another case is not the stored form: it is a new password, crypted like any
// other, and not kept as it was sent, which would open to nothing.
TEST_F(Registration, TheStoredFormInAnotherCaseIsANewPassword) {
  const std::string guardian = "CN:guardian\nAA:example.com\nGuard-Scheme:crypt-pw\nGuard-Info:";
  const std::string id = ids_in(example.ask(registering("add", guardian + "sesame\n"))).at(0);
  // Guard-Info is shown to those who give the right password, so an empty result means that the
  // password did not open the guardian.
  const auto shown_to = [&](std::string_view given) {
    return example.ask(fmt::format("-security on request crypt-pw {}\nID={}\n", given, id));
  };
  const std::string shown = shown_to("sesame");
  const std::string hash = values_in(shown, "Guard-Info").at(0);
  std::string other_case = hash;
  // Digits and signs have no case and stay as they are. isupper() takes the value of an unsigned
  // char, and passing a negative char would be undefined behaviour.
  for (char& letter : other_case) {
    letter = std::isupper(static_cast<unsigned char>(letter)) != 0 ? char(std::tolower(letter))
                                                                   : char(std::toupper(letter));
  }
  ASSERT_NE(other_case, hash);
  EXPECT_EQ(outcome_of("-security on request crypt-pw sesame\n" +
                       modifying(stored(id, values_in(shown, "Updated").at(0)),
                                 guardian + other_case + "\n")),
            "%ok");
  const words now = values_in(shown_to(other_case), "Guard-Info");
  ASSERT_THAT(now, SizeIs(1));
  EXPECT_NE(now[0], other_case);
  EXPECT_THAT(values_in(shown_to("sesame"), "Guard-Info"), IsEmpty());
}

// What an addition or a modification stores is opened by the whole password and by no part of it,
// and is salted afresh each time. Values stored before, by any method, open as they did.
TEST_F(Registration, AStoredPasswordOpensWholeAndNotByItsFirstEightCharacters) {
  example.append(
      "example.com/data/guardian/guardians.txt",
      "---\nID:G2.example.com\nGuard-Scheme:crypt-pw\nGuard-Info:$6$pellarsalt$GGrvUSJBml"
      "H6JiejdpWGee.7grzT91Spz.6C21BRBD35OjyYvaJVtSpL2GJghaovQgV7zqzUoSrwie8fkxBCE/\n"
      "Updated:20260101000000000\n");
  example.index();
  const server pellard(example);
  const auto stored_info = [&](std::string_view given, std::string_view id) {
    return values_in(
        pellard.ask(fmt::format("-security on request crypt-pw {}\nID={}\n", given, id)),
        "Guard-Info");
  };
  const std::string phrase = "correct-horse-battery";
  const std::string guardian = "CN:guardian\nAA:example.com\nGuard-Scheme:crypt-pw\nGuard-Info:";
  words changed;
  for (int n = 0; n < 2; ++n) {
    changed.push_back(ids_in(pellard.ask(registering("add", guardian + phrase + "\n"))).at(0));
  }
  // Crypted by DES and by SHA-512.
  const std::pair<std::string, std::string> stored_before[] = {
      {"G1.example.com", "example"}, {"G2.example.com", "staple-battery-horse"}};
  for (const auto& [id, old_password] : stored_before) {
    EXPECT_THAT(stored_info(old_password, id), SizeIs(1)) << id;
    EXPECT_THAT(stored_info("wrong", id), IsEmpty()) << id;
    const std::string login = fmt::format("-security on request crypt-pw {}\n", old_password);
    EXPECT_EQ(last_line(pellard.ask(login + modifying(stored(id), guardian + phrase + "\n"))),
              "%ok")
        << id;
    changed.push_back(id);
  }
  words hashes;
  for (const auto& id : changed) {
    // DES crypt looks at the first eight characters alone, so a phrase stored by it would open to
    // "correct-".
    EXPECT_THAT(stored_info(phrase.substr(0, 8), id), IsEmpty()) << id;
    const words info = stored_info(phrase, id);
    ASSERT_THAT(info, SizeIs(1)) << id;
    EXPECT_THAT(hashes, Not(Contains(info[0]))) << id;
    hashes.push_back(info[0]);
  }
  // Checking it costs about a millisecond: the method at its lowest cost, so that a password tried
  // against many guardians costs a little for each.
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  ASSERT_NE(crypt_gensalt_rn("$y$", 1, nullptr, 0, salt.data(), salt.size()), nullptr);
  // The search from position 3 skips "$y$" and finds the dollar that ends the cost parameters. The
  // prefix stops there, because the salt that follows differs at each call.
  const std::string_view lowest_cost(salt.data(), std::string_view(salt.data()).find('$', 3) + 1);
  for (const auto& hash : hashes) EXPECT_THAT(hash, StartsWith(lowest_cost));
}

TEST_F(Registration, AParseProgramRewritesDefersOrRefuses) {
  // The program gets its own option first and the spool file second, and its output goes to the
  // client between the two %ok lines. A Country of odd is kept when the program writes it, though
  // a client's Country:usa is refused as bad syntax.
  use_parse_program(
      "echo \"$1 $ACTION $EMAIL $CLIENT_VENDOR $BIN_PATH\"; sed -i 's/Pat Doe/Checked/' \"$2\"; "
      "echo Country:odd >>\"$2\"");
  EXPECT_THAT(
      example.ask("-rwhois V-1.5 my client\n" + registering("add", contact("a@b.c")) + "a@b.c\n"),
      AllOf(HasSubstr("%ok\n-q ADD noc@example.com my client bin\n%register ID"),
            HasSubstr("Name:Checked\n"), HasSubstr("Country:odd\n")));

  const std::string add = registering("add", contact("b@b.c"));
  const std::pair<std::string, std::string> cases[] = {
      {"echo later; exit 1", "later\n"},
      {"exit 2", ""},
      {"exit 3", "%error 402 Unidentified Error\n"},
      {"echo --- >>\"$2\"", "%error 338 Invalid Directive Syntax: too many records\n"},
      {"sed -i s/b@b/a@b/ \"$2\"", taken + "\n"},
      {"echo ID:C1.example.com >>\"$2\"", taken + "\n"},
  };
  for (const auto& [body, answer] : cases) {
    use_parse_program(body);
    EXPECT_EQ(example.ask(add), "%ok\n" + answer) << body;
  }
  use_parse_program("cp \"$2\" seen");
  EXPECT_EQ(outcome_of(modifying(stored("C2.example.com"), contact("c@b.c"))), "%ok");
  EXPECT_THAT(example.read("seen"), ContainsRegex("bob@example.com.*\n_NEW_\n.*c@b.c"));
}

TEST_F(Registration, TheKeyIsCheckedOnceOnTheRecordThatIsStored) {
  use_parse_program("echo ran >>ran; sed -i s/carol@/dave@/ \"$2\"");
  EXPECT_THAT(example.ask(registering("add", contact("carol@example.com"))),
              ContainsRegex("%register ID.*\n.*\n%ok\n$"));
  EXPECT_THAT(values_in(example.ask("dave@example.com\n"), "Email"),
              ElementsAre("dave@example.com"));
  EXPECT_EQ(outcome_of(registering("add", contact("dave@example.com"))), taken);
  EXPECT_EQ(example.read("ran"), "ran\nran\n");
}

TEST_F(Registration, NoLockIsHeldWhileAParseProgramRunsSoItsChecksAreRepeated) {
  // mkdir succeeds for one process alone, so the first program waits for the file go and those
  // after it end at once.
  use_parse_program("mkdir first 2>/dev/null || exit 0; while ! test -e go; do sleep 0.01; done");
  const server pellard(example);
  const std::string change = modifying(stored("C2.example.com"), contact("bob@example.com"));
  client slow(pellard.port());
  slow.ask(change);
  ASSERT_TRUE(eventually([&] { return example.has("first"); }));
  // Were a lock held by the waiting session, this request could not finish, since go is written
  // after it has been answered.
  EXPECT_EQ(pellard.ask(change), "%ok\n%ok\n");
  example.write("go", "");
  EXPECT_EQ(slow.answer(), "%error 325 Failed to Update Outdated Object\n");
}

TEST_F(Registration, OfRacingClientsExactlyOneWins) {
  const server pellard(example);
  std::string lines = modifying(stored("C2.example.com"), contact("bob@example.com"));
  for (int n = 0; n < 10; ++n) lines += registering("add", contact(fmt::format("{}@b.c", n)));
  words answers(8);
  {
    // The threads join when this vector is destroyed, so the block's end is what makes the answers
    // complete before they are read. The answers are sized beforehand, and each thread writes to
    // its own.
    std::vector<std::jthread> clients;
    for (auto& answer : answers) clients.emplace_back([&] { answer = pellard.ask(lines); });
  }
  // The multiset keeps repeats, so the first check counts the IDs given in all and the second how
  // many of them differ.
  std::multiset<std::string> ids;
  std::set<std::string> stamps;
  for (const auto& answer : answers) {
    for (const auto& id : ids_in(answer)) ids.insert(id);
    for (const auto& stamp : values_in(answer, "Updated")) stamps.insert(stamp);
  }
  EXPECT_THAT(ids, SizeIs(10));
  EXPECT_THAT(std::set(ids.begin(), ids.end()), SizeIs(10));
  EXPECT_THAT(stamps, SizeIs(10));
  EXPECT_THAT(answers, testing::Contains(Not(HasSubstr("%error 325"))).Times(1));
  // Ten additions and the changed C2.example.com, which contact() has renamed Pat Doe.
  EXPECT_THAT(ids_in(pellard.ask("name=\"pat doe\"\n")), SizeIs(11));
}

}  // namespace
}  // namespace pellar::test
