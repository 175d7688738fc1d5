/*
 * Follows a record from the bytes of a data file to its checked form, and tests the keys and
 * queries by which records are found. The fixture writes a text to a file and gives a reader on
 * it, which returns a record or a status at each call. Two tests lock that file through a second
 * descriptor, to play a program that is still marking a record as deleted. The tests at the end
 * code words by their sound and parse query lines.
 */
#include <fcntl.h>

#include "common/base/locks.h"
#include "mkdb/data_file.h"
#include "mkdb/index_line.h"
#include "mkdb/metaphon.h"
#include "mkdb/query.h"
#include "mkdb/validate_rec.h"
#include "support/site.h"

namespace pellar::test {
namespace {

struct Records : testing::Test {
  site example;
  // The reader gets only the number of this descriptor, so it is kept here while the reader may
  // use it. Another call of reader_of replaces it, after which the earlier reader must not be
  // used.
  unique_fd fd;

  void SetUp() override { ASSERT_TRUE(example.load()); }

  data_file_reader reader_of(std::string_view text, validate_flags flags = {}) {
    example.write("file", text);
    fd = open_file("file", O_RDONLY);
    return {fd.get(), class_in("example.com", "contact"), area("example.com"), 3, flags};
  }
};

TEST_F(Records, AreReadWithTheirOffsetsAndWrittenUnderTheirFullNames) {
  auto reader =
      reader_of("_D:0\n---\n---\nMail: a:b\nPhone:\n# note\nodd\nSize:9\n_new_\nAA:other\nID:2");
  // This call reports the deleted record as REC_NULL, whereas mkdb_read_next_record goes on until
  // it has a record to return.
  EXPECT_EQ(reader.mkdb_read_record().status, REC_NULL);
  std::optional<record_struct> record;
  EXPECT_THAT(log_of([&] { record = reader.mkdb_read_next_record(); }),
              MatchesRegex("error: malformed data file line: 'odd' [^\n]*\n"
                           "error: attribute name 'Size' not valid for class 'contact'\n"));
  // The deleted record takes 5 bytes and the two separators 4 each.
  EXPECT_EQ(record->offset, 13);
  // Mail is written as Email, only the first colon ends the name, and the empty Phone is left out.
  // The area comes from the reader here, while the next record names its own.
  EXPECT_EQ(mkdb_write_record(*record), "Auth-Area:example.com\nClass-Name:contact\nEmail:a:b\n");
  EXPECT_EQ(mkdb_write_record(*reader.mkdb_read_next_record()),
            "Class-Name:contact\nAuth-Area:other\nID:2\n");
  EXPECT_EQ(reader.mkdb_read_record().status, REC_EOF);
}

TEST_F(Records, OneThatIsHalfMarkedIsReadAgainOnceItsMarkerIsDone) {
  auto reader = reader_of("_rivate:ON\nName:Secret\n");
  const unique_fd marker = open_file("file", O_RDWR);
  auto lock = kernel_lock::take(marker.get(), kernel_lock::exclusive, placeholder_wait, "file");
  // Declared after the descriptor and the lock that it uses, so it is joined before they are
  // destroyed.
  const std::jthread finish([&] {
    const auto inode = fmt::format(":{} ", get_fd_status(marker.get())->st_ino);
    // The kernel lists both the holder of the lock and the reader that waits for it.
    eventually([&] {
      const std::string locks = read_file("/proc/locks").value();
      // Two different positions mean that the inode is listed at least twice.
      return locks.find(inode) != locks.rfind(inode);
    });
    // Twelve bytes from the start of the file: the last falls on the N of Name and completes the
    // mark. This must come before the lock is released, or the reader could find the record half
    // marked again.
    EXPECT_TRUE(write_all(marker.get(), "_rivate:ON\n_"));
    lock.reset();
  });
  EXPECT_EQ(reader.mkdb_read_record().status, REC_EOF);
}

TEST_F(Records, OneThatIsHalfMarkedFailsTheReadingWhenItsMarkerDoesNotFinish) {
  auto reader = reader_of("_rivate:ON\nName:Secret\n");
  const unique_fd marker = open_file("file", O_RDWR);
  // Held to the end of the test, so that the reader's wait runs out.
  const auto lock =
      kernel_lock::take(marker.get(), kernel_lock::exclusive, placeholder_wait, "file");
  EXPECT_THAT(log_of([&] { EXPECT_EQ(reader.mkdb_read_record().status, REC_FATAL); }),
              HasSubstr("gave up waiting for the lock on 'a data file'"));
  EXPECT_TRUE(reader.failed());
}

TEST_F(Records, ValidationReportsTheFirstFaultOrAll) {
  auto record = *reader_of("ID:1\nID:2\nID:3\nCountry:usa\n").mkdb_read_next_record();
  EXPECT_EQ(log_of([&] {
              // The check also changes the record: usa appears in capitals in the message below.
              const auto fault = check_record(record, client_validation);
              EXPECT_EQ(fault->err_no, MISSING_REQ_ATTRIB);
              EXPECT_EQ(fault->detail, "Name");
              EXPECT_TRUE(check_record(record, encode_validate_flag(true, false, true)));
            }),
            "");
  EXPECT_THAT(
      log_of([&] { EXPECT_TRUE(check_record(record, encode_validate_flag(false, false, true))); }),
      MatchesRegex(".*missing: Name .*missing: Email .*'ID' cannot be repeated .*"
                   "invalid attribute format: <Country:USA> .*"));

  std::string value = "abc";
  // A format without the prefix, or with a pattern that does not compile, accepts the value and
  // leaves it alone.
  EXPECT_TRUE(validate_format("three letters", value) && validate_format("re:(", value));
  EXPECT_EQ(value, "abc");
  // The small letters pass a pattern of capitals, and the value is turned into capitals.
  EXPECT_TRUE(validate_format("RE: ^[A-Z]+$", value));
  EXPECT_EQ(value, "ABC");
}

// For a transfer, which sends the values as they are stored.
TEST_F(Records, AJudgedRecordHasTheFaultOfACheckedOneAndKeepsItsValues) {
  for (const auto* text : {"ID:1\nName:A\nEmail:a\nCountry:de\n",
                           "ID:1\nName:A\nEmail:a\n"
                           "Country:usa\n",
                           "ID:1\nName:A\nCountry:de\n"}) {
    const record_struct record = *reader_of(text).mkdb_read_next_record();
    // check_record may rewrite values, so it gets a copy, and the original is compared with the
    // text below.
    record_struct checked = record;
    const auto fault = find_record_fault(record, {.validate = true, .quiet = true});
    const auto expected = check_record(checked, {.validate = true, .quiet = true});
    EXPECT_EQ(fault.value_or(client_error{}).detail, expected.value_or(client_error{}).detail)
        << text;
    EXPECT_THAT(mkdb_write_record(record), EndsWith(text));
  }
}

TEST(Keys, WordsAreCodedByTheirSound) {
  // A code has at most five letters: Christopher ends at KRSTF, without the R that closes the code
  // of Xavier.
  const std::pair<const char*, const char*> cases[] = {
      {"Thompson", "OMPSN"}, {"Thumb", "OMB"},  {"Knight", "NFT"},        {"Wright", "RFT"},
      {"White", "WT"},       {"Aeon", "EN"},    {"Xavier", "SFR"},        {"Philips", "FLPS"},
      {"Church", "XRX"},     {"Chris", "KRS"},  {"Schmidt", "SKMTT"},     {"Science", "SNS"},
      {"Judge", "JJ"},       {"Sign", "SKN"},   {"Signed", "SNT"},        {"Taxi", "TKI"},
      {"Bough", "B"},        {"Budd", "BT"},    {"Accept", "AKSPT"},      {"Hugh", "HF"},
      {"O'Brien", "OBRN"},   {"Xerox", "SRK"},  {"Christopher", "KRSTF"}, {"Yellow", "YL"},
      {"Ghana", "KN"},       {"Nation", "NXN"}, {"Match", "MX"},          {"Gem", "JM"},
  };
  for (const auto& [word, code] : cases) EXPECT_EQ(metaphone(word), code) << word;
  EXPECT_FALSE(metaphone("123"));
  EXPECT_EQ(soundex_index("Jones & Co."), "JNS K");
  // The apostrophe parts two words here, and the w yields no code, which leaves two blanks in a
  // row.
  EXPECT_EQ(soundex_index("O'Brien w Smith"), "O BRN  SMO");
  EXPECT_EQ(soundex_index("10.0.0.0/8"), "");
}

TEST_F(Records, QueriesParseIntoBranchesOfTerms) {
  const auto query =
      parse_query("person name = foo* and mail=\"new york\" or *bar* OR id or aa != x");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->class_name, "PERSON");
  // "And" binds more tightly than "or", so the line has four branches, the first with two terms.
  // The lone id is taken as a value.
  const std::vector<and_list> expected = {
      {{"NAME", "FOO", MKDB_BINARY_SEARCH, MKDB_PARTIAL_COMPARE}, {"MAIL", "NEW YORK"}},
      {{"", "BAR", MKDB_FULL_SCAN, MKDB_SUBSTR_COMPARE}},
      {{"", "ID"}},
      {{"AA", "X", MKDB_BINARY_SEARCH, MKDB_NOT_FULL_COMPARE}},
  };
  EXPECT_EQ(query->query_tree, expected);
  EXPECT_THAT(display_query(*query), StartsWith("query: class restrictor 'PERSON'\n"
                                                " val: 'FOO' attr: 'NAME' (partial) \n -and-\n"));
  // Only the first term of the first branch is printed.
  EXPECT_EQ(print_query_details(*query),
            "Class-Name: PERSON\nAttribute-Name: NAME\nSearch-Value: FOO\n");

  // Quotes or a leading blank make a plain value of domain, which is refused on its own below;
  // likewise id after an equals sign needs its quotes.
  const std::pair<const char*, const char*> values[] = {
      {"\"domain\"", "DOMAIN"}, {"andrew", "ANDREW"}, {"and*", "AND"},       {"a\"b!", "AB!"},
      {"\"a=b \"*", "A=B "},    {"\"\"", ""},         {"name=\"id\"", "ID"}, {" domain", "DOMAIN"},
  };
  for (const auto& [line, value] : values) {
    EXPECT_EQ(parse_query(line).value().query_tree.at(0).at(0).search_value, value) << line;
  }
  for (const auto* line : {"", "domain", "*", "a*b", "a b", "and a", "a or", "name!=x", "name=id",
                           "nonesuch=x", "name=", "\"a b"}) {
    EXPECT_FALSE(parse_query(line)) << line;
  }
}

}  // namespace
}  // namespace pellar::test
