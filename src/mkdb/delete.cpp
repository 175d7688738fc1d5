#include "mkdb/delete.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "mkdb/data_file.h"
#include "mkdb/file_list_update.h"
#include "mkdb/index_line.h"
#include "mkdb/leftovers.h"

namespace pellar {
namespace {

struct record_bytes {
  std::string before;
  std::string after;
};

// The record ends where a reader would end it.
std::optional<record_bytes> mark_record(int fd, off_t offset, std::size_t limit) {
  auto lines = line_reader::of_file(fd, limit);
  lines.seek(offset);
  record_bytes bytes;
  std::string scratch;
  while (const auto piece = lines.read_piece()) {
    const std::string_view line = clean_line(*piece, scratch);
    if (new_record(line)) break;
    bytes.before += *piece;
    bytes.after += *piece;
    if (!line.empty()) bytes.after[bytes.after.size() - piece->size()] = deletion_mark;
  }
  return lines.failed() ? std::nullopt : std::optional(bytes);
}

// Where the line before the one that holds `offset - 1` ends, or 0: a line's start is where a
// reader's piece starts, whatever the length of the lines before it.
std::optional<off_t> start_of_line_before(int fd, off_t offset) {
  std::array<char, 4096> block{};
  for (off_t end = offset - 1; end > 0;) {
    const off_t begin = std::max<off_t>(end - std::ssize(block), 0);
    const ssize_t got = pread(fd, block.data(), static_cast<std::size_t>(end - begin), begin);
    if (got != end - begin) return std::nullopt;
    const std::string_view read(block.data(), static_cast<std::size_t>(got));
    if (const std::size_t newline = read.rfind('\n'); newline != std::string_view::npos) {
      return begin + static_cast<off_t>(newline) + 1;
    }
    end = begin;
  }
  return 0;
}

// Whether a reader from the start of the file begins a record at `offset`: at the start, or just
// after a separator. Bytes that read as a record may also sit inside another one, after a line
// that was a separator once.
bool starts_record(int fd, off_t offset, std::size_t limit) {
  if (offset == 0) return true;
  const auto line = start_of_line_before(fd, offset);
  if (!line) return false;
  auto lines = line_reader::of_file(fd, limit);
  lines.seek(*line);
  std::string scratch;
  bool after_separator = false;
  while (lines.position() < offset) {
    const auto piece = lines.read_piece();
    if (!piece) return false;
    after_separator = new_record(clean_line(*piece, scratch));
  }
  return after_separator && lines.position() == offset;
}

bool overwrite(int fd, const std::string& path, off_t offset, std::string_view bytes) {
  const auto lock = kernel_lock::take(fd, kernel_lock::exclusive, placeholder_wait, path);
  return lock && lseek(fd, offset, SEEK_SET) == offset && write_all(fd, bytes) && fsync(fd) == 0;
}

// A data file opened under the lock of its list, which keeps the count right.
struct data_file_edit {
  file_list_update update;
  file_struct entry;
  unique_fd fd;

  static std::optional<data_file_edit> begin(const class_struct& klass, int data_file_no) {
    auto update = file_list_update::begin(klass);
    if (!update) return std::nullopt;
    // The change of the count writes the list anyway.
    if (is_sweep_due(klass)) remove_leftovers(klass, update->entries());
    const file_struct* const entry =
        find_file_by_id(update->entries(), data_file_no, MKDB_DATA_FILE);
    if (entry == nullptr) {
      log_failure(MKDB, "could not find entry for file with id {}", data_file_no);
      return std::nullopt;
    }
    unique_fd fd = open_file(entry->filename, O_RDWR);
    if (!fd) {
      log_failure(MKDB, "could not open data file '{}' for update: {}", entry->filename,
                  errno_text());
      return std::nullopt;
    }
    return data_file_edit{std::move(*update), *entry, std::move(fd)};
  }

  [[nodiscard]] bool write(off_t offset, std::string_view bytes) const {
    return overwrite(fd.get(), entry.filename, offset, bytes) ||
           log_failure(MKDB, "could not write data file '{}': {}", entry.filename, errno_text());
  }

  [[nodiscard]] bool change_count(long by) {
    entry.num_recs = std::max(entry.num_recs + by, 0L);
    update.modify(entry);
    return update.commit();
  }
};

}  // namespace

std::optional<deleted_record> mkdb_delete_record(const record_struct& record) {
  auto edit = data_file_edit::begin(*record.klass, record.data_file_no);
  if (!edit) return std::nullopt;
  data_file_reader reader(edit->fd.get(), *record.klass, *record.auth_area, record.data_file_no,
                          {.quiet = true});
  reader.seek(record.offset);
  const auto stored = reader.mkdb_read_record();
  // The class may have been indexed anew since the record was found, and its files renumbered, or
  // the record deleted meanwhile: whatever lies at its place now, the end of the file or a deleted
  // record included, is left alone. The same record has the same ID and Updated, and every other
  // line too.
  const std::size_t limit = data_line_limit(*record.auth_area);
  const bool is_same = stored.status == REC_OK &&
                       mkdb_write_record(stored.record) == mkdb_write_record(record) &&
                       starts_record(edit->fd.get(), record.offset, limit);
  const auto bytes = is_same ? mark_record(edit->fd.get(), record.offset, limit) : std::nullopt;
  if (!bytes) {
    log_failure(MKDB, "could not find the record at offset {} of data file '{}' again",
                record.offset, edit->entry.filename);
    return std::nullopt;
  }
  if (edit->write(record.offset, bytes->after) && edit->change_count(-1)) {
    return deleted_record{record.klass, record.data_file_no, edit->entry.filename, record.offset,
                          bytes->before};
  }
  static_cast<void>(edit->write(record.offset, bytes->before));
  return std::nullopt;
}

bool mkdb_restore_record(const deleted_record& deleted) {
  if (auto edit = data_file_edit::begin(*deleted.klass, deleted.data_file_no)) {
    if (!edit->write(deleted.offset, deleted.bytes)) return false;
    // The record is back, which matters more than its count.
    static_cast<void>(edit->change_count(1));
    return true;
  }
  // Without the list, as when the change has spent its time to wait for locks, the record still
  // goes back into the file that held it; only its count stays low.
  const unique_fd fd = open_file(deleted.filename, O_RDWR);
  return fd && overwrite(fd.get(), deleted.filename, deleted.offset, deleted.bytes);
}

std::optional<std::string> live_record_id_at(const std::string& path, off_t offset) {
  const unique_fd fd = open_file(path, O_RDONLY);
  if (!fd || !starts_record(fd.get(), offset, max_line)) return std::nullopt;
  auto lines = line_reader::of_file(fd.get(), max_line);
  lines.seek(offset);
  const auto read = mkdb_read_anon_record(lines, 0, {.quiet = true});
  const anon_av_pair_struct* const id =
      read.status == REC_OK ? find_anon_attr_in_rec(read.record, "ID") : nullptr;
  if (id == nullptr) return std::nullopt;
  return id->value;
}

bool mark_record_at(const std::string& path, off_t offset) {
  const unique_fd fd = open_file(path, O_RDWR);
  const auto bytes = fd ? mark_record(fd.get(), offset, max_line) : std::nullopt;
  return bytes && overwrite(fd.get(), path, offset, bytes->after);
}

bool mkdb_delete_record_list(const record_list& records) {
  std::vector<deleted_record> done;
  const auto deletes = [&](const record_struct& record) {
    if (!get_file_list(*record.klass)) {
      return log_failure(MKDB, "cannot open master index file for class '{}' in auth-area '{}': {}",
                         record.klass->name, record.auth_area->name, errno_text());
    }
    auto deleted = mkdb_delete_record(record);
    if (deleted) done.push_back(std::move(*deleted));
    return deleted.has_value();
  };
  if (!records.empty() && std::ranges::all_of(records, deletes)) return true;
  for (auto undone = done.rbegin(); undone != done.rend(); ++undone) {
    if (!mkdb_restore_record(*undone)) {
      log_failure(MKDB, "could not undo the deletion at offset {} of data file '{}'",
                  undone->offset, undone->filename);
    }
  }
  return false;
}

bool mkdb_delete_index_entry(file_struct& index_file, int data_file_no, off_t offset) {
  const unique_fd fd = open_file(index_file.filename, O_RDWR);
  if (!fd) {
    return log_failure(MKDB, "could not open index file '{}' for update: {}", index_file.filename,
                       errno_text());
  }
  auto lines = line_reader::of_file(fd.get(), std::string::npos);
  while (const auto line = lines.read_piece()) {
    const auto item = decode_index_line(*line);
    if (!item || item->offset != offset || item->data_file_no != data_file_no) continue;
    if (item->deleted_flag != 0) continue;
    const off_t flag_at = lines.position() - std::ssize(from_field(*line, 3));
    if (!overwrite(fd.get(), index_file.filename, flag_at, "1")) return false;
    --index_file.num_recs;
  }
  return !lines.failed();
}

}  // namespace pellar
