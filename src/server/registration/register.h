// A registration, from the spooled text to the database.
//
// It is checked, and shown to the class's parse program, without any lock. Then the areas that it
// touches are locked, everything that depends on other records is checked again, and the change
// is applied. After "%ok" it is on disk; after "%error" the records are as they were.
#pragma once

#include <string>
#include <string_view>

#include "server/registration/spool.h"

namespace pellar {

// False after an error line, or when the parse program has answered the client itself.
[[nodiscard]] bool process_registration(std::string text, register_action_type action,
                                        std::string_view email);

}  // namespace pellar
