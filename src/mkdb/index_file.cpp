/*
 * Gathers the index lines of each kind and leaves one sorted file per kind. In a single process
 * append() fills batch_ and moves to an unsorted file on disk past max_batch; sort() then sorts in
 * memory or by the system's sort. With workers, reserve_sorted_file() comes first, then
 * collect_runs() and write_run() in each worker, and adopt_runs() and make_sort_directory() before
 * join_runs() and finish_joined(). Either way keep() comes last, or the files go with their owner.
 * The order in memory must equal the sort's, since runs are merely merged.
 */
#include "mkdb/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "common/base/file_names.h"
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
  return fmt::format("{}/{}", directory,
                     build_file_name(prefix, translate_type_to_str(type), unique_part()));
}

bool report_write_failure(const std::string& path) {
  return log_failure(MKDB, "could not write index file '{}': {}", path, errno_text());
}

// Index lines hold the keys of private values, so an index file is for the server's user alone.
bool give_to_server_user(new_file& file, const std::string& directory) {
  return file.give_to_owner_of(directory) ||
         log_failure(MKDB, "could not give index file '{}' to the owner of '{}': {}", file.path(),
                     directory, errno_text());
}

std::optional<new_file> create_index_file(const std::string& path, const std::string& directory) {
  auto file = new_file::create(path, 0600);
  if (!file) log_failure(MKDB, "could not open index file '{}': {}", path, errno_text());
  return file && give_to_server_user(*file, directory) ? std::move(file) : std::nullopt;
}

// The order of the system's sort with these keys: the key, then from the attribute on, then the
// whole line, byte by byte. The key of each line may be known already.
bool is_line_before(std::string_view a, std::string_view b, std::string_view key_a,
                    std::string_view key_b) {
  // Fields compare as bytes, not as numbers: the keys of "90:1:0:5:ANNA" and "7:1:0:12:ANNA" tie,
  // and "12:ANNA" comes before "5:ANNA", so the second line goes first. Runs written in any other
  // order would be joined wrongly.
  if (const int order = key_a.compare(key_b); order != 0) return order < 0;
  if (const int order = from_field(a, 4).compare(from_field(b, 4)); order != 0) return order < 0;
  return a < b;
}

// A line of a batch as the sort sees it: the first bytes of its key settle most comparisons
// without a look at the text.
struct line_ref {
  std::uint64_t prefix;
  std::uint64_t start : 40;
  std::uint64_t length : 16;
  std::uint64_t key : 8;  // where the key begins in the line
};
// The largest values that the bit fields hold, which keep a line_ref at 16 bytes: 65535 for a
// line's length, 255 for its key's start. A value cut off beyond them would point at the wrong
// text, so sorted_refs() then gives nothing.
constexpr std::size_t largest_ref_text = (std::size_t{1} << 40) - 1;
constexpr std::size_t longest_ref_line = (std::size_t{1} << 16) - 1;
constexpr std::size_t farthest_ref_key = (std::size_t{1} << 8) - 1;

// Zeros stand for the bytes that a short key lacks, which a tie then sends to the whole keys.
std::uint64_t key_prefix(std::string_view key) {
  // The first byte lands highest, so comparing the integers compares the bytes: "AB" gives
  // 0x4142000000000000, below "ABC" with 0x4142430000000000. The cast keeps bytes above 0x7F from
  // being sign-extended over those before them.
  std::uint64_t prefix = 0;
  for (std::size_t n = 0; n < sizeof prefix; ++n) {
    prefix = prefix << 8 | (n < key.size() ? static_cast<unsigned char>(key[n]) : 0U);
  }
  return prefix;
}

// Each line without its newline.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  // A closing newline adds no empty line, and a last line without one still counts: "a\nb" visits
  // (0, 1) and (2, 1).
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = std::min(text.find('\n', start), text.size());
    visit(start, newline - start);
    start = newline + 1;
  }
}

std::vector<std::string_view> sorted_views(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::size_t start, std::size_t length) {
    lines.push_back(text.substr(start, length));
  });
  std::ranges::sort(lines, [](std::string_view a, std::string_view b) {
    return is_line_before(a, b, from_field(a, 5), from_field(b, 5));
  });
  return lines;
}

std::optional<std::vector<line_ref>> sorted_refs(std::string_view text) {
  if (text.size() > largest_ref_text) return std::nullopt;
  std::vector<line_ref> refs;
  refs.reserve(count_char(text, '\n') + 1);
  bool fits = true;
  for_each_line(text, [&](std::size_t start, std::size_t length) {
    const std::string_view line = text.substr(start, length);
    // For "120:3:0:7:ANNA" that is 14 - 4 = 10. A line without a fifth field gets its own length,
    // hence an empty key.
    const std::size_t key = line.size() - from_field(line, 5).size();
    fits = fits && length <= longest_ref_line && key <= farthest_ref_key;
    refs.push_back({key_prefix(line.substr(key)), start, length, key});
  });
  if (!fits) return std::nullopt;
  std::ranges::sort(refs, [&](const line_ref& a, const line_ref& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const std::string_view line_a = text.substr(a.start, a.length);
    const std::string_view line_b = text.substr(b.start, b.length);
    return is_line_before(line_a, line_b, line_a.substr(a.key), line_b.substr(b.key));
  });
  return refs;
}

}  // namespace

// Only picks a name; nothing is created on disk yet. The name is built from directory_, since the
// parameter has been moved from, so directory_ must stay declared before real_filename_.
index_fp_struct::index_fp_struct(mkdb_file_type type, std::string directory,
                                 std::string_view prefix)
    : type_(type),
      directory_(std::move(directory)),
      prefix_(prefix),
      real_filename_(generate_index_file_tmpname(type, directory_, prefix)) {}

// Creating the sorted file is what makes both names this build's own.
bool index_fp_struct::create_sorted_file() {
  // The lock is taken before the file is created, so the file is covered from its first moment.
  // Only a name already in use on disk leads to another round, with the old name's lock released
  // first; a lock that cannot be had at once, or any other error, ends the attempt.
  for (;;) {
    lock_ = dot_lock::take(real_filename_, std::chrono::seconds(0));
    if (!lock_) return false;
    sorted_ = new_file::create(real_filename_, 0600);
    if (sorted_ || errno != EEXIST) break;
    lock_.reset();
    real_filename_ = generate_index_file_tmpname(type_, directory_, prefix_);
  }
  if (!sorted_) {
    return log_failure(MKDB, "could not open index file '{}': {}", real_filename_, errno_text());
  }
  if (!give_to_server_user(*sorted_, directory_)) sorted_.reset();
  return sorted_.has_value();
}

bool index_fp_struct::make_sort_directory() {
  if (mkdir(sort_directory().c_str(), 0700) != 0) {
    return log_failure(MKDB, "could not create directory '{}': {}", sort_directory(), errno_text());
  }
  // Added only once mkdir has succeeded, so that a directory which was there before is not
  // removed.
  scratch_.add(sort_directory());
  return true;
}

// The sorted file is created first because that may change real_filename_, from which
// tmp_filename() is formed. The exchange empties batch_, and append() writes straight to the file
// from then on.
bool index_fp_struct::spill() {
  if (!create_sorted_file()) return false;
  unsorted_ = create_index_file(tmp_filename(), directory_);
  if (!unsorted_) return false;
  return unsorted_->write(std::exchange(batch_, {})) || report_write_failure(tmp_filename());
}

// A worker's batch has no limit here: its caller watches batch_size() and calls write_run().
// Otherwise 4194304 bytes still stay in memory and one more spills.
bool index_fp_struct::append(std::string_view text) {
  if (worker_ >= 0) {
    batch_ += text;
    return true;
  }
  if (unsorted_) return unsorted_->write(text) || report_write_failure(tmp_filename());
  batch_ += text;
  return batch_.size() <= max_batch || spill();
}

bool index_fp_struct::sort() {
  if (unsorted_) {
    if (!unsorted_->flush()) return report_write_failure(tmp_filename());
    if (!make_sort_directory()) return false;
    const int status =
        run_system_command({"sort", "-t", ":", "-k", "5", "-k", "4", "-S", sort_memory, "-T",
                            sort_directory(), "-o", real_filename_, "--", tmp_filename()});
    unsorted_.reset();
    scratch_.clear();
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

// The list names the file by now, so the lock can go; released earlier, the file could pass for
// one that a killed program left.
void index_fp_struct::keep() {
  if (sorted_) sorted_->keep();
  lock_.reset();
}

// Runs in the destructor too, so a failed removal is put in `error` instead of being thrown. A
// missing path is no error, which matters for runs that were counted but never created.
void index_fp_struct::removed_files::clear() {
  std::error_code error;
  for (const auto& path : paths_) std::filesystem::remove_all(path, error);
  paths_.clear();
}

std::string index_fp_struct::run_filename(int worker, int run) const {
  return fmt::format("{}.{}.{}.tmp", real_filename_, worker, run);
}

bool index_fp_struct::write_run() {
  if (batch_.empty()) return true;
  const std::string path = run_filename(worker_, run_count_++);
  // A stop ends the worker at once, and the parent then removes what the count names.
  if (shared_run_count_ != nullptr) *shared_run_count_ = run_count_;
  auto run = create_index_file(path, directory_);
  if (!run) return false;
  // From here runs_ answers for the file instead of `run`, which ends with this call.
  run->keep();
  runs_.add(path);
  const bool written =
      write_sorted_index_lines(batch_, [&](std::string_view line) { return run->write(line); }) &&
      run->flush();
  batch_.clear();
  return written || report_write_failure(path);
}

void index_fp_struct::adopt_runs(int worker, int count) {
  for (int run = 0; run < count; ++run) runs_.add(run_filename(worker, run));
}

// With -m the sort only merges, so each run must already be in this order. The sort directory has
// to exist, and `pointers` borrows from argv, which therefore stays unchanged after the loop.
int index_fp_struct::join_runs() const {
  word_list argv = {"sort",           "-m", "-t",           ":", "-k", "5", "-k", "4", "-T",
                    sort_directory(), "-o", real_filename_, "--"};
  argv.insert(argv.end(), runs_.paths().begin(), runs_.paths().end());
  std::vector<char*> pointers;
  for (auto& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  // In another locale the sort could compare by the language's rules, not byte by byte as the runs
  // were sorted.
  setenv("LC_ALL", "C", 1);
  execvp(pointers.front(), pointers.data());
  log_failure(UNKNOWN, "exec of '{}' failed: {}", argv.front(), errno_text());
  return 255;
}

bool index_fp_struct::sync_sorted_file() const {
  const unique_fd sorted = open_file(real_filename_, O_RDONLY);
  return (sorted && fsync(sorted.get()) == 0) || report_write_failure(real_filename_);
}

// With no runs there was nothing of this kind to index, and the reserved empty file is dropped as
// a success. Otherwise the runs are deleted first, so the caller must know by then that the join
// succeeded.
bool index_fp_struct::finish_joined() {
  if (runs_.empty()) {
    sorted_.reset();
    return true;
  }
  runs_.clear();
  scratch_.clear();
  return (sorted_ && sorted_->finish()) || report_write_failure(real_filename_);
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

// The pointer leads into the vector, so adding to the list can make it invalid.
index_fp_struct* find_index_file_by_type(index_list& files, mkdb_file_type type) {
  return find_element(files, [&](const index_fp_struct& file) { return file.type() == type; });
}

bool sort_index_files(index_list& files) {
  return std::ranges::all_of(files, [](index_fp_struct& file) { return file.sort(); });
}

std::string generate_index_file_basename(mkdb_file_type type, std::string_view directory,
                                         std::string_view prefix) {
  return fmt::format("{}/{}", directory, index_file_pattern(prefix, translate_type_to_str(type)));
}

bool write_sorted_index_lines(std::string_view text,
                              const std::function<bool(std::string_view)>& write) {
  // A line without its newline would run into the next one; the text always ends in one.
  const auto with_newline = [&](std::size_t start, std::size_t length) {
    // In "b\na" the "a" starts at 2 with length 1 and so reaches the end of the text; its newline
    // is then written separately.
    return start + length < text.size() ? write(text.substr(start, length + 1))
                                        : write(text.substr(start, length)) && write("\n");
  };
  if (const auto refs = sorted_refs(text)) {
    return std::ranges::all_of(
        *refs, [&](const line_ref& ref) { return with_newline(ref.start, ref.length); });
  }
  return std::ranges::all_of(sorted_views(text), [&](std::string_view line) {
    return with_newline(static_cast<std::size_t>(line.data() - text.data()), line.size());
  });
}

std::string sort_index_lines(std::string_view text) {
  std::string sorted;
  // One byte more for the newline that an unterminated last line gains. The writer below always
  // succeeds, so the result tells nothing.
  sorted.reserve(text.size() + 1);
  static_cast<void>(write_sorted_index_lines(text, [&](std::string_view line) {
    sorted += line;
    return true;
  }));
  return sorted;
}

}  // namespace pellar
