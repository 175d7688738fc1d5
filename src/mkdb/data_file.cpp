#include "mkdb/data_file.h"

#include <fcntl.h>

#include "common/base/files.h"
#include "common/base/line_syntax.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "mkdb/validate_rec.h"
#include "mkdb/work_counts.h"

namespace pellar {
namespace {

constexpr std::size_t usual_pair_count = 16;

}  // namespace

read_result<anon_record_struct> mkdb_read_anon_record(line_reader& lines, int data_file_no,
                                                      validate_flags flags) {
  read_result<anon_record_struct> result{REC_EOF, {data_file_no, lines.position(), {}}};
  auto& pairs = result.record.anon_av_pair_list;
  pairs.reserve(usual_pair_count);
  while (const auto line = lines.readline()) {
    inc_log_context_line_num(1);
    if (new_record(*line)) {
      result.status = REC_NULL;
      break;
    }
    if (line->starts_with(deletion_mark)) {
      result.has_deleted_lines = true;
    } else if (const auto pair = parse_line(*line)) {
      pairs.push_back({std::string(pair->tag), std::string(pair->datum)});
    } else if (line->find('#') == std::string_view::npos) {
      result.has_malformed_lines = true;
      if (!flags.quiet) {
        log_failure(MKDB, "malformed data file line: '{}' {}", without_password(*line),
                    file_context_str());
      }
    }
  }
  if (!pairs.empty()) result.status = REC_OK;
  if (lines.failed()) result.status = REC_FATAL;
  return result;
}

bool holds_only_deleted_records(const std::string& path, std::size_t line_limit) {
  const unique_fd fd = open_file(path, O_RDONLY);
  if (!fd) return false;
  auto lines = line_reader::of_file(fd.get(), line_limit);
  bool deleted = false;
  while (const auto line = lines.readline()) {
    if (line->starts_with(deletion_mark) && !new_record(*line)) {
      deleted = true;
    } else if (!line->empty() && !new_record(*line)) {
      return false;
    }
  }
  return deleted && !lines.failed();
}

data_file_reader::data_file_reader(int fd, const class_struct& klass, auth_area_struct& auth_area,
                                   int data_file_no, validate_flags flags, std::string_view path)
    : fd_(fd),
      lines_(line_reader::of_file(fd, data_line_limit(auth_area))),
      klass_(klass),
      auth_area_(auth_area),
      data_file_no_(data_file_no),
      flags_(flags),
      path_(path) {}

// Some lines marked and some not may be a deletion caught half way. Whoever marks holds the file's
// lock meanwhile, so a second reading under that lock is the truth.
read_result<anon_record_struct> data_file_reader::read_settled(validate_flags flags) {
  const long first_line = get_log_context().cur_line_num;
  auto result = mkdb_read_anon_record(lines_, data_file_no_, flags);
  if (result.status != REC_OK || !result.has_deleted_lines) return result;

  const auto lock = kernel_lock::take(fd_, kernel_lock::shared, placeholder_wait,
                                      path_.empty() ? "a data file" : path_);
  if (!lock) {
    gave_up_ = true;
    return {REC_FATAL};
  }
  lines_.seek(result.record.offset);
  set_log_context({}, first_line);
  return mkdb_read_anon_record(lines_, data_file_no_, {.quiet = true});
}

long data_file_reader::lines_before(off_t offset) {
  if (offset != counted_to_) {
    // In the pieces that the reading takes for lines.
    const bool goes_on = offset > counted_to_;
    line_reader counter = line_reader::of_file(fd_, data_line_limit(auth_area_));
    counter.seek(goes_on ? counted_to_ : 0);
    long count = goes_on ? lines_counted_ : 0;
    while (counter.position() < offset && counter.read_piece()) ++count;
    counted_to_ = offset;
    lines_counted_ = count;
  }
  return lines_counted_;
}

read_result<record_struct> data_file_reader::mkdb_read_record() {
  ++mkdb_work.record_reads;
  std::optional<save_log_context> callers_context;
  read_result<anon_record_struct> anon;
  if (path_.empty()) {
    anon = read_settled(flags_);
  } else {
    // The lines before a record that is read out of turn are counted only when it has something
    // to say about them.
    callers_context.emplace();
    const off_t start = lines_.position();
    const bool speaks = !flags_.quiet;
    bool knows_line = start == counted_to_ || (speaks && flags_.validate);
    set_log_context(path_, knows_line ? lines_before(start) : 0);
    validate_flags quietly = flags_;
    quietly.quiet = true;
    anon = read_settled(knows_line ? flags_ : quietly);
    if (!knows_line && speaks && anon.has_malformed_lines) {
      set_log_context(path_, lines_before(start));
      lines_.seek(start);
      anon = read_settled(flags_);
      knows_line = true;
    }
    if (knows_line) {
      counted_to_ = lines_.position();
      lines_counted_ = get_log_context().cur_line_num;
    }
  }
  if (anon.status != REC_OK) return {anon.status};
  record_struct record =
      mkdb_translate_anon_record(std::move(anon.record), klass_, auth_area_, flags_).record;
  if (flags_.validate && check_record(record, flags_)) {
    log_failure(MKDB, "error found in record '{}'", or_else(value_of(record, "ID"), "unknown"));
    return {REC_INVAL};
  }
  return {REC_OK, std::move(record)};
}

std::optional<record_struct> data_file_reader::mkdb_read_next_record() {
  for (;;) {
    auto result = mkdb_read_record();
    if (result.status == REC_OK) return std::move(result.record);
    if (result.status == REC_EOF || result.status == REC_FATAL) return std::nullopt;
  }
}

}  // namespace pellar
