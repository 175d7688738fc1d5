/*
 * Builds, searches, sweeps and deletes from the index files and the file list of an example site's
 * contact class, and compares the results byte for byte. A test writes a data file and indexes it
 * through the fixture, which adds entries to local.db; searches and deletions go from those
 * entries to the index files and on to the data files. A data file that is rewritten without a new
 * build leaves the stored offsets as they were, and several tests use that to set up a stale or
 * half-finished state.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <random>

#include "common/base/locks.h"
#include "common/base/paths.h"
#include "mkdb/delete.h"
#include "mkdb/file_list_update.h"
#include "mkdb/index.h"
#include "mkdb/index_line.h"
#include "mkdb/leftovers.h"
#include "mkdb/search.h"
#include "mkdb/work_counts.h"
#include "support/site.h"

namespace pellar::test {
namespace {

const std::string list_file = contacts + "/local.db";

// A test gets a new fixture, and so a site loaded anew, which is why the expected file numbers
// below start at 0.
struct Files : testing::Test {
  site example;

  // A fatal failure here keeps googletest from running the test's body on a site that did not
  // load.
  void SetUp() override { ASSERT_TRUE(example.load()); }

  static const class_struct& klass() { return class_in("example.com", "contact"); }
  // Throws when there is no list to give, so that an unreadable list is not mistaken for an empty
  // one.
  static file_list entries() { return get_file_list(klass()).value().entries; }

  // Writes the file and indexes it in a build of its own, so a later call adds index files beside
  // those of an earlier one. The name is relative to the contact directory and may hold a path.
  bool index(const std::string& name, std::string_view text) {
    example.write(contacts + "/" + name, text);
    return index_files_by_name(klass(), area("example.com"), example.path(contacts), words{name},
                               {});
  }

  static record_list find(std::string_view line) {
    // A new cache for each search, so that nothing is remembered from before a file was changed.
    file_cache files;
    return search(parse_query(line).value(), files).records;
  }
};

TEST_F(Files, ABuildWritesSortedIndexFilesAndListsThem) {
  ASSERT_TRUE(index("a.txt", "ID:b\nName:10.0.0.0/8\n---\nID:a:z\nName:Jo Smith\n"));
  // An index line holds the record's offset, the number of its data file, a deletion mark, the
  // attribute's number and the key. The first record takes 5 + 16 bytes and the separator 4, so
  // the second begins at 25. The lines are in the order of their keys, not of their offsets.
  EXPECT_EQ(example.read(contacts + "/index-exact-0.ndx"),
            "0:0:0:7:10.0.0.0/8\n25:0:0:1:A:Z\n0:0:0:1:B\n25:0:0:7:JO SMITH\n");
  // Here each number of the address is padded to three digits, so that the order of the bytes is
  // the order of the addresses.
  EXPECT_EQ(example.read(contacts + "/index-cidr-0.ndx"), "0:0:0:7:010.000.000.000/8\n");
  EXPECT_EQ(example.read(contacts + "/index-soundex-0.ndx"), "25:0:0:7:J SMO\n");
  EXPECT_THAT(
      example.read(list_file),
      StartsWith("type:DATA\nfile:example.com/data/contact/a.txt\nfile_no:0\nsize:46\nnum_recs:2\n"
                 "lock:OFF\n---\ntype:EXACT\nfile:example.com/data/contact/index-exact-0.ndx\n"
                 "file_no:1\nsize:60\nnum_recs:6\nlock:OFF\n---\n"));
  // The backup is the list from the write before the last, when its final entry was still locked.
  EXPECT_THAT(example.read(list_file + ".bak"), EndsWith("lock:ON\n"));
  EXPECT_THAT(example.find("tmp\\.|lock|write"), IsEmpty());
}

TEST_F(Files, ABuildWorksOutEachKeyOfAValueOnce) {
  // Only the growth of the counter is compared, so that earlier work in the same process does not
  // matter.
  const long before = mkdb_work.index_keys;
  // The ID and the primary key Email have an exact key each, Name all three kinds.
  ASSERT_TRUE(index("a.txt",
                    "ID:a\nName:Jo Smith\nEmail:jo@example.com\n---\n"
                    "ID:b\nName:Al\nEmail:al@example.com\n"));
  EXPECT_EQ(mkdb_work.index_keys - before, 2 * 5);
}

TEST_F(Files, ADataFileIsListedOnceHoweverItIsNamedAndNotAtAllWithoutLines) {
  // Both names lead to the same file, which must keep a single entry.
  ASSERT_TRUE(index("a.txt", "ID:1\n") && index("../contact/./a.txt", "ID:1\n"));
  // Names that differ in case are two files. The TTL line alone yields no index line.
  ASSERT_TRUE(index("A.txt", "ID:2\n") && index("empty.txt", "TTL:5\n"));
  EXPECT_THAT(filter_file_list(MKDB_DATA_FILE, entries()), SizeIs(2));
  // Three builds wrote an index file each, two of them for a.txt, yet the search below gives its
  // record once.
  EXPECT_THAT(example.find("ndx"),
              ElementsAre(EndsWith("-0.ndx"), EndsWith("-1.ndx"), EndsWith("-2.ndx")));
  EXPECT_THAT(find("1 or 2"), SizeIs(2));
  EXPECT_EQ(records_in_auth_area(area("example.com")), 2);
}

TEST_F(Files, TheSortInMemoryGivesTheBytesOfTheSystemsSort) {
  std::mt19937 random(1);
  std::string lines;
  while (lines.size() < (5 << 20)) {
    // Long enough keys share their first eight bytes and differ after them.
    std::string key(1 + random() % 12, 'A');
    // The alphabet has the colon that also separates the fields of a line, the blank and tab that
    // a sort may treat as field ends, and a byte above 127, whose order depends on the locale and
    // on the sign of char.
    for (char& c : key) c = "AB: \t0\xe9"[random() % 7];
    encode_index_line({off_t(random() % 2000), int(random() % 12), 0, int(random() % 12), key},
                      lines);
  }
  index_fp_struct large(MKDB_EXACT_INDEX_FILE, contacts, "it's -big");
  ASSERT_TRUE(large.append(lines));
  // The file on disk shows that the lines have left memory. Were they still held there, both sides
  // of the comparison could come from the same sort.
  ASSERT_TRUE(file_exists(large.tmp_filename()));
  ASSERT_TRUE(large.sort());
  EXPECT_TRUE(read_file(large.real_filename()) == sort_index_lines(lines));
}

// Records of every shape that a reader meets, with every kind of separator, in random order.
std::string varied_records(unsigned seed, int count) {
  // The seed goes into each ID too, so that files made with different seeds share none.
  std::mt19937 random(seed);
  // The last separator, at 600 bytes, is longer than the 511 that a reader takes at a time.
  const std::array<std::string, 4> separators = {"---\n", "--- more\n", "_new_\n",
                                                 std::string(600, '-') + "\n"};
  std::string text;
  for (int n = 0; n < count; ++n) {
    const std::string id = fmt::format("ID:C{}-{}\n", seed, n);
    const std::string rest = fmt::format("Email:{}@example.com\nCountry:US\n", n);
    // Besides whole records there are some with faults, which draw messages, one that is already
    // marked as deleted, an empty one, and one whose value is longer than a reader's piece.
    const std::array<std::string, 8> shapes = {
        id + fmt::format("Name:{} Smith\n", std::array{"Jo", "Ann", "Lee"}[n % 3]) + rest,
        id + fmt::format("Name:10.{}.0.0/16\n", n % 256) + rest,
        id + "Name:Bad\n" + rest + "Country:USA\nShoe:42\n",
        id + "Name:No Mail\n",
        id + "Name:" + std::string(700, 'a') + "\n" + rest,
        "_D:deleted\n_ame:x\n",
        "",
        id + "Name:Al\r\nPhone:1\r\n" + rest,
    };
    text += shapes[random() % shapes.size()] + separators[random() % separators.size()];
  }
  return text;
}

// Where one build's files and log first differ from another's: printing both whole, at some
// megabytes each, would take more memory than the test has.
std::string first_difference(const std::map<std::string, std::string>& got,
                             const std::map<std::string, std::string>& wanted) {
  for (const auto& [name, text] : wanted) {
    const auto found = got.find(name);
    if (found == got.end()) return name + " is missing";
    const std::string& other = found->second;
    const std::size_t at = std::ranges::mismatch(other, text).in1 - other.begin();
    // Where one text is the start of the other, the mismatch lies at the end of the shorter: abc
    // against abcd gives 3, the size of only one of them, and so counts as a difference.
    if (at == other.size() && at == text.size()) continue;
    // Goes back by up to 80 bytes but not below 0: a difference at byte 30 is shown from 0, one at
    // 200 from 120. The start is never past the end of either text, so neither substr throws.
    const std::size_t from = at - std::min<std::size_t>(at, 80);
    return fmt::format("{} differs from byte {}:\n{}\nagainst\n{}", name, at,
                       other.substr(from, 160), text.substr(from, 160));
  }
  // The first loop goes by the wanted names, so files that exist only in the other build are found
  // here.
  for (const auto& entry : got) {
    if (!wanted.contains(entry.first)) return entry.first + " is one too many";
  }
  return "";
}

TEST_F(Files, ABuildSharedAmongWorkersGivesTheBytesAndMessagesOfOneProcess) {
  const words names = {"a.txt", "b.txt", "none.txt", "remarks.txt"};
  example.write(contacts + "/a.txt", varied_records(1, 400));
  example.write(contacts + "/b.txt", varied_records(2, 300));
  example.write(contacts + "/none.txt", "TTL:5\n---\nTTL:6\n");
  // Far more messages from each worker than one read of them takes.
  std::string remarks;
  for (int n = 0; n < 12000; ++n) {
    remarks += fmt::format("ID:R{0}\nName:Ann\na remark without an attribute, {0}\n---\n", n);
  }
  example.write(contacts + "/remarks.txt", remarks);
  const auto before = example.snapshot(contacts);
  // Gives what the class directory holds after one build, with the log added under a name of its
  // own, so that one comparison covers files and messages.
  const auto build = [&](const index_sharing& sharing) {
    std::map<std::string, std::string> result;
    result["log"] = log_of([&] {
      auto files = build_file_list_by_names(MKDB_DATA_FILE, example.path(contacts), names);
      EXPECT_TRUE(
          index_files(klass(), area("example.com"), std::move(files.value()),
                      {encode_validate_flag(false, false, true), index_prefix, false, sharing}));
    });
    for (const auto& [name, text] : example.snapshot(contacts)) {
      result[name] = text;
      // Removes what the build made, so that the next one starts from the same directory and finds
      // the same numbers free.
      if (!before.contains(name)) example.remove(name);
    }
    return result;
  };
  // No amount of data goes beyond this limit, so this build stays in one process and is the
  // measure for the others.
  const auto alone = build({.shared_from = std::numeric_limits<off_t>::max()});
  // These keep the comparison from passing on too little: b.txt must have drawn messages, and the
  // log must exceed 9 * 65536 = 589824 bytes, so that even nine workers have more than 65536 each
  // on average.
  ASSERT_THAT(alone.at("log"), HasSubstr("b.txt:"));
  ASSERT_GT(alone.at("log").size(), 9 * 65536U);
  ASSERT_THAT(alone.at(list_file), Not(HasSubstr("none.txt")));
  // With too little memory for the lines, the workers write many runs each.
  for (const auto& [workers, memory] : {std::pair{2, 1 << 20}, {5, 1 << 10}, {9, 16 << 10}}) {
    EXPECT_EQ(first_difference(build({0, 1, workers, static_cast<std::size_t>(memory)}), alone), "")
        << workers;
  }
}

TEST_F(Files, ANewIndexFileTakesTheNextFreeNumber) {
  // On disk but not in the list, so the list alone does not tell which numbers are free.
  example.write(contacts + "/index-exact-1.ndx", "left here\n");
  // Its holder runs, so it is no leftover.
  const auto held = dot_lock::take(contacts + "/index-exact-1.ndx", std::chrono::seconds(0));
  // a.txt takes 0, b.txt finds 1 in use and takes 2, and c.txt takes 3.
  for (const std::string name : {"a.txt", "b.txt", "c.txt"}) ASSERT_TRUE(index(name, "ID:1\n"));
  words exact;
  for (const auto& entry : entries()) {
    if (entry.type == MKDB_EXACT_INDEX_FILE) exact.push_back(split_path(entry.filename).file);
  }
  EXPECT_THAT(exact, ElementsAre("index-exact-0.ndx", "index-exact-2.ndx", "index-exact-3.ndx"));
  EXPECT_EQ(example.read(contacts + "/index-exact-1.ndx"), "left here\n");
  EXPECT_THAT(example.find("tmp\\."), IsEmpty());
}

TEST_F(Files, AListCutAtAnyByteIsNeverRewrittenWithoutAnEntryThatItNames) {
  ASSERT_TRUE(index("a.txt", "ID:1\n"));
  const std::string whole = example.read(list_file);
  log_of([&] {
    // Runs from the empty list up to and including the whole one.
    for (std::size_t size = 0; size <= whole.size(); ++size) {
      const std::string cut = whole.substr(0, size);
      example.write(list_file, cut);
      // An update without changes either rewrites the list from what it could read, or refuses.
      if (modify_file_list(klass(), {})) {
        // An entry has six lines with one colon each, so 7 colons mean that a second entry has
        // begun: 1 + (7 - 1) / 6 = 2. An update that succeeds must have kept every entry begun in
        // the cut.
        EXPECT_EQ(entries().size(),
                  count_char(cut, ':') == 0 ? 0 : 1 + (count_char(cut, ':') - 1) / 6)
            << cut;
      } else {
        EXPECT_EQ(example.read(list_file), cut);
      }
    }
  });
  example.write(list_file, whole);
  // The stray line stands between the data file's entry and the index file's. Reading yields one
  // of the two, so an update that wrote this back would lose the other.
  example.replace(list_file, "---\n", "---\n# note\n");
  EXPECT_THAT(log_of([&] {
                EXPECT_THAT(entries(), SizeIs(1));
                EXPECT_FALSE(modify_file_list(klass(), {}));
              }),
              AllOf(HasSubstr("malformed file list line: # note"), HasSubstr("is damaged")));
}

TEST_F(Files, ALostListIsRecoveredFromItsCompanions) {
  ASSERT_TRUE(index("a.txt", "ID:1\n"));
  const std::string older = example.read(list_file);
  ASSERT_TRUE(index("b.txt", "ID:2\n"));
  const std::string newer = example.read(list_file);
  // The last 9 bytes are lock:OFF and its newline, so in the second case the .write file ends
  // cleanly after a line but its last entry is one line short. It is then passed over for the
  // older backup.
  for (const auto& [written, expected] :
       {std::pair{newer, newer}, {newer.substr(0, newer.size() - 9), older}}) {
    example.remove(list_file);
    example.write(list_file + ".bak", older);
    example.write(list_file + ".write", written);
    // Reading alone already finds the right companion while the list is absent; the update after
    // it puts the list back.
    EXPECT_EQ(format_file_list(entries()), expected);
    ASSERT_TRUE(modify_file_list(klass(), {}));
    EXPECT_EQ(example.read(list_file), expected);
  }
}

// The daemon's sweep in its idle time passes over a class that a running program is changing, as a
// long rebuild does: waiting for its lock would hold the program up, and log the lock as lost.
TEST_F(Files, TheIdleSweepPassesOverAClassWhoseListARunningProgramHolds) {
  example.index();
  const std::string left = "/index-exact-900.ndx";
  // The same leftover lies in two classes, and the one without a lock shows that the sweep did
  // run.
  for (const auto& directory : {contacts, networks}) example.write(directory + left, "");
  // A live process for the lock file to name, so that the lock counts as held.
  const process rebuild(command{{"sleep", "600"}});
  example.write(contacts + "/.local.db.write.lock", fmt::format("{}\n", rebuild.pid()));
  EXPECT_THAT(log_of(remove_leftovers_of_primary_areas), Not(HasSubstr("lock")));
  EXPECT_TRUE(example.has(contacts + left));
  EXPECT_TRUE(example.has(contacts + "/.local.db.write.lock"));
  EXPECT_FALSE(example.has(networks + left));
}

// A modification killed with its note left: its new record replaces two stored ones. Only a note
// whose lock no running program holds is settled.
TEST_F(Files, ASweepFinishesOrUndoesAModificationThatEnded) {
  // The second record begins at byte 16: 5 + 7 for the first and 4 for the separator. Marking
  // overwrites bytes without moving any, so these offsets hold in each case.
  const std::string old = "ID:M\nName:a\n---\nID:M\nName:b\n";
  const std::string one_marked = "_D:M\n_ame:a\n---\nID:M\nName:b\n";
  const std::string new_record = "ID:M\nName:c\n";
  // While both old records stand, the sweep takes the new one back. Once one of them is marked, it
  // marks the other and keeps the new one. Where the new file is not listed, the data stays as it
  // is and only the note goes; where its lock is held, the note stays too.
  const struct {
    std::string name;
    std::string old_before, old_after, added_after;
    bool listed, held;
  } cases[] = {
      {"both stand", old, old, "_D:M\n_ame:c\n", true, false},
      {"one is marked", one_marked, "_D:M\n_ame:a\n---\n_D:M\n_ame:b\n", new_record, true, false},
      {"not listed", old, old, new_record, false, false},
      {"its maker runs", old, old, new_record, true, true},
  };
  // Unlike the fixture's index, this leaves the file's contents alone.
  const auto index_listed = [&](const std::string& name) {
    return index_files_by_name(klass(), area("example.com"), example.path(contacts), words{name},
                               {});
  };
  int round = 0;
  for (const auto& [name, old_before, old_after, added_after, listed, held] : cases) {
    SCOPED_TRACE(name);
    const std::string old_file = fmt::format("old{}.txt", ++round);
    const std::string added = fmt::format("2027010100000000{}.abc123.txt", round);
    const std::string note = contacts + "/" + added + ".replaces";
    // Indexed while both records stand, so that the list and the index know both; the state in
    // which the case begins is written over it afterwards.
    ASSERT_TRUE(index(old_file, old));
    example.write(contacts + "/" + old_file, old_before);
    example.write(contacts + "/" + added, new_record);
    ASSERT_TRUE(!listed || index_listed(added));
    const file_list listed_files = entries();
    const auto old_entry = std::ranges::find_if(
        listed_files, [&](const file_struct& entry) { return entry.filename.ends_with(old_file); });
    ASSERT_NE(old_entry, listed_files.end());
    // One line for each replaced record, with its offset and its file, named as the list names it.
    example.write(note, fmt::format("0 {0}\n16 {0}\n", old_entry->filename));
    // Lives to the end of the round, and so through the sweep.
    const std::optional<dot_lock> lock =
        held ? dot_lock::take(contacts + "/" + added, std::chrono::seconds(0)) : std::nullopt;
    log_of([&] { EXPECT_TRUE(remove_leftovers(klass())); });
    EXPECT_EQ(example.read(contacts + "/" + old_file), old_after);
    EXPECT_EQ(example.read(contacts + "/" + added), added_after);
    EXPECT_EQ(example.has(note), held);
  }
}

// A new record that the sweeper may not change is not taken for one that is gone.
TEST_F(Files, ASweepLeavesTheNoteOfAModificationWhoseFilesItMayNotChange) {
  if (getuid() == 0) GTEST_SKIP() << "root may change any file whatever its mode";
  const std::string added = "20270101000000000.abc123.txt";
  const std::string note = contacts + "/" + added + ".replaces";
  ASSERT_TRUE(index("old.txt", "ID:M\nName:a\n"));
  ASSERT_TRUE(index(added, "ID:M\nName:c\n"));
  const file_list listed = entries();
  const auto old = std::ranges::find_if(
      listed, [](const file_struct& entry) { return entry.filename.ends_with("/old.txt"); });
  ASSERT_NE(old, listed.end());
  example.write(note, "0 " + old->filename + "\n");
  // Mode 0200 lets the owner write but not read, so the sweep cannot open the new file. Dropping
  // the note now would leave the old and the new record both standing, with nothing to tell that
  // one replaces the other.
  ASSERT_EQ(chmod(example.path(contacts + "/" + added).c_str(), 0200), 0);
  EXPECT_THAT(log_of([&] { EXPECT_TRUE(remove_leftovers(klass())); }),
              HasSubstr("could not open data file"));
  EXPECT_TRUE(example.has(note));
  // Readable again for the check that follows.
  ASSERT_EQ(chmod(example.path(contacts + "/" + added).c_str(), 0600), 0);
  EXPECT_EQ(example.read(contacts + "/" + added), "ID:M\nName:c\n");
}

TEST_F(Files, AnUpdateLocksUnlocksAndWarnsOfUnknownNumbers) {
  // The new entry is still locked, so get_file leaves it out.
  const auto added = add_single_file(klass(), contacts + "/contacts.txt", MKDB_DATA_FILE, 3);
  ASSERT_TRUE(added);
  EXPECT_THAT(filter_file_list(MKDB_DATA_FILE, get_file("person", "example.com").value()),
              IsEmpty());
  // The unknown number costs a warning and nothing more: the update succeeds, and goes on to the
  // entry given after it.
  EXPECT_EQ(log_of([&] {
              EXPECT_TRUE(modify_file_list(klass(), {.unlock_list = {{.file_no = 9}, *added}}));
            }),
            "warning: failed to lock/unlock file number 9 in master file list\n");
  EXPECT_EQ(records_in_auth_area(area("example.com")), 3);
  EXPECT_EQ(get_dir("person", "example.com"), contacts);
  // Without a class name the answer is the data directory of the whole area.
  EXPECT_EQ(get_dir("", "example.com"), "example.com/data");
}

TEST_F(Files, DeletionMarksExactlyTheRecordThatAReaderSees) {
  const std::string tail(600, 'x');
  log_of([&] {
    ASSERT_TRUE(index("a.txt",
                      "ID:1\n-odd:line\n\nName:" + tail + "\n_NEW_\nID:2\n  ---\nID:3\n---\nID:4"));
    const record_list doomed = find("1 or 2 or 4");
    EXPECT_TRUE(mkdb_delete_record_list(doomed));
    // They are gone, and what is left in their place is not taken for them.
    EXPECT_FALSE(mkdb_delete_record_list(doomed));
  });
  // Marking puts an underscore over the first byte of each piece that a reader takes, and skips
  // empty lines. A piece has at most 511 bytes: "Name:" and 506 bytes of the value fill the first,
  // so the value's byte 506 begins the second and is overwritten. The separators, indented or not,
  // stay as they are.
  EXPECT_EQ(example.read(contacts + "/a.txt"), "_D:1\n_odd:line\n\n_ame:" + tail.substr(0, 506) +
                                                   "_" + tail.substr(507) +
                                                   "\n_NEW_\n_D:2\n  ---\nID:3\n---\n_D:4");
  // Four records less the three deleted.
  EXPECT_EQ(entries().front().num_recs, 1);
}

TEST_F(Files, ARecordThatHasTakenAnothersPlaceIsNotDeleted) {
  ASSERT_TRUE(index("a.txt", "ID:1\n"));
  const record_list doomed = find("1");
  // The new record has the same offset and length, so only its contents tell that it is not the
  // one found.
  ASSERT_TRUE(index("a.txt", "ID:2\n"));
  log_of([&] { EXPECT_FALSE(mkdb_delete_record_list(doomed)); });
  EXPECT_THAT(find("2"), SizeIs(1));
}

// The bytes of the record found still read as that record, but a reader from the start of the file
// no longer begins one there: the separator line before them has been replaced.
TEST_F(Files, ADeletionMarksOnlyWhereARecordBegins) {
  const std::string dashes(600, '-');
  // A separator is judged by the piece too. In the last case 511 letters come before 89 dashes,
  // and the second piece, being all dashes, still ends a record.
  const struct {
    std::string separator;
    std::string changed_to;  // of the same length
    bool still_separates;    // as a reader reads it, in pieces of 511 bytes
  } cases[] = {
      {"---", "x:y", false},
      {"---", "_--", false},
      {"---", "#--", false},
      {"_NEW_", "x:NEW", false},
      {dashes, "x:" + std::string(598, 'y'), false},
      {"---", "---", true},
      {"_new_", "_new_", true},
      {dashes, dashes, true},
      {dashes, std::string(511, 'x') + dashes.substr(511), true},
  };
  int id = 0;
  for (const auto& [separator, changed_to, still_separates] : cases) {
    SCOPED_TRACE(changed_to.substr(0, 8));
    // A file for each case, so that a search for the case's number finds one record.
    const std::string name = fmt::format("{}.txt", ++id);
    const std::string other = fmt::format("ID:o{}\nName:a\n", id);
    const std::string record = fmt::format("ID:{}\nName:b\n", id);
    ASSERT_TRUE(index(name, other + separator + "\n" + record));
    const record_list doomed = find(std::to_string(id));
    ASSERT_THAT(doomed, SizeIs(1));
    const std::string shifted = other + changed_to + "\n" + record;
    // Written without a build, so the index still gives the old offset, at which the record's
    // bytes do stand because the lengths agree.
    example.write(contacts + "/" + name, shifted);
    bool deleted = false;
    log_of([&] { deleted = mkdb_delete_record_list(doomed); });
    EXPECT_EQ(deleted, still_separates);
    EXPECT_EQ(
        example.read(contacts + "/" + name),
        still_separates ? other + changed_to + fmt::format("\n_D:{}\n_ame:b\n", id) : shifted);
  }
}

TEST_F(Files, ADeletionWhoseRecordHasMovedOrGoneFailsAndChangesNothing) {
  ASSERT_TRUE(index("a.txt", "ID:1\n---\nID:2\n"));
  ASSERT_TRUE(index("b.txt", "ID:3\n"));
  const record_list found = find("1 or 2");
  ASSERT_THAT(found, SizeIs(2));
  const file_list listed = entries();
  const int other_file = std::ranges::find_if(listed, [](const file_struct& entry) {
                           return entry.filename.ends_with("/b.txt");
                         })->file_no;
  // The list is included because a deletion also lowers the count of records in it.
  const auto files = [&] {
    return example.read(contacts + "/a.txt") + example.read(contacts + "/b.txt") +
           example.read(list_file);
  };
  // A rebuild gives the files other numbers: the second record's place then lies past the end of a
  // shorter file, and the first one's holds another record.
  for (const std::size_t moved : {1, 0}) {
    // Record 2 lies at offset 9, while b.txt has 5 bytes; at offset 0 of b.txt stands ID:3. Either
    // way the whole list fails, and the record that could have been deleted stays.
    record_list doomed = found;
    doomed[moved].data_file_no = other_file;
    const std::string before = files();
    log_of([&] { EXPECT_FALSE(mkdb_delete_record_list(doomed)) << moved; });
    EXPECT_EQ(files(), before) << moved;
  }
  // A record deleted meanwhile is gone, and its count is not lowered again.
  log_of([&] { ASSERT_TRUE(mkdb_delete_record_list({found[1]})); });
  const std::string before = files();
  // Record 1 could still be deleted, but record 2 is gone already, so the call as a whole must
  // fail.
  log_of([&] { EXPECT_FALSE(mkdb_delete_record_list(found)); });
  EXPECT_EQ(files(), before);
  EXPECT_THAT(find("1 or 2 or 3"), SizeIs(2));
}

TEST_F(Files, OneRecordThatCannotBeDeletedFailsTheListAndTheOthersAreRestored) {
  ASSERT_TRUE(index("a.txt", "ID:1\n---\nID:2\n"));
  record_list doomed = find("1 or 2");
  // No listed file has this number, so one record of the two cannot be deleted, and the other must
  // come out unmarked.
  doomed.back().data_file_no = 7;
  EXPECT_EQ(log_of([&] { EXPECT_FALSE(mkdb_delete_record_list(doomed)); }),
            "error: could not find entry for file with id 7\n");
  EXPECT_EQ(example.read(contacts + "/a.txt"), "ID:1\n---\nID:2\n");
  EXPECT_THAT(find("1 or 2"), SizeIs(2));
  EXPECT_EQ(entries().front().num_recs, 2);

  file_struct exact = entries().back();
  // Marks the index line for offset 0 of file 0 in its third field. The record in the data file
  // stays whole, yet a search no longer gives it.
  ASSERT_TRUE(mkdb_delete_index_entry(exact, 0, 0));
  EXPECT_EQ(example.read(exact.filename), "0:0:1:1:1\n9:0:0:1:2\n");
  EXPECT_THAT(find("1"), IsEmpty());
}

}  // namespace
}  // namespace pellar::test
