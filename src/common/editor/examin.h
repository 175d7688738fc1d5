// The editor's checks of single values. Each gives EXAMIN_OK or the number of a checker message.
// Relative paths are taken from the working directory, which is to be the root directory.
#pragma once

#include <string>
#include <string_view>

namespace pellar {

enum examin_result {
  EXAMIN_OK,
  ERR_NO_FILE,
  ERR_NO_PROGRAM,
  ERR_NO_DIRECTORY,
  ERR_FILE_NAME,
  ERR_DIRECTORY_NAME,
  ERR_OUTSIDE_ROOT,
  ERR_NOT_DEFINED,
  ERR_NOT_IDENTIFIER,
  ERR_EMPTY,
  ERR_SERVER_FORMAT,
  ERR_NOT_NUMBER,
  ERR_EMAIL_FORMAT,
  ERR_WHITESPACE,
  ERR_TOO_SHORT,
  ERR_TOO_LONG,
  ERR_NO_X_PREFIX,
  ERR_NOT_EXECUTABLE,
  ERR_NOT_WRITABLE,
  ERR_TIMESTAMP_LENGTH,
  ERR_HOST_NAME,
  ERR_PUNT_FORMAT,
  ERR_BELOW_ONE,
  ERR_OUT_OF_RANGE,
  ERR_IS_FILE,
  ERR_IS_DIRECTORY,
};

// The message with its number: "empty string [E:9]".
std::string examin_error_string(int err_num);

using checker = examin_result (*)(const std::string&);

// Logs "invalid <what> '<value>': <message>" unless the checker accepts the value.
bool passes(checker examin, const std::string& value, std::string_view what);

examin_result examin_not_empty(const std::string& text);
examin_result examin_identifier(const std::string& name);
examin_result examin_timestamp(const std::string& stamp);
// An optional sign and digits that an int holds: what the programs read as it stands.
examin_result examin_whole_number(const std::string& number);
// A whole number of at least 1.
examin_result examin_positive(const std::string& number);
// A TCP port: from 1 to 65535.
examin_result examin_port_number(const std::string& number);

examin_result examin_file_name(const std::string& path);
examin_result examin_directory_name(const std::string& path);
examin_result examin_directory_writable(const std::string& path);
examin_result examin_executable_name(const std::string& path);
// As the first two, and under the root directory.
examin_result examin_rwconf_file(const std::string& file);
examin_result examin_rwconf_dir(const std::string& dir);
examin_result examin_rwexe_file(const std::string& file);
// A file that the server opens to log to: as examin_rwconf_file, in a directory that exists.
examin_result examin_rwlog_file(const std::string& file);
// A command line whose program is found as it is named, or under the bin path.
examin_result examin_site_program(const std::string& command);

// A name without a dot and an odd e-mail address only draw a warning.
examin_result examin_hostname(const std::string& name);
examin_result examin_email_address(const std::string& addr);
examin_result examin_port_str(const std::string& portstr);
examin_result examin_primary_server_str(const std::string& server);  // "host:port"
examin_result examin_server_str(const std::string& server);          // "host port"
// The server hands a punt line to clients as it stands, so it must be a referral and nothing else:
// "host:port:rwhois", whose port may be left empty, or "rwhois://host:port/", whose port may be
// left out with its colon, and whose "/" may be followed by "auth-area=<area>".
examin_result examin_punt_ref(const std::string& punt_str);
// What is wrong with it, ending with the checker message; empty when nothing is.
std::string punt_ref_fault(std::string_view punt_str);
inline examin_result examin_aa_xfer_arg(const std::string& /*anything*/) { return EXAMIN_OK; }

// Which check each kind of value gets.
inline constexpr checker examin_userid = examin_identifier;
inline constexpr checker examin_class_name = examin_identifier;
inline constexpr checker examin_attribute_name = examin_identifier;
inline constexpr checker examin_attribute_format = examin_not_empty;
inline constexpr checker examin_guardian_item = examin_not_empty;
inline constexpr checker examin_tcp_wrapper = examin_not_empty;
inline constexpr checker examin_serial_num = examin_timestamp;
inline constexpr checker examin_schema_version = examin_timestamp;
inline constexpr checker examin_server_contact = examin_email_address;
inline constexpr checker examin_aa_hostmaster_str = examin_email_address;
inline constexpr checker examin_aa_schema_file = examin_rwconf_file;
inline constexpr checker examin_aa_soa_file = examin_rwconf_file;
inline constexpr checker examin_class_attr_file = examin_rwconf_file;
inline constexpr checker examin_aa_data_dir = examin_rwconf_dir;
inline constexpr checker examin_class_db_dir = examin_rwconf_dir;
inline constexpr checker examin_xdirective_program = examin_site_program;
inline constexpr checker examin_class_parse_prog = examin_site_program;

}  // namespace pellar
