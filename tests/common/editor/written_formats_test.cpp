// Every file of the example site, read and written back by the editor, in the formats that the
// editor writes.
#include "common/editor/editor.h"
#include "support/site.h"

namespace pellar::test {
namespace {

// Six flags, the index and the type, as each attribute's record ends.
std::string attribute_end(std::string_view flags_set, std::string_view index,
                          std::string_view type = "TEXT") {
  std::string text;
  // The order of this list is the order of the lines in each record, and the texts are compared
  // whole, so moving a name here changes every expected attribute file.
  for (const auto* flag : {"is-primary-key", "is-required", "is-repeatable", "is-multi-line",
                           "is-hierarchical", "is-private"}) {
    // The "is-" is cut off before the search, so callers pass "primary-key required" and get TRUE
    // for is-primary-key and is-required and FALSE for the other four. It is a plain substring
    // search: the spaces between names only help the reader, an empty string gives six FALSE
    // lines, and a misspelt name gives FALSE without any error. No flag's name lies inside
    // another's, so one cannot switch on a second by accident.
    text += fmt::format("{}: {}\n", flag,
                        flags_set.find(std::string_view(flag).substr(3)) == std::string_view::npos
                            ? "FALSE"
                            : "TRUE");
  }
  // Index and type go in as given, with no check against a list of known values. Nearly all
  // attributes take the default type; the Tech-Contact ones pass ID.
  return text + fmt::format("index: {}\ntype: {}\n", index, type);
}

// Maps each file's path, relative to the root of the site, to the whole text expected in it after
// a write. The site is a parameter because root-dir holds its path, so the text belongs to that
// one instance. Keys must be unique: if a path were listed twice, the map would keep one entry and
// drop the other silently.
std::map<std::string, std::string> written_site(const site& example) {
  return {
      {"pellard.conf", "root-dir: " + example.path() +
                           "\n"
                           "bin-path: bin\n"
                           "auth-area-file: pellard.auth_area\n"
                           "directive-file: pellard.dir\n"
                           "x-directive-file: pellard.x.dir\n"
                           "max-hits-default: 20\n"
                           "max-hits-ceiling: 2048\n"
                           "register-spool: register_spool\n"
                           "punt-file: pellard.root\n"
                           "local-host: rwhois.example.com\n"
                           "local-port: 4321\n"
                           "security-allow: hosts.allow\n"
                           "security-deny: hosts.deny\n"
                           "deadman-time: 200\n"
                           "server-type: daemon\n"
                           "chrooted: NO\n"
                           "query-allow-wildcard: YES\n"
                           "query-allow-substr: NO\n"
                           "pid-file: pellard.pid\n"
                           "verbosity: 6\n"
                           "default-log-file: pellard.log\n"
                           "use-syslog: NO\n"
                           "server-contact: hostmaster@example.com\n"
                           // Settings off their defaults, which the file format alone would lose.
                           "max-children: 500\n"
                           "listen-queue-length: 512\n"},
      {"pellard.dir",
       "class: yes\ndirective: yes\ndisplay: yes\nforward: yes\nholdconnect: yes\nlimit: yes\n"
       "security: yes\nnotify: yes\nregister: yes\nschema: yes\nsoa: yes\nstatus: yes\nxfer: "
       "yes\n"},
      {"pellard.x.dir",
       "command:     date\ncommand-len: 4\ndescription: the server's date and time\n"
       "program:     date\n"},
      {"pellard.auth_area",
       "type: primary\nname: example.com\ndata-dir: example.com/data\n"
       "schema-file: example.com/schema\nsoa-file: example.com/soa\n"
       "-----\n"
       "type: primary\nname: 198.51.100.0/24\ndata-dir: " +
           net_area + "/data\nschema-file: " + net_area + "/schema\nsoa-file: " + net_area +
           "/soa\n"},
      {"pellard.root", "rwhois://root.example.net:4321/\n"},
      {"hosts.allow", "register, xfer: 127.0.0.0/255.0.0.0\n"},
      {"hosts.deny", "register, xfer: ALL\n"},
      {"example.com/soa",
       "Serial-Number: 20260101000000000\nRefresh-Interval: 3600\nIncrement-Interval: 1800\n"
       "Retry-Interval: 60\nTime-To-Live: 86400\nPrimary-Server: rwhois.example.com:4321\n"
       "Hostmaster: hostmaster@example.com\n"},
      {net_area + "/soa",
       "Serial-Number: 20260101000000000\nRefresh-Interval: 3600\nIncrement-Interval: 1800\n"
       "Retry-Interval: 60\nTime-To-Live: 86400\nPrimary-Server: rwhois.example.com:4321\n"
       "Hostmaster: hostmaster@example.com\n"},
      {"example.com/schema",
       "name: contact\nalias: person\ndescription: People and roles\n"
       "dbdir: example.com/data/contact\nattributedef: example.com/attribute_defs/contact.tmpl\n"
       "schema-version: 20260101000000000\n"
       "-----\n"
       "name: domain\ndescription: Domain names\ndbdir: example.com/data/domain\n"
       "attributedef: example.com/attribute_defs/domain.tmpl\n"
       "schema-version: 20260101000000000\n"
       "-----\n"
       "name: guardian\ndescription: Passwords that guard other records\n"
       "dbdir: example.com/data/guardian\n"
       "attributedef: example.com/attribute_defs/guardian.tmpl\n"
       "schema-version: 20260101000000000\n"
       "-----\n"
       "name: referral\ndescription: Domains delegated to other servers\n"
       "dbdir: example.com/data/referral\n"
       "attributedef: example.com/attribute_defs/referral.tmpl\n"
       "schema-version: 20260101000000000\n"},
      {net_area + "/schema",
       "name: network\ndescription: Address blocks and who holds them\ndbdir: " + net_area +
           "/data/network\nattributedef: " + net_area +
           "/attribute_defs/network.tmpl\nschema-version: 20260101000000000\n"
           "-----\n"
           "name: referral\ndescription: Blocks delegated to other servers\ndbdir: " +
           net_area + "/data/referral\nattributedef: " + net_area +
           "/attribute_defs/referral.tmpl\nschema-version: 20260101000000000\n"},
      {"example.com/attribute_defs/contact.tmpl",
       "attribute: Name\ndescription: Full name\n" + attribute_end("required", "ALL") +
           "-----\n"
           "attribute: Email\nattribute-alias: Mail\ndescription: E-mail address\n" +
           attribute_end("primary-key required", "EXACT") +
           "-----\n"
           "attribute: Phone\ndescription: Telephone number\n" +
           attribute_end("private", "EXACT") +
           "-----\n"
           "attribute: Country\ndescription: Two-letter country code\n"
           "format: re:^[A-Z][A-Z]$\n" +
           attribute_end("", "NONE")},
      {"example.com/attribute_defs/domain.tmpl",
       "attribute: Domain-Name\ndescription: The domain\n" +
           attribute_end("primary-key required hierarchical", "EXACT") +
           "-----\n"
           "attribute: Org-Name\ndescription: Who holds it\n" +
           attribute_end("", "ALL") +
           "-----\n"
           "attribute: Name-Server\ndescription: A name server\n" +
           attribute_end("repeatable", "NONE") +
           "-----\n"
           "attribute: Tech-Contact\ndescription: The ID of a contact\n" +
           attribute_end("", "EXACT", "ID")},
      {"example.com/attribute_defs/guardian.tmpl",
       "attribute: Guard-Scheme\ndescription: pw or crypt-pw\n" +
           attribute_end("required", "NONE") +
           "-----\n"
           "attribute: Guard-Info\ndescription: The password, or its crypted form\n" +
           attribute_end("required private", "NONE")},
      {"example.com/attribute_defs/referral.tmpl",
       "attribute: Referred-Auth-Area\ndescription: The domain that is delegated\n" +
           attribute_end("primary-key required hierarchical", "EXACT") +
           "-----\n"
           "attribute: Referral\ndescription: A server that holds it\n" +
           attribute_end("required repeatable", "NONE")},
      {net_area + "/attribute_defs/network.tmpl",
       "attribute: Network-Name\ndescription: A name for the block\n" +
           attribute_end("required", "EXACT") +
           "-----\n"
           "attribute: IP-Network\ndescription: The block\n" +
           attribute_end("primary-key required hierarchical", "CIDR") +
           "-----\n"
           "attribute: Org-Name\ndescription: Who holds it\n" +
           attribute_end("", "ALL") +
           "-----\n"
           "attribute: Tech-Contact\ndescription: The ID of a contact\n" +
           attribute_end("", "NONE", "ID")},
      {net_area + "/attribute_defs/referral.tmpl",
       "attribute: Referred-Auth-Area\ndescription: The block that is delegated\n" +
           attribute_end("primary-key required hierarchical", "CIDR") +
           "-----\n"
           "attribute: Referral\ndescription: A server that holds it\n" +
           attribute_end("required repeatable", "NONE")},
  };
}

// Goes round twice. The first read and write must turn each file into the text from written_site,
// keep the earlier contents of those that changed, and add no unexpected file names. The second
// starts from that result and must change nothing at all.
TEST(WrittenFormats, EveryFileOfTheExampleSiteIsWrittenInItsFormat) {
  const site example;
  // As the example has it; the other tests' sites leave it empty.
  example.write("hosts.deny",
                "# Nobody but those in hosts.allow may change records or copy whole areas.\n"
                "register, xfer: ALL\n");
  // The calls below name pellard.conf without a directory, so the site has to be entered before
  // the first read.
  example.enter();
  // Taken after hosts.deny is filled in and before anything is written, because the backups are
  // compared with it. Taken any earlier, it would lack the comment line that hosts.deny.old has to
  // contain.
  const auto original = example.snapshot();
  rwhois_configs_struct rwconf;
  ASSERT_TRUE(read_rwhois_config_files("pellard.conf", rwconf));
  ASSERT_TRUE(write_all_config_files("pellard.conf", ".new", rwconf));

  const auto written = written_site(example);
  // A path in the table that the site did not have at the start makes original.at() throw, which
  // ends the test, so the table may list only files that the example begins with.
  for (const auto& [file, text] : written) {
    // An EXPECT and not an ASSERT, so one wrong file does not hide the rest; the streamed name
    // tells which one failed.
    EXPECT_EQ(example.read(file), text) << file;
    // A file that changes is kept as it was; one that is already in its format is left alone.
    if (original.at(file) == text) {
      EXPECT_FALSE(example.has(file + ".old")) << file;
    } else {
      // For instance, hosts.deny started with a comment line that its expected text lacks, so the
      // two differ and hosts.deny.old must hold both of the original lines.
      EXPECT_EQ(example.read(file + ".old"), original.at(file)) << file;
    }
  }
  auto files = example.snapshot();
  // Strikes out every file that is accounted for, so that only strays remain. A file passes if it
  // was there at the start, or if its name less the last four characters is in the table:
  // hosts.deny.old becomes hosts.deny, which is. For a name shorter than four characters the
  // subtraction wraps round to a huge count, and substr then returns the whole name instead of
  // failing.
  std::erase_if(files, [&](const auto& entry) {
    const auto& name = entry.first;
    return original.contains(name) || written.contains(name.substr(0, name.size() - 4));
  });
  // When this fails, the matcher prints the entries that are left, and so names the stray files.
  EXPECT_THAT(files, IsEmpty());

  // What was written reads back, and is written again as it is.
  const auto once = example.snapshot();
  // Reads into the same rwconf as before, now from the files that the first round wrote. Without
  // this read, the second write would only repeat what was already in memory.
  ASSERT_TRUE(read_rwhois_config_files("pellard.conf", rwconf));
  ASSERT_TRUE(write_all_config_files("pellard.conf", ".new", rwconf));
  // The snapshots cover the .old files too, so a second round that made a new backup, or replaced
  // one from the first round, would show up here even if the configuration files themselves came
  // out the same.
  EXPECT_EQ(example.snapshot(), once);
}

}  // namespace
}  // namespace pellar::test
