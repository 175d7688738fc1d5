// Paths as text: splitting, joining, and their forms relative to the server's root directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellar {

inline bool is_rel_path(std::string_view path) { return !path.starts_with('/'); }

struct path_parts {
  std::string directory;  // empty when the path has no "/", or only a leading one
  std::string file;
};

path_parts split_path(std::string_view path);
// The directory that holds the path, in a form that can be opened.
std::string parent_directory(std::string_view path);

// What follows the root directory; nothing for a path that lies elsewhere.
std::optional<std::string_view> path_full_to_rel(std::string_view path, std::string_view root);
std::string path_rel_to_full(std::string_view path, std::string_view root);

// Without white space around it and without trailing slashes, unless it is just "/".
std::string_view tidy_path(std::string_view path);

// The stored form of a path: tidy, and relative when it lies under the root. Nothing for an empty
// path unless `null_allowed`, nor for one outside the root when `chrooted`.
std::optional<std::string> canonicalize_path(std::string_view path, std::string_view root,
                                             bool chrooted, bool null_allowed);

std::vector<std::string_view> split_path_into_list(std::string_view path);
std::string join_list_into_path(const std::vector<std::string_view>& components, bool abs_path);
// Resolves ".."; false when the path climbs above its start.
[[nodiscard]] bool reduce_path_list(std::vector<std::string_view>& components);
std::optional<std::string> get_reduced_path(std::string_view path);

bool path_under_root_dir(std::string_view path, std::string_view root);

}  // namespace pellar
