// Index files in the making. Lines are appended in any order and sorted once, at the end: a small
// batch in memory, anything larger by the system's sort, which keeps memory bounded. A large build
// shares its data files among worker processes instead: each sorts its lines in memory into runs,
// and the system's sort joins the runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/locks.h"
#include "common/base/new_file.h"
#include "mkdb/fileinfo.h"

namespace pellar {

// Name prefixes: for the indexer and transfers, and for registrations and the repacker.
inline constexpr std::string_view index_prefix = "index";
inline constexpr std::string_view added_index_prefix = "addind";

// Whatever it has on disk under a temporary name goes away with it. Until then it holds the dot
// lock of its sorted file, which every other file of it is named after, so that whoever removes
// what killed programs leave can tell its files from theirs.
class index_fp_struct {
 public:
  index_fp_struct(mkdb_file_type type, std::string directory, std::string_view prefix);

  [[nodiscard]] mkdb_file_type type() const { return type_; }
  [[nodiscard]] const std::string& real_filename() const { return real_filename_; }
  // The unsorted lines, once there are too many to hold in memory.
  [[nodiscard]] std::string tmp_filename() const { return real_filename_ + ".tmp"; }

  [[nodiscard]] bool append(std::string_view text);
  // Writes and syncs the sorted file, unless there are no lines.
  [[nodiscard]] bool sort();
  [[nodiscard]] bool has_sorted_file() const { return sorted_.has_value(); }
  // The sorted file's entry for the master file list; nothing, and logged, when the file is gone.
  [[nodiscard]] std::optional<file_struct> list_entry(long num_recs) const;
  // To be called once the list names the file, which it may do by its temporary name.
  void keep();

  // Before the workers start: the sorted file's name, which their runs' names extend, is taken.
  [[nodiscard]] bool reserve_sorted_file() { return sorted_ || create_sorted_file(); }
  // In a worker: lines stay in memory until write_run() sorts them into a run of their own. The
  // runs outlast the worker, whose exit runs no destructor. Their names follow from the worker and
  // the count, which goes to `run_count` in memory shared with the parent before each run is made.
  void collect_runs(int worker, int* run_count) {
    worker_ = worker;
    shared_run_count_ = run_count;
  }
  [[nodiscard]] std::size_t batch_size() const { return batch_.size(); }
  [[nodiscard]] bool write_run();
  // In the process that started the workers: takes over the runs that a worker wrote.
  void adopt_runs(int worker, int count);
  [[nodiscard]] bool has_runs() const { return !runs_.empty(); }
  // In a child process, so that the kinds are joined side by side: becomes the system's sort,
  // which joins the runs into the sorted file. Returns an exit status only when it cannot.
  [[nodiscard]] int join_runs() const;
  // Before the system's sort runs: the directory for its own temporary files.
  [[nodiscard]] bool make_sort_directory();
  [[nodiscard]] std::string sort_directory() const { return real_filename_ + ".sort"; }
  // In a child process too, once the runs are joined.
  [[nodiscard]] bool sync_sorted_file() const;
  // Back in this process, after the runs were joined: the runs go, or with none the sorted file.
  [[nodiscard]] bool finish_joined();

 private:
  // Files that go with their owner.
  class removed_files {
   public:
    removed_files() = default;
    removed_files(removed_files&& other) noexcept : paths_(std::exchange(other.paths_, {})) {}
    removed_files& operator=(removed_files&& other) noexcept {
      std::swap(paths_, other.paths_);
      return *this;
    }
    ~removed_files() { clear(); }
    void add(std::string path) { paths_.push_back(std::move(path)); }
    [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }
    [[nodiscard]] bool empty() const { return paths_.empty(); }
    // Directories go with everything in them.
    void clear();

   private:
    std::vector<std::string> paths_;
  };

  bool create_sorted_file();
  bool spill();
  [[nodiscard]] std::string run_filename(int worker, int run) const;

  mkdb_file_type type_;
  std::string directory_;
  std::string prefix_;
  std::string real_filename_;
  std::optional<dot_lock> lock_;  // on the sorted file, which is to go before it
  removed_files scratch_;         // the sort's directory
  std::string batch_;
  std::optional<new_file> unsorted_;
  std::optional<new_file> sorted_;
  int worker_ = -1;
  int run_count_ = 0;
  int* shared_run_count_ = nullptr;
  removed_files runs_;
};

using index_list = std::vector<index_fp_struct>;

// One file for each kind of index that the class's attributes use.
index_list build_index_list(const class_struct& klass, std::string_view prefix = index_prefix);
index_fp_struct* find_index_file_by_type(index_list& files, mkdb_file_type type);
[[nodiscard]] bool sort_index_files(index_list& files);

// "<directory>/<prefix>-<kind>-%d.ndx".
std::string generate_index_file_basename(mkdb_file_type type, std::string_view directory,
                                         std::string_view prefix);

// The lines in the order, and with the bytes, that the system's sort would give.
std::string sort_index_lines(std::string_view text);
// The same, a line at a time, each with its newline; false as soon as `write` fails.
[[nodiscard]] bool write_sorted_index_lines(std::string_view text,
                                            const std::function<bool(std::string_view)>& write);

}  // namespace pellar
