// pellar_repack: merges the index files that registrations and indexer runs have piled up.
#include <optional>

#include "common/config/settings.h"
#include "tools/pellar_repack/repack.h"

namespace pellar {
namespace {

constexpr std::string_view usage = R"(Usage:
   {} [-c config_file] [-C class] [-A auth_area] [-m size limit] [-s substring ] [-vndN]

 options:
   -c config_file: location of configuration file
   -C class_name: restrict to this class
   -A auth_area_name: restrict to this auth area
   -m size limit.  Only repack files less than this (bytes).
   -s substring.  Only repack files that contain this substring in its path.
   -v: verbose
   -n: no validate check
   -d: do not delete files
   -N: dry run
)";

// Starts from the defaults of repack_options_struct and changes only what an option names. A
// repeated option overrides its earlier value.
std::optional<repack_options_struct> parse_command_line(int argc, char** argv) {
  repack_options_struct options;
  for (int letter = 0; (letter = getopt(argc, argv, "c:C:A:vnNdm:s:")) != -1;) {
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
      case 'm':
        // Checked before the conversion, so that a value that is not a count leads to the usage
        // text and not to a run with some other limit.
        if (!is_count(optarg)) return std::nullopt;
        options.size_threshold = to_long(optarg);
        break;
      case 's':
        options.substring = optarg;
        break;
      case 'v':
        // The flag turns on the tool's own messages, such as the settings and the files being
        // removed, while set_verbosity governs the log.
        options.verbose_flag = true;
        set_verbosity(L_LOG_INFO);
        break;
      case 'n':
        options.validate_flag = false;
        break;
      case 'd':
        // The merged files still leave the master file list, but they stay on disk.
        options.delete_flag = false;
        break;
      case 'N':
        options.dry_run_flag = true;
        break;
      default:
        return std::nullopt;
    }
  }
  return options;
}

// Goes to standard error, apart from the messages about the work itself. "none" for the area or
// the class means that the run is not restricted to one, and an empty substring matches every
// path.
void print_config(const repack_options_struct& options) {
  print_to(STDERR_FILENO,
           "rwhois conf file:  {}\n"
           "authority area:    {}\n"
           "class:             {}\n"
           "\n"
           "verbose:           {}\n"
           "validate:          {}\n"
           "size threshold:    {}\n"
           "dry run:           {}\n"
           "substring:         {}\n",
           or_else(options.config_file, "default"), or_else(options.selected.aa_name, "none"),
           or_else(options.selected.class_name, "none"), true_false_str(options.verbose_flag),
           true_false_str(options.validate_flag), options.size_threshold,
           true_false_str(options.dry_run_flag), options.substring);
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
  // Printed before enter_site, so that the operator sees what was asked for even when the site
  // cannot be entered.
  if (options->verbose_flag) print_config(*options);
  if (!enter_site(options->config_file)) return exit_failed;
  const bool repacked = run_repack(*options);
  say(repacked ? "done." : "repack failed");
  return repacked ? 0 : exit_failed;
}
