#include "mkdb/file_list_update.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "common/base/line_reader.h"
#include "common/base/log.h"
#include "common/base/paths.h"
#include "common/config/settings.h"

namespace pellar {
namespace {

// One name for a file however it was spelled, relative to the root directory where that can be.
std::string canonical_name(std::string_view name) {
  std::string normal = std::filesystem::path(tidy_path(name)).lexically_normal();
  if (is_rel_path(normal)) return normal;
  // The root directory is the working directory, but may be configured through a symbolic link.
  for (const std::string& root : {get_root_path(), current_directory()}) {
    const auto rest = path_full_to_rel(normal, root);
    if (rest && !root.empty()) return std::string(*rest);
  }
  return normal;
}

// Names are compared without case, except between two files that exist side by side.
bool names_same_file(const std::string& listed, const std::string& name) {
  if (!iequals(listed, name)) return false;
  const auto first = get_path_status(listed);
  const auto second = get_path_status(name);
  return !first || !second || is_same_file(*first, *second);
}

// Whether the reader would take the entry back as it is.
bool can_be_listed(const file_struct& entry) {
  return entry.filename.size() + std::string_view("file:\n").size() <= max_line &&
         strip_control(entry.filename) == entry.filename && entry.file_no < INT_MAX;
}

}  // namespace

std::optional<dot_lock> lock_master_file_list(const class_struct& klass) {
  const std::string path = master_file_path(klass, MFL_WRITE);
  auto lock = dot_lock::take(path, placeholder_wait);
  if (!lock) {
    log_failure(MKDB, "could not obtain lock for master index file '{}': {}", path, errno_text());
  }
  return lock;
}

std::optional<file_list_update> file_list_update::begin(const class_struct& klass,
                                                        bool damaged_too) {
  auto lock = lock_master_file_list(klass);
  if (!lock) return std::nullopt;
  pellard_log(L_LOG_DEBUG, MKDB, "master file write start: {}", getpid());
  auto list = get_file_list(klass);
  if (!list) return std::nullopt;
  if (!list->complete && damaged_too) {
    pellard_log(L_LOG_WARNING, MKDB,
                "master file list '{}' is damaged after entry {}; it is replaced",
                master_file_path(klass, MFL_READ), list->entries.size());
  } else if (!list->complete) {
    log_failure(
        MKDB,
        "master file list '{}' is damaged after entry {}; mend it or index the class anew with -i",
        master_file_path(klass, MFL_READ), list->entries.size());
    return std::nullopt;
  }
  file_list_update update(klass, std::move(*lock), std::move(list->entries), list->version);
  update.damaged_ = !list->complete;
  return update;
}

file_struct* file_list_update::numbered(int file_no) {
  return find_element(entries_, [&](const file_struct& entry) { return entry.file_no == file_no; });
}

int file_list_update::next_file_no() const {
  return entries_.empty() ? 0 : std::min(entries_.back().file_no, INT_MAX - 1) + 1;
}

// The number after that of the last file with such a name, or 0.
long file_list_update::next_index_number(std::string_view pattern, std::size_t number_at) const {
  const std::string_view start = pattern.substr(0, number_at);
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    const std::string name = split_path(entry->filename).file;
    pellard_log(L_LOG_DEBUG, MKDB, "comparing '{}' with '{}'", name, pattern);
    if (!name.starts_with(start) || !is_digit(name[number_at])) continue;
    const long number = to_int(name.substr(number_at));
    pellard_log(L_LOG_DEBUG, MKDB, "comparison succeeed, index no = {}", number);
    return number + 1;
  }
  return 0;
}

// A file that already has the name, which the list does not know of, only means that the next
// number is the one to try.
void file_list_update::give_final_name(file_struct& file) {
  const auto [directory, pattern] = split_path(file.base_filename);
  const std::size_t number_at = pattern.rfind("%d");
  file.filename = file.tmp_filename;
  if (number_at == std::string::npos) {
    pellard_log(L_LOG_DEBUG, MKDB, "generate_file_name: falling back to temporary file name");
  }
  for (long number = number_at == std::string::npos ? INT_MAX
                                                    : next_index_number(pattern, number_at);
       number < INT_MAX; ++number) {
    std::string name = fmt::format("{}/{}{}{}", directory, pattern.substr(0, number_at), number,
                                   pattern.substr(number_at + 2));
    pellard_log(L_LOG_DEBUG, MKDB, "generate_file_name: generated '{}'", name);
    // Linking, unlike renaming, never replaces a file.
    if (link(file.tmp_filename.c_str(), name.c_str()) == 0) {
      unlink(file.tmp_filename.c_str());
      file.filename = std::move(name);
      break;
    }
    if (errno == EEXIST) continue;
    pellard_log(L_LOG_WARNING, MKDB, "attempt to move temporary file '{}' to '{}' failed: {}",
                file.tmp_filename, name, errno_text());
    break;
  }
  named_.push_back(file);
}

void file_list_update::add(file_struct& file, mkdb_lock_type mode) {
  if (file.filename.empty()) give_final_name(file);
  file.filename = canonical_name(file.filename);
  if (file.filename.empty()) return;

  const auto is_file = [&](const auto& entry) {
    return names_same_file(entry.filename, file.filename);
  };
  if (file_struct* listed = find_element(entries_, is_file)) {
    file.file_no = listed->file_no;
    listed->type = file.type;
    modify(file);
    return;
  }
  file.lock = mode == MKDB_LOCK_ON;
  file.file_no = next_file_no();
  entries_.push_back(file);
}

void file_list_update::remove(const file_struct& file) {
  if (std::erase_if(entries_, [&](auto& entry) { return entry.file_no == file.file_no; }) == 0) {
    pellard_log(L_LOG_WARNING, MKDB,
                "attempted to delete non-existent file {} from master file list", file.filename);
  }
}

void file_list_update::modify(const file_struct& file) {
  if (file_struct* listed = numbered(file.file_no)) {
    listed->size = file.size;
    listed->num_recs = file.num_recs;
  } else {
    pellard_log(L_LOG_WARNING, MKDB, "failed to update file number {} in master file list",
                file.file_no);
  }
}

void file_list_update::set_lock(const file_struct& file, mkdb_lock_type mode) {
  if (file_struct* listed = numbered(file.file_no)) {
    listed->lock = mode == MKDB_LOCK_ON;
  } else {
    pellard_log(L_LOG_WARNING, MKDB, "failed to lock/unlock file number {} in master file list",
                file.file_no);
  }
}

bool file_list_update::commit() {
  const std::string read_path = master_file_path(*klass_, MFL_READ);
  const std::string write_path = master_file_path(*klass_, MFL_WRITE);
  const auto install = [&] {
    if (const auto* odd = find_element(entries_, std::not_fn(can_be_listed))) {
      return log_failure(MKDB, "file '{}' cannot be entered in '{}'", odd->filename, read_path);
    }
    // A list that was recovered from "local.db.write" must be safe before that name is reused.
    if (!file_exists(read_path) && file_exists(write_path)) {
      const auto recovered = get_file_list(*klass_);
      if (!recovered || !replace_file(read_path, format_file_list(recovered->entries))) {
        return log_failure(MKDB, "could not restore master file list '{}': {}", read_path,
                           errno_text());
      }
    }
    unlink(write_path.c_str());
    auto file = new_file::create(write_path);
    if (file) file->take_permissions_of(read_path);
    // The server's user must read and replace a list that a tool run as root has written.
    if (file && !file->give_to_owner_of(parent_directory(write_path))) {
      return log_failure(MKDB, "could not give '{}' to the owner of its directory: {}", write_path,
                         errno_text());
    }
    if (!file || !file->write(format_file_list(entries_)) || !file->finish()) {
      return log_failure(MKDB, "could not open '{}' for write: {}", write_path, errno_text());
    }
    return install_file(write_path, read_path, master_file_path(*klass_, MFL_BACKUP)) ||
           log_failure(MKDB, "could not move write master file list '{}' to read: {}", write_path,
                       errno_text());
  };
  const bool installed = install();
  if (list_commits != nullptr) list_commits->fetch_add(1);
  // Whoever reads the list next in this process takes these entries without reading them back.
  if (installed) remember_file_list(*klass_, entries_, read_version_);
  if (!installed) unlink_file_list(named_);
  named_.clear();
  pellard_log(L_LOG_DEBUG, MKDB, "master file write end: {}", getpid());
  return installed;
}

bool modify_file_list(const class_struct& klass, const file_list_changes& changes) {
  auto update = file_list_update::begin(klass);
  if (!update) return false;
  if (changes.add_list != nullptr) {
    const auto mode = changes.unlock_list.empty() ? MKDB_LOCK_ON : MKDB_LOCK_OFF;
    for (auto& file : *changes.add_list) update->add(file, mode);
  }
  for (const auto& file : changes.delete_list) update->remove(file);
  for (const auto& file : changes.mod_list) update->modify(file);
  for (const auto& file : changes.unlock_list) update->set_lock(file, MKDB_LOCK_OFF);
  for (const auto& file : changes.lock_list) update->set_lock(file, MKDB_LOCK_ON);
  return update->commit();
}

std::optional<file_struct> add_single_file(const class_struct& klass, const std::string& file_name,
                                           mkdb_file_type type, long num_recs) {
  const auto file = build_base_file_struct(file_name, type, num_recs);
  if (!file) return std::nullopt;
  file_list added = {*file};
  if (!modify_file_list(klass, {.add_list = &added})) return std::nullopt;
  return added.front();
}

bool unlink_master_file_list(const class_struct& klass) {
  // The companions go first, or a reader would recover the list from them.
  unlink(master_file_path(klass, MFL_WRITE).c_str());
  unlink(master_file_path(klass, MFL_BACKUP).c_str());
  const std::string path = master_file_path(klass, MFL_READ);
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  pellard_log(L_LOG_WARNING, MKDB, "could not delete master file list '{}': {}", path,
              errno_text());
  return false;
}

}  // namespace pellar
