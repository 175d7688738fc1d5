/*
 * Gathers the lines of one configuration file in memory and refuses those that its reader would
 * not give back unchanged. tag_line and line pass their text through is_readable and then test the
 * line's length; rule_line adds the rules of access files and hands over to line. A refusal does
 * not stop later calls from adding text, so is_whole must be asked before the text is used.
 */
#include "common/editor/file_text.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/base/log.h"
#include "common/base/text.h"

namespace pellar {
namespace {

// The readers keep a tab, and remove every other control character.
bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c != '\t' && is_control(c); });
}

}  // namespace

// Returns false so that a check can end with it. Nothing sets whole_ back to true.
bool file_text::refuse(std::string_view called, std::string_view why) {
  if (whole_) log_failure(CONFIG, "'{}' in '{}' {}", called, file_, why);
  whole_ = false;
  return false;
}

bool file_text::is_readable(std::string_view called, std::string_view value) {
  if (has_control_character(called) || has_control_character(value)) {
    return refuse(called, "holds a line break or another control character");
  }
  // The readers trim every line, and the blank after a tag's colon.
  if (!value.empty() && (is_space(value.front()) || is_space(value.back()))) {
    return refuse(called, "begins or ends with a blank, which its reader leaves out");
  }
  return value.size() <= value_limit_ ||
         refuse(called, fmt::format("is longer than the {} characters that its reader keeps",
                                    value_limit_));
}

void file_text::tag_line(std::string_view tag, std::string_view value, std::size_t tag_width) {
  if (!is_readable(tag, value)) return;
  std::string line = fmt::format("{:<{}} {}", fmt::format("{}:", tag), tag_width, value);
  // With tag "name", no padding, a value of 6 characters and a limit of 11, the first form takes
  // 12 and "name:" with the value takes 11, so it fits. The line feed is not counted.
  if (line.size() > line_limit_) line = fmt::format("{}:{}", tag, value);
  if (line.size() > line_limit_) {
    refuse(tag, fmt::format("makes a line longer than the {} characters that its reader takes",
                            line_limit_));
    return;
  }
  text_.append(line).push_back('\n');
}

void file_text::line(std::string_view called, std::string_view text) {
  if (!is_readable(called, text)) return;
  if (text.size() > line_limit_) {
    refuse(called,
           fmt::format("is longer than the {} characters that its reader takes", line_limit_));
    return;
  }
  text_.append(text).push_back('\n');
}

void file_text::rule_line(std::string_view called, std::string_view text) {
  // Trimming here lets an indented "#" be refused for what it is; line would only complain of the
  // blank.
  if (ltrim(text).starts_with('#')) {
    refuse(called, "begins with '#', which makes it a comment");
  } else if (rtrim(text).ends_with('\\')) {
    refuse(called, "ends with a backslash, which joins the next line to it");
  } else if (text.find(':') == std::string_view::npos) {
    refuse(called, "has no ':' after its daemon list, and so is no rule");
  } else {
    line(called, text);
  }
}

// Called before each record, the first included: while the text is empty no separator is written,
// so separators stand only between records.
void file_text::begin_record() {
  if (!text_.empty()) text_ += "-----\n";
}

}  // namespace pellar
