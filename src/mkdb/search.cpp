/*
 * Runs a query over areas and classes and leaves the matching within a class to add_class_hits. A
 * search first picks the areas, then in each the one class meant or the classes open to a general
 * query. One result is passed through all these calls, and its code stops the walk as soon as it
 * is no longer success. A class can also be searched directly, or scanned record by record from
 * its data files without any query.
 */
#include "mkdb/search.h"

#include "common/base/log.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "mkdb/class_search.h"
#include "mkdb/data_file.h"

namespace pellar {
namespace {

// Nothing, and logged, when there is no area to search.
std::optional<std::vector<auth_area_struct*>> areas_of(const query_struct& query) {
  std::vector<auth_area_struct*> areas;
  // A named area wins over the class name, which is then looked up later, inside that area.
  if (!query.auth_area_name.empty()) {
    if (auto* area = find_auth_area_by_name(query.auth_area_name)) return std::vector{area};
    log_failure(MKDB, "search: auth_area '{}' unknown", query.auth_area_name);
  } else if (!query.class_name.empty()) {
    if (const auto* ref = find_global_class_by_name(query.class_name)) return ref->auth_area_list;
    log_failure(MKDB, "mkdb: search: class '{}' unknown", query.class_name);
  } else {
    // A secondary area that is still waiting for its master must not hide the others.
    for (auto& area : get_auth_area_list()) {
      if (area.schema) areas.push_back(&area);
    }
    // When areas exist but none has a schema yet, the list is empty and still valid: the search
    // succeeds with 0 hits instead of failing.
    if (!get_auth_area_list().empty()) return areas;
    log_failure(MKDB, "search: no authority areas found");
  }
  return std::nullopt;
}

// The word may be an alias that only another area gives the class.
const class_struct* class_meant_by(const auth_area_struct& area, std::string_view word) {
  // The area's own names come first. A word that the global lookup does not know either leaves
  // `ref` null, so no class matches and the result is null.
  if (const auto* klass = find_class_by_name(area, word)) return klass;
  const class_ref_struct* const ref = find_global_class_by_name(word);
  return find_element(area.schema->class_list, [&](const class_struct& klass) {
    return ref != nullptr && ref->is_called(klass.name);
  });
}

void search_auth_area(const query_struct& query, auth_area_struct& area, file_cache& files,
                      const search_options& options, search_result& result) {
  // Areas reached by their name or through a class have not been tested for a schema; just the
  // walk over every area leaves those without one out.
  if (!area.schema) {
    log_failure(MKDB, "search_auth_area: could not find auth area or schema");
    result.ret_code = UNKNOWN_SEARCH_ERROR;
  } else if (query.class_name.empty()) {
    for (const auto& klass : area.schema->class_list) {
      // The code is tested before each class because the class before may have ended the search.
      // Records of "referral" are found when the query names that class.
      if (result.ret_code != SEARCH_SUCCESSFUL || iequals(klass.name, "referral")) continue;
      add_class_hits(query, area, klass, files, options, result);
    }
  } else if (const auto* klass = class_meant_by(area, query.class_name)) {
    add_class_hits(query, area, *klass, files, options, result);
  } else {
    log_failure(MKDB, "search_auth_area: could not find class '{}'", query.class_name);
    result.ret_code = UNKNOWN_SEARCH_ERROR;
  }
}

}  // namespace

search_result search(const query_struct& query, file_cache& files, const search_options& options) {
  search_result result;
  // A negative limit gives an empty success, not an error.
  if (options.max_hits < 0) return result;
  const auto areas = areas_of(query);
  // The count of -1 tells this case from a search that ran and found nothing.
  if (!areas) return {{}, UNKNOWN_SEARCH_ERROR, -1};
  for (auth_area_struct* area : *areas) {
    if (result.ret_code == SEARCH_SUCCESSFUL)
      search_auth_area(query, *area, files, options, result);
  }
  return result;
}

search_result search_class(const query_struct& query, auth_area_struct& auth_area,
                           const class_struct& klass, file_cache& files,
                           const search_options& options) {
  search_result result;
  if (options.max_hits >= 0) add_class_hits(query, auth_area, klass, files, options, result);
  return result;
}

bool scan_class(auth_area_struct& auth_area, const class_struct& klass, const record_test& visit) {
  const auto list = get_file_list(klass);
  if (!list) return false;
  // Going on with a damaged list could miss data files unnoticed, and the caller would take the
  // scan for a full one.
  if (!list->complete) {
    return log_failure(MKDB, "master file list '{}' is damaged", master_file_path(klass, MFL_READ));
  }
  for (const auto& file : filter_file_list(MKDB_DATA_FILE, list->entries)) {
    // The reader works on this descriptor without owning it through `fd`, so `fd` is declared
    // first and closed after the reader is gone.
    const unique_fd fd = open_file(file.filename, O_RDONLY);
    if (!fd) return log_failure(MKDB, "could not open file '{}': {}", file.filename, errno_text());
    data_file_reader reader(fd.get(), klass, auth_area, file.file_no, {}, file.filename);
    while (const auto record = reader.mkdb_read_next_record()) {
      // A stop asked for by the visitor counts as success, and the files left are not opened.
      if (!visit(*record)) return true;
    }
    // The loop ends in the same way at the end of the file and on a read error, so the reader must
    // be asked which it was.
    if (reader.failed()) {
      return log_failure(MKDB, "could not read file '{}': {}", file.filename, errno_text());
    }
  }
  return true;
}

}  // namespace pellar
