/*
 * Captures what the client output functions write, through a pipe, and checks which replies a
 * request line may still get after an error.
 */
#include "common/base/client_msgs.h"

#include <unistd.h>

#include "support/site.h"

namespace pellar::test {
namespace {

// The lines that the action sends, as a client would receive them.
std::string sent_by(const std::function<void()>& action) {
  std::array<int, 2> ends{};
  EXPECT_EQ(pipe(ends.data()), 0);
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);
  set_out_fp(write_end.get());
  action();
  // Text still buffered here would otherwise go to standard output.
  flush_output();
  set_out_fp(STDOUT_FILENO);
  // The read loop ends only when no write end is open.
  write_end.reset();
  std::string text;
  std::array<char, 512> buffer{};
  for (ssize_t count = 0; (count = read(read_end.get(), buffer.data(), buffer.size())) > 0;)
    text.append(buffer.data(), count);
  return text;
}

TEST(ClientMessages, ARequestLineGetsOneErrorLineAtMost) {
  // Clearing the flag begins a new request line, so one block covers two.
  const std::string sent = sent_by([] {
    clear_printed_error_flag();
    EXPECT_FALSE(refuse(INVALID_QUERY_SYNTAX));
    print_error(QUERY_TOO_COMPLEX, "second");
    print_ok();
    clear_printed_error_flag();
    print_error(MISC_DIAG, "x");
    print_error(NO_OBJECTS_FOUND);
  });
  EXPECT_EQ(sent, "%error 350 Invalid Query Syntax\n%ok\n%error 560 : x\n");
}

}  // namespace
}  // namespace pellar::test
