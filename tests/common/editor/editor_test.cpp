/*
 * Drives the configuration editor against a sample site on disk: a read loads the files, a test
 * changes the values in memory, the check judges them, and a write puts them back. Settings,
 * authority areas, classes and directives live in program-wide state, reached through helpers such
 * as get_setting, area and find_directive, while rwconf holds the referral and access rule lists.
 * Because that state outlives a single case, the looping tests read again before they spoil the
 * next value. Refusals are proved twice, by a fragment of the logged message and by a snapshot of
 * the site that must be the same before and after the write.
 */
#include "common/editor/editor.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>

#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/main_config.h"
#include "common/config/read_config.h"
#include "common/config/schema.h"
#include "common/editor/display.h"
#include "common/editor/edit.h"
#include "common/editor/examin.h"
#include "common/editor/verify.h"
#include "support/network.h"

namespace pellar::test {
namespace {

// The test framework builds a new fixture for each test, so every test starts with its own site
// and its own rwconf. The program-wide settings and areas are not members, and are refreshed by
// read().
struct Editor : testing::Test {
  site example;
  rwhois_configs_struct rwconf;

  // Enters the site first because the configuration file is named relative to the current
  // directory. A test that has entered another site must therefore call read_rwhois_config_files
  // itself, or this would take it back to the example.
  bool read() {
    example.enter();
    return read_rwhois_config_files("pellard.conf", rwconf);
  }
  // Writes into whichever site was entered last. The suffix is what the new text of each file is
  // written under first; the failure tests below block or look for names ending in ".new".
  bool write() { return write_all_config_files("pellard.conf", ".new", rwconf); }

  // Each spoiled set fails the check with its message, and a write of it changes nothing.
  template <std::size_t size>
  void expect_refused(const std::pair<std::function<void()>, std::string> (&cases)[size]) {
    for (const auto& [spoil, message] : cases) {
      // Starts from the files again, so the value spoiled by the previous case cannot be the one
      // that causes this refusal.
      ASSERT_TRUE(read());
      spoil();
      EXPECT_THAT(log_of([&] { EXPECT_FALSE(verify_all_config(rwconf)); }), HasSubstr(message));
      const auto before = example.snapshot();
      // The write has to give the same message as the check did, which shows that it was refused
      // for that fault and not for some other failure on the way.
      EXPECT_THAT(log_of([&] { EXPECT_FALSE(write()); }), HasSubstr(message));
      EXPECT_EQ(example.snapshot(), before) << message;
    }
  }
};

// Returns a reference into the live class list, so a change made through it is seen by the next
// check or write. In the example site this is the class "contact", as the expected messages below
// show. A read has to come first, since the area and its list are dereferenced unchecked.
class_struct& first_class() { return *area("example.com").schema->class_list.begin(); }

// The baseline for the other tests: as the untouched site logs nothing, a message seen after a
// spoil comes from that spoil.
TEST_F(Editor, TheExampleSitePassesWithoutAMessage) {
  EXPECT_EQ(log_of([&] { EXPECT_TRUE(read()); }), "");
}

TEST_F(Editor, WhatIsWrittenReadsBackTheSame) {
  // These go into the files before the first read, so each value makes the whole trip: file to
  // memory, memory to file, and file to memory again.
  const std::map<std::string, std::string> settings = {
      {"background", "NO"},          {"syslog-facility", "log_local5"},
      {"max-children", "10"},        {"skip-referral-search", "YES"},
      {"listen-queue-length", "99"}, {"child-priority-offset", "3"},
      {"server-type", "inetd"},      {"use-syslog", "NO"},
      {"err-log-file", "errors"},
  };
  for (const auto& [key, value] : settings) example.set(key, value);
  // Turning a directive off in the file shows up in memory as disabled_flag being true, which is
  // checked after the second read.
  example.append("pellard.dir", "notify: no\n");
  example.append("pellard.auth_area",
                 "slave: 192.0.2.2 43\nguardian: G1.example.com\n---\n"
                 "type: secondary\nname: example.net\nmaster: 192.0.2.1 4321\nxfer-arg: class=a\n");
  ASSERT_TRUE(read());
  // Taken before the write, as the next read replaces the areas that it describes.
  const std::string areas = display_all_auth_areas();
  const std::string old_directives = example.read("pellard.dir");
  ASSERT_TRUE(write());
  // A file whose content changes leaves its former text behind under ".old".
  EXPECT_EQ(example.read("pellard.dir.old"), old_directives);
  // Compares the exact text, so the padding after each colon is part of what is fixed here.
  EXPECT_EQ(example.read("pellard.x.dir"),
            "command:     date\ncommand-len: 4\ndescription: the server's date and time\nprogram:  "
            "   date\n");
  EXPECT_EQ(example.read("hosts.allow"), "register, xfer: 127.0.0.0/255.0.0.0\n");

  // Without this second read the checks below would only see the values still in memory from
  // before the write.
  ASSERT_TRUE(read());
  for (const auto& [key, value] : settings) EXPECT_EQ(get_setting(key), value);
  EXPECT_EQ(display_all_auth_areas(), areas);
  // Spells out one attribute in full. Comparing the two displays alone would not notice an alias
  // that was lost in both reads.
  EXPECT_THAT(areas, HasSubstr("\n      attribute:      Email\n      aliases:        Mail \n"));
  EXPECT_TRUE(find_directive("notify")->disabled_flag);
  EXPECT_EQ(area("198.51.100.0/24").slave.at(0).port, 43);
  EXPECT_EQ(area("example.net").xfer_arg, "class=a");

  // Files that would not change are left alone, and so keep their ".old" copies.
  const auto written = example.snapshot();
  // Nothing was edited since the read, so the new text equals the old. Had the write replaced the
  // files anyway, the ".old" copies would now hold the new text and the snapshots would differ.
  ASSERT_TRUE(write());
  EXPECT_EQ(example.snapshot(), written);
}

TEST_F(Editor, AFailureAtAnyFileChangesNothing) {
  ASSERT_TRUE(read());
  // A new area, whose directories are made on the way.
  ASSERT_TRUE(create_auth_area({{"rwhois.example.com:4321"}, AUTH_AREA_PRIMARY, "10.0.0.0/8"}));
  class_struct network{{"network"}};
  network.attribute_list.append({{"IP-Network"}, "", "", INDEX_CIDR});
  ASSERT_TRUE(create_class(network, area("10.0.0.0/8")));
  // Picks by their endings the names of the configuration files that the site holds, so that the
  // failure happens at a different point of the write each time.
  for (const auto& file : example.find("(conf|dir|area|root|allow|deny|soa|schema|tmpl)$")) {
    // Putting a file below the temporary name turns that name into a directory, so the editor
    // cannot open it as a file. The snapshot is taken after this, and so includes the obstacle.
    example.write(file + ".new/in-the-way", "");
    const auto before = example.snapshot();
    // Memory is not read again between rounds: a refused write has to leave the edited areas as
    // they were, ready for the next attempt.
    EXPECT_THAT(log_of([&] { EXPECT_FALSE(write()); }), HasSubstr(file + ".new"));
    EXPECT_EQ(example.snapshot(), before) << file;
    // Clears the obstacle, or the next round would fail at this file again and not at its own.
    example.remove(file + ".new");
  }

  const auto before = example.snapshot();
  // Runs in the child process that EXPECT_EXIT starts, so neither the limit nor the ignored signal
  // reaches the other tests. The exit code carries the result of the write: 0 for success, 1 for a
  // refusal.
  const auto write_beyond_limit = [&] {
    // By default this signal ends the process when a file grows past the limit. Once it is
    // ignored, the system call fails with "File too large" instead, and the editor has an error to
    // handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // At 700 bytes the smaller files can still be written, so the failure comes in the middle of
    // the set, at the template of "contact", and not at the start.
    const rlimit limit{700, 700};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(write() ? 0 : 1);
  };
  EXPECT_EXIT(write_beyond_limit(), testing::ExitedWithCode(1),
              "contact.tmpl.new': File too large");
  // The child worked on the same directory, so the parent can see whether it left a partly written
  // file behind.
  EXPECT_EQ(example.snapshot(), before);
}

// A reader may skip a faulty record and go on. If the read then passed, the next write would drop
// that record from the files, so the read as a whole has to fail and name what was skipped.
TEST_F(Editor, AReadFailsWhenAReaderLeftARecordOut) {
  const std::string contact_tmpl = "example.com/attribute_defs/contact.tmpl";
  const struct {
    std::string file, from, to, named;
  } cases[] = {
      {"example.com/soa", "Refresh-Interval: 3600", "Refresh-Interval: 0",
       "'example.com' authority area record was not read (pellard.auth_area:3)"},
      {"example.com/schema", "dbdir: example.com/data/domain", "dbdir: example.com/data/gone",
       "'example.com' authority area record was not read (pellard.auth_area:3)"},
      {net_area + "/soa", "rwhois.example.com:4321", "rwhois:4321",
       "'198.51.100.0/24' authority area record was not read (pellard.auth_area:13)"},
      {"example.com/schema", "name: domain", "name: Contact",
       "'example.com:Contact' class record was not read (example.com/schema:9)"},
      {contact_tmpl, "attribute-alias: Mail", "attribute-alias: Name",
       "'example.com:contact:Email' attribute record was not read (" + contact_tmpl + ":9)"},
      {"pellard.x.dir", "program: date", "program: date\n---\ncommand: time",
       "'time' extended directive record was not read (pellard.x.dir:7)"},
      {"pellard.root", "rwhois://root", "root.example.net\nrwhois://root",
       "invalid punt or root referral string 'root.example.net' (pellard.root:2)"},
      {"hosts.allow", "register, xfer: 127.0.0.0/255.0.0.0",
       "REGISTER, XFER: 127.0.0.0/255.0.0.0\nregister, xfer: 127.0.0.0/255.0.0.0",
       "cannot have duplicate allow directive TCP wrapper"},
  };
  for (const auto& [file, from, to, named] : cases) {
    example.replace(file, from, to);
    EXPECT_THAT(log_of([&] { EXPECT_FALSE(read()); }), HasSubstr(named));
    // Nothing is left that a write could put in the place of the files.
    const auto before = example.snapshot();
    // The log is thrown away here, since only the refusal and the unchanged files matter.
    log_of([&] { EXPECT_FALSE(write()); });
    EXPECT_EQ(example.snapshot(), before) << file;
    // Undoes the change, so that each case has a single fault.
    example.replace(file, to, from);
  }
  // Shows that the replacements were all undone, and that a read can succeed again after a row of
  // failed ones.
  EXPECT_TRUE(read());
}

// Covers reads that stop because a file or directory is gone, as well as a record that cannot be
// taken in. What such a read leaves in memory is incomplete, and a write must not accept it.
TEST_F(Editor, AReadThatFailsLeavesNothingThatAWriteAccepts) {
  const std::function<void(const site&)> spoils[] = {
      [](const site& at) { at.remove("pellard.dir"); },
      [](const site& at) { at.remove("pellard.x.dir"); },
      [](const site& at) { at.remove("example.com/data"); },
      [](const site& at) { at.remove(net_area + "/soa"); },
      [](const site& at) {
        // The master is a bare host name that cannot be read as a server, so the added area fails
        // while the rest of the site stays whole.
        at.append("pellard.auth_area",
                  "---\ntype: secondary\nname: example.net\nmaster: nohost 4321\n");
      },
      // After a read that succeeded.
      [&](const site& at) {
        // Fills memory with a complete, valid set first. The failing read that follows must not
        // leave that older set in a state that a write would accept.
        ASSERT_TRUE(read_rwhois_config_files("pellard.conf", rwconf));
        at.remove("pellard.conf");
      },
  };
  for (const auto& spoil : spoils) {
    // A removal cannot be put back by a text replacement, so each case gets a new site.
    const site fresh;
    fresh.enter();
    spoil(fresh);
    const auto before = fresh.snapshot();
    log_of([&] {
      // Called directly and not through read(), which would enter the example site and leave the
      // spoiled one unread.
      EXPECT_FALSE(read_rwhois_config_files("pellard.conf", rwconf));
      EXPECT_FALSE(write());
    });
    EXPECT_EQ(fresh.snapshot(), before);
  }
}

TEST_F(Editor, PathChecksCountEveryPathUsedTwice) {
  ASSERT_TRUE(read());
  // The set is handed from check to check and collects the paths met so far, so a later check can
  // find a clash with a path that an earlier one recorded. Each call returns the number of its own
  // clashes, not a running total.
  config_paths paths;
  EXPECT_EQ(verify_main_config_paths(paths), 0);
  EXPECT_EQ(verify_all_auth_area_paths(paths), 0);
  EXPECT_EQ(verify_non_admin_paths(paths), 0);
  EXPECT_TRUE(paths.contains("pellard.pid") && paths.contains(contacts));

  // Both settings are pointed at the directive file, a path that the main configuration uses
  // itself.
  ASSERT_TRUE(set_setting("register-log", "pellard.dir") && set_setting("pid-file", "pellard.dir"));
  ASSERT_TRUE(set_setting("err-log-file", "bin") && set_setting("debug-log-file", "bin") &&
              set_setting("info-log-file", "pellard.log"));
  // Gives the second area the soa file and the data directory of the first, which makes the two
  // clashes counted for the areas.
  area("198.51.100.0/24").soa_file = "example.com/soa";
  area("198.51.100.0/24").data_dir = "example.com/data";
  first_class().parse_program = "hosts.deny";
  const std::string log = log_of([] {
    // Starts an empty set. The one used above already holds the site's paths, and against it even
    // an unspoiled path would count as used twice.
    config_paths used;
    EXPECT_EQ(verify_main_config_paths(used), 2);
    EXPECT_EQ(verify_all_auth_area_paths(used), 2);
    EXPECT_EQ(verify_aa_parse_progs(used), 1);
    // The log levels may share a file among themselves.
    EXPECT_EQ(verify_non_admin_paths(used), 3);
    // Takes no set from the caller, so it is independent of the counts above and gives one verdict
    // for all the names.
    EXPECT_FALSE(verify_all_path_names());
  });
  EXPECT_THAT(log, AllOf(HasSubstr("'pellard.dir' path defined for 'pid-file' is already used"),
                         HasSubstr("'example.com/soa' path defined for '198.51.100.0/24:soa-file'"),
                         HasSubstr("'hosts.deny' path defined for 'example.com:contact:parse-pro"),
                         HasSubstr("'bin' path defined for 'debug-log-file'")));
}

TEST_F(Editor, AReferralOrARuleIsJudgedAlone) {
  // The port may be left empty between its colons, as in "host::rwhois", but a host with nothing
  // after it is refused, and so is an empty string.
  const std::pair<std::string, bool> referrals[] = {
      {"host.example.com:4321:rwhois", true},
      {"host.example.com::rwhois", true},
      {"rwhois://host.example.com:4321/", true},
      {"host.example.com", false},
      {"", false},
  };
  for (const auto& [referral, valid] : referrals) {
    EXPECT_EQ(verify_punt_ref(referral), valid) << referral;
  }
  EXPECT_TRUE(verify_dir_security("pellard: ALL", "allow"));
  EXPECT_FALSE(verify_dir_security("", "deny"));
}

TEST_F(Editor, TheStrictCheckNamesTheFirstFault) {
  // The inner function copies the two pointers, since the parameters are gone by the time it runs.
  // It can run only after the read of its case, which would otherwise overwrite the value.
  const auto setting = [](const char* key, const char* value) {
    return [=] { set_setting(key, value); };
  };
  const server_struct peer{"192.0.2.1", "192.0.2.1", 4321};
  // The setters store a faulty value without complaint, so it is the check that has to find it.
  // Several cases sit just past a limit: a default of 2049 hits against a ceiling of 2048, or
  // "X-date" with its 6 characters and 250 more, which makes 256 where 255 are allowed. The number
  // in brackets identifies the kind of fault.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {setting("deadman-time", "0"),
       "invalid server deadman_time '0': value less than '1' is not valid [E:22]"},
      {setting("max-hits-default", "2049"),
       "must be less than max-hits-ceiling '2048': value is out of range [E:23]"},
      {setting("default-log-file", "../.no-log"),
       "default log file name '../.no-log': path not under server root directory [E:6]"},
      {setting("pid-file", "bin"),
       "process id file path 'bin': directory exists with same name [E:25]"},
      {setting("userid", "a b"), "process user id 'a b': not an identifier string [E:8]"},
      {setting("err-log-file", "pellard.pid"),
       "'pellard.pid' path defined for 'err-log-file' is already used"},
      {[] { find_directive("quit")->disabled_flag = true; },
       "rwhois quit directive must be enabled"},
      {[] { find_directive("X-date")->program = "gone"; },
       "extended directive 'X-date' program 'gone': file does not exist [E:1]"},
      {[] { find_directive("X-date")->name += std::string(250, 'e'); },
       "is longer than 255 characters"},
      {[] { area("example.com").serial_no = "2026"; },
       "invalid 'example.com' authority area serial number '2026': string length"},
      {[] { area("example.com").primary_server = "a.com:"; },
       "expecting 'hostname:port' server format [E:10]"},
      {[] { area("example.com").retry_interval = -1; }, "authority area Retry-Interval '-1'"},
      {[&] { area("example.com").master = {peer}; },
       "Master server list must be empty for primary authority area"},
      {[&] {
         // The same server twice, with equal name, address and port.
         area("example.com").slave = {peer, peer};
       },
       "duplicate entries in 'slave' server list"},
      {[] { area("example.com").type = AUTH_AREA_SECONDARY; },
       "must have atleast one master server"},
      {[] {
         // The two names differ only in case, and still count as one guardian.
         area("example.com").guardian_list = {"g.a", "G.A"};
       },
       "duplicate entries in the guardian list"},
      {[] { area("198.51.100.0/24").soa_file = "example.com/soa"; },
       "defined for '198.51.100.0/24:soa-file'"},
      {[] { first_class().aliases.emplace_back("DOMAIN"); },
       "duplicate class alias 'DOMAIN' found"},
      {[] { first_class().version.clear(); }, "class 'contact' version '': empty string [E:9]"},
      {[] { first_class().attribute_list.begin()->aliases.emplace_back("mail"); },
       "alias 'mail' already used in 'example.com:contact'"},
      {[] { first_class().attribute_list.append({{"id"}}); },
       "'example.com:contact:ID' attribute name is used twice in the class"},
      {[] { create_class({{"bare"}}, area("example.com")); },
       "'bare' class has no non-base attributes"},
      {[&] { rwconf.ref_list.emplace_back("host"); },
       "root referral server 'host' record has invalid format"},
      {[&] {
         // Rules are compared without regard to case too, so the second is a repeat of the first.
         rwconf.dir_deny = {"ALL: ALL", "all: all"};
       },
       "wrapper 'ALL: ALL' found in the deny list"},
  };
  // Stops at the check and tries no write, unlike expect_refused.
  for (const auto& [spoil, message] : cases) {
    ASSERT_TRUE(read());
    spoil();
    EXPECT_THAT(log_of([&] { EXPECT_FALSE(verify_all_config(rwconf)); }), HasSubstr(message));
  }
}

TEST_F(Editor, AWriteRefusesWhatTheProgramsWouldNotRead) {
  const auto primary_server = [](const char* server) {
    return [=] { area("example.com").primary_server = server; };
  };
  // Builds an area that takes its data from the given master. The address is left empty, as the
  // editor has to work out from the name alone whether the programs could read the server.
  const auto secondary = [](const char* master) {
    return [=] {
      auth_area_struct aa{{}, AUTH_AREA_SECONDARY, "example.net"};
      aa.master.push_back({master, "", 4321});
      // Appends straight to the list, past the editor's own way of creating an area, so that a
      // faulty area gets as far as the check.
      get_auth_area_list().append(std::move(aa));
    };
  };
  const std::pair<std::function<void()>, std::string> cases[] = {
      {secondary("nohost"), "add_server: 'nohost'"},
      {secondary("ns1.example.invalid"), "server hostname not valid (ns1.example.invalid:4321)"},
      {[&] {
         // Each call appends an area with the same name and a valid master, so the repeated name
         // is the only fault.
         secondary("192.0.2.1")();
         secondary("192.0.2.2")();
       },
       "authority area 'example.net' already exists"},
      {primary_server("vm:4321"), "Primary-Server for 'example.com' has incorrect hostname: vm"},
      {primary_server("hostonly:4321"), "incorrect hostname: hostonly"},
      {primary_server("localhost:4321"), "incorrect hostname: localhost"},
      {primary_server("rwhois.example.com:0"),
       "server 'rwhois.example.com:0': value less than '1'"},
      {primary_server("rwhois.example.com:43x"),
       "server 'rwhois.example.com:43x': not a numerical string"},
      // The server cannot listen on it, nor fetch an area from it.
      {[] { set_setting("local-port", "65536"); },
       "invalid server port '65536': value is out of range"},
      {[] {
         auth_area_struct aa{{}, AUTH_AREA_SECONDARY, "example.net"};
         // Port 65536 is the first beyond the highest, 65535. The helper above is not used because
         // it fixes the port at 4321.
         aa.master.push_back({"192.0.2.1", "", 65536});
         get_auth_area_list().append(std::move(aa));
       },
       "master/slave server (192.0.2.1:65536) port: value is out of range"},
      // The server would hand it to its clients.
      {primary_server("rwhois.example.com:99999"),
       "primary server 'rwhois.example.com:99999': value is out of range"},
      {[&] { rwconf.ref_list = {"punt.example.net:99999:rwhois"}; },
       "root referral server 'punt.example.net:99999:rwhois' record has invalid format"},
      {[&] { rwconf.ref_list = {"rwhois://punt.example.net:65536/"}; },
       "root referral server 'rwhois://punt.example.net:65536/' record has invalid format"},
      // The reader takes it for the address 0.0.0.16.
      {secondary("0x10"), "master/slave server (0x10:4321) would not be read"},
      // libwrap skips a rule without the colon after its daemon list.
      {[&] { rwconf.dir_allow = {"xfer ALL"}; }, "'allow rule' in 'hosts.allow' has no ':'"},
  };
  expect_refused(cases);
}

// Each is a value that the programs would take for another, or that would keep them from starting.
TEST_F(Editor, AValueThatTheProgramsWouldReadOtherwiseIsRefusedWithWhatIsWrong) {
  const auto setting = [](const char* key, const char* value) {
    return [=] { set_setting(key, value); };
  };
  // The host is text that a resolver may accept as a number in a form other than the usual dotted
  // one. The port is valid, so a refusal is due to the host.
  const auto master = [](const char* host) {
    return [=] {
      auth_area_struct aa{{}, AUTH_AREA_SECONDARY, "example.net"};
      aa.master.push_back({host, "", 4321});
      get_auth_area_list().append(std::move(aa));
    };
  };
  // Replaces the whole list, so the referral under test is the only one that the check can
  // complain about.
  const auto punt = [&](const char* referral) {
    return [this, referral] { rwconf.ref_list = {referral}; };
  };
  const std::string plain_address = "an address is written as four numbers from 0 to 255";
  // The numbers show what is at stake. A leading zero means octal, so "010" is 8, and 2130706433
  // is 127 times 16777216 plus 1, which is 127.0.0.1. A reader that stops at the first odd
  // character would take "1e3" as 1 and not 1000, and "20m" as 20. The value 99999999999 does not
  // fit an int, whose largest value is 2147483647.
  const std::pair<std::function<void()>, std::string> cases[] = {
      // The resolver reads them as 8.1.2.3, 127.0.0.1, 127.0.0.1 and 8.1.1.1.
      {master("010.001.002.003"), "server (010.001.002.003:4321): " + plain_address},
      {master("127.1"), "server (127.1:4321): " + plain_address},
      {master("2130706433"), "server (2130706433:4321): " + plain_address},
      {master("010.1.1.1"), "server (010.1.1.1:4321): " + plain_address},
      {master("1.2.3.4.5"), "server (1.2.3.4.5:4321): " + plain_address},
      // The server would not start.
      {setting("default-log-file", "logs/pellard.log"),
       "default log file name 'logs/pellard.log': directory does not exist [E:3]"},
      {setting("err-log-file", "pellard.conf/errors"),
       "error log file name 'pellard.conf/errors': directory does not exist [E:3]"},
      // Clients would be given them as referrals.
      {punt("rwhois://a.example.net:43x21/"),
       "'rwhois://a.example.net:43x21/' record has invalid format: port '43x21': not a numerical "
       "string [E:11]"},
      {punt("rwhois://a.example.net:/"), "port '': empty string [E:9]"},
      {punt("a.example.net:4321:http"), "protocol 'http' is not rwhois"},
      {punt("a.example.net:4321:rwhois and more"), "' and more' follows the server"},
      {punt("rwhois://a.example.net:4321/ and more"), "' and more' follows the server"},
      {punt("rwhois://a.example.net:4321/auth-area=example.info"),
       "'auth-area=example.info' follows the server"},
      {punt("rwhois://a.example.info:4321/"),
       "host 'a.example.info': not a valid dns host name [E:20]"},
      // The SOA file's reader holds no more than an int.
      {[] { area("example.com").refresh_interval = 99999999999; },
       "'example.com' authority area Refresh-Interval '99999999999': value is out of range [E:23]"},
      {[] { area("example.com").time_to_live = -99999999999; },
       "Time-To-Live '-99999999999': value is out of range [E:23]"},
      // The readers take the number that each begins with.
      {setting("deadman-time", "20m"), "invalid server deadman_time '20m': not a numerical string"},
      {setting("listen-queue-length", "1e3"),
       "invalid server listen-queue-length '1e3': not a numerical string [E:11]"},
      {setting("local-port", "2345e1"), "invalid server port '2345e1': not a numerical string"},
      {setting("local-port", "abc"), "invalid server port 'abc': not a numerical string"},
      {setting("max-children", "10 children"), "max-children '10 children': not a numerical"},
      {setting("verbosity", "6x"), "invalid server verbosity '6x': not a numerical string"},
      {setting("max-hits-ceiling", ""), "invalid server max-hits-ceiling '': empty string [E:9]"},
      {setting("child-priority-offset", "99999999999"),
       "child-priority-offset '99999999999': value is out of range [E:23]"},
  };
  expect_refused(cases);

  // The same read from the files: the read refuses the set, and a write changes nothing.
  const struct {
    // These faults are put in the files themselves, so it is the read that must refuse them.
    // Turning "20m" quietly into 20 on the way in would hide the mistake from the check and from
    // the next write. For the slave line the message gives the line of the value, 9, and not the
    // start of its record.
    std::string file, from, to, message;
  } in_files[] = {
      {"pellard.conf", "deadman-time: 200", "deadman-time: 20m",
       "invalid server deadman_time '20m'"},
      {"pellard.conf", "listen-queue-length: 512", "listen-queue-length: 1e3",
       "invalid server listen-queue-length '1e3'"},
      {"pellard.conf", "local-port: 4321", "local-port: 2345e1", "invalid server port '2345e1'"},
      {"example.com/soa", "Refresh-Interval: 3600", "Refresh-Interval: 99999999999",
       "Refresh-Interval '99999999999': value is out of range"},
      {"example.com/soa", "Retry-Interval: 60", "Retry-Interval: 60s",
       "Retry-Interval '60s': not a numerical string"},
      {"pellard.root", "rwhois://root.example.net:4321/", "rwhois://root.example.net:43x21/",
       "invalid punt or root referral string 'rwhois://root.example.net:43x21/': port '43x21'"},
      {"pellard.auth_area", "#slave: 192.0.2.53 4321", "slave: 192.0.2.53 43x21",
       "slave server '192.0.2.53 43x21' is not a host and a port, which alone are read "
       "(pellard.auth_area:9)"},
      {"pellard.auth_area", "#slave: 192.0.2.53 4321", "slave: 192.0.2.53 4321 and more",
       "slave server '192.0.2.53 4321 and more' is not a host and a port"},
  };
  for (const auto& [file, from, to, message] : in_files) {
    example.replace(file, from, to);
    EXPECT_THAT(log_of([&] { EXPECT_FALSE(read()); }), HasSubstr(message));
    const auto before = example.snapshot();
    // After the refused read, a write must not put the shortened number, or a set without the
    // faulty record, in place of the files.
    log_of([&] { EXPECT_FALSE(write()); });
    // Names the replacement and not the file, because several cases spoil the same file.
    EXPECT_EQ(example.snapshot(), before) << to;
    example.replace(file, to, from);
  }
}

// What the stricter checks let pass.
TEST_F(Editor, PlainAddressesAndReferralsPass) {
  // Covers the parts that may be left out or vary: an empty port, no port at all, capitals in the
  // protocol, no closing slash, and an area named after the slash.
  const std::string referrals[] = {
      "host.example.com:4321:rwhois",
      "host.example.com::rwhois",
      "HOST.example.com:43:RWhois",
      "rwhois://host.example.com:4321/",
      "rwhois://host.example.com",
      "rwhois://host.example.com:1",
      "rwhois://host.example.com:4321/auth-area=.",
      "rwhois://host.example.com/auth-area=198.51.100.0/24",
  };
  // An empty text means that no fault was found; otherwise the function returns its description.
  for (const auto& referral : referrals) EXPECT_EQ(punt_ref_fault(referral), "") << referral;
  ASSERT_TRUE(read());
  auth_area_struct aa{{}, AUTH_AREA_SECONDARY, "example.net"};
  for (const char* host : {"0.0.0.0", "10.0.0.1", "192.0.2.255", "255.255.255.254"}) {
    // All four go into one area as separate masters, so a single check judges them together. They
    // reach both ends of the range that a part may have, 0 and 255.
    aa.master.push_back({host, "", 4321});
  }
  get_auth_area_list().append(std::move(aa));
  // The largest value that an int holds, and so the last one that passes.
  area("example.com").refresh_interval = 2147483647;
  // A leading sign is part of a number, so neither value counts as text that is not numerical. The
  // priority offset may even be negative.
  ASSERT_TRUE(set_setting("deadman-time", "+20") && set_setting("child-priority-offset", "-5"));
  EXPECT_EQ(log_of([&] { EXPECT_TRUE(verify_all_config(rwconf)); }), "");
}

// A value can be sound in itself and still be lost in the file, because the files are read line by
// line, with blanks trimmed and lengths limited. One holding a line break would even come back as
// an extra setting.
TEST_F(Editor, AValueThatWouldNotReadBackAsItStandsIsRefused) {
  const auto setting = [](const char* key, std::string value) {
    return [=] { set_setting(key, value); };
  };
  // Far beyond the 255 characters kept for a setting. Two of them in a row, 2000 characters, also
  // pass the 1023 allowed for a line of the area file.
  const std::string long_text(1000, 'a');
  // Grows by short labels so that each part of the name stays valid and only the total is too
  // long: 120 times 5 characters is 600, and "example.net" brings it to 611, above the limit of
  // 511.
  std::string long_host;
  while (long_host.size() < 600) long_host += "punt.";
  long_host += "example.net";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {setting("server-contact", "hostmaster@example.com\nlocal-port: 9999"),
       "'server-contact' in '" + example.path("pellard.conf") +
           "' holds a line break or another control character"},
      {setting("server-contact", long_text + "\tlocal-port: 9999"),
       "'server-contact' in '" + example.path("pellard.conf") +
           "' is longer than the 255 characters that its reader keeps"},
      {[&] { rwconf.dir_deny.emplace_back("register: 192.0.2.0/24\nALL: ALL"); },
       "'deny rule' in 'hosts.deny' holds a line break"},
      // The access rules' reader would take the next rule as the rest of this one.
      {[&] {
         // Two rules are needed to show the harm: with the backslash at its end, the first would
         // swallow the second, and "register: ALL" would no longer be a rule of its own.
         rwconf.dir_deny = {"pellard: 192.0.2.1 \\", "register: ALL"};
       },
       "'deny rule' in 'hosts.deny' ends with a backslash"},
      {[&] { rwconf.dir_deny = {"# register: ALL"}; },
       "'deny rule' in 'hosts.deny' begins with '#'"},
      // The reader trims the blank, and then the backslash joins the next line.
      {[&] { rwconf.dir_deny = {"pellard: 203.0.113.1\\ "}; },
       "'deny rule' in 'hosts.deny' ends with a backslash"},
      {[&] { rwconf.dir_deny = {"pellard: 203.0.113.1\\\t"}; },
       "'deny rule' in 'hosts.deny' ends with a backslash"},
      {setting("server-contact", " hostmaster@example.com"),
       "'server-contact' in '" + example.path("pellard.conf") +
           "' begins or ends with a blank, which its reader leaves out"},
      {[] { area("example.com").hostmaster = "hostmaster@example.com\t"; },
       "'Hostmaster' in 'example.com/soa' begins or ends with a blank"},
      {[] { area("example.com").guardian_list = {" "}; },
       "'guardian' in 'pellard.auth_area' begins or ends with a blank"},
      // A referral can hold neither a blank nor a line break.
      {[&] { rwconf.ref_list = {"rwhois://punt.example.net:4321/ "}; },
       "'rwhois://punt.example.net:4321/ ' record has invalid format: ' ' follows the server"},
      {[&] { rwconf.ref_list.front() += "\nrwhois://punt.example.net:4321/"; },
       "record has invalid format: '\nrwhois://punt.example.net:4321/' follows the server"},
      {[&] { rwconf.ref_list.push_back("rwhois://" + long_host + ":4321/"); },
       "'punt referral' in 'pellard.root' is longer than the 511 characters"},
      {[] { area("example.com").hostmaster = "hostmaster@example.com\nRefresh-Interval: 7"; },
       "'Hostmaster' in 'example.com/soa' holds a line break"},
      {[] { first_class().description = "People\rand roles"; },
       "'description' in 'example.com/schema' holds a line break"},
      {[] { first_class().description = std::string(500, 'a'); },
       "'description' in 'example.com/schema' makes a line longer than the 511 characters"},
      {[&] { area("example.com").xfer_arg = long_text + long_text; },
       "'xfer-arg' in 'pellard.auth_area' makes a line longer than the 1023 characters"},
  };
  expect_refused(cases);
}

// Each set takes valid values, and half of them one value more that may be faulty. A set that the
// check passes reads back as it was written, to the editor and to the server, and is written again
// unchanged; one that it refuses, a write refuses too.
TEST_F(Editor, GeneratedSettingsThatPassTheCheckReadBackAsWritten) {
  // Each default is a valid value, so a field that no chooser touches can never be the reason for
  // a refusal.
  struct generated {
    std::string contact = "hostmaster@example.com";
    std::string limit = "20";
    std::string primary = "rwhois.example.com:4321";
    std::string hostmaster = "hostmaster@example.com";
    long refresh = 3600;
    std::string guardian = "G1.example.com";
    server_struct master{"192.0.2.1", "", 4321};
    std::string punt = "rwhois://punt.example.net:4321/";
    std::string rule = "register: 203.0.113.0/24";
  };
  using pool = std::vector<std::function<void(generated&, std::mt19937&)>>;
  // Makes a chooser for one field: it holds the member pointer and a copy of the candidates, and
  // picks one by the remainder of a random number. The list must not be empty, or the remainder
  // would divide by zero.
  const auto one_of = [](auto field, auto values) {
    return [=](generated& set, std::mt19937& random) {
      set.*field = values[random() % values.size()];
    };
  };
  using texts = std::vector<std::string>;
  // Includes the ends of the allowed ranges, such as ports 1 and 65535, a limit of 2048 that
  // equals the ceiling, and a refresh of 2147483647.
  const pool valid = {
      one_of(&generated::contact, texts{"noc@example.net", "no c@example.net"}),
      one_of(&generated::limit, texts{"1", "100", "2048"}),
      one_of(&generated::primary, texts{"rwhois.example.com:1", "rwhois.example.com:65535"}),
      one_of(&generated::hostmaster, texts{"h@example.com", "hostmaster@example.com"}),
      one_of(&generated::refresh, std::vector<long>{1, 86400, 2147483647}),
      one_of(&generated::guardian, texts{"G2.example.com", "guardian-2.example.com"}),
      one_of(&generated::master,
             std::vector<server_struct>{{"127.0.0.1", "", 65535}, {"198.51.100.7", "", 1}}),
      one_of(&generated::punt,
             texts{"punt.example.net::rwhois", "punt.example.net:43:rwhois",
                   "rwhois://punt.example.net/", "rwhois://punt.example.net:43/auth-area=."}),
      one_of(&generated::rule, texts{"pellard: 203.0.113.1", "pellard, register: 203.0.113.1"}),
  };
  // No verdict is stored with these values. The check decides, and the test then holds the write
  // and the readers to that decision. Many lie one step past a valid end, such as port 65536 or a
  // refresh of 2147483648.
  const pool doubtful = {
      one_of(&generated::contact, texts{" noc@example.net", "noc@example.net\t"}),
      one_of(&generated::limit, texts{"20m", "1e3", "", "99999999999"}),
      one_of(&generated::primary, texts{"rwhois.example.com:65536", "rwhois.example.com:99999",
                                        "rwhois.example.com:0", " rwhois.example.com:4321"}),
      one_of(&generated::hostmaster, texts{"h@example.com ", "\th@example.com"}),
      one_of(&generated::refresh, std::vector<long>{0, -1, 2147483648, 99999999999}),
      one_of(&generated::guardian, texts{" ", "G2.example.com ", "\tG2"}),
      one_of(&generated::master, std::vector<server_struct>{{"0x10", "", 4321},
                                                            {" 192.0.2.1", "", 4321},
                                                            {"192.0.2.1", "", 65536},
                                                            {"192.0.2.1", "", 0},
                                                            {"010.001.002.003", "", 4321},
                                                            {"127.1", "", 4321},
                                                            {"2130706433", "", 4321}}),
      one_of(&generated::punt,
             texts{"punt.example.net:99999:rwhois", "rwhois://punt.example.net:65536/",
                   "rwhois://punt.example.net:43/ ", "punt.example.net:0:rwhois",
                   "rwhois://punt.example.net:43x21/", "punt.example.net:4321:http",
                   "punt.example.net:4321:rwhois and more"}),
      one_of(&generated::rule, texts{"pellard: 203.0.113.1\\ ", "pellard: 203.0.113.1\\\t",
                                     "xfer ALL", " register: ALL", "register: ALL\t"}),
  };
  // With a fixed seed the rounds are the same on every run and platform: the standard fixes the
  // sequence of this generator, and the choices use a plain remainder and no library distribution.
  std::mt19937 random(26);
  int passed = 0;
  int refused = 0;
  for (int round = 0; round < 80; ++round) {
    generated set;
    for (const auto& choose : valid) {
      if (random() % 2 == 0) choose(set, random);
    }
    // Comes after the valid choices so that it overrides them when both pick the same field. With
    // one doubtful value at most, a refusal has a single cause.
    if (random() % 2 == 0) doubtful[random() % doubtful.size()](set, random);
    // Describes the whole set, so that a failed round can be understood from its message alone.
    const std::string described =
        fmt::format("round {}: '{}' '{}' '{}' '{}' {} '{}' '{}:{}' '{}' '{}'", round, set.contact,
                    set.limit, set.primary, set.hostmaster, set.refresh, set.guardian,
                    set.master.name, set.master.port, set.punt, set.rule);
    // Reads what the last accepted round wrote. It has to succeed after a refused round as well,
    // since that one left the files as they were.
    ASSERT_TRUE(read()) << described;
    set_setting("server-contact", set.contact);
    set_setting("max-hits-default", set.limit);
    auth_area_struct& aa = area("example.com");
    aa.primary_server = set.primary;
    aa.hostmaster = set.hostmaster;
    aa.refresh_interval = set.refresh;
    aa.guardian_list = {set.guardian};
    // Once a round has been written, the area comes back with each read. Appending it again would
    // make a duplicate name, which the check refuses.
    if (find_auth_area_by_name("example.net") == nullptr) {
      get_auth_area_list().append({{}, AUTH_AREA_SECONDARY, "example.net"});
    }
    area("example.net").master = {set.master};
    rwconf.ref_list = {set.punt};
    rwconf.dir_deny = {set.rule};

    bool checked = false;
    log_of([&] { checked = verify_all_config(rwconf); });
    // Taken between the check and the write, so a difference later on can only come from the
    // write.
    const auto before = example.snapshot();
    bool written = false;
    log_of([&] { written = write(); });
    // The check and the write have to agree: a set refused by the first must not be accepted by
    // the second.
    if (!checked) {
      ++refused;
      EXPECT_FALSE(written) << described;
      EXPECT_EQ(example.snapshot(), before) << described;
      continue;
    }
    ++passed;
    ASSERT_TRUE(written) << described;

    // Replaces the values in memory, so the comparisons that follow are with what the files really
    // hold.
    ASSERT_TRUE(read()) << described;
    EXPECT_EQ(get_setting("server-contact"), set.contact) << described;
    EXPECT_EQ(get_setting("max-hits-default"), set.limit) << described;
    EXPECT_EQ(area("example.com").primary_server, set.primary) << described;
    EXPECT_EQ(area("example.com").hostmaster, set.hostmaster) << described;
    EXPECT_EQ(area("example.com").refresh_interval, set.refresh) << described;
    EXPECT_THAT(area("example.com").guardian_list, ElementsAre(set.guardian)) << described;
    // Must stop the test on failure, as the lines below take the first element of the list.
    ASSERT_THAT(area("example.net").master, SizeIs(1)) << described;
    EXPECT_EQ(area("example.net").master.front().name, set.master.name) << described;
    // The master was set with an empty address. The reader fills it in, and for a host given as a
    // plain address the result is the same text as the name.
    EXPECT_EQ(area("example.net").master.front().addr, set.master.name) << described;
    EXPECT_EQ(area("example.net").master.front().port, set.master.port) << described;
    EXPECT_THAT(rwconf.ref_list, ElementsAre(set.punt)) << described;
    EXPECT_THAT(rwconf.dir_deny, ElementsAre(set.rule)) << described;

    // Asks the server as well, because a value could read back correctly in the editor and still
    // be taken differently by the program that the files are for.
    const std::string answer = example.ask("-status\n-soa example.com\n");
    EXPECT_THAT(answer, AllOf(HasSubstr(fmt::format("%status contact:{}\n", set.contact)),
                              HasSubstr(fmt::format("%soa refresh:{}\n", set.refresh)),
                              HasSubstr(fmt::format("%soa hostmaster:{}\n", set.hostmaster)),
                              HasSubstr(fmt::format("%soa primary:{}\n", set.primary))))
        << described;

    const auto written_once = example.snapshot();
    EXPECT_TRUE(write()) << described;
    EXPECT_EQ(example.snapshot(), written_once) << described;
  }
  // Guards against an empty success: if a change made nearly every set pass or nearly every set
  // fail, the loop would hold but prove little.
  EXPECT_GT(passed, 20);
  EXPECT_GT(refused, 10);
}

// Tests the longest values that a reader can take in. The key "description:" has 12 characters,
// and with 499 more fills a line of 511; "xfer-arg:" has 9, and with 1014 fills one of 1023. Both
// are put in without a blank after the colon. If the writer added one, the line would be a
// character too long and the value would lose its end.
TEST_F(Editor, AValueReadWholeAtTheLineLimitIsWrittenToReadBackWhole) {
  const std::string description(499, 'd');
  const std::string xfer_arg(1014, 'x');
  example.replace("example.com/schema", "description: People and roles",
                  "description:" + description);
  example.append("pellard.auth_area",
                 "---\ntype: secondary\nname: example.net\nmaster: 192.0.2.1 4321\nxfer-arg:" +
                     xfer_arg + "\n");
  ASSERT_TRUE(read());
  // Settles that the first read kept the whole value. Otherwise a value cut short here would
  // compare equal to itself later and hide the loss.
  ASSERT_EQ(first_class().description, description);
  ASSERT_EQ(area("example.net").xfer_arg, xfer_arg);
  ASSERT_TRUE(write());

  ASSERT_TRUE(read());
  EXPECT_EQ(first_class().description, description);
  EXPECT_EQ(area("example.net").xfer_arg, xfer_arg);
  const auto written = example.snapshot();
  // Writing such a value again must not change its form either, even though it leaves no room for
  // the usual padding.
  ASSERT_TRUE(write());
  EXPECT_EQ(example.snapshot(), written);
}

TEST_F(Editor, ValuesAreJudgedByTheirFirstFault) {
  ASSERT_TRUE(read());
  // Pairs a checker and a value with the number of the first fault, where 0 means that the value
  // passes. In "a.com:1:x" what follows the first colon is "1:x", which is no number, hence 11.
  // Leading zeros do no harm, so "0065535" counts as 65535, and a port of twenty digits is
  // reported as out of range rather than wrapping round to a small number.
  const std::tuple<checker, std::string, int> cases[] = {
      {examin_primary_server_str, "a.com:1:x", 11},
      {examin_primary_server_str, ":1", 9},
      {examin_primary_server_str, "a.com:0065535", 0},
      {examin_primary_server_str, "a.com:65536", 23},
      {examin_primary_server_str, "a.com:99999999999999999999", 23},
      {examin_server_str, "a.com 0", 22},
      {examin_server_str, "a.info 1", 20},
      {examin_rwexe_file, "bin/date", 0},
      {examin_rwexe_file, "pellard.conf", 17},
      {examin_class_parse_prog, "date -u", 0},
      {examin_class_db_dir, "pellard.conf", 24},
      {examin_aa_soa_file, "a b", 13},
  };
  for (const auto& [examin, value, number] : cases) EXPECT_EQ(examin(value), number) << value;
  // A number without a message of its own still gives a printable text.
  EXPECT_EQ(examin_error_string(26), "unknown [E:26]");

  update_schema_version(first_class());
  // Compares texts, not numbers. Such versions sort properly as long as they are digits of the
  // same length.
  EXPECT_GT(first_class().version, "20260101000000000");
}

TEST_F(Editor, ListsRefuseDuplicatesAndMalformedReferrals) {
  ASSERT_TRUE(read());
  const std::string log = log_of([&] {
    // The list held one referral from the file, so with this addition it has two. The refused
    // calls that follow must not change that, as the size at the end confirms.
    EXPECT_TRUE(add_punt_ref(rwconf.ref_list, "host.example.com::rwhois"));
    // The same host in capitals counts as a duplicate.
    EXPECT_FALSE(add_punt_ref(rwconf.ref_list, "HOST.example.com::rwhois"));
    EXPECT_FALSE(add_punt_ref(rwconf.ref_list, "host.example.com"));
    // The rule is found although its first word is in capitals, so deleting disregards case as
    // adding does.
    EXPECT_TRUE(del_dir_security(rwconf.dir_allow, "REGISTER, xfer: 127.0.0.0/255.0.0.0", "allow"));
    EXPECT_FALSE(del_punt_ref(rwconf.ref_list, "absent"));
    // Looks at the file and not at the list, so the referral added above plays no part. That is
    // why the faulty one is appended to the file itself.
    EXPECT_TRUE(check_root_referral("pellard.root"));
    example.append("pellard.root", "host.example.com:43:whois\n");
    EXPECT_FALSE(check_root_referral("pellard.root"));
  });
  EXPECT_THAT(log, AllOf(HasSubstr("not a valid punt referral format [E:21]"),
                         HasSubstr("root referral has incorrect proto: whois")));
  EXPECT_THAT(rwconf.ref_list, SizeIs(2));
}

TEST_F(Editor, ADeletedAreaLeavesNoClassReferenceBehind) {
  ASSERT_TRUE(read());
  EXPECT_TRUE(delete_auth_area("EXAMPLE.com"));
  // The class "referral" is shared and keeps pointers to the areas that use it. A pointer left to
  // the deleted area would dangle, so only the other area may remain.
  EXPECT_THAT(find_global_class_by_name("referral")->auth_area_list,
              ElementsAre(&area("198.51.100.0/24")));
  // The second attempt finds no such area, and says so.
  EXPECT_THAT(log_of([] { delete_auth_area("example.com"); }), HasSubstr("does not exist"));
}

// The server runs as the user that owns the site, and root's editor adds an area with a class.
TEST_F(Editor, WhatRootAddsToASiteBelongsToItsOwnerWhateverTheUmask) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a site away";
  constexpr uid_t owner = 65534;
  const std::string area_dir = "net-010.000.000.000-8";
  // What the write has to create for the new area and its class, directories as well as files.
  // Each must end up with the site's owner, or the server could not use it.
  const std::string made[] = {area_dir,
                              area_dir + "/data",
                              area_dir + "/data/network",
                              area_dir + "/attribute_defs",
                              area_dir + "/attribute_defs/network.tmpl",
                              area_dir + "/soa",
                              area_dir + "/schema"};
  // The first mask takes the write permission from group and others, the second takes everything
  // from them. A write that relied on others being able to read would work with the first and fail
  // with the second.
  for (const mode_t mask : {022, 077}) {
    const site fresh;
    fresh.enter();
    // The site's own directory is changed separately, since the iterator below yields what is
    // inside it and not the directory itself.
    ASSERT_EQ(chown(fresh.path().c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(fresh.path().c_str(), 0755), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fresh.path())) {
      // Changes a symbolic link itself rather than its target, so nothing outside the site changes
      // hands.
      ASSERT_EQ(lchown(entry.path().c_str(), owner, owner), 0);
    }
    // One that it replaces keeps its mode.
    ASSERT_EQ(chmod(fresh.path("pellard.auth_area").c_str(), 0640), 0);
    const mode_t umask_before = umask(mask);
    ASSERT_TRUE(read_rwhois_config_files("pellard.conf", rwconf));
    ASSERT_TRUE(create_auth_area({{"rwhois.example.com:4321"}, AUTH_AREA_PRIMARY, "10.0.0.0/8"}));
    class_struct network{{"network"}};
    network.attribute_list.append({{"IP-Network"}, "", "", INDEX_CIDR});
    ASSERT_TRUE(create_class(network, area("10.0.0.0/8")));
    const bool written = write();
    // The mask belongs to the whole process. It is restored before the result is asserted, so that
    // a failed write does not pass it on to the tests that follow.
    umask(umask_before);
    ASSERT_TRUE(written);

    for (const auto& name : made) {
      struct stat status {};
      ASSERT_EQ(stat(fresh.path(name).c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_uid, owner) << name << ", umask " << fmt::format("{:o}", mask);
      EXPECT_EQ(status.st_gid, owner) << name << ", umask " << fmt::format("{:o}", mask);
      // Asks only for what the owner needs, full access to a directory and reading and writing for
      // a file. The bits for group and others depend on the mask and are left open.
      const mode_t wanted = S_ISDIR(status.st_mode) ? S_IRWXU : S_IRUSR | S_IWUSR;
      EXPECT_EQ(status.st_mode & wanted, wanted) << name << ", umask " << fmt::format("{:o}", mask);
    }
    struct stat replaced {};
    ASSERT_EQ(stat(fresh.path("pellard.auth_area").c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_uid, owner);
    EXPECT_EQ(replaced.st_mode & 0777, 0640);

    // The owner's programs read the new class, and may register in it.
    const pid_t child = fork();
    if (child == 0) {
      // The group has to be changed first, as the process no longer has the right to do so once it
      // has given up root. Leaving by _exit skips the exit handlers that the child inherited from
      // the test program.
      if (setgid(owner) != 0 || setuid(owner) != 0) _exit(2);
      bool read = false;
      log_of([&] {
        init_server_config_data();
        // Uses read_all_config_files and not the editor's read, to see the new area as the
        // server's side reads it.
        read = read_all_config_files("pellard.conf");
      });
      const auto* aa = find_auth_area_by_name("10.0.0.0/8");
      const auto* klass = aa == nullptr ? nullptr : find_class_by_name(*aa, "network");
      // access judges by the real user, which setuid has changed along with the effective one.
      // Asked as root, it would find the directory writable whoever owned it.
      _exit(read && klass != nullptr && access(klass->db_dir.c_str(), W_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Both conditions are needed, as a child ended by a signal has no exit code to go by.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "umask " << fmt::format("{:o}", mask);
  }
}

TEST_F(Editor, ASiteMadeFromDefaultsIsIndexedAndServed) {
  // The pattern matches names without a slash, which are the entries at the top of the site.
  // Removing them leaves no example file to help the defaults along.
  for (const auto& name : example.find("^[^/]*$")) example.remove(name);
  example.enter();
  // Takes the place of a read, since there is no file left to read. The settings that follow adapt
  // the defaults to this site.
  def_init_all_config(rwconf);
  ASSERT_TRUE(set_setting("root-dir", example.path()) && set_setting("use-syslog", "no") &&
              set_setting("local-host", "rwhois.example.net"));
  ASSERT_TRUE(create_auth_area({{"rwhois.example.net:4321"}, AUTH_AREA_PRIMARY, "10.0.0.0/8"}));
  // The alias "net" is given here so that the query at the end can use it in place of the full
  // class name.
  class_struct network{{"network", {"net"}}};
  network.attribute_list.append({{"IP-Network"}, "", "", INDEX_CIDR});
  ASSERT_TRUE(create_class(network, area("10.0.0.0/8")));
  log_of([&] {
    // The area already has this class, so a second one is refused, and the check that follows
    // shows that the attempt did no damage.
    EXPECT_FALSE(create_class(network, area("10.0.0.0/8")));
    EXPECT_TRUE(verify_all_config(rwconf));
  });
  ASSERT_TRUE(write());

  example.write("net-010.000.000.000-8/data/network/a.txt", "ID:N1\nIP-Network:10.1.0.0/16\n");
  // Has to come after the record is written and before the server is asked, because the search
  // goes through the index.
  example.index();
  EXPECT_THAT(ids_in(server(example).ask("net 10.1.2.3\n")), ElementsAre("N1"));
}

}  // namespace
}  // namespace pellar::test
