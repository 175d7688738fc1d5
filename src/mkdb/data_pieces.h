// Cutting data files into pieces that separate processes can read, each from a record of its own
// to the next piece's first record. A reader that starts where a piece starts sees the records and
// the line numbers that a reader from the beginning of the file would see there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <vector>

#include "mkdb/fileinfo.h"

namespace pellar {

inline constexpr off_t to_the_end = std::numeric_limits<off_t>::max();

struct data_piece {
  std::size_t file;  // in the list of data files
  off_t begin;
  off_t end;  // to_the_end for the last piece of a file, which may have grown meanwhile
};

// The data files in `shares` runs of pieces of about the same size, in the files' order; a run may
// be empty. `line_limit` is the longest line that the reader takes whole.
std::vector<std::vector<data_piece>> share_data_files(const file_list& files, int shares,
                                                      std::size_t line_limit);

// The position after the first separator line that begins at or after `from`, or the end of the
// file. Only a short separator at the start of a line counts, which no reader can take otherwise.
off_t next_record_start(int fd, off_t from, std::size_t line_limit);

// The number of lines, as the reader counts them, before `end`, which begins a line.
long count_lines_before(int fd, off_t end, std::size_t line_limit);

}  // namespace pellar
