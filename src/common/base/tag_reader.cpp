#include "common/base/tag_reader.h"

#include "common/base/files.h"
#include "common/base/log_context.h"

namespace pellar {

std::optional<tag_reader> tag_reader::open(const std::string& path, std::size_t limit) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  set_log_context(path, 0);
  return tag_reader(line_reader::of_text(std::move(*text), limit));
}

std::optional<std::string_view> tag_reader::next_line() {
  while (const auto line = lines_.readline()) {
    inc_log_context_line_num(1);
    if (!line->empty() && !line->starts_with('#')) return line;
  }
  at_end_ = true;
  return std::nullopt;
}

std::optional<tag_line> tag_reader::next_tag() {
  while (const auto line = next_line()) {
    if (const auto parsed = parse_line(*line)) return parsed;
  }
  return std::nullopt;
}

bool tag_reader::next_record() {
  has_content_ = false;
  return !at_end_;
}

std::optional<tag_line> tag_reader::next_in_record() {
  for (auto line = next_line(); line && !new_record(*line); line = next_line()) {
    if (const auto parsed = parse_line(*line)) {
      has_content_ = true;
      return parsed;
    }
  }
  return std::nullopt;
}

}  // namespace pellar
