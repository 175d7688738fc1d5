// Writing files so that a failure or a crash loses nothing: a file is written under a name of its
// own, synced, and only then given the name that readers use. Failures leave the reason in errno.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/files.h"

namespace pellar {

// A file being written. It is removed when it goes out of scope, unless keep() was called.
class new_file {
 public:
  // Fails when the name exists.
  [[nodiscard]] static std::optional<new_file> create(std::string path, mode_t mode = 0666);
  // Named `before`, six characters that no other file has there, and `after`.
  [[nodiscard]] static std::optional<new_file> create_unique(std::string_view before,
                                                             std::string_view after = {},
                                                             mode_t mode = 0666);

  new_file(new_file&& other) noexcept { swap(other); }
  new_file& operator=(new_file&& other) noexcept {
    swap(other);
    return *this;
  }
  ~new_file();

  // Buffered. After a failure every later call fails too, so it is enough to test the last.
  bool write(std::string_view data);
  [[nodiscard]] bool flush();
  // Flushes, syncs and closes.
  [[nodiscard]] bool finish();

  // Takes the owner and the mode of `path`, as far as it exists and this process may.
  void take_permissions_of(const std::string& path);
  // Lets those who may read `path` read the file too, as far as this process may give it the
  // group of `path`; root gives it the owner of `path` as well. No one else may write it.
  void share_reading_with(const std::string& path);
  // Written by root, the file goes to the owner of the directory, which is the user that the
  // server runs as: the server must read what a tool writes. Anyone else owns what it writes.
  [[nodiscard]] bool give_to_owner_of(const std::string& directory);
  // Takes the owner and the mode of `path` where it exists; else the file goes to the owner of the
  // directory that is to hold it, as above, who may read and write it whatever the umask.
  [[nodiscard]] bool take_place_of(const std::string& path);

  // Gives the file another name, which must not exist.
  [[nodiscard]] bool move_to(std::string path);

  void keep(bool kept = true) { kept_ = kept; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  new_file(std::string path, unique_fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void swap(new_file& other) noexcept;

  std::string path_;
  unique_fd fd_;
  std::string buffer_;
  int error_ = 0;
  bool kept_ = false;
};

// Six random letters and digits.
std::string unique_part();
// Whether `text` has the form of what unique_part() gives.
bool is_unique_part(std::string_view text);

// Makes the names in the directory as lasting as its files' contents.
[[nodiscard]] bool sync_directory(const std::string& directory);

// Creates "<directory>/<prefix><timestamp>.XXXXXX" for the owner of the directory alone.
[[nodiscard]] std::optional<new_file> create_filename(std::string_view directory,
                                                      std::string_view prefix = {});
// Creates "<directory>/<timestamp>.XXXXXX<postfix>" for its owner alone.
[[nodiscard]] std::optional<new_file> create_db_filename(std::string_view directory,
                                                         std::string_view postfix);

// Renames a synced file to `path` and syncs the directory; `path` never ceases to exist. What it
// held before stays under the name `backup`, or is still in place after a failure.
[[nodiscard]] bool install_file(const std::string& from, const std::string& path,
                                const std::string& backup);

// A replacement for a file, written and synced beside it. It takes the owner and the mode of the
// file, or, where there is none yet, is given to the owner of the directory.
class staged_file {
 public:
  [[nodiscard]] static std::optional<staged_file> stage(const std::string& path,
                                                        std::string_view contents);
  [[nodiscard]] bool commit();
  // Where the replacement lies until then.
  [[nodiscard]] const std::string& staged_path() const { return file_.path(); }

 private:
  staged_file(new_file file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  new_file file_;
  std::string path_;
};

[[nodiscard]] bool replace_file(const std::string& path, std::string_view contents);

}  // namespace pellar
