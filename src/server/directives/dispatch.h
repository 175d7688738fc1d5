// From a directive line to the handler or the site program that answers it.
#pragma once

#include <string_view>

namespace pellar {

// A dash and a letter.
bool is_directive(std::string_view line);

// True when "%ok" is to follow. `may_hold_password` keeps an unknown word out of the log.
bool run_directive(std::string_view line, bool may_hold_password = false);

// Binds the built-in handlers; needed whenever the directive list has been read.
void init_directive_functions();

}  // namespace pellar
