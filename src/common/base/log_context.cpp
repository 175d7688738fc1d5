#include "common/base/log_context.h"

#include <fmt/core.h>

#include "common/base/line_reader.h"

namespace pellar {
namespace {

log_context_struct context;

}  // namespace

const log_context_struct& get_log_context() { return context; }

void set_log_context(std::string_view file, long line_num) {
  if (!file.empty()) context.cur_file = file;
  context.cur_line_num = line_num;
}

void inc_log_context_line_num(long inc) { context.cur_line_num += inc; }
void clear_log_context() { context = {}; }

std::string file_context_str() {
  if (context.cur_file.empty()) return {};
  return fmt::format("({}:{})", context.cur_file, context.cur_line_num).substr(0, max_line);
}

save_log_context::~save_log_context() { context = std::move(saved_); }

}  // namespace pellar
