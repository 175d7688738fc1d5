/*
 * Writes, reads and settles the notes that let a half-done replacement of records be completed or
 * taken back. Writing a note stores the place of each record to be replaced; settling reads those
 * places, looks which of the records still stand, and marks either the new record or the remaining
 * old ones as deleted. The access checks come before the first mark and the note is removed last,
 * so a settlement that is cut short can be run again from what the data files then hold.
 */
#include "mkdb/replacement_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "common/base/file_names.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"
#include "common/base/text.h"
#include "mkdb/delete.h"

namespace pellar {
namespace {

// One line of a note. The path stays exactly as written, since listed_data_file compares it with
// the entries of the list character by character.
struct place {
  off_t offset;
  std::string path;
};

// One bad line rejects the whole note, so nothing is settled on part of it.
std::optional<std::vector<place>> read_note(const std::string& note) {
  const auto text = read_file(note);
  // An empty text fails here too, so a note that is accepted names at least one record. The final
  // newline also guarantees that the search for the end of a line below succeeds.
  if (!text || !text->ends_with('\n')) return std::nullopt;
  std::vector<place> places;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    off_t offset = 0;
    const char* const end_of_line = line.data() + line.size();
    const auto [blank, error] = std::from_chars(line.data(), end_of_line, offset);
    // For "120 /d/a" the number ends at the blank and 5 characters are left, " /d/a". The least
    // that passes is 2: the blank and one character of path. Further blanks belong to the path.
    if (error != std::errc() || offset < 0 || end_of_line - blank < 2 || *blank != ' ') {
      return std::nullopt;
    }
    places.push_back({offset, std::string(blank + 1, end_of_line)});
  }
  return places;
}

file_struct* listed_data_file(file_list& entries, std::string_view path) {
  for (auto& entry : entries) {
    if (entry.type == MKDB_DATA_FILE && entry.filename == path) return &entry;
  }
  return nullptr;
}

// Compares the file name without its directory, because the name of a note yields no more than
// that.
file_struct* listed_by_name(file_list& entries, std::string_view name) {
  for (auto& entry : entries) {
    if (entry.type == MKDB_DATA_FILE && split_path(entry.filename).file == name) return &entry;
  }
  return nullptr;
}

// What this process may not change it cannot judge either: a record that it cannot read would be
// taken for one that is gone.
bool may_change(const std::string& path) {
  // AT_EACCESS asks for the effective user, whose rights also decide when the file is opened; the
  // default would ask for the real one.
  return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ||
         log_failure(MKDB, "could not open data file '{}' for update: {}", path, errno_text());
}

void lower_count(file_struct& entry) { entry.num_recs = std::max(entry.num_recs - 1, 0L); }

// Every record replaced still stands, so the new one goes.
bool undo(file_struct& added) {
  // The new record stands at the start of its data file, hence offset 0.
  if (!mark_record_at(added.filename, 0)) {
    return log_failure(MKDB, "could not undo the modification of '{}': {}", added.filename,
                       errno_text());
  }
  lower_count(added);
  pellard_log(L_LOG_NOTICE, MKDB, "undid the modification of '{}', which a program that ended left",
              added.filename);
  return true;
}

// Some records replaced are gone, so the others go too. Whether it could be done; `changed` tells
// whether a count of the list changed.
bool finish(const file_struct& added, const std::vector<const place*>& standing, file_list& entries,
            bool& changed) {
  for (const place* replaced : standing) {
    // After a failure here, `changed` still tells of the counts lowered for the records already
    // marked, so that the caller writes them back.
    if (!mark_record_at(replaced->path, replaced->offset)) {
      return log_failure(MKDB, "could not finish the modification of '{}': {}", added.filename,
                         errno_text());
    }
    // A data file that is no longer in the list has no count to lower.
    if (file_struct* const entry = listed_data_file(entries, replaced->path)) {
      lower_count(*entry);
      changed = true;
    }
  }
  pellard_log(L_LOG_NOTICE, MKDB,
              "finished the modification of '{}', which a program that ended left", added.filename);
  return true;
}

}  // namespace

std::optional<std::string> write_replacement_note(const std::string& data_file,
                                                  const record_list& replaced) {
  std::string text;
  for (const auto& record : replaced) {
    const auto list = get_file_list(*record.klass);
    const file_struct* const entry =
        list ? find_file_by_id(list->entries, record.data_file_no, MKDB_DATA_FILE) : nullptr;
    // A newline in the path would split the line and make the note unreadable.
    if (entry == nullptr || entry->filename.find('\n') != std::string::npos) {
      log_failure(MKDB, "could not find entry for file with id {}", record.data_file_no);
      return std::nullopt;
    }
    text += fmt::format("{} {}\n", record.offset, entry->filename);
  }
  const auto [directory, file] = split_path(data_file);
  const std::string note = fmt::format("{}/{}", directory, replacement_note_name(file));
  // Made by a root session, the note goes to the site's user, whose sweep must read and remove it.
  auto written = new_file::create(note, 0600);
  if (!written || !written->give_to_owner_of(directory) || !written->write(text) ||
      !written->finish()) {
    log_failure(MKDB, "could not write '{}': {}", note, errno_text());
    return std::nullopt;
  }
  written->keep();
  return note;
}

void remove_replacement_note(const std::string& note) {
  // A note that is already gone is the result wanted, so ENOENT is not logged.
  if (unlink(note.c_str()) != 0 && errno != ENOENT) {
    log_failure(MKDB, "could not remove '{}': {}", note, errno_text());
  }
}

// False does not mean failure, only that the list has not changed; a note may have been settled or
// dropped all the same.
bool settle_replacement(const std::string& note, file_list& entries) {
  const std::string file = split_path(note).file;
  const auto data_file_name = data_file_of_note(file);
  if (!data_file_name) return false;
  file_struct* const added = listed_by_name(entries, *data_file_name);
  // The old records are marked only once the new one is listed; one that never was, or has been
  // deleted since, replaced nothing.
  const bool is_listed = added != nullptr && !added->lock;
  if (is_listed && !may_change(added->filename)) return false;
  const auto id = is_listed ? live_record_id_at(added->filename, 0) : std::nullopt;
  // Without a live new record there is nothing to undo or finish, so the note has served its
  // purpose.
  if (!id) {
    remove_replacement_note(note);
    return false;
  }
  const auto places = read_note(note);
  if (!places) return log_failure(MKDB, "could not read '{}'", note);
  for (const auto& replaced : *places) {
    // Each file is checked before any record is marked, so that a lack of rights is found before
    // the work begins. A data file that does not exist is no obstacle, as no record can stand in
    // it.
    if (get_path_status(replaced.path) && !may_change(replaced.path)) return false;
  }
  std::vector<const place*> standing;
  for (const auto& replaced : *places) {
    const auto there = live_record_id_at(replaced.path, replaced.offset);
    // The ID is compared as well as the place, so that a different record now at that offset is
    // not marked.
    if (there && iequals(*there, *id)) standing.push_back(&replaced);
  }
  bool changed = false;
  bool settled = false;
  // Of 3 records named, 3 standing means that no deletion had happened, and the new record goes.
  // With 2 standing, those 2 are marked; with none, finish has nothing to mark and just the note
  // is left to remove.
  if (standing.size() == places->size()) {
    settled = changed = undo(*added);
  } else {
    settled = finish(*added, standing, entries, changed);
  }
  // A note that could not be settled stays for another attempt, even when `changed` is true.
  if (settled) remove_replacement_note(note);
  return changed;
}

}  // namespace pellar
