// Starting other programs and waiting for them. No shell is involved. A program inherits standard
// input and output, which in a session are the client's connection, and standard error, save under
// inetd, where that is the connection too: there what a program says on it is logged.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellar {

using word_list = std::vector<std::string>;

// The functions below give the exit status, or -1 when the program could not be started or was
// ended by a signal. A site program is looked for as named and then under `bin_path`; when it is
// in neither place the status is 255.

// Runs the words of "<program> <param>" with the first 20 variables of the environment.
int run_program(std::string_view program, std::string_view param, const std::string& bin_path);
// As run_program, but empty when the program could not be started or was ended by a signal.
std::optional<int> run_answering_program(std::string_view program, std::string_view param,
                                         const std::string& bin_path);
// Runs `argv` with `envargv`, filled up to 18 variables from the environment.
int run_env_program(const word_list& argv, word_list envargv, const std::string& bin_path);
// Runs a command of the system, found through PATH, in the C locale.
int run_system_command(const word_list& argv);

// In a child just after fork(): it is killed when `parent` ends, also when that happened before
// this call. For helpers whose work is of no use once the parent is gone.
void end_with_parent(pid_t parent);

// An atomic that this process and every process that it forks from now on share, for as long as
// they live; null when the system has no page to give.
template <class T>
std::atomic<T>* make_shared_atomic(T initial) {
  void* const page = mmap(nullptr, sizeof(std::atomic<T>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : new (page) std::atomic<T>(initial);
}

// Adds "<var>=<value>", unless the value is empty.
void add_env_value(word_list& env, std::string_view var, std::string_view value);

}  // namespace pellar
