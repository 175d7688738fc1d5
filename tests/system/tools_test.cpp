/*
 * Runs the indexer, the repacker, the deleter and pellard as child processes on a site made for
 * each test, and judges them by exit status, output, the files they leave and what a query then
 * answers. Most tests first index the site or register contacts, then run a tool. Where a tool
 * must refuse or fail, a snapshot of the site's files taken before the run is often compared with
 * one taken after it. The tests of stopped, killed, locked out or overtaken tools wait for a
 * visible sign, such as a file or a line in /proc/locks, before they take the next step, so their
 * order does not rest on sleeping.
 */
#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>
#include <list>

#include "support/network.h"
#include "support/site.h"

namespace pellar::test {
namespace {

// One site serves all the cases in turn. Usage errors end with 64, and a tool that understood its
// arguments but could not do the work ends with 99; pellard itself ends with 1 when its
// configuration file is missing.
TEST(Tools, RefuseBadCommandLinesWithTheirStatusAndMessage) {
  const site example;
  // This area exists for the plain pellar_repack case, which is expected to stop at example.net
  // for want of a valid schema.
  example.append("pellard.auth_area", "---\ntype: secondary\nname: example.net\n");
  const struct {
    words argv;
    int status;
    // The whole of standard output must equal out, but err need only occur somewhere in standard
    // error. An empty err therefore accepts anything, as in the case of the deleter's blank query.
    std::string out, err;
  } cases[] = {
      {{"pellar_indexer"}, 64, "", "usage:\n file list mode:\n"},
      {{"pellar_indexer", "-s", ".txt", "file"}, 64, "", "   -n: no validity checks\n"},
      {{"pellar_indexer", "-c", "gone", "-s", ".txt"},
       99,
       "",
       "error: could not open config file 'gone'"},
      {{"pellar_indexer", "-A", "x", "-C", "y", "z"},
       99,
       "indexing failed\n",
       "error: authority area 'x' is not found\n"},
      {{"pellar_indexer", "-q", "-A", "x", "-s", "z"}, 99, "", "authority area 'x' not found\n"},
      {{"pellar_indexer", "-C", "y", "-s", "z"}, 99, "indexing failed\n", "class 'y' not found\n"},
      {{"pellar_indexer", "-A", "example.com", "-C", "y", "z"},
       99,
       "indexing failed\n",
       "error: class 'y' is not found in auth area 'example.com'\n"},
      {{"pellar_repack", "-x"}, 64, "", "Usage:\n"},
      {{"pellar_repack"},
       99,
       "repack failed\n",
       "error: authority area 'example.net' does not have a valid schema\n"},
      {{"pellar_repack", "-A", "example.com", "-C", "y"},
       99,
       "repack failed\n",
       "error: run_repack_class_aa: no class\n"},
      {{"pellar_deleter", "-q"}, 64, "", "   -q quit: just delete, don't ask.\n"},
      {{"pellar_deleter", " "}, 99, "", ""},
      {{"pellar_deleter", "a", "and", std::string(510, 'b')}, 99, "", "the query is too long"},
      {{"pellar_deleter", "a", "b"},
       0,
       "debug: query string = 'a b'\n%error 350 Invalid Query Syntax\nno objects deleted.\ndone.\n",
       "error: could not parse: 'A B'\n"},
      {{"pellard", "-x"}, 64, "", "       -i: run as single shot (inetd)\n"},
      {{"pellard", "-c", "gone"}, 1, "", "error: could not open config file 'gone'"},
  };
  for (const auto& [argv, status, out, err] : cases) {
    const outcome result = example.run(argv);
    EXPECT_EQ(result.status, status) << testing::PrintToString(argv);
    EXPECT_EQ(result.out, out);
    EXPECT_THAT(result.err, HasSubstr(err));
  }
}

TEST(Tools, RefuseACountThatIsNoNumberAndChangeNothing) {
  const site example;
  example.index();
  // The additions come before the snapshot, so that the accepted runs at the end have records to
  // delete and index files to merge.
  example.ask(registering("add", contact("a@example.com")) +
              registering("add", contact("b@example.com")));
  const auto before = example.snapshot();
  // The bad counts are a word, a number with a letter after it, an empty argument and a lone sign.
  // Reading 2x as 2, or an empty string as 0, would start a real deletion.
  const std::pair<words, std::string> cases[] = {
      {{"pellar_deleter", "-q", "-l", "abc", "ID=C*"}, "usage:\n"},
      {{"pellar_deleter", "-q", "-l", "2x", "ID=C*"}, "usage:\n"},
      {{"pellar_deleter", "-q", "-l", "", "ID=C*"}, "usage:\n"},
      {{"pellar_repack", "-m", "abc"}, "Usage:\n"},
      {{"pellar_repack", "-m", "-"}, "Usage:\n"},
  };
  for (const auto& [argv, usage] : cases) {
    const outcome result = example.run(argv);
    EXPECT_EQ(result.status, 64) << testing::PrintToString(argv);
    EXPECT_EQ(result.out, "");
    // The usage text must come first, so nothing else may be said before it.
    EXPECT_THAT(result.err, StartsWith(usage));
  }
  EXPECT_EQ(example.snapshot(), before);
  // A sign before digits is a number, so +1 and -1 pass where a lone - does not. The last
  // comparison also shows that a snapshot does notice a change, without which the equality above
  // would prove little.
  EXPECT_EQ(example.run({"pellar_deleter", "-q", "-l", "+1", "ID=C*"}).status, 0);
  EXPECT_EQ(example.run({"pellar_repack", "-m", "-1"}).out, "done.\n");
  EXPECT_NE(example.snapshot(), before);
}

TEST(Indexer, TakesFilesFromWhereItWasStartedAndChangesNothingWhenOneIsMissing) {
  const site example;
  // The tool is started three directories down, in example.com/data/contact, so the configuration
  // is reached by ../../../ and the root has to be absolute to mean the same place from there.
  example.set("root-dir", example.path());
  const auto index = [&](const words& files) {
    words argv = {"pellar_indexer", "-c", "../../../pellard.conf", "-i", "-A", "example.com", "-C",
                  "person"};
    argv.insert(argv.end(), files.begin(), files.end());
    return run({argv, example.path(contacts)});
  };
  // The file is named twice but counted once: it holds three records, and taking it twice would
  // give 6.
  EXPECT_EQ(index({"contacts.txt", "contacts.txt"}).out, "done.\n");
  EXPECT_THAT(example.ask("-status\n"), HasSubstr("objects:3\n"));

  const auto before = example.snapshot();
  // The good file comes first, so a tool that worked through its list without checking all of it
  // beforehand would already have changed something when it met gone.txt.
  const outcome failed = index({"contacts.txt", "gone.txt"});
  EXPECT_EQ(failed.status, 99);
  EXPECT_THAT(failed.err, HasSubstr("'gone.txt'"));
  EXPECT_EQ(example.snapshot(), before);
}

TEST(Indexer, FailsAndNamesAnAreaThatTheConfigurationLeftOut) {
  const site example;
  example.remove("example.com/data/guardian");
  const std::string named =
      "error: authority area 'example.com' is left out of the configuration and not indexed\n";
  const struct {
    words argv;
    std::string err;
  } cases[] = {
      {{"pellar_indexer", "-s", ".txt"}, named},
      {{"pellar_indexer", "-i", "-C", "referral", "-s", ".txt"}, named},
      {{"pellar_indexer", "-A", "example.com", "-s", ".txt"}, named},
      {{"pellar_indexer", "-A", "example.com", "-C", "referral", "referrals.txt"}, named},
  };
  // The reason, the unreadable directory, may stand anywhere in standard error, but the message
  // that names the area must be the last thing said.
  for (const auto& [argv, err] : cases) {
    const outcome result = example.run(argv);
    EXPECT_EQ(result.status, 99) << testing::PrintToString(argv);
    EXPECT_EQ(result.out, "indexing failed\n");
    EXPECT_THAT(result.err, HasSubstr("db directory 'example.com/data/guardian' is unreadable"));
    EXPECT_THAT(result.err, EndsWith(err));
  }
  // The sound area is indexed all the same; the classes of the other wait for it to be mended.
  EXPECT_TRUE(example.has(networks + "/local.db"));
  EXPECT_FALSE(example.has("example.com/data/referral/local.db"));
  // A run that names just the sound area succeeds, so an area left out does not fail runs that
  // have nothing to do with it.
  EXPECT_EQ(example.run({"pellar_indexer", "-A", "198.51.100.0/24", "-s", ".txt"}).status, 0);
}

// The repacker merges the sound areas' files, as the indexer indexes them; the deleter deletes
// nothing, since what its query finds in the other areas alone need not be what it means.
TEST(Tools, FailAndNameAnAreaThatTheConfigurationLeftOut) {
  const site example;
  example.index();
  ASSERT_EQ(example.run({"pellar_indexer", "-s", ".txt"}).status, 0);  // a second file of each kind
  example.remove("example.com/data/guardian");
  // Builds the message for each tool's own verb: "searched" for the deleter, "repacked" for the
  // repacker.
  const auto named = [](std::string_view not_done) {
    return fmt::format(
        "error: authority area 'example.com' is left out of the configuration and not {}\n",
        not_done);
  };
  // The query has a match in the sound area too, N3, as the end of the test shows. The deleter is
  // thus refusing although it has found something.
  const std::string query = "network-name=widget-shop";
  const std::string asked = "debug: query string = '" + query + "'\n";
  const std::string not_deleted =
      named("searched") + "error: the search failed; no objects deleted\n";
  const struct {
    words argv;
    std::string out, err;
  } cases[] = {
      {{"pellar_deleter", "-q", query}, asked, not_deleted},
      {{"pellar_deleter", "-l", "0", query}, asked + "deletions failed\n", not_deleted},
      {{"pellar_repack", "-A", "example.com"}, "repack failed\n", named("repacked")},
      {{"pellar_repack", "-C", "contact"},
       "repack failed\n",
       "class 'contact' not found\n" + named("repacked")},
  };
  const auto before = example.snapshot();
  for (const auto& [argv, out, err] : cases) {
    // The "y" would answer the deleter's question if it were asked, so a refusal cannot come from
    // a missing answer. The repacker gets the same input.
    const outcome result = example.run(argv, "y");
    EXPECT_EQ(result.status, 99) << testing::PrintToString(argv);
    EXPECT_EQ(result.out, out);
    EXPECT_THAT(result.err, HasSubstr("db directory 'example.com/data/guardian' is unreadable"));
    EXPECT_THAT(result.err, EndsWith(err));
  }
  EXPECT_EQ(example.snapshot(), before);

  // With no area or class named, the run does its work on the sound area and still ends with 99.
  const outcome repacked = example.run({"pellar_repack"});
  EXPECT_EQ(repacked.status, 99);
  EXPECT_EQ(repacked.out, "repack failed\n");
  EXPECT_THAT(repacked.err, EndsWith(named("repacked")));
  // Merged files are called addind-, so the sound area has lost its index- files, and example.com,
  // which had two index- files of each kind and no addind- ones, must not have gained any.
  EXPECT_THAT(example.find(networks + "/index-.*ndx"), IsEmpty());
  EXPECT_THAT(example.find("example.com/.*/addind-.*ndx"), IsEmpty());
  // The merged index still finds the network, so merging lost no key of it.
  EXPECT_THAT(ids_in(example.ask(query + "\n")), ElementsAre("N3.198.51.100.0/24"));
}

TEST(Indexer, RemovesTheDataFilesWhoseRecordsAreAllDeletedAndARestoredBackupAnswersAsBefore) {
  const site example;
  example.index();
  // A contact is added and deleted again. The deletion has to send the stored record back, with
  // the ID and the Updated value that the server gave it.
  const std::string added = example.ask(registering("add", contact("pat@example.com")));
  const std::string id = ids_in(added).at(0);
  ASSERT_EQ(example.ask(registering("del", stored(id, values_in(added, "Updated").at(0)))),
            "%ok\n%ok\n");
  // The registration put its record in a file of its own, whose name starts with 17 digits. That
  // record is now deleted, so the rebuild should remove this file as well as gone.txt.
  const words registered = example.find(contacts + "/[0-9]{17}[^/]*\\.txt$");
  ASSERT_THAT(registered, SizeIs(1));
  // A leading underscore marks a deleted record. Only gone.txt holds deleted records and nothing
  // else: half.txt has a live one, invalid.txt a live one without its required Email, notes.txt a
  // comment that someone wrote, and empty.txt no record at all. Those four must stay.
  const std::map<std::string, std::string> files = {
      {"gone.txt", "_ID:X1\n_Name:Gone\n---\n_ID:X2\n_Email:x2@example.com\n"},
      {"half.txt", "_ID:X3\n_Name:Half\n---\nID:X4\nName:Kept\nEmail:x4@example.com\n"},
      {"invalid.txt", "_ID:X5\n---\nID:X6\nName:No Mail\n"},
      {"notes.txt", "_ID:X7\n# more to come\n"},
      {"empty.txt", ""},
  };
  for (const auto& [name, text] : files) example.write(contacts + "/" + name, text);
  // The backup is taken after the deletion and before the rebuild, so it holds the files that are
  // about to be removed, with their records marked as deleted. The lists and indexes are not part
  // of it.
  std::map<std::string, std::string> backup;
  for (const auto& [name, text] : example.snapshot(contacts)) {
    if (name.ends_with(".txt")) backup[name] = text;
  }
  // The third query asks for the deleted contact by its ID and should find nothing; -status brings
  // the object counts into the comparison.
  const words queries = {"ID=C*\n", "ID=X*\n", id + "\n", "-status\n"};
  const auto answers = [&] {
    std::string lines = "-holdconnect on\n";
    for (const auto& query : queries) lines += query;
    return example.ask(lines);
  };
  // A session that read the lists before the rebuild, and may be directed to the removed files.
  const server pellard(example);
  client held(pellard.port());
  held.ask("-holdconnect on\n");
  const auto held_answers = [&] {
    std::string answered;
    for (const auto& query : queries) answered += held.ask(query);
    return answered;
  };
  // Asking now makes this session read the lists while they still name the registered file. Asked
  // first after the rebuild, it would show nothing about a session that was overtaken.
  const std::string held_before = held_answers();
  // Used twice, after the files are written and after the backup is put back, since both times the
  // same two files must go and the same four stay.
  const auto rebuild_removes_the_deleted = [&] {
    const outcome rebuilt =
        example.run({"pellar_indexer", "-i", "-A", "example.com", "-s", ".txt"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    for (const auto& path : {registered[0], contacts + "/gone.txt"}) {
      EXPECT_FALSE(example.has(path)) << path;
      EXPECT_THAT(rebuilt.err, HasSubstr("removed '" + path + "', whose records are all deleted"));
      EXPECT_THAT(example.read(contacts + "/local.db"), Not(HasSubstr(path)));
      // The list's backup copy must not name a removed file either, or going back to it would
      // point at a file that is gone.
      EXPECT_THAT(example.read(contacts + "/local.db.bak"), Not(HasSubstr(path)));
    }
    for (const auto& name : {"half.txt", "invalid.txt", "notes.txt", "empty.txt"}) {
      EXPECT_TRUE(example.has(contacts + "/" + name)) << name;
    }
  };
  rebuild_removes_the_deleted();
  const std::string answered = answers();
  // X4 is the live record of half.txt. X6 is missing because invalid records are left out, and X1,
  // X2, X3, X5 and X7 because they are deleted.
  EXPECT_THAT(ids_in(answered), ElementsAre("C1.example.com", "C2.example.com", "X4"));
  EXPECT_THAT(ids_in(held_before), ElementsAre("C1.example.com", "C2.example.com"));
  // The new session's answers begin with the %ok for -holdconnect, which the held session has
  // already read, so it is added here before the two are compared.
  EXPECT_EQ("%ok\n" + held_answers(), answered);

  // Brings back gone.txt and the registered file. Their records must not come alive again: the
  // second rebuild removes both files once more, and the answers stay as they were.
  for (const auto& [name, text] : backup) example.write(name, text);
  rebuild_removes_the_deleted();
  EXPECT_EQ(answers(), answered);

  // A run that is no rebuild, and names the file.
  example.write(contacts + "/later.txt", files.at("gone.txt"));
  const outcome named = example.run(
      {"pellar_indexer", "-A", "example.com", "-C", "contact", contacts + "/later.txt"});
  EXPECT_EQ(named.out, "done.\n");
  EXPECT_FALSE(example.has(contacts + "/later.txt"));
  // The answers include -status, so the object counts too are unchanged by a file that held
  // deleted records alone.
  EXPECT_EQ(answers(), answered);
}

TEST(Indexer, LeavesOutInvalidRecordsUnlessToldNotToCheck) {
  const site example;
  example.write(contacts + "/more.txt", "ID:BAD\nName:No Mail\n");
  // The whole of standard error is compared: one line for the missing attribute, with the file and
  // the record's last line, 2, and one that names the record.
  EXPECT_EQ(example.run({"pellar_indexer", "-s", ".txt"}).err,
            "error: required attribute missing: Email (example.com/data/contact/more.txt:2)\n"
            "error: error found in record 'BAD'\n");
  EXPECT_THAT(ids_in(example.ask("ID=BAD\n")), IsEmpty());
  // Here -n turns the checks off, -i rebuilds and -q silences the output.
  EXPECT_EQ(example.run({"pellar_indexer", "-qins", ".txt"}).out, "");
  EXPECT_THAT(ids_in(example.ask("ID=BAD\n")), SizeIs(1));
  // A contact has two kinds of index, exact and soundex. Two files in all mean that the rebuild
  // replaced those of the first run; added to them, there would be four.
  EXPECT_THAT(example.find("contact/.*ndx"), SizeIs(2));
}

TEST(Indexer, WarnsOfAKeyThatItsIndexCannotHoldAndIndexesTheRecordAsBefore) {
  const site example;
  // The second part of the address, 732, is above 255, so no network key can be made from it.
  example.append(networks + "/networks.txt",
                 "---\nID:ODD\nNetwork-Name:ODD-NET\nIP-Network:10.732.114.80/28\n");
  const outcome indexed = example.run({"pellar_indexer", "-i", "-s", ".txt"});
  EXPECT_EQ(indexed.out, "done.\n");
  // The pattern has to match all of standard error, so this warning is given once and nothing else
  // is said.
  EXPECT_THAT(indexed.err, MatchesRegex("warning: record 'ODD' \\(" + networks +
                                        "/networks.txt:[0-9]+\\): its IP-Network "
                                        "'10.732.114.80/28' gives its index no key, so no search "
                                        "by it finds the record\n"));
  // Found by its name, the record still shows the value as it was written.
  EXPECT_THAT(values_in(example.ask("network-name=ODD-NET\n"), "IP-Network"),
              ElementsAre("10.732.114.80/28"));
}

TEST(Indexer, LeavesTheIndexInForceAnsweringWhenARebuildFails) {
  const site example;
  example.index();
  const std::string before = example.ask("-holdconnect on\nID=C*\n");
  ASSERT_THAT(ids_in(before), Not(IsEmpty()));
  // The injected fault makes the rebuild fail part way. The old index must then answer exactly as
  // before, word for word.
  const outcome failed =
      example.run({"pellar_indexer", "-is", ".txt"}, "", injecting({"FAULT_AT=1"}));
  EXPECT_EQ(failed.status, 99);
  EXPECT_EQ(example.ask("-holdconnect on\nID=C*\n"), before);
}

TEST(Indexer, RebuildsAClassWhoseListIsDamaged) {
  const site example;
  example.index();
  // A stray line after a separator is enough to damage the list, and registrations in the class
  // are refused until a rebuild writes a new one.
  example.replace(contacts + "/local.db", "---\n", "---\n# note\n");
  EXPECT_EQ(last_line(example.ask(registering("add", contact("a@b.c")))),
            "%error 402 Unidentified Error");
  EXPECT_EQ(
      example.run({"pellar_indexer", "-i", "-A", "example.com", "-C", "contact", "-s", ".txt"}).out,
      "done.\n");
  EXPECT_EQ(last_line(example.ask(registering("add", contact("a@b.c")))), "%ok");
  // Two contacts from the site's own file and the one just added.
  EXPECT_THAT(ids_in(example.ask("-holdconnect on\nID=C*\na@b.c\n")), SizeIs(3));
  // The rebuild's and the addition's, of two kinds each.
  EXPECT_THAT(example.find(contacts + "/.*ndx"), SizeIs(4));
}

TEST(Indexer, LeavesNothingBehindWhenSortFailsOrItIsStopped) {
  // Too large to sort in memory; and large enough for worker processes, which sort -m joins.
  for (const int count : {12000, 24000}) {
    const site example;
    std::string records;
    // Each record takes 408 bytes: "ID:", 400 digits, a newline and the separator with its own.
    // That makes about 4.9 MB for 12000 and 9.8 MB for 24000.
    for (int n = 0; n < count; ++n) records += fmt::format("ID:{:0400}\n---\n", n);
    example.write(contacts + "/big.txt", records);
    // The site's bin comes first in PATH, so the indexer starts the script written there instead
    // of the real sort, while /bin still supplies rm, touch and sleep. The -n is needed because
    // the records have nothing but an ID.
    const command index{{"pellar_indexer", "-ns", ".txt"},
                        example.path(),
                        "",
                        {"PATH=" + example.path("bin") + ":/bin"}};

    example.script("bin/sort", "exit 2");
    EXPECT_THAT(run(index).err, HasSubstr("sort failed"));
    EXPECT_THAT(example.find("ndx|lock"), IsEmpty());

    // This sort takes the temporary index files away from under the indexer, which must report
    // failure and still clear up.
    example.script("bin/sort", "rm " + contacts + "/*-tmp.*.ndx");
    EXPECT_EQ(run(index).out, "indexing failed\n");
    EXPECT_THAT(example.find("ndx|lock"), IsEmpty());

    // The file "sorting" tells the test that sort is running. With exec, sleep takes over the
    // script's own process, so no child of the shell is left behind when it is ended.
    example.script("bin/sort", "touch sorting; exec sleep 60");
    process indexer(index);
    ASSERT_TRUE(eventually([&] { return example.has("sorting"); }));
    indexer.signal(SIGTERM);
    // A negative status means death by that signal. The indexer clears up and still dies of
    // SIGTERM, as its caller would expect, instead of exiting with a status of its own.
    EXPECT_EQ(indexer.wait().status, -SIGTERM);
    EXPECT_THAT(example.find("ndx|lock"), IsEmpty());
  }
}

TEST(Indexer, KilledAloneTakesItsWorkersAndSortAlongAndLeavesTheNextRunNothingToFind) {
  for (const int count : {12000, 24000}) {
    SCOPED_TRACE(count);
    const site example;
    std::string records;
    for (int n = 0; n < count; ++n) records += fmt::format("ID:{:0400}\n---\n", n);
    example.write(contacts + "/big.txt", records);
    // Several sorts may run at once, so each writes its arguments to a file named after its own
    // process number.
    example.script("bin/sort", "echo \"$@\" >sorting.$$; exec sleep 60");
    process indexer({{"pellar_indexer", "-ns", ".txt"},
                     example.path(),
                     "",
                     {"PATH=" + example.path("bin") + ":/bin"}});
    ASSERT_TRUE(eventually([&] { return !example.find("^sorting\\.").empty(); }));
    // The children have to be listed while the indexer lives, as they get another parent when it
    // dies.
    const std::vector<pid_t> children = indexer.children();
    ASSERT_THAT(children, Not(IsEmpty()));
    // Its own temporary files go where they are known to be the build's.
    for (const auto& started : example.find("^sorting\\.")) {
      EXPECT_THAT(
          example.read(started),
          ContainsRegex(" -T " + contacts + "/index-[a-z]+-tmp\\.[A-Za-z0-9]{6}\\.ndx\\.sort "));
    }
    indexer.signal(SIGKILL);
    EXPECT_EQ(indexer.wait().status, -SIGKILL);
    // Signal 0 delivers nothing and just asks whether the process exists. The ended children
    // remain visible until their new parent collects them, hence the repeated check.
    EXPECT_TRUE(eventually([&] {
      return std::ranges::all_of(children, [](pid_t child) { return kill(child, 0) != 0; });
    }));

    EXPECT_EQ(example.run({"pellar_indexer", "-ns", ".txt"}).out, "done.\n");
    const std::string list = example.read(contacts + "/local.db");
    // Apart from the list itself and files with a leading dot, everything in the directory must be
    // named in the list. A temporary file left by the killed run would not be, and would fail
    // here.
    for (const auto& path : example.find("^" + contacts + "/[^.]")) {
      if (path.find("/local.db") == std::string::npos) {
        EXPECT_THAT(list, HasSubstr("file:" + path + "\n"));
      }
    }
  }
}

TEST(Repacker, MergesTheChosenFilesOfEachKind) {
  const site example;
  example.index();
  // Each addition makes a small index file of each kind, numbered 0 and 1, beside those of the
  // first indexing.
  example.ask(registering("add", contact("a@example.com")) +
              registering("add", contact("b@example.com")));
  const std::string answer = example.ask("contact a* or b*\n");

  const auto before = example.snapshot();
  const outcome dry = example.run({"pellar_repack", "-Nv", "-C", "contact", "-s", "addind-exact"});
  // The dry run names the steps in their order: append both files to a temporary one, sort that
  // into place, then remove the two. The snapshot taken before shows that none of it was done.
  EXPECT_THAT(
      dry.out,
      MatchesRegex("(append_files: cat '[^']*addind-exact-[01].ndx' >> '[^']*.ndx.tmp'\n){2}"
                   "sorting [^ ]*/addind-exact-tmp.{7}.ndx.tmp to [^ ]*.ndx\n"
                   "(removing [^ ]*addind-exact-[01].ndx\n){2}done.\n"));
  EXPECT_THAT(
      dry.err,
      StartsWith(
          "rwhois conf file:  default\nauthority area:    none\nclass:             contact\n\n"));
  EXPECT_THAT(example.run({"pellar_repack", "-vm", "1"}).err,
              HasSubstr("no index files to repack for example.com:contact\n"));
  EXPECT_EQ(example.snapshot(), before);

  EXPECT_EQ(example.run({"pellar_repack"}).out, "done.\n");
  // For each kind, the first index and the two additions have become one file, under the next free
  // number, 2.
  EXPECT_THAT(example.find("contact/.*ndx"),
              ElementsAre(EndsWith("/addind-exact-2.ndx"), EndsWith("/addind-soundex-2.ndx")));
  // Four records must be found as before, which a merge that dropped or doubled keys would upset.
  // Their order may differ.
  EXPECT_THAT(ids_in(example.ask("contact a* or b*\n")),
              AllOf(SizeIs(4), testing::UnorderedElementsAreArray(ids_in(answer))));
}

// The merged files stay until the searches that read the old lists are done: one wait after the
// last class, not one for each class.
TEST(Repacker, RemovesTheMergedFilesOfEveryClassAfterOneWait) {
  const site example;
  example.index();
  ASSERT_EQ(example.run({"pellar_indexer", "-s", ".txt"}).status, 0);  // a second file of each kind
  example.set("verbosity", "7");
  // Standard error is joined to standard output in the shell, since the order of lines from the
  // two could not be compared otherwise.
  const outcome repacked = example.run({"sh", "-c", program_path("pellar_repack") + " -v 2>&1"});
  EXPECT_EQ(repacked.status, 0);
  const std::string& said = repacked.out;
  const auto last_class = said.rfind("run_repack_class_aa: within");
  // The last class is reached before the first file is removed, so removal has not begun while
  // classes remain to be merged.
  EXPECT_LT(last_class, said.find("\nremoving "));
  EXPECT_THAT(said.substr(last_class), ContainsRegex("'198.51.100.0/24' and class 'referral'"));
  EXPECT_THAT(example.find("/index-.*ndx"), IsEmpty());
  EXPECT_THAT(example.find("/addind-.*ndx"), SizeIs(11));
}

TEST(Deleter, ShowsAsksAndDeletesUpToItsLimit) {
  const site example;
  example.index();
  const std::string shown =
      "debug: query string = 'ID=N*'\nTotal: 1 record(s) will be deleted\n ID: "
      "N1.198.51.100.0/24\n";
  EXPECT_EQ(example.run({"pellar_deleter", "-n", "ID=N*"}).out,
            shown + "no objects deleted.\ndone.\n");
  EXPECT_EQ(example.run({"pellar_deleter", "ID=N*"}, "n").out,
            shown + "OK to delete 1 objects? no objects deleted.\ndone.\n");
  // A capital Y counts as consent too. The prompt has no newline, so the next message follows on
  // the same line.
  EXPECT_EQ(example.run({"pellar_deleter", "ID=N*"}, "Y").out,
            shown + "OK to delete 1 objects? done.\n");
  // Three records match ID=N*, but without -l the run shows and deletes one, N1, which leaves two.
  EXPECT_THAT(ids_in(example.ask("ID=N*\n")), SizeIs(2));

  // It is the operator's tool, and sees private values.
  EXPECT_EQ(example.run({"pellar_deleter", "-q", "-l", "0", "ID=N*", "or", "phone=+1*"}).out,
            "debug: query string = 'ID=N* or phone=+1*'\n");
  EXPECT_THAT(ids_in(example.ask("ID=N* or ID=C*\n")), ElementsAre("C2.example.com"));
}

TEST(Deleter, CountsListsAndAsksAboutJustTheRecordsThatItDeletes) {
  const site example;
  example.append(networks + "/networks.txt",
                 "---\nNetwork-Name:NOID-NET\nIP-Network:198.51.100.128/25\n");
  example.index();
  // Two records match, but one has no ID and cannot be deleted by it. The total, the list and the
  // question must all say 1, and the other record is reported on standard error.
  const outcome asked =
      example.run({"pellar_deleter", "-l", "0", "network-name=NOID*", "or", "ID=N1*"}, "y");
  EXPECT_EQ(asked.out,
            "debug: query string = 'network-name=NOID* or ID=N1*'\n"
            "Total: 1 record(s) will be deleted\n ID: N1.198.51.100.0/24\n"
            "OK to delete 1 objects? done.\n");
  EXPECT_THAT(asked.err, HasSubstr("error: record found without an ID!\n"));
  EXPECT_THAT(values_in(example.ask("network-name=NOID* or ID=N1*\n"), "Network-Name"),
              ElementsAre("NOID-NET"));
}

TEST(Deleter, DeletesNothingWhenItsSearchFails) {
  const site example;
  example.index();
  // The list still names this file, so the search fails instead of merely finding less. Deleting
  // on the strength of such a search could miss records or take the wrong ones.
  example.remove(networks + "/index-exact-0.ndx");
  const auto before = example.snapshot();
  EXPECT_EQ(example.run({"pellar_deleter", "-ql0", "\"widget works\""}).status, 99);
  EXPECT_EQ(example.snapshot(), before);
}

TEST(Deleter, CountsRightWhenRunsOverlap) {
  const site example;
  example.index();
  // A list builds each process in place and never moves it as more are added, as a vector would on
  // growing.
  std::list<process> runs;
  for (int n = 0; n < 8; ++n)
    runs.emplace_back(command{{"pellar_deleter", "-ql2", "ID=C1* or ID=C2*"}, example.path()});
  // A run that finds its records deleted by another when it comes to delete them fails.
  int deleted = 0;
  for (auto& deleter : runs) {
    const int status = deleter.wait().status;
    EXPECT_THAT(status, testing::AnyOf(0, 99));
    deleted += status == 0 ? 1 : 0;
  }
  EXPECT_GE(deleted, 1);
  // Three records less two leaves 1, however many runs tried. If overlapping runs each took the
  // same records off the count, it would fall lower.
  EXPECT_THAT(example.read(contacts + "/local.db"), HasSubstr("num_recs:1\n"));
}

// The kernel lists both the holder of a file's lock and whoever waits for it.
bool is_waited_for(int fd) {
  // In /proc/locks the inode stands between a colon and a space, and both are part of the search
  // text so that 12 is not found within 312.
  const auto inode = fmt::format(":{} ", get_fd_status(fd)->st_ino);
  const std::string locks = read_file("/proc/locks").value();
  // The first and last places differ only if the inode occurs at least twice. With a holder alone
  // they are the same, and with no lock at all both searches give npos, so the answer is false.
  return locks.find(inode) != locks.rfind(inode);
}

TEST(Deleter, WaitsForTheLockOfTheAreaAndChangesNothingWhenItStaysHeld) {
  const site example;
  example.index();
  // The lock is taken on the area's data directory itself, so the descriptor must stay open for as
  // long as the lock is to hold.
  const unique_fd area = open_file(example.path("example.com/data"), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(area.get(), LOCK_EX), 0);
  const outcome refused = example.run({"pellar_deleter", "-q", "ID=C2*"});
  EXPECT_EQ(refused.status, 99);
  EXPECT_THAT(refused.err, HasSubstr("gave up waiting for the lock on 'example.com/data'"));
  EXPECT_THAT(ids_in(example.ask("ID=C2*\n")), SizeIs(1));

  process waiting({{"pellar_deleter", "-q", "ID=C2*"}, example.path()});
  // Letting go before the deleter is seen waiting could give it a free lock at once, and the test
  // would pass without any waiting.
  ASSERT_TRUE(eventually([&] { return is_waited_for(area.get()); }));
  ASSERT_EQ(flock(area.get(), LOCK_UN), 0);
  EXPECT_EQ(waiting.wait().status, 0);
  EXPECT_THAT(ids_in(example.ask("ID=C2*\n")), IsEmpty());
}

// Between the question and the answer, a registration or a rebuild changes the records found.
TEST(Deleter, DeletesNothingWhenARecordThatItShowedHasChangedOrMovedSince) {
  struct meanwhile {
    std::string query;
    std::function<void(const site&)> change;
    words emails;  // of C1 and C2 afterwards
  };
  const meanwhile cases[] = {
      {"ID=C1* or ID=C2*",
       [](const site& example) {
         // This changes C2 alone, although the query showed C1 as well. C1 must survive too: one
         // changed record stops the whole deletion.
         const std::string modified =
             registering("mod", stored("C2.example.com") + "_NEW_\n" + contact("bob@example.net"));
         EXPECT_EQ(last_line(example.ask(modified)), "%ok");
       },
       {"alice@example.com", "bob@example.net"}},
      // A record written before it in its file by hand moves it.
      {"ID=C2*",
       [](const site& example) {
         // C2 keeps its content but now starts further into the file. Deleting at the place
         // remembered from the search would hit other text.
         example.write(contacts + "/contacts.txt",
                       "ID:C9.example.com\nName:Zed\nEmail:z@b.c\n---\n" +
                           example.read(contacts + "/contacts.txt"));
         EXPECT_EQ(run({{"pellar_indexer", "-c", "../../../pellard.conf", "-i", "-A", "example.com",
                         "-C", "contact", "contacts.txt"},
                        example.path(contacts)})
                       .out,
                   "done.\n");
       },
       {"alice@example.com", "bob@example.com"}},
  };
  for (const auto& [query, change, emails] : cases) {
    SCOPED_TRACE(query);
    const site example;
    example.set("root-dir", example.path());
    example.index();
    // With a named pipe, cat blocks until someone opens the other end to write, which holds the
    // deleter at its question until the test has made the change.
    ASSERT_EQ(mkfifo(example.path("answer").c_str(), 0600), 0);
    // The shell returns the status of the last command in the pipe, which is the deleter's.
    process deleter(
        {{"sh", "-c",
          fmt::format("cat answer | {} -l 0 '{}' >shown", program_path("pellar_deleter"), query)},
         example.path()});
    ASSERT_TRUE(eventually([&] {
      return example.has("shown") &&
             example.read("shown").find("OK to delete") != std::string::npos;
    }));
    change(example);
    // The descriptor is a temporary, closed at the end of this statement, so cat passes on the
    // "y", meets the end of its input and ends.
    ASSERT_TRUE(write_all(open_file(example.path("answer"), O_WRONLY).get(), "y"));
    EXPECT_EQ(deleter.wait().status, 99);
    EXPECT_THAT(example.read("shown"), EndsWith("deletions failed\n"));
    EXPECT_THAT(values_in(example.ask("-holdconnect on\nID=C1*\nID=C2*\n"), "Email"),
                testing::UnorderedElementsAreArray(emails));
  }
}

}  // namespace
}  // namespace pellar::test
