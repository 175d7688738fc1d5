// The lines of the protocol, and the one way out to the client. Lines are gathered and sent
// together: by flush_output, or when a long answer has filled the buffer.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <string>
#include <string_view>

namespace pellar {

enum error_codes_type {
  REGIST_DEFFERED,
  OBJECT_NOT_AUTHORITATIVE,
  NO_OBJECTS_FOUND,
  UNCOMPAT_VERSION,
  INVALID_ATTRIBUTE,
  INVALID_ATTR_SYNTAX,
  MISSING_REQ_ATTRIB,
  MISSING_OBJECT_REF,
  NON_UNIQ_KEY,
  OUTDATED_OBJ,
  EXCEEDED_MAXOBJ,
  INVALID_LIMIT,
  NO_TRANSFER,
  NOT_MASTER_AUTH_AREA,
  NO_OBJECT_FOUND,
  INVALID_DIRECTIVE_PARAM,
  INVALID_AUTH_AREA,
  INVALID_CLASS,
  INVALID_HOST_PORT,
  INVALID_QUERY_SYNTAX,
  QUERY_TOO_COMPLEX,
  INVALID_SECURITY,
  AUTHENTICATION_FAILED,
  ENCRIPTION_FAILED,
  CORRUPT_DATA,
  INVALID_DIRECTIVE,
  UNAUTH_DIRECTIVE,
  UNIDENT_ERROR,
  UNAUTH_REGIST,
  UNAUTH_DISPLAY,
  MEMORY_ALLOCATION_PROBLEM,
  SERVICE_NOT_AVAIL,
  UNRECOV_ERROR,
  DEADMAN_TIME,
  MISC_DIAG,
};

enum response_codes_type {
  RESP_RWHOIS,
  RESP_REFERRAL,
  RESP_CLASS,
  RESP_SEEALSO,
  RESP_LOAD,
  RESP_SOA,
  RESP_STATUS,
  RESP_XFER,
  RESP_SCHEMA,
  RESP_DIRECTIVE,
  RESP_INFO,
  RESP_DISPLAY,
  RESP_X,
  RESP_REGISTER,
  RESP_QUERY,  // no word: a line of a record
};

// An error for the client, as the layers that never write to one hand it back.
struct client_error {
  error_codes_type err_no;
  std::string detail{};
};

// Prints nothing when the request has had its error line already.
void print_error(error_codes_type err_no, std::string_view detail = {});
// Prints the error and gives false, for `return refuse(...)`.
bool refuse(error_codes_type err_no, std::string_view detail = {});
inline bool refuse(const client_error& error) { return refuse(error.err_no, error.detail); }
// Begins a request.
void clear_printed_error_flag();

void print_ok();

void write_response(response_codes_type resp_no, fmt::string_view format, fmt::format_args args);

template <class... Args>
void print_response(response_codes_type resp_no, fmt::format_string<Args...> format,
                    Args&&... args) {
  write_response(resp_no, format, fmt::make_format_args(args...));
}

// The bare word, which closes a block.
inline void print_response(response_codes_type resp_no) { write_response(resp_no, "", {}); }

// Sends the lines to `fd` from now on; standard output at first. The client is given up when it
// takes nothing for `patience` (zero: never).
void set_out_fp(int fd, std::chrono::seconds patience = {});
int get_out_fp();

void flush_output();
// Whether a write has failed or timed out. Later lines are dropped, so work in progress can run
// to its end.
bool client_is_gone();
// Sends what is pending, and sees whether the client is still there to read it: a session asks
// before each request, so that it does not work through what a client sent and left.
bool client_has_left();

}  // namespace pellar
