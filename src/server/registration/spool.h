// The spool file that takes a registration's lines as the client sends them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/files.h"
#include "common/base/new_file.h"

namespace pellar {

enum register_action_type { UNKNOWN_ACTION, ADD, MOD, DEL };

register_action_type translate_action_str(std::string_view word);
std::string_view action_to_string(register_action_type action);

// The file is for its owner alone, and goes with this object: once the registration is processed,
// whatever its outcome, or with the session. A session that is killed cannot remove it, so it is
// locked for as long as it is in use, and the next registration removes one that has lost its
// session.
class registration_spool {
 public:
  // Makes the directory if need be. Nothing, and logged, after a failure.
  [[nodiscard]] static std::optional<registration_spool> open(const std::string& directory,
                                                              register_action_type action,
                                                              std::string email);

  [[nodiscard]] register_action_type action() const { return action_; }
  [[nodiscard]] const std::string& email() const { return email_; }

  // A line that cannot be written makes contents() fail. A piece that is cut is joined to the
  // next one.
  void add_line(std::string_view line, bool is_cut = false);

  // The file as it now stands. Nothing after an error line.
  [[nodiscard]] std::optional<std::string> contents();

  [[nodiscard]] const std::string& path() const { return file_.path(); }

  // False when the new name exists, or the file does not.
  bool move_spool_file(const std::string& new_file_name);

 private:
  registration_spool(unique_fd locked, new_file file, register_action_type action,
                     std::string email)
      : locked_(std::move(locked)),
        file_(std::move(file)),
        action_(action),
        email_(std::move(email)) {}

  // The file once more, holding the kernel's lock on it, which outlasts the file's name.
  unique_fd locked_;
  new_file file_;
  register_action_type action_;
  std::string email_;
};

}  // namespace pellar
