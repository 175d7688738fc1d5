/*
 * Checks when a file's status, taken later, still proves that what was read from it is current.
 * Each case makes a reading from one status at second 100 and asks it about another. The two must
 * agree in inode, size and times, and the file must have been old enough when it was read, unless
 * it was held open since.
 */
#include "mkdb/kept_file.h"

#include <gmock/gmock.h>

namespace pellar::test {
namespace {

// Sets the modification and the change time alike, so a case with another time differs in both.
file_status status_of(ino_t inode, off_t size, time_t seconds, long nanoseconds = 0) {
  file_status status{};
  status.st_dev = 1;
  status.st_ino = inode;
  status.st_size = size;
  status.st_mtim = {seconds, nanoseconds};
  status.st_ctim = {seconds, nanoseconds};
  return status;
}

// A file read at second 100, and found later with a status; whether it may stand for it. Times of
// whole seconds need more than a second; finer ones more than a tenth.
TEST(FileReading, AStatusVouchesForAFileOnlyOnceItWasOlderThanItsFileSystemsTimesTellWhenRead) {
  struct instance {
    const char* what;
    file_status read;
    file_status now;
    // Waives the demand on the age but not the comparison: another inode, size or time still
    // fails.
    bool held_open;
    bool holds;
  };
  const auto cases = std::to_array<instance>({
      {"unchanged, written long before", status_of(7, 40, 90), status_of(7, 40, 90), false, true},
      {"unchanged, written just before", status_of(7, 40, 99), status_of(7, 40, 99), false, false},
      {"written in the same second, on whole seconds", status_of(7, 40, 100), status_of(7, 40, 100),
       false, false},
      {"written in the same second, with finer times", status_of(7, 40, 100, 5),
       status_of(7, 40, 100, 5), false, false},
      {"written a fifth of a second before, with finer times", status_of(7, 40, 99, 800'000'000),
       status_of(7, 40, 99, 800'000'000), false, true},
      {"written a twentieth of a second before, with finer times",
       status_of(7, 40, 99, 950'000'000), status_of(7, 40, 99, 950'000'000), false, false},
      {"written a fifth of a second before, on whole seconds", status_of(7, 40, 99),
       status_of(7, 40, 99), false, false},
      {"written just before and held open since", status_of(7, 40, 100), status_of(7, 40, 100),
       true, true},
      {"another inode", status_of(7, 40, 90), status_of(8, 40, 90), true, false},
      {"another size", status_of(7, 40, 90), status_of(7, 41, 90), true, false},
      {"other times", status_of(7, 40, 90), status_of(7, 40, 90, 1), true, false},
  });
  for (const auto& [what, read, now, held_open, holds] : cases) {
    // A write at 99.8 is 0.2 before the reading, more than a tenth, and holds; one at 99.95 is
    // 0.05 before it and does not.
    EXPECT_EQ(file_reading(read, 100).still_holds(now, held_open), holds) << what;
  }
}

}  // namespace
}  // namespace pellar::test
