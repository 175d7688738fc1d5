// pellar_indexer: enters data files in their classes' master file lists and indexes them.
#include <optional>
#include <vector>

#include "common/base/paths.h"
#include "common/config/auth_area.h"
#include "common/config/settings.h"
#include "mkdb/file_list_update.h"
#include "mkdb/index.h"
#include "mkdb/leftovers.h"
#include "tools/tool.h"

namespace pellar {
namespace {

constexpr std::string_view usage = R"(usage:
 file list mode:
   {0} [-c config_file] -C class -A auth_area [-ivqn] files...

 suffix mode:
   {0} [-c config_file] [-C class] [-A auth_area] [-ivqn] -s suffix

 options:
   -c config_file: location of the base (pellard) configuration file
   -C class_name: restrict to this class; required for file list mode
   -A auth_area_name: restrict to this auth area; required for file list
   -i initialize: remove all old index files first
   -v: verbose
   -q: quiet
   -n: no validity checks
)";

struct indexer_options {
  std::string config_file;
  selection selected;
  std::optional<std::string> suffix;
  std::vector<std::string> files;
  std::string base_dir = current_directory();
  bool init_flag = false;
  bool validate = true;
  bool quiet = false;
};

std::optional<indexer_options> parse_command_line(int argc, char** argv) {
  indexer_options options;
  for (int letter = 0; (letter = getopt(argc, argv, "c:C:A:s:iqvn")) != -1;) {
    switch (letter) {
      case 'c':
        options.config_file = optarg;
        break;
      case 'C':
        options.selected.class_name = optarg;
        break;
      case 'A':
        options.selected.aa_name = optarg;
        break;
      case 's':
        options.suffix = optarg;
        break;
      case 'i':
        options.init_flag = true;
        break;
      case 'q':
      case 'v':
        options.quiet = letter == 'q';
        set_verbosity(options.quiet ? L_LOG_ALERT : L_LOG_INFO);
        break;
      case 'n':
        options.validate = false;
        break;
      default:
        return std::nullopt;
    }
  }
  options.files.assign(argv + optind, argv + argc);
  const bool names_class =
      !options.selected.class_name.empty() && !options.selected.aa_name.empty();
  const bool valid = options.suffix ? options.files.empty() : !options.files.empty() && names_class;
  return valid ? std::optional(options) : std::nullopt;
}

// Whether there was anything to remove; nothing after a failure.
std::optional<bool> delete_index_files(const class_struct& klass) {
  const auto lock = lock_master_file_list(klass);
  auto list = lock ? get_file_list(klass) : std::nullopt;
  // Before the list goes, while it still tells a registration's files from a killed one's.
  if (list && list->complete) remove_leftovers(klass, list->entries);
  const auto index_files =
      list ? filter_file_list(MKDB_ALL_INDEX_FILES, list->entries) : file_list();
  if (list && list->complete && index_files.empty()) return false;
  // The list goes first, so that no search is sent to a file that is gone.
  if (!list || !unlink_master_file_list(klass)) {
    pellard_log(L_LOG_WARNING, MKDB, "could not delete index files");
    return std::nullopt;
  }
  unlink_file_list(index_files);
  return true;
}

bool index_class(auth_area_struct& area, const class_struct& klass,
                 const indexer_options& options) {
  const auto cleared = options.init_flag ? delete_index_files(klass) : false;
  if (!cleared) return false;
  const auto validation =
      options.validate ? encode_validate_flag(options.quiet, false, true) : validate_flags();
  if (options.suffix
          ? index_files_by_suffix(klass, area, *options.suffix, validation)
          : index_files_by_name(klass, area, options.base_dir, options.files, validation)) {
    return true;
  }
  if (*cleared) {
    complain("error: the old index of class '{}' in auth area '{}' is gone; index it again",
             klass.name, area.name);
  }
  return false;
}

bool run_index(const indexer_options& options) {
  const selection& selected = options.selected;
  if (!options.suffix && find_auth_area_by_name(selected.aa_name) == nullptr) {
    return complain("error: authority area '{}' is not found", selected.aa_name);
  }
  if (options.suffix == "") return complain("error: the suffix is empty");
  return for_each_class(selected, [&](auth_area_struct& area, const class_struct* klass) {
    if (klass == nullptr) {
      return complain("error: class '{}' is not found in auth area '{}'", selected.class_name,
                      area.name);
    }
    // Before -i can remove anything.
    for (const auto& name : options.files) {
      if (!file_exists(path_rel_to_full(name, options.base_dir))) {
        return complain("error: data file '{}' is not found", name);
      }
    }
    return index_class(area, *klass, options);
  });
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
  const bool indexed = run_index(*options);
  if (!options->quiet) say(indexed ? "done." : "indexing failed");
  return indexed ? 0 : exit_failed;
}
