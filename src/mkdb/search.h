// Finding the records that a query selects. Hits come in the order of areas, classes, OR branches,
// keys (for a network, its own and then the ever wider ones around it), index files and index
// lines, each record once.
#pragma once

#include <functional>

#include "mkdb/file_cache.h"
#include "mkdb/query.h"
#include "mkdb/records.h"

namespace pellar {

enum ret_code_type {
  SEARCH_SUCCESSFUL = 0,
  HIT_LIMIT_EXCEEDED = 1,  // there was at least one more
  UNKNOWN_SEARCH_ERROR = -3,
};

using record_test = std::function<bool(const record_struct&)>;

// The tests below are asked once for each record that a search of a class reads, before any term
// is compared with the record, so that what they cost does not depend on what the record holds;
// `may_see_private` only of a record that `accept` takes. A record that they refuse is not read
// again in that search.
struct search_options {
  int max_hits = 0;  // 0: no limit; below 0: nothing is searched
  bool by_sound = true;
  // The session asks again, so reading a large file once to learn its layout pays.
  bool session_is_held = false;
  // When it refuses a record, the record's private attributes match no term, and a record that is
  // private as a whole is no hit. Each hit carries the verdict in `private_visible`, so that
  // nobody need ask again; without this test it is true.
  record_test may_see_private{};
  // Whether the index lines of private attributes lead to records at all. Asked at most once for
  // a class, and only when a term may meet such lines: one that names a private indexed attribute,
  // or names no attribute in a class that indexes one. Without it they do.
  std::function<bool()> private_keys_usable{};
  // Only records that it accepts are hits.
  record_test accept{};
};

// What the asker of a search may see of a record: whether it is found at all, and with its
// private values. The searches decide by it, and so does whatever else shows records to a client.
struct verdict {
  bool accepted = false;
  bool sees_private = false;
};
[[nodiscard]] verdict judge_record(const search_options& options, const record_struct& record);

struct search_result {
  record_list records{};  // after an error, those found before it
  ret_code_type ret_code = SEARCH_SUCCESSFUL;
  int hit_count = 0;  // -1 when there was nothing to search in
  long records_read = 0;
  long index_lines_read = 0;  // walked from where the search for a key led
};

[[nodiscard]] search_result search(const query_struct& query, file_cache& files,
                                   const search_options& options = {});
// The same in one class, whatever class and area the query names.
[[nodiscard]] search_result search_class(const query_struct& query, auth_area_struct& auth_area,
                                         const class_struct& klass, file_cache& files,
                                         const search_options& options = {});

// Hands every record of the class's unlocked data files to `visit`, until that gives false. The
// result is false, and logged, when the list or a file could not be read to its end.
[[nodiscard]] bool scan_class(auth_area_struct& auth_area, const class_struct& klass,
                              const record_test& visit);

}  // namespace pellar
