#include "mkdb/fileinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/base/paths.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "mkdb/cached_fd.h"
#include "mkdb/kept_file.h"
#include "mkdb/work_counts.h"

namespace pellar {
namespace {

struct type_word {
  std::string_view word;
  mkdb_file_type type;
};

// The first word of a type is the one that is written.
constexpr auto type_words = std::to_array<type_word>({
    {"DATA", MKDB_DATA_FILE},
    {"EXACT", MKDB_EXACT_INDEX_FILE},
    {"SOUNDEX", MKDB_SOUNDEX_INDEX_FILE},
    {"CIDR", MKDB_CIDR_INDEX_FILE},
    {"INDEX", MKDB_EXACT_INDEX_FILE},
    {"FIRST", MKDB_EXACT_INDEX_FILE},
    {"WORD_ONLY", MKDB_EXACT_INDEX_FILE},
});

void apply_tag(file_struct& entry, const tag_line& line) {
  if (iequals(line.tag, "type")) {
    const auto* row =
        find_element(type_words, [&](auto& t) { return iequals(t.word, line.datum); });
    entry.type = row == nullptr ? MKDB_NO_FILE : row->type;
  } else if (iequals(line.tag, "file")) {
    entry.filename = line.datum;
  } else if (iequals(line.tag, "file_no")) {
    entry.file_no = to_int(line.datum);
  } else if (iequals(line.tag, "size")) {
    entry.size = to_long(line.datum);
  } else if (iequals(line.tag, "num_recs")) {
    entry.num_recs = to_int(line.datum);
  } else if (iequals(line.tag, "lock")) {
    entry.lock = true_false(line.datum);
  } else {
    pellard_log(L_LOG_WARNING, MKDB, "unknown file list tag: {}", line.tag);
  }
}

// Nothing at the end of the list, and for a faulty entry.
std::optional<file_struct> read_entry(line_reader& lines) {
  file_struct entry;
  for (auto line = lines.readline(); line && !new_record(*line); line = lines.readline()) {
    const auto parsed = parse_line(*line);
    if (!parsed) {
      pellard_log(L_LOG_WARNING, MKDB, "malformed file list line: {}", *line);
      return std::nullopt;
    }
    apply_tag(entry, *parsed);
  }
  if (entry.filename.empty() || entry.type == MKDB_NO_FILE || entry.file_no < 0)
    return std::nullopt;
  return entry;
}

// Without "local.db", the list that was about to take its place is the newest, provided that it
// was written to its end; the backup is the one before.
std::optional<std::string> read_companion(const class_struct& klass) {
  auto text = read_file(master_file_path(klass, MFL_WRITE));
  if (text && !text->empty() && format_file_list(parse_file_list(*text).entries) == *text) {
    return text;
  }
  text = read_file(master_file_path(klass, MFL_BACKUP));
  return text || errno != ENOENT ? text : "";
}

// The class, or all classes when the name is empty.
std::optional<std::vector<const class_struct*>> classes_named(std::string_view class_name,
                                                              std::string_view auth_area_name) {
  const auth_area_struct* const aa = find_auth_area_by_name(auth_area_name);
  if (aa == nullptr || !aa->schema) {
    log_failure(MKDB, "no auth-area '{}'", auth_area_name);
    return std::nullopt;
  }
  std::vector<const class_struct*> classes;
  for (const auto& klass : aa->schema->class_list) {
    if (klass.is_called(class_name)) return std::vector{&klass};
    classes.push_back(&klass);
  }
  if (class_name.empty()) return classes;
  log_failure(MKDB, "no class '{}' in auth-area '{}'", class_name, auth_area_name);
  return std::nullopt;
}

}  // namespace

bool mkdb_file_type_equals(mkdb_file_type type1, mkdb_file_type type2) {
  const auto covers = [](mkdb_file_type filter, mkdb_file_type type) {
    return (filter == MKDB_ALL_FILES && type != MKDB_NO_FILE) ||
           (filter == MKDB_ALL_INDEX_FILES && type >= MKDB_EXACT_INDEX_FILE);
  };
  return type1 == type2 || covers(type1, type2) || covers(type2, type1);
}

std::string master_file_path(const class_struct& klass, master_inst_type instance) {
  constexpr std::array names = {"/local.db", "/local.db.write", "/local.db.bak"};
  return class_directory(klass) + names[instance];
}

master_list parse_file_list(std::string text) {
  ++mkdb_work.list_parses;
  const std::size_t last_colon = text.rfind(':');
  master_list list;
  // An entry takes seven lines and a separator, and a class that has not been repacked lists tens
  // of thousands.
  list.entries.reserve(count_char(text, '\n') / 8 + 1);
  auto lines = line_reader::of_text(std::move(text), max_line);
  std::size_t understood = 0;
  while (auto entry = read_entry(lines)) {
    list.entries.push_back(std::move(*entry));
    understood = lines.position();
  }
  list.complete = last_colon == std::string::npos || last_colon < understood;
  return list;
}

std::string format_file_list(const file_list& entries) {
  fmt::memory_buffer text;
  for (const auto& entry : entries) {
    const auto* row = find_element(type_words, [&](auto& t) { return t.type == entry.type; });
    fmt::format_to(std::back_inserter(text),
                   "{}type:{}\nfile:{}\nfile_no:{}\nsize:{}\nnum_recs:{}\nlock:{}\n",
                   text.size() == 0 ? "" : "---\n", row == nullptr ? "" : row->word, entry.filename,
                   entry.file_no, entry.size, entry.num_recs, on_off(entry.lock));
  }
  return fmt::to_string(text);
}

namespace {

// A list is only ever replaced whole, never changed in place, so a list that is still this file is
// still these entries.
struct known_list {
  file_reading reading;
  cached_fd held;  // while the reading alone cannot tell
  file_list entries;
  unsigned long version = 0;
  unsigned long replaced = 0;
};

unsigned long last_version = 0;

std::unordered_map<std::string, known_list>& known_lists() {
  static std::unordered_map<std::string, known_list> lists;
  return lists;
}

void keep_list(const std::string& path, int source, const file_status& status, file_list entries,
               unsigned long replaced) {
  const file_reading reading(status);
  unique_fd held;
  if (!reading.is_settled()) held = unique_fd(fcntl(source, F_DUPFD_CLOEXEC, 0));
  known_lists().erase(path);
  known_list& kept = known_lists()
                         .emplace(path, known_list{reading, cached_fd(path, std::move(held)),
                                                   std::move(entries), ++last_version, replaced})
                         .first->second;
  kept.held.rest();
}

// Whether the kept list is the file with the status `now`. One that is not is no longer held.
bool still_current(known_list& list, const file_status& now) {
  if (!list.reading.still_holds(now, list.held.is_open())) {
    list.held.close();
    return false;
  }
  // Held since it was read, it is read as it stands now, and may no longer need holding.
  if (list.held.is_open()) {
    list.reading = file_reading(now);
    if (list.reading.is_settled()) list.held.close();
  }
  return true;
}

}  // namespace

std::optional<master_list> get_file_list(const class_struct& klass) {
  const std::string path = master_file_path(klass, MFL_READ);
  const unique_fd source = open_file(path, O_RDONLY);
  const auto status = source ? get_fd_status(source.get()) : std::nullopt;
  if (const auto known = known_lists().find(path);
      status && known != known_lists().end() && still_current(known->second, *status)) {
    return master_list{known->second.entries, true, known->second.version, known->second.replaced};
  }
  auto text = source ? read_all(source.get()) : std::nullopt;
  if (!text && errno == ENOENT) text = read_companion(klass);
  if (!text) {
    log_failure(MKDB, "could not open master index file '{}': {}", path, errno_text());
    return std::nullopt;
  }
  master_list list = parse_file_list(std::move(*text));
  if (status && list.complete) {
    keep_list(path, source.get(), *status, list.entries, 0);
    list.version = last_version;
  } else {
    known_lists().erase(path);
  }
  return list;
}

void remember_file_list(const class_struct& klass, const file_list& entries,
                        unsigned long replaced) {
  const std::string path = master_file_path(klass, MFL_READ);
  const unique_fd source = open_file(path, O_RDONLY);
  const auto status = source ? get_fd_status(source.get()) : std::nullopt;
  if (status) {
    // As a reader would find them: the list holds no temporary names.
    file_list listed = entries;
    for (auto& entry : listed) {
      entry.tmp_filename.clear();
      entry.base_filename.clear();
    }
    keep_list(path, source.get(), *status, std::move(listed), replaced);
  } else {
    known_lists().erase(path);
  }
}

bool is_current_file_list(const class_struct& klass, unsigned long version) {
  const std::string path = master_file_path(klass, MFL_READ);
  const auto known = known_lists().find(path);
  if (known == known_lists().end()) return false;
  const auto now = get_path_status(path);
  if (!now) known->second.held.close();
  return now && still_current(known->second, *now) && version != 0 &&
         known->second.version == version;
}

bool holds_file_list(const class_struct& klass) {
  const auto known = known_lists().find(master_file_path(klass, MFL_READ));
  return known != known_lists().end() && known->second.held.is_open();
}

bool is_own_successor(const class_struct& klass, unsigned long version) {
  const std::string path = master_file_path(klass, MFL_READ);
  const auto known = known_lists().find(path);
  if (version == 0 || known == known_lists().end() || known->second.replaced != version) {
    return false;
  }
  const auto now = get_path_status(path);
  return now && still_current(known->second, *now);
}

void forget_file_list(const class_struct& klass) {
  known_lists().erase(master_file_path(klass, MFL_READ));
}

void forget_file_lists() { known_lists().clear(); }

std::optional<file_list> get_file(std::string_view class_name, std::string_view auth_area_name) {
  const auto classes = classes_named(class_name, auth_area_name);
  if (!classes) return std::nullopt;
  file_list all;
  for (const class_struct* klass : *classes) {
    const auto list = get_file_list(*klass);
    if (!list) return std::nullopt;
    all.insert(all.end(), list->entries.begin(), list->entries.end());
  }
  return all;
}

std::optional<std::string> get_dir(std::string_view class_name, std::string_view auth_area_name) {
  const auto classes = classes_named(class_name, auth_area_name);
  if (!classes) return std::nullopt;
  const std::string& dir = class_name.empty() ? find_auth_area_by_name(auth_area_name)->data_dir
                                              : classes->front()->db_dir;
  return dir.empty() ? std::nullopt : std::optional(dir);
}

file_list filter_file_list(mkdb_file_type type, const file_list& entries) {
  file_list kept;
  std::ranges::copy_if(entries, std::back_inserter(kept), [&](const file_struct& entry) {
    return type == MKDB_ALL_FILES || (!entry.lock && mkdb_file_type_equals(entry.type, type));
  });
  return kept;
}

const file_struct* find_file_by_id(const file_list& entries, int id, mkdb_file_type type) {
  return find_element(entries, [&](const file_struct& entry) {
    return entry.file_no == id && mkdb_file_type_equals(entry.type, type);
  });
}

const file_struct* find_file_by_name(const file_list& entries, std::string_view name,
                                     mkdb_file_type type) {
  return find_element(entries, [&](const file_struct& entry) {
    return iequals(entry.filename, name) && mkdb_file_type_equals(entry.type, type);
  });
}

long records_in_auth_area(const auth_area_struct& auth_area) {
  if (!auth_area.schema) return 0;
  long count = 0;
  for (const auto& klass : auth_area.schema->class_list) {
    const auto list = get_file_list(klass);
    if (!list) return 0;
    for (const auto& file : filter_file_list(MKDB_DATA_FILE, list->entries)) count += file.num_recs;
  }
  return count;
}

std::optional<file_struct> build_base_file_struct(const std::string& file_name, mkdb_file_type type,
                                                  long num_recs) {
  const auto status = get_path_status(file_name);
  if (!status) return std::nullopt;
  return file_struct{type, file_name, 0, status->st_size, num_recs};
}

std::optional<file_struct> build_tmp_base_file_struct(const std::string& tmp_filename,
                                                      std::string base_template,
                                                      mkdb_file_type type, long num_recs) {
  auto entry = build_base_file_struct(tmp_filename, type, num_recs);
  if (entry) {
    std::swap(entry->filename, entry->tmp_filename);
    entry->base_filename = std::move(base_template);
  }
  return entry;
}

std::optional<file_list> build_file_list_by_names(mkdb_file_type type, std::string_view base_dir,
                                                  std::span<const std::string> names) {
  file_list files;
  for (const auto& name : names) {
    const std::string path = path_rel_to_full(name, base_dir);
    const auto entry = file_exists(path) ? build_base_file_struct(path, type, 0) : std::nullopt;
    if (!entry) {
      log_failure(MKDB, "could not open data file '{}' for reading: {}", name, errno_text());
      return std::nullopt;
    }
    files.push_back(*entry);
  }
  return files;
}

std::optional<file_list> build_file_list_by_suffix(mkdb_file_type type, const std::string& base_dir,
                                                   std::string_view suffix) {
  if (base_dir.empty() || suffix.empty()) return std::nullopt;
  file_list files;
  std::error_code error;
  for (std::filesystem::directory_iterator at(base_dir, error), end; at != end;
       at.increment(error)) {
    const std::string name = at->path().filename();
    const std::string path = fmt::format("{}/{}", base_dir, name);
    if (!name.ends_with(suffix) || !file_exists(path)) continue;
    if (auto entry = build_base_file_struct(path, type, 0)) files.push_back(std::move(*entry));
  }
  if (!error) return files;
  log_failure(MKDB, "could not open directory '{}': {}", base_dir, error.message());
  return std::nullopt;
}

bool has_same_name(const file_struct& a, const file_struct& b) {
  return split_path(a.filename).file == split_path(b.filename).file;
}

void unlink_file_list(const file_list& entries) {
  for (const auto& entry : entries) {
    if (file_exists(entry.filename)) unlink(entry.filename.c_str());
  }
}

}  // namespace pellar
