// The punt file and the allow and deny files, as lists of lines that can be edited. No two lines of
// a list are equal, ignoring case. Comments and blank lines are not kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/editor/transaction.h"

namespace pellar {

using line_list = std::vector<std::string>;

// Null when no line is equal to it.
const std::string* find_line(const line_list& list, std::string_view line);
std::size_t count_lines(const line_list& list, std::string_view line);

// Every failure is logged. A file that cannot be opened leaves the list as it was; a line that is
// refused leaves it with the lines before.
[[nodiscard]] bool read_punt_file(const std::string& file, line_list& ref_list);
[[nodiscard]] bool write_punt_file(const std::string& file, const line_list& ref_list,
                                   config_transaction& into);
[[nodiscard]] bool verify_punt_ref_list(const line_list& ref_list);
// Whether the referral has one of the two forms. Logs nothing.
[[nodiscard]] bool verify_punt_ref(const std::string& referral);
bool add_punt_ref(line_list& ref_list, const std::string& punt_str);
bool del_punt_ref(line_list& ref_list, std::string_view punt);

// Stricter than the list's check: hosts, ports and the protocol must all be valid.
[[nodiscard]] bool check_root_referral(const std::string& file);

// `wrap_type` is "allow" or "deny", for the messages.
[[nodiscard]] bool read_dir_security_file(const std::string& file, line_list& wrap_list,
                                          std::string_view wrap_type);
[[nodiscard]] bool write_dir_security_file(const std::string& file, const line_list& wrap_list,
                                           std::string_view wrap_type, config_transaction& into);
[[nodiscard]] bool verify_dir_security_list(const line_list& wrap_list, std::string_view wrap_type);
// Whether the rule is not empty. Logs nothing.
[[nodiscard]] bool verify_dir_security(const std::string& wrap_item, std::string_view wrap_type);
bool add_dir_security(line_list& wrap_list, const std::string& wrap_str,
                      std::string_view wrap_type);
bool del_dir_security(line_list& wrap_list, std::string_view wrap_str, std::string_view wrap_type);

}  // namespace pellar
