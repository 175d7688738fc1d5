// The directives that the server offers: the built-in ones, less those that the directive file
// switches off, and the "X-" directives that the extended-directive file gives to site programs.
#pragma once

#include <string>
#include <string_view>

#include "common/base/dl_list.h"

namespace pellar {

// The readers keep this much of a value.
inline constexpr std::size_t max_directive_value = 255;

// Takes the argument text. True has the session print "%ok"; false means that the handler has
// printed its error.
using directive_handler = bool (*)(std::string_view);

struct directive_struct {
  std::string name;
  std::string description{};
  std::string program{};  // extended directives only
  std::size_t len = 0;    // how many characters of a word are compared with the name
  bool disabled_flag = false;
  long cap_bit = 0;
  directive_handler function = nullptr;
};

dl_list_type<directive_struct>& get_directive_list();

// Leaves just the built-in directives, all enabled and not yet bound to their handlers.
void default_directive_list();

// Replaces the entry of the same name, if there is one. A `len` of 0 means the whole name.
bool add_directive(directive_struct directive);

// The first entry that the word begins with, in any case: "classes" finds "class".
directive_struct* find_directive(std::string_view name);

// A built-in directive's bit in the banner; 0 for any other name.
long find_cap(std::string_view directive);
bool is_extended_directive(std::string_view name);

// Both take an empty path to mean that there is no such file.
[[nodiscard]] bool read_directive_file(const std::string& file);
[[nodiscard]] bool read_extended_directive_file(const std::string& file);

}  // namespace pellar
