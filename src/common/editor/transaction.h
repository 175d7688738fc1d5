// Writing a set of files as one change. Each is first written under its name plus a suffix; only
// when all are on disk do they take their real names, and then either all of them do or none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellar {

// Whatever was not committed is removed when it goes out of scope, directories included. A
// function that gives false has left the reason in errno.
class config_transaction {
 public:
  // A suffix that is empty, or is the backup's ".old", makes every write fail.
  explicit config_transaction(std::string suffix) : suffix_(std::move(suffix)) {}
  // One that writes nothing and makes no directory, and only lists what it would write and make.
  static config_transaction plan(std::string suffix) {
    return config_transaction(std::move(suffix), true);
  }
  config_transaction(const config_transaction&) = delete;
  config_transaction& operator=(const config_transaction&) = delete;
  ~config_transaction() { remove_tmp_config(); }

  // Whether the temporary names that the suffix makes are names of their own.
  static bool is_usable_suffix(std::string_view suffix);

  // Makes a directory and its missing parents.
  [[nodiscard]] bool make_config_dir(const std::string& directory);

  // Writes and syncs the file under its temporary name and that name's dot lock. A failure is
  // logged as "<complaint> '<temporary name>': <reason>".
  [[nodiscard]] bool write(const std::string& file, std::string_view contents,
                           std::string_view complaint);

  // Commits. A file that changes is kept as "<name>.old", whoever owns it, and its name never
  // ceases to exist; an earlier "<name>.old" is replaced only by the new one. When a step fails,
  // every file is put back as it was, its ".old" copy included.
  [[nodiscard]] bool moveto_new_configuration();

 private:
  config_transaction(std::string suffix, bool dry_run)
      : suffix_(std::move(suffix)), dry_run_(dry_run) {}
  bool make_path_dirs(const std::string& directory);
  void remove_tmp_config();

  std::string suffix_;
  std::vector<std::string> files_;        // by their real names
  std::vector<std::string> directories_;  // parents first
  bool dry_run_ = false;
};

// Whether both files exist and hold the same.
bool file_cmpr(const std::string& first, const std::string& second);

}  // namespace pellar
