/*
 * Loads an example site, whole or with one fault put into it, and checks both the log and the
 * configuration left in memory. Faults fall into three groups: those that end the reading, those
 * that are logged and passed over, and those that drop an area, which must then vanish from the
 * class lists as well. The other tests cover attribute numbers, directive matching, name syntax
 * and the writing of the SOA file. Each site is built before it is loaded, since edits reach
 * memory only through a reading.
 */
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/main_config.h"
#include "common/config/names.h"
#include "common/config/read_config.h"
#include "common/config/schema.h"
#include "common/config/soa.h"
#include "support/site.h"

namespace pellar::test {
namespace {

const std::string contact_defs = "example.com/attribute_defs/contact.tmpl";

// One fault: the text to put into a file of the site, and a part of the message that it must
// cause.
struct faulty_file {
  std::string file;
  std::string text;
  std::string message;
};

TEST(Config, TheExampleSiteReadsWithoutAMessageFromAnyDirectory) {
  const site example;
  const directory elsewhere;
  elsewhere.enter();
  // Tags are matched in either case, and slashes at the end of the root directory are cut off.
  example.set("ROOT-DIR", example.path() + "//");
  example.set("punt-file", example.path("pellard.root"));
  example.set("syslog-facility", "log_local3");
  init_server_config_data();
  EXPECT_EQ(log_of([&] { EXPECT_TRUE(read_all_config_files(example.path("pellard.conf"))); }), "");
  // Reading has to work in the site's root, so this shows that the caller gets its own directory
  // back.
  EXPECT_EQ(current_directory(), elsewhere.path());
  EXPECT_EQ(get_root_dir(), example.path());
  // An absolute path inside the root is stored relative to it.
  EXPECT_EQ(get_punt_file(), "pellard.root");
  EXPECT_EQ(get_log_facility(), LOG_LOCAL3);
  EXPECT_THAT(find_global_class_by_name("REFERRAL")->auth_area_list,
              ElementsAre(&area("example.com"), &area("198.51.100.0/24")));
}

TEST(Config, SomeFaultsEndTheReading) {
  const faulty_file cases[] = {
      {"pellard.conf", "#\nroot-dir: /none\n",
       "error: root directory '/none' does not exist (pellard.conf:2)\n"
       "error: terminating due to fatal error processing conf. file\n"},
      {"pellard.conf", "security-deny: gone\n", "/gone' does not exist (pellard.conf:1)"},
      {"pellard.conf", "auth-area-file:\n", "'' isn't in the chroot environment"},
      {"pellard.conf", "chrooted: on\nbin-path: /bin\n", "'/bin' isn't in the chroot environment"},
      {"pellard.conf", "directive-file: gone\n", "could not open directive file 'gone'"},
      {"pellard.conf", "x-directive-file: bin\n", "could not open extended directive file 'bin'"},
      {"pellard.auth_area", "data-dir: gone\ntype: secondary\n",
       "error: auth area data dir 'gone' unreadable: No such file or directory "
       "(pellard.auth_area:1)"},
      {"pellard.auth_area", "master: 192.0.2.1\n", "add_server: incorrect port ''"},
  };
  for (const auto& [file, text, message] : cases) {
    SCOPED_TRACE(text);
    // A new site for each case, so that no fault carries over into the next.
    const site faulty;
    faulty.write(file, text);
    EXPECT_THAT(log_of([&] { EXPECT_FALSE(faulty.load()); }), HasSubstr(message));
  }
}

TEST(Config, AServerLineThatEndsTheReadingNamesItsHostAndPlace) {
  // The server line is the third of the file, hence ':3'. The '.invalid' domain is reserved and
  // does not resolve; the resolver's own wording varies between systems, so the pattern leaves it
  // open.
  const std::pair<std::string, std::string> cases[] = {
      {"slave: nosuch.invalid 4321",
       "add_server: 'nosuch.invalid': [^\n]+ \\(pellard.auth_area:3\\)\n"},
      {"master: 192.0.2.1 x", "add_server: incorrect port 'x' \\(pellard.auth_area:3\\)\n"},
      {"master:", "add_server: null data detected \\(pellard.auth_area:3\\)\n"},
  };
  for (const auto& [line, message] : cases) {
    const site faulty;
    faulty.write("pellard.auth_area", "type: secondary\nname: example.net\n" + line + "\n");
    EXPECT_THAT(log_of([&] { EXPECT_FALSE(faulty.load()); }), ContainsRegex(message)) << line;
  }
}

TEST(Config, OtherFaultsAreLoggedWithTheirPlaceAndPassedOver) {
  const std::string soa = "example.com/soa";
  const std::string schema = "example.com/schema";
  // These texts are added at the end of a file. Without a leading '---' they continue its last
  // record; with one they begin a new record.
  const faulty_file cases[] = {
      {"pellard.conf", "colour: red",
       "warning: config file tag 'colour' unrecognized (pellard.conf:"},
      {"pellard.conf", "syslog-facility: x", "Error: invalid log facility specified x\n"},
      {"pellard.conf", "server-contact: " + std::string(3000, 'x'), "cut to 255 characters"},
      {"pellard.dir", "rwhois: off", "required directive 'rwhois' must be on"},
      {"pellard.dir", "X-date: no", "directive 'X-date' not valid"},
      {"pellard.dir", "soa: maybe", "directive 'soa' has invalid flag 'maybe' \n"},
      {"pellard.auth_area", "---\ntype: slave", "authority area missing name (pellard.auth_area:"},
      {"pellard.auth_area", "---\nname: EXAMPLE.com",
       "authority area 'EXAMPLE.com' already exists"},
      {"pellard.auth_area", "---\nname: example.mil",
       "'example.mil' is not a valid authority area syntax"},
      {"pellard.auth_area", "---\nname: a.de\ndata-dir: bin",
       "authority area 'a.de' missing schema file"},
      {soa, "Refresh-Interval: abc", "SOA: Refresh-Interval required for 'example.com'"},
      {soa, "Primary-Server: localhost:1", "for 'example.com' has incorrect hostname: localhost"},
      {soa, "Primary-Server: a.de:0",
       "SOA: Primary-Server 'a.de' for 'example.com' has incorrect port: 0"},
      {soa, "Expire: 1",
       "SOA tag 'Expire' unrecognized in auth-area 'example.com' (example.com/soa:10)"},
      {schema, "---\nname: person", "could not add 'person' to class_ref_list"},
      {schema, "alias: contact",
       "class alias 'contact' conflicts with the previously defined 'contact'class"},
      {schema, "---\nsize: 1", "tag 'size' in 'example.com:unknown' is unrecognized; ignoring"},
      {contact_defs, "---\nattribute: cn", "attribute 'cn' is a duplicate; pick another name"},
      {contact_defs, "attribute-alias: mail",
       "attribute alias 'mail' conficts with name or alias 'Email'"},
      {contact_defs, "is-primary-key: on", "primary_key 'Country' has to be is_required"},
      {contact_defs, "is-multi-line: on\nis-repeatable: on",
       "cannot be both multi-line and repeatable"},
      {contact_defs, "---\n---", "attribute in class 'contact' missing required data: name"},
  };
  for (const auto& [file, text, message] : cases) {
    SCOPED_TRACE(text);
    const site faulty;
    faulty.append(file, text + "\n");
    // In contrast to the faults above, loading still succeeds.
    EXPECT_THAT(log_of([&] { EXPECT_TRUE(faulty.load()); }), HasSubstr(message));
    // Some of these faults cost an area, but this one must be there after each of them.
    EXPECT_NE(find_auth_area_by_name("198.51.100.0/24"), nullptr);
  }
}

TEST(Config, ADroppedAreaLeavesNoClassReferenceBehind) {
  const site faulty;
  // A class whose directory is missing makes the whole area fail, along with the classes read
  // before it.
  faulty.append("example.com/schema", "---\nname: late\ndbdir: gone\n");
  EXPECT_THAT(log_of([&] { EXPECT_TRUE(faulty.load()); }),
              HasSubstr("db directory 'gone' is unreadable"));
  EXPECT_EQ(find_auth_area_by_name("example.com"), nullptr);
  // Only the dropped area had this class, so its global entry goes too; 'referral' stays with the
  // one area that is left.
  EXPECT_EQ(find_global_class_by_name("contact"), nullptr);
  EXPECT_THAT(find_global_class_by_name("referral")->auth_area_list, SizeIs(1));
}

// The last area: no area read after it takes its place in memory.
TEST(Config, ADroppedLastAreaLeavesNoClassReferenceBehind) {
  const site faulty;
  faulty.append("net-198.051.100.000-24/schema", "---\nname: late\ndbdir: gone\n");
  EXPECT_THAT(log_of([&] { EXPECT_TRUE(faulty.load()); }),
              HasSubstr("db directory 'gone' is unreadable"));
  EXPECT_EQ(find_auth_area_by_name("198.51.100.0/24"), nullptr);
  EXPECT_EQ(find_global_class_by_name("network"), nullptr);
  EXPECT_THAT(find_global_class_by_name("referral")->auth_area_list,
              ElementsAre(find_auth_area_by_name("example.com")));
}

TEST(Config, ASchemaThatFailsToReadKeepsTheClassesBeforeTheFault) {
  const std::string schema = "example.com/schema";
  const faulty_file cases[] = {
      {"gone", "", "could not open schema file 'gone'"},
      {schema, "---\nname: late\ndbdir: gone\n", "db directory 'gone' is unreadable"},
      {schema, "---\nname: late\nattributedef: gone\n", "attribute file 'gone' is unreadable"},
  };
  for (const auto& [file, text, message] : cases) {
    SCOPED_TRACE(message);
    const site example;
    // The site is loaded whole first, so that read_schema then runs a second time on an area that
    // already has its classes.
    ASSERT_TRUE(example.load());
    auth_area_struct& aa = area("example.com");
    aa.schema_file = file;
    // The first case adds nothing: its file must stay absent for the opening to fail.
    if (!text.empty()) example.append(file, text);
    EXPECT_THAT(log_of([&] { EXPECT_FALSE(read_schema(aa)); }), HasSubstr(message));
    // The faulty class itself is not kept, even in part.
    EXPECT_EQ(find_class_by_name(aa, "late"), nullptr);
    ASSERT_NE(find_class_by_name(aa, "contact"), nullptr);
    EXPECT_THAT(find_class_by_name(aa, "contact")->attribute_list, Not(IsEmpty()));
    ASSERT_NE(find_global_class_by_name("contact"), nullptr);
    // The area stands in the list once, though its schema has now been read twice.
    EXPECT_THAT(find_global_class_by_name("contact")->auth_area_list, ElementsAre(&aa));
  }
}

TEST(Config, AnEmptyAttributeAliasIsIgnoredWithAWarning) {
  const site example;
  example.append(contact_defs, "attribute-alias:\n");
  EXPECT_THAT(log_of([&] { EXPECT_TRUE(example.load()); }),
              HasSubstr("warning: empty attribute alias; ignored "
                        "(example.com/attribute_defs/contact.tmpl:"));
  // Had the empty alias been stored, a search for an empty name would find that attribute.
  EXPECT_EQ(find_attribute_by_name(class_in("example.com", "contact"), ""), nullptr);
}

TEST(Config, AttributeNumbersAreSharedWithinAnArea) {
  const site example;
  example.append("example.com/attribute_defs/domain.tmpl", "---\nattribute: MAIL\n");
  ASSERT_TRUE(example.load());
  // The lookup is not checked for null, so a name that the class lacks would crash the test
  // instead of failing it.
  const auto id_of = [](const class_struct& klass, const char* name) {
    return find_attribute_by_name(klass, name)->global_id;
  };
  EXPECT_EQ(id_of(class_in("example.com", "domain"), "ttl"), 6);
  EXPECT_EQ(id_of(class_in("example.com", "PERSON"), "Email"), 8);
  // The MAIL added to 'domain' gets 8, the number that Email has in the class found as PERSON,
  // instead of a new one.
  EXPECT_EQ(id_of(class_in("example.com", "domain"), "Mail"), 8);
  EXPECT_EQ(id_of(class_in("example.com", "domain"), "Org-Name"), 12);
  // Each area numbers for itself: the same name is 12 in one and 9 in the other.
  EXPECT_EQ(id_of(class_in("198.51.100.0/24", "network"), "Org-Name"), 9);
}

TEST(Config, DirectivesMatchByTheirStoredLength) {
  const site example;
  example.write("pellard.dir", "classes: NO\n");
  // A length of 3 compares three letters after the 'X-': 'x-loot' shares 'loo' with 'lookup' and
  // matches, while 'X-lo' is too short. The second record names no command, and its program still
  // ends up with 'lookup'.
  example.write("pellard.x.dir",
                "command: lookup\ncommand-len: 3\n---\nprogram: first\n---\n"
                "command: two\ndescription: old\nprogram: a\n---\ncommand: two\nprogram: b\n"
                "---\ncommand: whois\nprogram: w\n---\ncommand: whoisall\nprogram: wa\n");
  const std::string log = log_of([&] { EXPECT_TRUE(example.load()); });
  // A repeated command takes the place of the earlier entry as a whole, so the old description is
  // gone and not merged. 'whois' and 'whoisall' differ in length and do not replace each other.
  EXPECT_THAT(log, HasSubstr("'X-two' is being replaced"));
  EXPECT_THAT(log, Not(HasSubstr("X-whois")));
  EXPECT_TRUE(find_directive("CLASS")->disabled_flag);
  EXPECT_EQ(find_directive("x-loot")->program, "first");
  EXPECT_EQ(find_directive("X-lo"), nullptr);
  EXPECT_EQ(find_directive("X-two")->program, "b");
  EXPECT_EQ(find_directive("X-two")->description, "");
  // Both stay; a word finds the first entry that it begins with.
  ASSERT_NE(find_directive("X-whois"), nullptr);
  EXPECT_EQ(find_directive("X-whois")->program, "w");
  // 'whoisall' is still in the list, though a search for it would stop at the earlier 'whois'.
  EXPECT_EQ(get_directive_list().back().program, "wa");
}

TEST(Config, NamesOfAreasAndHosts) {
  // The second text is the directory name derived from the area's name: dots at either end are
  // dropped, and a network is padded to three digits a part, with '-' for the slash. An empty one
  // marks a name that is refused.
  const std::pair<std::string, std::string> areas[] = {
      {".", "root"},
      {".Example.com.", "Example.com"},
      {"10.0.0.0/8", "net-010.000.000.000-8"},
      {"a.de", "a.de"},
      {"example.info", ""},
      {"10.0.0.0/33", ""},
      {"../x/com", ""},
  };
  // Each pair is copied, so a call that changes the name leaves the table as it is.
  for (auto [name, directory] : areas)
    EXPECT_EQ(check_aa_syntax(name).value_or(""), directory) << name;
  // A host may lie under a domain that is refused as an area: 'example.mil' fails above, yet
  // 'ns.example.mil' passes here. Blanks around the name do no harm.
  for (const auto* host : {"10.0.0.1", "12:34:56", "ns.example.mil", " ns.example.de "}) {
    EXPECT_TRUE(is_valid_hostname(host)) << host;
  }
  // A name without a dot is refused, as is an address with a part above 255.
  for (const auto* host : {"", "localhost", "1.300.1.1", "host.example.info", "ab:cd"}) {
    EXPECT_FALSE(is_valid_hostname(host)) << host;
  }
}

TEST(Config, AnSoaFileIsWrittenInItsFixedOrder) {
  const site example;
  ASSERT_TRUE(example.load());
  // Changed in memory alone, so the new number in the file shows that the values written come from
  // the area and not from the old file.
  area("example.com").serial_no = "20270101000000000";
  ASSERT_TRUE(write_soa_file(area("example.com")));
  // The whole text is compared, so a new field or another order in write_soa_file has to be
  // matched here.
  EXPECT_EQ(example.read("example.com/soa"),
            "Serial-Number: 20270101000000000\nRefresh-Interval: 3600\nIncrement-Interval: 1800\n"
            "Retry-Interval: 60\nTime-To-Live: 86400\nPrimary-Server: rwhois.example.com:4321\n"
            "Hostmaster: hostmaster@example.com\n");
}

}  // namespace
}  // namespace pellar::test
