#include "common/config/read_config.h"

#include <fcntl.h>

#include <algorithm>

#include "common/base/files.h"
#include "common/base/line_syntax.h"
#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/main_config.h"
#include "common/config/schema.h"

namespace pellar {
namespace {

bool give_up(std::string_view why) {
  pellard_log(L_LOG_DEBUG, CONFIG, "{}", why);
  return false;
}

const std::string& announce(std::string_view kind, const std::string& file) {
  pellard_log(L_LOG_DEBUG, CONFIG, "reading {} config file ({})", kind, file);
  return file;
}

// What a reader learns from the journal.
struct journal_look {
  enum state_type { quiet, unreadable, in_progress, cut_short };
  state_type state = quiet;
  unique_fd fd;  // of a journal whose editor is at work
  int error = 0;
};

// Its list of the files that it replaces ends with "end", and once they are all in place it says
// "done": in between, files of the old set and of the new one may lie side by side.
bool is_putting_in_place(std::string_view journal) {
  const auto lines = split_list(journal, '\n');
  return std::ranges::find(lines, "end") != lines.end() &&
         std::ranges::find(lines, "done") == lines.end();
}

journal_look look_at_journal(const std::string& main_file) {
  journal_look look;
  look.fd = open_file(journal_of(main_file), O_RDONLY);
  const auto text = look.fd ? read_all(look.fd.get()) : std::nullopt;
  if (!text) {
    look.error = errno;
    look.state = look.error == ENOENT ? journal_look::quiet : journal_look::unreadable;
  } else if (!is_putting_in_place(*text)) {
    look.state = journal_look::quiet;
  } else {
    // The editor's lock goes with it, however it ends.
    look.state = has_exclusive_record_lock(look.fd.get()) ? journal_look::in_progress
                                                          : journal_look::cut_short;
  }
  if (look.state != journal_look::in_progress) look.fd.reset();
  return look;
}

// Until the editor is done: its lock is only ever held while it puts files in place, and a lock
// that this reader takes on a journal that is already locked stands in no editor's way.
bool wait_for_editor(const journal_look& look, const std::string& journal, deadline limit) {
  const auto left = limit ? *limit - std::chrono::steady_clock::now() : file_lock_wait;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(left);
  return wait.count() > 0 &&
         kernel_lock::take_of_records(look.fd.get(), kernel_lock::shared, wait, journal);
}

bool read_set(const std::string& config_file, bool chrooted) {
  if (!read_main_config_file(announce("main", config_file), chrooted)) {
    return give_up("main config file read failed");
  }
  if (!verify_server_config_data()) return give_up("main config file read did not verify");

  const store_current_wd origin;
  chdir_root_dir();
  if (!read_directive_file(announce("directive", get_directive_file())) ||
      !read_extended_directive_file(announce("extended directive", get_x_directive_file()))) {
    return false;
  }
  return read_auth_areas(announce("auth-area", get_auth_area_file())) ||
         give_up("auth-area file read failed");
}

}  // namespace

std::string journal_of(const std::string& main_file) { return main_file + ".commit"; }

bool read_all_config_files(const std::string& config_file, bool chrooted) {
  const std::string journal = journal_of(config_file);
  // What the caller set before the read, for a read that must start again.
  const server_config_struct first = server_config_data;
  const deadline limit = deadline_after(file_lock_wait);
  for (;;) {
    const auto before = look_at_journal(config_file);
    switch (before.state) {
      case journal_look::unreadable:
        errno = before.error;
        return log_failure(CONFIG,
                           "cannot read the journal '{}': {}; the configuration may be part old "
                           "and part new",
                           journal, errno_text());
      case journal_look::cut_short:
        return log_failure(CONFIG,
                           "'{}' records a change of the configuration that was cut short; the "
                           "editor's next read or write of it finishes the change",
                           journal);
      case journal_look::in_progress:
        if (!wait_for_editor(before, journal, limit)) {
          return log_failure(CONFIG, "an editor is still changing the configuration ('{}')",
                             journal);
        }
        continue;
      case journal_look::quiet:
        break;
    }
    bool whole = false;
    bool unchanged = false;
    {
      const read_files_record files;
      whole = read_set(config_file, chrooted);
      // A change that began after the look put every file that it replaced in place before its
      // journal stopped telling of it, so that it shows here or in the files' names.
      unchanged = look_at_journal(config_file).state == journal_look::quiet && files.unchanged();
    }
    if (unchanged) return whole;
    if (has_passed(limit)) {
      return log_failure(CONFIG, "the configuration changed at every read of it for {} s",
                         file_lock_wait.count());
    }
    pellard_log(L_LOG_DEBUG, CONFIG,
                "the configuration changed while it was read; reading it again");
    server_config_data = first;
  }
}

kept_configuration kept_configuration::set_aside() {
  kept_configuration kept;
  kept.settings_ = std::exchange(server_config_data, {});
  kept.directives_ = std::move(get_directive_list());
  kept.areas_ = std::move(get_auth_area_list());
  kept.class_refs_ = std::move(get_class_ref_list());
  get_class_ref_list().clear();
  return kept;
}

void kept_configuration::restore() && {
  destroy_auth_area_list();
  get_class_ref_list() = std::move(class_refs_);
  get_auth_area_list() = std::move(areas_);
  get_directive_list() = std::move(directives_);
  server_config_data = std::move(settings_);
  set_verbosity(server_config_data.verbose);
  static_cast<void>(chdir_root_dir());
}

}  // namespace pellar
