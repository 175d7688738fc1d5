#include "server/registration/spool.h"

#include "common/base/client_msgs.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace pellar {
namespace {

constexpr std::array<std::string_view, 4> action_words = {"UNKNOWN", "ADD", "MOD", "DEL"};

bool make_spool_directory(const std::string& directory) {
  if (mkdir(directory.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) {
    return log_failure(DIRECTIVES, "register spool directory '{}' could not be created: {}",
                       directory, errno_text());
  }
  return directory_exists(directory) ||
         log_failure(DIRECTIVES, "register spool directory '{}' is not a directory", directory);
}

}  // namespace

register_action_type translate_action_str(std::string_view word) {
  for (const auto action : {ADD, MOD, DEL}) {
    if (iequals(word, action_words[action])) return action;
  }
  return UNKNOWN_ACTION;
}

std::string_view action_to_string(register_action_type action) { return action_words[action]; }

std::optional<registration_spool> registration_spool::open(const std::string& directory,
                                                           register_action_type action,
                                                           std::string email) {
  if (!make_spool_directory(directory)) return std::nullopt;
  auto file = create_filename(directory);
  if (!file) {
    log_failure(UNKNOWN, "could not open spool file '{}': {}", directory, errno_text());
    return std::nullopt;
  }
  return registration_spool(std::move(*file), action, std::move(email));
}

void registration_spool::add_line(std::string_view line, bool is_cut) {
  file_.write(is_cut ? std::string(line) : fmt::format("{}\n", line));
  static_cast<void>(file_.flush());
}

std::optional<std::string> registration_spool::contents() {
  if (!file_exists(file_.path())) {
    log_failure(DIRECTIVES, "rwhois spool file missing");
    print_error(UNIDENT_ERROR, "spool file missing");
    return std::nullopt;
  }
  const bool written = file_.flush();
  auto text = written ? read_file(file_.path()) : std::nullopt;
  if (!text) {
    log_failure(UNKNOWN, "could not {} spool file '{}': {}", written ? "open" : "write",
                file_.path(), errno_text());
    print_error(UNIDENT_ERROR);
  }
  return text;
}

bool registration_spool::move_spool_file(const std::string& new_file_name) {
  if (!file_exists(file_.path()) || get_path_status(new_file_name)) return false;
  return file_.move_to(new_file_name) ||
         log_failure(UNKNOWN, "move_spool_file: failed to move: {}", errno_text());
}

}  // namespace pellar
