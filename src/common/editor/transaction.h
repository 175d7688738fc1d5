// Writing a set of files as one change. Each is first written under its name plus a suffix; only
// when all are on disk do they take their real names, and then either all of them do or none.
//
// While a change is under way, its journal "<main file>.commit" lies beside the main file, under
// its dot lock: it lists every file and directory before the change makes it and, once every file
// has been written, which files it replaces. A process killed meanwhile can leave, besides the
// journal (or "<journal>.tmp", where it is written before it takes its name) and the dot locks
// that it held, the files written under their temporary names, directories made for them, and,
// for each file that it replaced, "<name>.old<suffix>", what the file held, and
// "<name>.old<suffix>.old", the backup that was there before; some files may already be new and
// others old. undo_interrupted_commit() puts every file and backup back as the change found them
// and removes all of that, unless the change had already put everything in place, when it only
// removes what is left. The editor calls it before it reads or writes the set, and holds the
// journal's lock while it reads, so that it reads no set that another editor's write has half
// changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/locks.h"
#include "common/config/read_config.h"

namespace pellar {

// The record of a change in its journal.
struct commit_record {
  enum stage_type { writing, committing, done };
  enum kind_type { replaced, replaced_backup, added };
  struct entry {
    kind_type kind;
    std::string file;
  };

  std::string suffix;
  std::vector<std::string> directories;  // parents first
  std::vector<std::string> files;
  std::vector<entry> entries;  // once committing
  stage_type stage = writing;
};

// An editor's mark on the journal while it works, which the readers of the set wait for.
struct journal_mark {
  unique_fd fd;
  kernel_lock lock;
};

// Whatever was not committed is removed when it goes out of scope, directories included. A
// function that gives false has left the reason in errno.
class config_transaction {
 public:
  // A suffix that is_usable_suffix() refuses makes every write fail. The journal of the set whose
  // main file is `main_file` is written in begin().
  config_transaction(std::string suffix, std::string main_file)
      : suffix_(std::move(suffix)),
        main_file_(std::move(main_file)),
        journal_(journal_of(main_file_)) {}
  // One that writes nothing and makes no directory, and only lists what it would write and make.
  static config_transaction plan(std::string suffix) { return {std::move(suffix), {}, true}; }
  config_transaction(const config_transaction&) = delete;
  config_transaction& operator=(const config_transaction&) = delete;
  ~config_transaction();

  // Whether the suffix makes names beside the files, of their own: one that is empty, is the
  // backup's ".old", holds a "/", which would put the name in a directory that is not there, or a
  // control character, which the journal could not hold, is refused.
  static bool is_usable_suffix(std::string_view suffix);

  // Of a plan: whether no temporary, backup or journal name is that of a file of the set or of
  // another such name, and none is longer than a name in a directory may be. Logs the first fault.
  [[nodiscard]] bool has_names_of_its_own(const std::string& journal) const;

  // Finishes or takes back a change that was cut short (settle_config_set), and makes the journal,
  // in which each file and directory is listed before it is made. Until then, nothing is written.
  [[nodiscard]] bool begin();

  // Makes a directory and its missing parents.
  [[nodiscard]] bool make_config_dir(const std::string& directory);

  // Writes and syncs the file under its temporary name and that name's dot lock. A failure is
  // logged as "<complaint> '<temporary name>': <reason>".
  [[nodiscard]] bool write(const std::string& file, std::string_view contents,
                           std::string_view complaint);

  // Commits. A file that changes is kept as "<name>.old", whoever owns it, and its name never
  // ceases to exist; an earlier "<name>.old" is replaced only by the new one. A file that cannot
  // be compared with its new text fails the commit. When a step fails, every file is put back as
  // it was, its ".old" copy included. Readers of the set wait meanwhile (journal_of). So does a
  // temporary file that cannot be removed before the files are put in place; once they are, the
  // change stands, and what it cannot remove of what it left is logged and left to the journal.
  [[nodiscard]] bool moveto_new_configuration();

  // The full names of the files written, or that a plan would write, in their order.
  [[nodiscard]] const std::vector<std::string>& files() const { return files_; }

 private:
  config_transaction(std::string suffix, std::string main_file, bool dry_run)
      : suffix_(std::move(suffix)), main_file_(std::move(main_file)), dry_run_(dry_run) {}
  bool make_path_dirs(const std::string& directory);
  bool sort_changes();
  bool put_in_place();
  // Gives false when what the change left cannot all be removed, which is logged.
  bool abandon();
  // A line that only tells what to remove need not be synced: without it, a crash can only leave
  // that file behind.
  bool append_to_journal(std::string_view text, bool sync);

  std::string suffix_;
  std::string main_file_;
  std::string journal_;
  std::vector<std::string> files_;        // by their real names
  std::vector<std::string> directories_;  // parents first
  commit_record record_;
  std::optional<dot_lock> lock_;  // of the journal
  // On the journal, from its first line until it is gone.
  std::optional<journal_mark> mark_;
  bool dry_run_ = false;
  bool begun_ = false;
};

// Puts back what a change of the set whose main file is `main_file` left half done when it was
// killed, as its journal tells; true when there is no journal, or when it is gone afterwards. Each
// step can be taken again, so a process killed while it undoes a change leaves one that the next
// call undoes. The temporary lock files that killed takers of the journal's lock and of the
// temporary files' locks left are removed, and with them the directories that the change made.
[[nodiscard]] bool undo_interrupted_commit(const std::string& main_file);
// The same, under the journal's dot lock, which it then holds: no other change begins or ends
// until it is released. Empty when the lock is not had or the undo fails.
[[nodiscard]] std::optional<dot_lock> settle_config_set(const std::string& main_file);

// Whether both files exist and hold the same; empty when either cannot be read.
std::optional<bool> file_cmpr(const std::string& first, const std::string& second);

}  // namespace pellar
