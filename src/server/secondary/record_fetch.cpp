#include <unistd.h>

#include <list>

#include "common/base/file_names.h"
#include "common/base/line_syntax.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/timestamps.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "mkdb/data_file.h"
#include "mkdb/file_list_update.h"
#include "mkdb/leftovers.h"
#include "server/secondary/fetch.h"
#include "server/secondary/swap.h"
#include "server/xfer_args.h"

namespace pellar {
namespace {

// Writes the records as they arrive. The files go away with it, unless they are handed over.
class record_writer {
 public:
  explicit record_writer(const auth_area_struct& aa) : aa_(aa) {}

  bool create_data_file_record(const response_block& block) {
    std::string record;
    for (const auto& line : block) {
      if (!create_data_file_line(record, line)) {
        return log_failure(SECONDARY, "malformed record line from the master: '{}'",
                           without_password(line.substr(0, max_line)));
      }
    }
    const std::string_view class_name = get_tuple(block.front())->tag1;
    const class_struct* const klass = find_class_by_name(aa_, class_name);
    if (klass == nullptr) {
      return log_failure(SECONDARY, "the master's class '{}' is not in the schema of '{}'",
                         class_name, aa_.name);
    }
    if (files_.empty() || files_.back().klass != klass) {
      if (!finish() || !begin_file(*klass)) return false;
    } else {
      files_.back().file.write("---\n");
    }
    return files_.back().file.write(record) || report(files_.back().file.path());
  }

  // Closes the file that is being written.
  bool finish() {
    const auto lock = std::exchange(lock_, std::nullopt);
    return !lock || files_.back().file.finish() || report(files_.back().file.path());
  }

  file_list hand_over(const class_struct& klass) {
    file_list entries;
    for (auto& [owner, file] : files_) {
      if (owner != &klass) continue;
      file.keep();
      entries.push_back(build_base_file_struct(file.path(), MKDB_DATA_FILE, 0)
                            .value_or(file_struct{MKDB_DATA_FILE, file.path()}));
    }
    return entries;
  }

 private:
  struct class_file {
    const class_struct* klass;
    new_file file;
  };

  // False for a line that would not be read back as the same attribute and value.
  [[nodiscard]] bool create_data_file_line(std::string& record, std::string_view line) const {
    const auto fields = get_tuple(line);
    if (!fields) return false;
    if (iequals(fields->tag2, "Class-Name")) return true;
    const std::size_t start = record.size();
    record.append(fields->tag2).append(":").append(fields->data).append("\n");
    const std::string_view written = std::string_view(record).substr(start);
    return written.size() <= data_line_limit(aa_) && !new_record(written);
  }

  // All files of a transfer share their unique part, so a name that is taken gets a later stamp.
  bool begin_file(const class_struct& klass) {
    if (!make_directories(klass.db_dir)) return report(klass.db_dir);
    stamp_ = get_updated_timestamp(stamp_);
    const std::string path =
        fmt::format("{}/{}", klass.db_dir, data_file_name(stamp_, unique_part_));
    auto lock = dot_lock::take(path, file_lock_wait);
    // The records may hold passwords in the clear.
    auto file = lock ? new_file::create(path, 0600) : std::nullopt;
    if (!file || !file->give_to_owner_of(klass.db_dir)) return report(path);
    files_.push_back({&klass, std::move(*file)});
    lock_ = std::move(lock);
    return true;
  }

  static bool report(const std::string& path) {
    return log_failure(SECONDARY, "create_data_file_record: could not open data file {}: {}", path,
                       errno_text());
  }

  const auth_area_struct& aa_;
  std::string unique_part_ = unique_part();
  std::string stamp_;
  std::list<class_file> files_;
  std::optional<dot_lock> lock_;  // on the last file, while it is open
};

// A transfer that was killed leaves what it wrote in the class directories, unlisted. Only
// transfers write there, and the caller holds the area's locks, so none of it is in use.
void remove_leftovers(const auth_area_struct& aa) {
  for (const auto& klass : aa.schema->class_list) {
    auto update = klass.db_dir.empty() || !directory_exists(klass.db_dir)
                      ? std::nullopt
                      : file_list_update::begin(klass);
    if (update && remove_leftovers(klass, update->entries(), leftover_owners::none)) {
      static_cast<void>(update->commit());
    }
  }
}

bool transfer_records(auth_area_struct& aa, const master_source& master,
                      fetched_schema* new_schema) {
  const auto parsed = xfer_parse_args(aa, split_arg_list(aa.xfer_arg));
  const auto* args = std::get_if<xfer_arg_struct>(&parsed);
  if (args == nullptr) {
    return log_failure(SECONDARY, "the xfer-arg '{}' of '{}' does not fit its schema", aa.xfer_arg,
                       aa.name);
  }
  record_writer writer(aa);
  const auto add_block = [&](const response_block& block) {
    return writer.create_data_file_record(block);
  };
  const std::string request = fmt::format("-xfer {} {}", aa.name, aa.xfer_arg);
  if (!master(trim(request), "%xfer", add_block) || !writer.finish()) return false;

  std::vector<class_replacement> replacements;
  for (const auto& klass : aa.schema->class_list) {
    const auto is_class = [&](const xfer_class_struct& selected) {
      return selected.klass == &klass;
    };
    if (std::ranges::any_of(args->xfer_class_list, is_class) && directory_exists(klass.db_dir)) {
      replacements.push_back({&klass, writer.hand_over(klass)});
    }
  }
  if (new_schema == nullptr) return swap_in_data_files(aa, std::move(replacements));
  return swap_in_data_files(
      aa, std::move(replacements), [&] { return new_schema->install(); },
      [&] { new_schema->restore(); });
}

}  // namespace

std::string get_area_lock_path(const auth_area_struct& aa) {
  const std::string directory = get_aa_schema_directory(aa);
  return directory.empty() ? get_default_aa_directory(aa) : directory;
}

bool create_data_files(auth_area_struct& aa, const master_source& master, bool initial,
                       bool with_schema) {
  const std::string lock_path = get_area_lock_path(aa);
  if (!aa.schema || (!initial && dot_lock_is_held(lock_path))) return false;
  if (!make_directories(aa.data_dir)) {
    return log_failure(SECONDARY, "could not create data directory {}: {}", aa.data_dir,
                       errno_text());
  }
  // The kernel's lock ends with its holder, so whoever gets it knows that a dot lock is stale.
  const auto running =
      directory_lock::take(directory_exists(lock_path) ? lock_path : aa.data_dir, file_lock_wait);
  if (!running) return false;
  if (initial && dot_lock_exists(lock_path)) release_dot_lock(lock_path);
  const auto lock = dot_lock::take(lock_path, std::chrono::seconds(1));
  if (!lock) return false;
  remove_leftovers(aa);
  std::optional<fetched_schema> schema;
  if (with_schema) {
    schema = fetched_schema::fetch(aa, master);
    if (!schema) return false;
    // Until its records are in place, the copy keeps the schema that its records have.
    if (schema->is_installed()) {
      // The daemon takes the schema in place once the records are in, and a transfer that was
      // killed may have put it there before them.
      schema.reset();
      if (!read_schema(aa)) return false;
    } else if (!schema->load_into(aa)) {
      return false;
    }
  }
  return transfer_records(aa, master, schema ? &*schema : nullptr);
}

}  // namespace pellar
