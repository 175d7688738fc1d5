// pellar_indexer: enters data files in their classes' master file lists and indexes them.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/base/locks.h"
#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/config/auth_area.h"
#include "common/config/settings.h"
#include "mkdb/index.h"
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

// What the command line asks for. A suffix that is present, even an empty one, selects suffix
// mode. base_dir is taken when the struct is built, before enter_site runs, so that relative data
// file names refer to the directory the tool was started in.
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
        // The two options undo each other and the last one wins: "-q -v" ends with quiet off and
        // the verbosity at L_LOG_INFO.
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
  // Suffix mode takes no file names, while file list mode needs at least one and both -C and -A.
  // So "-s .txt a.txt" is refused, and so is "-C host a.txt".
  const bool valid = options.suffix ? options.files.empty() : !options.files.empty() && names_class;
  return valid ? std::optional(options) : std::nullopt;
}

// Registrations, deletions and the deleter lock the area too, so none of them changes the class
// while it is indexed, and none checks a record against an index that is not yet whole.
bool index_class(auth_area_struct& area, const class_struct& klass,
                 const indexer_options& options) {
  // The lock is held until this function returns, and so for the whole of the indexing below.
  const auto area_lock = directory_lock::take(area.data_dir, file_lock_wait);
  if (!area_lock) return complain("error: could not lock auth area '{}'", area.name);
  const auto validation =
      options.validate ? encode_validate_flag(options.quiet, false, true) : validate_flags();
  return options.suffix
             ? index_files_by_suffix(klass, area, *options.suffix, validation, options.init_flag)
             : index_files_by_name(klass, area, options.base_dir, options.files, validation,
                                   options.init_flag);
}

bool run_index(const indexer_options& options) {
  const selection& selected = options.selected;
  // File list mode names a single area, which is looked up here first. If name_left_out_areas
  // returns false, the second complaint is skipped; the result is false either way.
  if (!options.suffix && find_auth_area_by_name(selected.aa_name) == nullptr) {
    return name_left_out_areas(selected, "indexed") &&
           complain("error: authority area '{}' is not found", selected.aa_name);
  }
  // Without -s the optional is empty and does not equal "", so file list mode passes this test.
  if (options.suffix == "") return complain("error: the suffix is empty");
  const auto index = [&](auth_area_struct& area, const class_struct* klass) {
    // for_each_class may hand over a null class, which has to be caught before index_class is
    // given a reference to it.
    if (klass == nullptr) {
      return complain("error: class '{}' is not found in auth area '{}'", selected.class_name,
                      area.name);
    }
    // Every name is checked before the first file is indexed, so one mistyped name stops the class
    // before its indexing begins. In suffix mode the list is empty and the loop does nothing.
    for (const auto& name : options.files) {
      if (!file_exists(path_rel_to_full(name, options.base_dir))) {
        return complain("error: data file '{}' is not found", name);
      }
    }
    return index_class(area, *klass, options);
  };
  // An area that the configuration left out is not indexed, not even its sound classes: the server
  // leaves it out too, and its classes are indexed once it is mended.
  return for_each_class(selected, "indexed", index);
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
  // With -q neither closing line is printed, so a script has to go by the exit status.
  if (!options->quiet) say(indexed ? "done." : "indexing failed");
  return indexed ? 0 : exit_failed;
}
