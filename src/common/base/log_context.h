// The file and line that a reader is working on, for the end of its messages.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pellar {

struct log_context_struct {
  std::string cur_file;
  long cur_line_num = 0;  // since where the reader began
  // The lines before that, for a reader that begins inside the file. They are counted only once a
  // message names a line, which it seldom does, for the counting reads the file up to there.
  std::function<long()> count_lines_before{};
  long lines_before = 0;
};

const log_context_struct& get_log_context();
// With a file, its lines are counted from its start; without one, from where the reader of the
// current file began.
void set_log_context(std::string_view file, long line_num);
// For a reader that begins inside the file, after the lines that `count_lines_before` counts.
void set_log_context(std::string_view file, std::function<long()> count_lines_before);
void inc_log_context_line_num(long inc);
void clear_log_context();

// "(file:line)"; empty before any file was read.
std::string file_context_str();

// Puts the context back when it goes out of scope: for reading a file that another one names.
class save_log_context {
 public:
  save_log_context() = default;
  save_log_context(const save_log_context&) = delete;
  save_log_context& operator=(const save_log_context&) = delete;
  ~save_log_context();

 private:
  log_context_struct saved_ = get_log_context();
};

}  // namespace pellar
