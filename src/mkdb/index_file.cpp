#include "mkdb/index_file.h"

#include <tuple>

#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/base/procutils.h"
#include "mkdb/index_line.h"

namespace pellar {
namespace {

// Up to here no other program is needed, so this much can be indexed inside a bare chroot.
constexpr std::size_t max_batch = 4 << 20;
constexpr const char* sort_memory = "384M";

std::string_view translate_type_to_str(mkdb_file_type type) {
  if (type == MKDB_CIDR_INDEX_FILE) return "cidr";
  return type == MKDB_SOUNDEX_INDEX_FILE ? "soundex" : "exact";
}

std::string generate_index_file_tmpname(mkdb_file_type type, std::string_view directory,
                                        std::string_view prefix) {
  return fmt::format("{}/{}-{}-tmp.{}.ndx", directory, prefix, translate_type_to_str(type),
                     unique_part());
}

bool report_write_failure(const std::string& path) {
  return log_failure(MKDB, "could not write index file '{}': {}", path, errno_text());
}

}  // namespace

index_fp_struct::index_fp_struct(mkdb_file_type type, std::string directory,
                                 std::string_view prefix)
    : type_(type),
      directory_(std::move(directory)),
      prefix_(prefix),
      real_filename_(generate_index_file_tmpname(type, directory_, prefix)) {}

// Creating the sorted file is what makes both names this build's own.
bool index_fp_struct::create_sorted_file() {
  while (!(sorted_ = new_file::create(real_filename_)) && errno == EEXIST) {
    real_filename_ = generate_index_file_tmpname(type_, directory_, prefix_);
  }
  return sorted_ ||
         log_failure(MKDB, "could not open index file '{}': {}", real_filename_, errno_text());
}

bool index_fp_struct::spill() {
  if (!create_sorted_file()) return false;
  unsorted_ = new_file::create(tmp_filename());
  if (!unsorted_) {
    return log_failure(MKDB, "could not open index file '{}': {}", tmp_filename(), errno_text());
  }
  return unsorted_->write(std::exchange(batch_, {})) || report_write_failure(tmp_filename());
}

bool index_fp_struct::append(std::string_view text) {
  if (unsorted_) return unsorted_->write(text) || report_write_failure(tmp_filename());
  batch_ += text;
  return batch_.size() <= max_batch || spill();
}

bool index_fp_struct::sort() {
  if (unsorted_) {
    if (!unsorted_->flush()) return report_write_failure(tmp_filename());
    const int status =
        run_system_command({"sort", "-t", ":", "-k", "5", "-k", "4", "-S", sort_memory, "-T",
                            directory_, "-o", real_filename_, "--", tmp_filename()});
    unsorted_.reset();
    if (status != 0) return log_failure(MKDB, "sort failed: exit status {}", status);
  } else {
    if (batch_.empty()) return true;
    if (!create_sorted_file()) return false;
    sorted_->write(sort_index_lines(std::exchange(batch_, {})));
  }
  return sorted_->finish() || report_write_failure(real_filename_);
}

std::optional<file_struct> index_fp_struct::list_entry(long num_recs) const {
  auto entry = build_tmp_base_file_struct(
      real_filename_, generate_index_file_basename(type_, directory_, prefix_), type_, num_recs);
  if (!entry) log_failure(MKDB, "could not open index file '{}': {}", real_filename_, errno_text());
  return entry;
}

void index_fp_struct::keep() {
  if (sorted_) sorted_->keep();
}

index_list build_index_list(const class_struct& klass, std::string_view prefix) {
  index_list files;
  for (const auto& attr : klass.attribute_list) {
    for (const auto type : {MKDB_EXACT_INDEX_FILE, MKDB_CIDR_INDEX_FILE, MKDB_SOUNDEX_INDEX_FILE}) {
      if (mkdb_file_type_equals(convert_file_type(attr.index), type) &&
          find_index_file_by_type(files, type) == nullptr) {
        files.emplace_back(type, class_directory(klass), prefix);
      }
    }
  }
  return files;
}

index_fp_struct* find_index_file_by_type(index_list& files, mkdb_file_type type) {
  return find_element(files, [&](const index_fp_struct& file) { return file.type() == type; });
}

bool sort_index_files(index_list& files) {
  return std::ranges::all_of(files, [](index_fp_struct& file) { return file.sort(); });
}

std::string generate_index_file_basename(mkdb_file_type type, std::string_view directory,
                                         std::string_view prefix) {
  return fmt::format("{}/{}-{}-%d.ndx", directory, prefix, translate_type_to_str(type));
}

std::string sort_index_lines(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> rows;
  for (const auto line : split_list(text, '\n')) {
    rows.emplace_back(from_field(line, 5), from_field(line, 4), line);
  }
  std::ranges::sort(rows);
  std::string sorted;
  sorted.reserve(text.size() + 1);
  for (const auto& row : rows) sorted.append(std::get<2>(row)).append("\n");
  return sorted;
}

}  // namespace pellar
