// The RWhois client with which a fetch process talks to a master. The connection becomes the
// process's standard input and output, so one process has one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/model.h"

namespace pellar {

// How long a master may stay silent: the idle time-out, or 200 seconds when there is none.
std::chrono::seconds get_fetch_patience();

// The lines of one block of an answer, each without its response word.
using response_block = std::vector<std::string>;
// False, once it has logged why, ends the fetch as failed.
using block_handler = std::function<bool(const response_block&)>;

// Connects, sends the request and reads the answer. A failure has been logged.
[[nodiscard]] bool fetch_from(const server_struct& master, std::string_view request,
                              std::string_view delimiter, const block_handler& handle);

// Hands over each block of `delimiter` lines that arrives on `fd`. True only when there was at
// least one, and "%ok" followed the last.
[[nodiscard]] bool recv_response(int fd, std::string_view delimiter, const block_handler& handle);

}  // namespace pellar
