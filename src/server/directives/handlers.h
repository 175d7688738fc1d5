// The built-in directives. Each takes the text after its word, and gives true for "%ok" or false
// once it has printed its error.
#pragma once

#include <string>
#include <string_view>

namespace pellar {

// session_directives.cpp
bool rwhois_directive(std::string_view args);
bool limit_directive(std::string_view args);
bool holdconnect_directive(std::string_view args);
bool forward_directive(std::string_view args);
bool display_directive(std::string_view args);
bool quit_directive(std::string_view args);
bool notify_directive(std::string_view args);
bool status_directive(std::string_view args);

// Has an RWhois client program put the query to another server.
void forward_request(std::string_view client_program, std::string_view host,
                     std::string_view query);
// The line that forward_request would be given.
void save_original_query(std::string_view query_str);
const std::string& original_query();
// Appends a line about this client to a log of its own, such as the notify log.
bool log_entry(const std::string& filename, std::string_view message);

// schema_directives.cpp
bool class_directive(std::string_view args);
bool schema_directive(std::string_view args);
bool directive_directive(std::string_view args);

// security_directive.cpp
bool security_directive(std::string_view args);
// Prints the stored credentials, all but the password.
void print_auth_struct();

// transfer_directives.cpp
bool soa_directive(std::string_view args);
bool xfer_directive(std::string_view args);

// register_directive.cpp
bool register_directive(std::string_view args);

}  // namespace pellar
