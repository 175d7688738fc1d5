// What a client is told. One session of `pellard -i` is enough for all of it.
#include "support/network.h"

namespace pellar::test {
namespace {

// Expected only in answer to -rwhois; the other exact answers are compared without it. Like the
// constants below it ends in a newline, so an expected answer is built by joining them in the
// order of the lines sent.
const std::string banner =
    "%rwhois V-1.5:003fff:00 rwhois.example.com (by Tavistrel, Inc. V-1.5.9.5)\n";
const std::string ok = "%ok\n";
const std::string bad_syntax = "%error 338 Invalid Directive Syntax\n";
const std::string nothing = "%error 230 No Objects Found\n";
// Sent to the server, unlike the constants above. Its own newline lets it stand before a query,
// and it earns a separate %ok, which counts wherever a whole answer is compared.
const std::string password = "-security on request crypt-pw example\n";

using dialogue = std::vector<std::pair<std::string, std::string>>;

// GoogleTest constructs the fixture anew for each test, so tests rewrite the files and settings of
// `example` without putting them back.
struct Session : testing::Test {
  site example;

  // A test that adds records for queries to find has to call index() again after writing them.
  void SetUp() override { example.index(); }

  // Each pair is one call of ask(), compared byte for byte. The last newline is added here, so the
  // lines of an exchange are joined with newlines but do not end in one.
  void expect(const dialogue& exchanges) const {
    for (const auto& [lines, answer] : exchanges)
      EXPECT_EQ(example.ask(lines + "\n"), answer) << lines;
  }

  // Returns the text after each "%referral " in the order sent, duplicates included, so callers
  // can check both order and repetition.
  [[nodiscard]] words referrals(const std::string& query) const {
    const std::string answer = example.ask(query + "\n");
    words found;
    for (std::size_t at = 0; (at = answer.find("%referral ", at)) != std::string::npos;) {
      // Ten is the length of "%referral ". Without this step the next find() would hit the same
      // place again and the loop would not end.
      at += 10;
      // If the last line had no newline, find() would give npos and substr() would take the rest
      // of the answer.
      found.push_back(answer.substr(at, answer.find('\n', at) - at));
    }
    return found;
  }
};

// Directive names ignore case and may run on, as -STATUSx shows, but -stat is too short. Blank
// lines get no answer and a carriage return before the newline is dropped. A limit of 2048 is the
// largest accepted, and a refused directive leaves the session open for the next line.
TEST_F(Session, DirectivesShowAndChangeItsSettings) {
  // Without -holdconnect on, a query ends the session: "-123" is taken as a query and the -status
  // after it goes unanswered. With it on, four queries in a row get four answers. In the last
  // exchange "-security off now" already ends the secure mode, so the plain "-security off" after
  // it is an error.
  expect({
      {"-rwhois v-1.5 my client", banner + ok},
      {"-rwhois V-1.0", "%error 300 Not Compatible With Version\n"},
      {"-rwhois\n-limit\n-limit 1 2\n-holdconnect yes",
       bad_syntax + bad_syntax + bad_syntax + bad_syntax},
      {"-limit 0\n-limit 2049\n-limit 2048",
       "%error 331 Invalid Limit\n%error 331 Invalid Limit\n" + ok},
      {"-limit 7\n\n-forward ON\r\n-STATUSx",
       "%ok\n%ok\n%status limit:7\n%status holdconnect:OFF\n%status forward:ON\n%status "
       "objects:11\n"
       "%status display:DUMP\n%status contact:hostmaster@example.com\n%ok\n"},
      {"-display Dump\n-display",
       "%ok\n%display name:Dump\n%display length:4\n%display description:display in Dump "
       "format\n%display\n%ok\n"},
      {"-display long", "%error 436 Invalid Display Format\n"},
      {"-notify badref\n-notify other x\n-notify BADREF host", bad_syntax + bad_syntax + ok},
      {"-stat\n-directive none",
       "%error 400 Directive Not Available\n%error 400 Directive Not Available\n"},
      {"-directive classes",
       "%directive directive:class\n%directive description:get meta-information for the "
       "class(es)\n%directive\n%ok\n"},
      {"-quit now\n-status", ok},
      {"-123\n-status", nothing},
      {"-holdconnect on\n-\nx y\n*x\nname != x",
       ok + nothing +
           "%error 350 Invalid Query Syntax\n%error 351 Query Too Complex\n%error 351 Query Too "
           "Complex\n"},
      {"-security off\n-security on request\n-security on request rot13 x",
       bad_syntax + bad_syntax + "%error 352 Invalid Security Method\n"},
      {"-security on response pw x", "%error 338 Invalid Directive Syntax: Scheme not supported\n"},
      {"-security on request pw", "%error 338 Invalid Directive Syntax: Password not supplied\n"},
      {"-security ON request PASSWD x\n-security off now\n-security off", ok + ok + bad_syntax},
  });
}

TEST_F(Session, DirectivesDescribeAreasAndClasses) {
  const auto block = [](const char* name, const char* description) {
    return fmt::format("%class {0}:description:{1}\n%class {0}:version:20260101000000000\n%class\n",
                       name, description);
  };
  // One bad name withholds the whole answer: "person none" gives the class error and no block for
  // person. Names are resolved but not merged, so "person person domain" gives contact twice, then
  // a single %ok.
  expect({
      {"-class\n-schema nowhere\n-class example.com person none\n-soa example.com nowhere",
       bad_syntax + "%error 340 Invalid Authority Area\n%error 341 Invalid Class\n%error 340 "
                    "Invalid Authority Area\n"},
      {"-class EXAMPLE.com person person domain", block("contact", "People and roles") +
                                                      block("domain", "Domain names") +
                                                      block("contact", "People and roles") + ok},
      {"-soa example.com",
       "%soa authority:example.com\n%soa ttl:86400\n%soa serial:20260101000000000\n%soa "
       "refresh:3600\n"
       "%soa increment:1800\n%soa retry:60\n%soa hostmaster:hostmaster@example.com\n"
       "%soa primary:rwhois.example.com:4321\n%soa\n%ok\n"},
  });
  // Just the first line and the last attribute's block are fixed here, so attributes between them
  // can change without touching this test.
  EXPECT_THAT(
      example.ask("-schema example.com domain\n"),
      AllOf(StartsWith("%schema domain:attribute:Class-Name\n"),
            EndsWith(
                "%schema\n%schema domain:attribute:Tech-Contact\n%schema domain:format:none\n"
                "%schema domain:description:The ID of a contact\n%schema domain:indexed:ON\n"
                "%schema domain:required:OFF\n%schema domain:multi-line:OFF\n"
                "%schema domain:repeatable:OFF\n%schema domain:hierarchical:OFF\n"
                "%schema domain:private:OFF\n%schema domain:type:ID\n%schema domain:primary:OFF\n"
                "%schema\n%ok\n")));
}

TEST_F(Session, TheConfigurationSwitchesThingsOffAndAddsDirectives) {
  example.write("pellard.dir", "xfer: no\n");
  example.append("pellard.x.dir", "---\ncommand: echo\nprogram: echo fixed\n");
  // The program line supplies "fixed" as $1, so the client's first word is $2. The script prints
  // its arguments and exits non-zero when that word is "fail".
  example.script("bin/echo", "echo \"$@\"; test \"$2\" != fail");
  example.set("query-allow-wildcard", "no");
  example.set("skip-referral-search", "yes");
  // The field that reads 003fff in `banner` reads 001fff under this configuration.
  EXPECT_THAT(example.run({"pellard", "-i"}).out, HasSubstr(":001fff:"));
  // The client's words reach the program unexpanded, so $HOME and * come back as typed. Exit
  // status decides the closing line: after -limit the first echo adds a %ok, the failing one adds
  // none, and the last %ok belongs to -quit.
  expect({
      {"-xfer example.com", "%error 400 Directive Not Available\n"},
      {"-limit 5\n-x-echo $HOME; *\n-X-echo fail\n-quit",
       "%ok\nfixed $HOME; *\n%ok\nfixed fail\n%ok\n"},
      {"a*", "%error 351 Query Too Complex\n"},
      {"elsewhere.org", nothing},
  });
}

TEST_F(Session, AnExtendedDirectiveThatCannotAnswerForItselfGetsTheClosingLine) {
  // No script is written for "absent", so that directive has nothing to run.
  example.append("pellard.x.dir",
                 "---\ncommand: missing\nprogram: absent\n---\ncommand: dies\nprogram: dies\n"
                 "---\ncommand: fails\nprogram: fails\n");
  // Ends by a signal instead of an exit status. What it printed before is still passed on, and the
  // server adds the error line.
  example.script("bin/dies", "echo dying; kill -9 $$");
  // An ordinary non-zero exit means the program has reported its own error, so no second closing
  // line may follow.
  example.script("bin/fails", "echo '%error 500 Its Own'; exit 255");
  expect({
      {"-X-missing\n-quit", "%error 402 Unidentified Error\n%ok\n"},
      {"-X-dies\n-quit", "dying\n%error 402 Unidentified Error\n%ok\n"},
      {"-X-fails\n-quit", "%error 500 Its Own\n%ok\n"},
  });
}

TEST_F(Session, AQueryIsAnsweredWithRecordsReferralsAndAClosingLine) {
  expect({{"-limit 1\n198.51.100.200 or shop.example.com",
           "%ok\ndomain:Auth-Area:example.com\ndomain:Class-Name:domain\ndomain:ID:D2.example.com\n"
           "domain:Domain-Name:shop.example.com\ndomain:Org-Name:Widget Works\n"
           "domain:Tech-Contact;I:C2.example.com\ndomain:Updated:20260101000000000\n\n"
           "%referral rwhois://rwhois.lab.example.com:4321/auth-area=198.51.100.128/25\n"
           "%error 330 Exceeded Max Objects Limit\n"}});
  // The index is left as it was, so the query meets records whose data file is gone and must
  // report an error, not an empty result.
  example.remove(networks + "/networks.txt");
  expect({{"example-net", "%error 402 Unidentified Error\n"}});
}

TEST_F(Session, ValuesAreReferredDownInsideAnAreaAndUpOutsideAll) {
  const std::string down = "rwhois://rwhois.lab.example.com:4321/auth-area=lab.example.com";
  const std::string up = "rwhois://root.example.net:4321";
  const std::pair<std::string, words> cases[] = {
      {"a.b.lab.example.com", {down}},
      {"someone@lab.example.com", {down}},
      {"other.example.com", {}},
      {"myexample.com", {up}},
      {"example.de", {up}},
      {"example.xyz", {}},
      {"abc.de", {}},
      {"198.51.100.0/23", {up}},
      {"example.de and lab.example.com or x.y.lab.example.com", {up, down}},
      {"\"x or lab.example.com or y.example.com\"", {}},
      {std::string(500, 'g') + "!.de", {up}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(referrals(query), expected) << query;
  // The same value was referred up in the table above. The output of run() also holds the banner,
  // so its end alone is compared.
  EXPECT_THAT(example.run({"pellard", "-ir"}, "example.de\n").out, EndsWith(nothing));
}

TEST_F(Session, TheNearestDelegatedNetworkIsFoundByEitherKindOfIndex) {
  example.replace("pellard.auth_area", "name: 198.51.100.0/24", "name: 10.0.0.0/8");
  example.write(net_area + "/data/referral/referrals.txt",
                "Referred-Auth-Area:10.64.0.0/10\nReferral:wide\n");
  // CIDR has to come first, because the replacement looks for "index: CIDR" and would not find it
  // after a pass that wrote EXACT.
  for (const auto* kind : {"CIDR", "EXACT"}) {
    example.replace(net_area + "/attribute_defs/referral.tmpl", "index: CIDR",
                    fmt::format("index: {}", kind));
    example.index();
    example.write(net_area + "/data/referral/later",
                  "Referred-Auth-Area:10.89.0.0/16\nReferral:a//\nReferral:b/auth-area=x\n");
    // The narrower network is indexed by a run of its own after the full one, so the nearest match
    // has to be found across separate runs.
    example.run({"pellar_indexer", "-s", "later"});
    EXPECT_THAT(referrals("10.89.1.2"), ElementsAre("a/auth-area=10.89.0.0/16", "b/auth-area=x"))
        << kind;
    EXPECT_THAT(referrals("10.90.1.2"), ElementsAre("wide/auth-area=10.64.0.0/10")) << kind;
  }
}

TEST_F(Session, PrivateDataNeedsAGuardiansPassword) {
  const auto phones = [&](const std::string& lines) {
    return values_in(example.ask(lines + "C1.example.com\n"), "Phone");
  };
  EXPECT_THAT(phones(password), SizeIs(1));
  // In turn: no credentials, a password in the wrong case, the wrong scheme, credentials switched
  // off, and credentials dropped by a line without a password.
  for (const std::string& lines :
       words{"", "-security on request crypt-pw Example\n", "-security on request pw example\n",
             password + "-security off\n", password + "-security on request pw\n"}) {
    EXPECT_THAT(phones(lines), IsEmpty()) << lines;
  }
  // A private record is answered exactly like one that does not exist, so the reply does not give
  // it away.
  EXPECT_EQ(example.ask("C3.example.com\n"), nothing);
  EXPECT_THAT(ids_in(example.ask(password + "C3.example.com\n")), SizeIs(1));
  // G1 itself may be seen and just its secret is left out. This also shows that the credentials of
  // the previous ask() are gone.
  EXPECT_THAT(values_in(example.ask("G1.example.com\n"), "Guard-Info"), IsEmpty());
  EXPECT_THAT(values_in(example.ask(password + "G1.example.com\n"), "Guard-Info"), SizeIs(1));
}

TEST_F(Session, APrivateValueCannotBeGuessedByQueries) {
  // Each query depends on a private value. If a right guess were answered differently, a client
  // could find the value piece by piece by lengthening the prefix.
  for (const auto* right : {"phone=+1*", "+1-202-555-0101", "C1.example.com and phone=+1*",
                            "C1.example.com and +1*", "G1.example.com and guard-info=p*"}) {
    EXPECT_EQ(example.ask(right + std::string("\n")), nothing) << right;
    // The same query has to succeed with the password, or the empty answer above would prove
    // nothing.
    EXPECT_THAT(ids_in(example.ask(password + right + "\n")), SizeIs(1)) << right;
  }
  // A hidden match must not count towards the limit either: C2 uses up the limit of 1, and an
  // error about exceeding it would reveal that another record matched.
  EXPECT_EQ(last_line(example.ask("-limit 1\nC2.example.com or phone=+1*\n")), "%ok");
}

TEST_F(Session, GuardianLinksAreNeverSyntaxAndABrokenHashOpensNothing) {
  example.append("example.com/data/guardian/guardians.txt",
                 "---\nID:G2.example.com\nGuard-Scheme:crypt-pw\nGuard-Info:*0\n"
                 "---\nID:HANDLE\nGuard-Scheme:password\nGuard-Info:Plain\n");
  // The first three links would mean something as a query (a wildcard, an "or", two words) but
  // must not be run as one. A stored "*0" is no hash, so giving the same text does not open it.
  // Plain passwords must match in case and length. The last row does open, which shows that the
  // setup works.
  const struct {
    std::string link, credentials;
    bool opens;
  } cases[] = {
      {"G1.example*", "crypt-pw example", false},
      {"x or ID=G1.example.com", "crypt-pw example", false},
      {"a b", "crypt-pw example", false},
      {"G2.example.com", "crypt-pw *0", false},
      {"HANDLE", "pw plain", false},
      {"HANDLE", "pw PlainPlain", false},
      {"guardian HANDLE", "pw Plain", true},
  };
  for (const auto& [link, credentials, opens] : cases) {
    example.write(contacts + "/x.txt",
                  contact("x@example.com", "Phone:1\nGuardian:" + link + "\n"));
    example.index();
    const std::string answer =
        example.ask("-security on request " + credentials + "\nx@example.com\n");
    EXPECT_EQ(values_in(answer, "Phone").size(), opens ? 1 : 0) << link;
    // "No Objects Found" is an %error line too, so this also proves that the record itself was
    // returned, with or without its phone.
    EXPECT_THAT(answer, Not(HasSubstr("%error")));
  }
}

// A password-less line drops the credentials and leaves the session as it was before any: open
// records show their private values, "-security off" has nothing to end, and a query over many
// records logs no line for each.
TEST_F(Session, APasswordLessLineLeavesNoSecureModeBehind) {
  std::string open;
  for (int n = 0; n < 50; ++n) {
    open += "---\n" + contact(fmt::format("open{}@example.com", n), "Phone:1\n");
  }
  example.append(contacts + "/contacts.txt",
                 open + "---\n" + contact("p@example.com", "Private:ON\n"));
  example.set("verbosity", "7");
  example.index();
  // Holding the connection lets both queries and the "-security off" after them run in the one
  // session whose credentials were dropped.
  const std::string dropped = password + "-security on request pw\n-holdconnect on\n";
  const std::string answer =
      example.ask(dropped + "-limit 500\nEmail=open*\np@example.com\n-security off\n");
  EXPECT_THAT(values_in(answer, "Phone"), SizeIs(50));
  EXPECT_THAT(values_in(answer, "Email"), Contains("p@example.com"));
  EXPECT_THAT(answer, HasSubstr("%error 338 Invalid Directive Syntax: Password not supplied\n"));
  // Dropping the credentials must not open guarded records along with the open ones.
  EXPECT_THAT(values_in(example.ask(dropped + "C1.example.com\n"), "Phone"), IsEmpty());
  EXPECT_THAT(example.read("pellard.log"), Not(HasSubstr("null security data")));
}

// However many records a query meets that a password fails or whose guardian is gone, the log
// has a line of each.
TEST_F(Session, AQueryOverManyGuardedRecordsLogsEachFailureOnce) {
  std::string guarded;
  for (int n = 0; n < 50; ++n) {
    // Each pass adds a record whose guardian exists but refuses the made-up password, and one
    // whose guardian does not exist: 50 of each kind.
    guarded += fmt::format(
        "---\n{}---\n{}", contact(fmt::format("g{}@example.com", n), "Guardian:G1.example.com\n"),
        contact(fmt::format("s{}@example.com", n), "Guardian:GONE.example.com\n"));
  }
  example.append(contacts + "/contacts.txt", guarded);
  example.set("verbosity", "7");
  example.index();
  const std::string answer = example.ask(
      "-security on request crypt-pw made-up\n-limit 500\n-holdconnect on\n"
      "Name=Pat*\n-quit\n");
  // A failed guardian hides values, not records, so all 100 must still be answered. The site's own
  // records may add to that number.
  EXPECT_THAT(values_in(answer, "Email"), SizeIs(testing::Ge(100)));
  const std::string log = example.read("pellard.log");
  EXPECT_EQ(count_of(log, "failed to authenticate"), 1) << log;
  EXPECT_EQ(count_of(log, "stale guardian link"), 1) << log;
}

TEST_F(Session, AnAreasGuardianGuardsAllItsRecords) {
  example.append(contacts + "/contacts.txt", "---\n" + contact("x@example.com", "Phone:1\n"));
  example.index();
  EXPECT_THAT(values_in(example.ask("x@example.com\n"), "Phone"), SizeIs(1));
  // Uncommenting the setting is enough: the record has no guardian of its own, and nothing is
  // indexed again before the next query.
  example.replace("pellard.auth_area", "#guardian", "guardian");
  EXPECT_THAT(values_in(example.ask("x@example.com\n"), "Phone"), IsEmpty());
  EXPECT_THAT(values_in(example.ask(password + "x@example.com\n"), "Phone"), SizeIs(1));
}

TEST_F(Session, NoPasswordReachesTheLog) {
  example.set("verbosity", "7");
  // The password is sent in a proper directive, in one without its hyphen that is read as a query,
  // in an attribute query, behind 490 spaces that push it far along the line, and in a
  // registration.
  example.ask(
      "-holdconnect on\n-security on request pw hunter2\nsecurity on request pw hunter2\n"
      "Guard-Info:hunter2\n-security on request pw" +
      std::string(490, ' ') + "hunter2\n" + registering("add", "Guard-Info hunter2\n"));
  // Checked first, so that the absence tested next cannot be due to a log that recorded nothing.
  EXPECT_THAT(example.read("pellard.log"),
              HasSubstr("security directive: on request pw <other data hidden>"));
  EXPECT_FALSE(strSTR(example.read("pellard.log"), "hunter2"));
}

TEST_F(Session, ATransferSelectsByClassAttributeAndSerial) {
  example.replace(contacts + "/contacts.txt", "GB\nUpdated:2026", "GB\nUpdated:2027");
  // The serial bound is inclusive: C2, now updated at 20270101000000000, is sent for that serial
  // but not for one higher. A serial needs all 17 digits, so 2027 is refused. Attributes come in
  // the record's order, not the request's, and attr= needs a class.
  expect({
      {"-xfer example.com 20270101000000000 x=y class=person attr=mail attr=ID",
       "%xfer contact:ID:C2.example.com\n%xfer contact:Email:bob@example.com\n%xfer\n%ok\n"},
      {"-xfer example.com 20270101000000001", "%error 332 Nothing To Transfer\n"},
      {"-xfer 0.0.0.0/0", "%error 340 Invalid Authority Area: No world dumps allowed\n"},
      {"-xfer example.com 2027",
       "%error 338 Invalid Directive Syntax: Wrong Version Number Format\n"},
      {"-xfer\n-xfer example.com attr=ID", bad_syntax + bad_syntax},
      {"-xfer example.com class=x\n-xfer example.com class=domain attr=x",
       "%error 341 Invalid Class\n%error 320 Invalid Attribute\n"},
  });
  example.append(contacts + "/local.db", "\n---\n");
  example.remove(net_area + "/data/referral/referrals.txt");
  // Records may already have been sent when the transfer fails, so the last line is what tells the
  // client that it is incomplete.
  EXPECT_EQ(last_line(example.ask("-xfer example.com\n")), "%error 402 Unidentified Error");
  EXPECT_EQ(last_line(example.ask("-xfer 198.51.100.0/24\n")), "%error 402 Unidentified Error");
}

// A transfer shows each client what its queries show it, whatever the credentials.
TEST_F(Session, ATransferShowsWhatQueriesShow) {
  example.append(contacts + "/contacts.txt",
                 "---\nID:X1.example.com\n" + contact("x1@example.com", "Phone:1\n") +
                     "---\nID:X2.example.com\n" + contact("x2@example.com", "Private:ON\n"));
  example.index();
  for (const std::string& given : words{"", password, "-security on request crypt-pw made-up\n",
                                        password + "-security on request pw\n"}) {
    const std::string xfer = example.ask(given + "-xfer example.com class=contact\n");
    words emails;
    words phones;
    // These must be all the contacts of the site, because the transfer sends the whole class. A
    // contact added to the sample data has to be listed here too.
    for (const auto* id : {"C1", "C2", "C3", "X1", "X2"}) {
      const std::string answer = example.ask(given + id + ".example.com\n");
      std::ranges::copy(values_in(answer, "Email"), std::back_inserter(emails));
      std::ranges::copy(values_in(answer, "Phone"), std::back_inserter(phones));
    }
    EXPECT_THAT(values_in(xfer, "Email"), testing::UnorderedElementsAreArray(emails)) << given;
    EXPECT_THAT(values_in(xfer, "Phone"), testing::UnorderedElementsAreArray(phones)) << given;
  }
}

TEST_F(Session, OnlyAListedSlaveIsSentPrivateData) {
  // The address is made a loopback one so that the test can connect from it.
  example.replace("pellard.auth_area", "#slave: 192.0.2.53", "slave: 127.0.0.2");
  const server master(example);
  const std::string everything = master.ask("-xfer example.com\n", "127.0.0.2");
  EXPECT_THAT(everything, AllOf(HasSubstr("Guard-Info"), HasSubstr("Phone"), HasSubstr("Carol")));
  // The guardian's password gives any address the same data as the slave; the extra %ok answers
  // the -security line.
  EXPECT_EQ(master.ask(password + "-xfer example.com\n"), ok + everything);
  EXPECT_THAT(master.ask("-xfer example.com\n"),
              AllOf(HasSubstr("Alice"), Not(ContainsRegex("Guard-Info|Phone|Carol"))));
}

}  // namespace
}  // namespace pellar::test
