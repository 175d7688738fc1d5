/*
 * Holds a registration's lines on disk while the client sends them, and gives them back as one
 * text. Opening makes the directory, creates a file and locks it through a second descriptor, and
 * only then sweeps the directory for files that no session holds. Reading the text back flushes
 * first, so that it includes the lines added last.
 */
#include "server/registration/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "common/base/client_msgs.h"
#include "common/base/file_names.h"
#include "common/base/log.h"
#include "common/base/signals.h"
#include "common/base/text.h"

namespace pellar {
namespace {

// Indexed by register_action_type, so the words must keep the order of its enumerators: MOD is 2,
// and action_words[2] is "MOD".
constexpr std::array<std::string_view, 4> action_words = {"UNKNOWN", "ADD", "MOD", "DEL"};

bool make_spool_directory(const std::string& directory) {
  if (make_directory(directory)) return true;
  if (errno != EEXIST) {
    return log_failure(DIRECTIVES, "register spool directory '{}' could not be created: {}",
                       directory, errno_text());
  }
  // EEXIST says only that the name is taken, which a plain file can do as well.
  return directory_exists(directory) ||
         log_failure(DIRECTIVES, "register spool directory '{}' is not a directory", directory);
}

// Only another registration's look at a new file, which is brief, can hold its lock.
bool lock_for_good(int fd) {
  // Gives up after 100 waits of a millisecond, or at once on an error other than a held lock or an
  // interruption.
  for (int tries = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++tries) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || tries == 100 ||
        !sleep_for(std::chrono::milliseconds(1))) {
      return false;
    }
  }
  return true;
}

// A spool file gets its first line only once it is locked, so one with lines that can be locked
// has lost its session. An empty one may be so new that its session has yet to lock it, but not for
// a minute.
void remove_abandoned_spool_files(const std::string& directory) {
  const auto settled = std::time(nullptr) - 60;
  std::error_code error;
  for (std::filesystem::directory_iterator found(directory, error), end; !error && found != end;
       found.increment(error)) {
    const std::string path = found->path();
    if (!is_spool_file_name(found->path().filename().string())) continue;
    // If a link were followed, its target would be locked and measured, while unlink() would
    // remove the link.
    const unique_fd fd = open_file(path, O_RDONLY | O_NOFOLLOW);
    struct stat status {};
    // An empty file changed 30 seconds ago stays and one changed 90 seconds ago goes; one with
    // lines goes at any age once it can be locked.
    if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || fstat(fd.get(), &status) != 0 ||
        (status.st_size == 0 && status.st_mtime > settled) || unlink(path.c_str()) != 0) {
      continue;
    }
    pellard_log(L_LOG_NOTICE, DIRECTIVES, "removed '{}', which a program that ended left", path);
  }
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
  unique_fd locked = open_file(file->path(), O_RDONLY);
  if (!locked || !lock_for_good(locked.get())) {
    log_failure(UNKNOWN, "could not lock spool file '{}': {}", file->path(), errno_text());
    return std::nullopt;
  }
  // The new file must be locked by now, as the sweep can meet it too: flock() refuses a second
  // open of a locked file even within one process.
  remove_abandoned_spool_files(directory);
  return registration_spool(std::move(locked), std::move(*file), action, std::move(email));
}

void registration_spool::add_line(std::string_view line, bool is_cut) {
  // A cut piece gets no newline, so "ab", cut, and then "cd" become the one line "abcd".
  file_.write(is_cut ? std::string(line) : fmt::format("{}\n", line));
  static_cast<void>(file_.flush());
}

std::optional<std::string> registration_spool::contents() {
  // Asked by name, because writing to an unlinked file still succeeds through its descriptor.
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
