// pellar_deleter: deletes the records that a query finds.
#include <optional>
#include <vector>

#include "common/base/line_reader.h"
#include "common/config/settings.h"
#include "mkdb/area_locks.h"
#include "mkdb/delete.h"
#include "mkdb/search.h"
#include "tools/tool.h"

namespace pellar {
namespace {

constexpr std::string_view usage = R"(usage:
   {} [-c config_file] [-l #] [-nq] <query>
 options:
   -c config_file: location of the base (pellard) configuration file
   -l set limit: sets the limit (max number of objects) for the query
                 default is 1
   -n trial run: don't actually delete anything
   -q quit: just delete, don't ask.
)";

struct deleter_options {
  std::string config_file;
  std::vector<std::string> words;
  int limit = 1;
  bool quiet = false;
  bool fake = false;
};

std::optional<deleter_options> parse_command_line(int argc, char** argv) {
  deleter_options options;
  for (int letter = 0; (letter = getopt(argc, argv, "c:l:qn")) != -1;) {
    switch (letter) {
      case 'c':
        options.config_file = optarg;
        break;
      case 'l':
        if (!is_count(optarg)) return std::nullopt;
        options.limit = to_int(optarg);
        break;
      case 'q':
        options.quiet = true;
        set_verbosity(L_LOG_ALERT);
        break;
      case 'n':
        options.fake = true;
        set_verbosity(L_LOG_INFO);
        break;
      default:
        return std::nullopt;
    }
  }
  options.words.assign(argv + optind, argv + argc);
  return options.words.empty() ? std::nullopt : std::optional(options);
}

std::string assemble_query_string(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!word.empty()) text += word + ' ';
  }
  if (text.size() <= max_line) return std::string(trim(text));
  // Leaving a word out would change what is deleted.
  complain("error: the query is too long; no objects deleted");
  return {};
}

// Nothing when the search failed.
std::optional<record_list> query_for_records(const std::string& query_string, int limit) {
  const auto query = parse_query(query_string);
  if (!query) {
    print_error(INVALID_QUERY_SYNTAX);
    flush_output();
    log_failure(UNKNOWN, "could not parse: '{}'", strupr(query_string));
    return record_list();
  }
  // What the query finds in the other areas alone need not be what it means: a limit of one takes
  // the first record found.
  if (!name_left_out_areas({}, "searched")) return std::nullopt;
  file_cache files;
  auto result = search(*query, files, {.max_hits = limit});
  if (result.ret_code == UNKNOWN_SEARCH_ERROR) return std::nullopt;
  if (result.records.empty()) {
    pellard_log(L_LOG_WARNING, UNKNOWN, "no objects found for query '{}'", strupr(query_string));
  }
  return std::move(result.records);
}

// A record that cannot be shown is not deleted, nor counted.
void show_result_list(record_list& records) {
  std::erase_if(records, [](const record_struct& record) {
    const bool has_id = !value_of(record, "ID").empty();
    if (!has_id) log_failure(UNKNOWN, "record found without an ID!");
    return !has_id;
  });
  if (!records.empty()) say(fmt::format("Total: {} record(s) will be deleted", records.size()));
  for (const auto& record : records) say(fmt::format(" ID: {}", value_of(record, "ID")));
}

bool is_confirmed(std::size_t total) {
  print_to(STDOUT_FILENO, "OK to delete {} objects? ", total);
  char answer = 0;
  return read(STDIN_FILENO, &answer, 1) == 1 && to_upper(answer) == 'Y';
}

// Under the locks of the records' areas, as a registration changes them; not while the operator is
// asked, which would hold registrations up. A record that has changed or moved since it was shown
// is not deleted, and then none is.
bool delete_records(const record_list& records) {
  const lock_wait_allowance allowance(placeholder_wait);
  std::vector<const auth_area_struct*> areas;
  for (const auto& record : records) {
    if (std::ranges::count(areas, record.auth_area) == 0) areas.push_back(record.auth_area);
  }
  const auto locks = lock_areas(areas);
  return locks && mkdb_delete_record_list(records);
}

bool run_deleter(const std::string& query_string, const deleter_options& options) {
  say(fmt::format("debug: query string = '{}'", query_string));
  auto records = query_for_records(query_string, options.limit);
  if (!records) return complain("error: the search failed; no objects deleted");
  if (!options.quiet || options.fake) show_result_list(*records);
  const std::size_t total = records->size();
  if (total == 0 || options.fake || (!options.quiet && !is_confirmed(total))) {
    say("no objects deleted.");
    return true;
  }
  return delete_records(*records);
}

}  // namespace
}  // namespace pellar

int main(int argc, char** argv) {
  using namespace pellar;
  init_server_config_data();
  const auto options = parse_command_line(argc, argv);
  if (!options) {
    print_to(STDERR_FILENO, usage, argv[0]);
    return exit_usage;
  }
  if (!enter_site(options->config_file)) return exit_failed;
  const std::string query_string = assemble_query_string(options->words);
  if (query_string.empty()) return exit_failed;
  const bool succeeded = run_deleter(query_string, *options);
  if (!options->quiet) say(succeeded ? "done." : "deletions failed");
  return succeeded ? 0 : exit_failed;
}
