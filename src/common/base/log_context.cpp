/*
 * Keeps one current file and line for the process, which readers set and advance and
 * file_context_str turns into text; save_log_context copies it and later moves it back.
 */
#include "common/base/log_context.h"

#include <fmt/core.h>

#include <utility>

#include "common/base/line_reader.h"

namespace pellar {
namespace {

log_context_struct context;

}  // namespace

const log_context_struct& get_log_context() { return context; }

void set_log_context(std::string_view file, long line_num) {
  if (!file.empty()) {
    context.cur_file = file;
    context.count_lines_before = nullptr;
    context.lines_before = 0;
  }
  context.cur_line_num = line_num;
}

void set_log_context(std::string_view file, std::function<long()> count_lines_before) {
  set_log_context(file, 0);
  // Must follow the call above, which drops any counter.
  context.count_lines_before = std::move(count_lines_before);
}

void inc_log_context_line_num(long inc) { context.cur_line_num += inc; }
void clear_log_context() { context = {}; }

std::string file_context_str() {
  if (context.cur_file.empty()) return {};
  if (context.count_lines_before) {
    // The counter is cleared as it is called, so it runs once per file. With 40 lines before and
    // the reader at 3, the message says 43.
    context.lines_before = std::exchange(context.count_lines_before, nullptr)();
  }
  return fmt::format("({}:{})", context.cur_file, context.lines_before + context.cur_line_num)
      .substr(0, max_line);
}

save_log_context::~save_log_context() { context = std::move(saved_); }

}  // namespace pellar
