#include "common/base/paths.h"

#include <fmt/format.h>

#include "common/base/line_syntax.h"
#include "common/base/text.h"

namespace pellar {

path_parts split_path(std::string_view path) {
  path = strip_trailing(path, '/');
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string parent_directory(std::string_view path) {
  return std::string(or_else(split_path(path).directory, is_rel_path(path) ? "." : "/"));
}

std::optional<std::string_view> path_full_to_rel(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return std::nullopt;
  path.remove_prefix(root.size());
  if (!path.empty() && !path.starts_with('/')) return std::nullopt;
  return strip_leading(path, '/');
}

std::string path_rel_to_full(std::string_view path, std::string_view root) {
  return is_rel_path(path) ? fmt::format("{}/{}", root, path) : std::string(path);
}

std::string_view tidy_path(std::string_view path) {
  path = trim(path);
  return or_else(strip_trailing(path, '/'), path.substr(0, 1));
}

std::optional<std::string> canonicalize_path(std::string_view path, std::string_view root,
                                             bool chrooted, bool null_allowed) {
  path = tidy_path(path);
  if (root.empty() || (path.empty() && !null_allowed)) return std::nullopt;
  if (is_rel_path(path)) return std::string(path);
  if (const auto rest = path_full_to_rel(path, root)) return std::string(*rest);
  if (chrooted && root != "/") return std::nullopt;
  return std::string(path);
}

std::vector<std::string_view> split_path_into_list(std::string_view path) {
  auto components = split_list(path, '/');
  std::erase(components, "");
  return components;
}

std::string join_list_into_path(const std::vector<std::string_view>& components, bool abs_path) {
  return fmt::format("{}{}", abs_path ? "/" : "", fmt::join(components, "/"));
}

bool reduce_path_list(std::vector<std::string_view>& components) {
  std::vector<std::string_view> reduced;
  for (const auto component : components) {
    if (component != "..") {
      reduced.push_back(component);
    } else if (reduced.empty()) {
      return false;
    } else {
      reduced.pop_back();
    }
  }
  components = std::move(reduced);
  return true;
}

std::optional<std::string> get_reduced_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path.find("..") == std::string_view::npos) return std::string(path);
  auto components = split_path_into_list(path);
  if (!reduce_path_list(components)) return std::nullopt;
  return join_list_into_path(components, !is_rel_path(path));
}

bool path_under_root_dir(std::string_view path, std::string_view root) {
  const std::string full = path_rel_to_full(path, root);
  auto inner = split_path_into_list(full);
  auto outer = split_path_into_list(root);
  // A "." must go first, or the ".." after it would seem to stay inside.
  std::erase(inner, ".");
  std::erase(outer, ".");
  return reduce_path_list(inner) && reduce_path_list(outer) && inner.size() >= outer.size() &&
         std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace pellar
