/*
 * Judges single configuration values and gives the number of the rule that a value breaks. Larger
 * checks are put together from smaller ones by first_fault, so the order in its list decides which
 * fault is reported. Path checks ask the file system, and so depend on the working directory and
 * the settings at the time of the call. A punt referral is first split by split_punt_ref and then
 * judged by judge_punt_ref, whose verdict serves both examin_punt_ref and punt_ref_fault. Callers
 * that want a yes or no with a log entry go through passes.
 */
#include "common/editor/examin.h"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "common/base/files.h"
#include "common/base/line_syntax.h"
#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/base/timestamps.h"
#include "common/config/names.h"
#include "common/config/settings.h"

namespace pellar {
namespace {

// Entry n-1 is the text for enumerator n, so both lists must keep the same order. The size comes
// from the last enumerator: a text too many does not compile, but one too few leaves an empty
// message at the end.
constexpr std::array<std::string_view, ERR_IS_DIRECTORY> examin_mesgs = {
    "file does not exist",
    "program does not exist",
    "directory does not exist",
    "not a valid file name format",
    "not a valid directory name format",
    "path not under server root directory",
    "not defined",
    "not an identifier string",
    "empty string",
    "expecting 'hostname:port' server format",
    "not a numerical string",
    "not a valid email format",
    "string has white-spaces",
    "string too short",
    "string too long",
    "expecting a 'X-' prefix",
    "not an executable program",
    "directory is not writable",
    "string length does not match expected length '17'",
    "not a valid dns host name",
    "not a valid punt referral format",
    "value less than '1' is not valid",
    "value is out of range",
    "file exists with same name",
    "directory exists with same name",
};

examin_result require(bool condition, examin_result otherwise) {
  return condition ? EXAMIN_OK : otherwise;
}

// The whole list is worked out before it is searched, so a check cannot rely on an earlier one in
// the list having passed. Each must bear an empty or malformed value, and its warnings are logged
// even when an earlier fault is returned.
examin_result first_fault(std::initializer_list<examin_result> results) {
  const auto* fault =
      std::ranges::find_if(results, [](auto result) { return result != EXAMIN_OK; });
  return fault == results.end() ? EXAMIN_OK : *fault;
}

// With an empty root path the result depends on the caller's working directory.
examin_result examin_under_root(const std::string& path) {
  const std::string root = get_root_path().empty() ? current_directory() : get_root_path();
  return require(path_under_root_dir(path, root), ERR_OUTSIDE_ROOT);
}

// Both parts are judged, but a fault in the host hides one in the port.
examin_result examin_host_and_port(std::string_view host, std::string_view port) {
  return first_fault({examin_hostname(std::string(host)), examin_port_str(std::string(port))});
}

// A punt line taken apart, its parts not yet judged.
struct punt_parts {
  std::string_view protocol;
  std::string_view host;
  std::optional<std::string_view> port;  // none where the URL form leaves it out
  std::string_view rest;                 // what follows the URL form's "/", or the protocol
};

// Cuts the longest run of wanted characters off the front of text and returns it. The result may
// be empty, which the callers test where they need a part to be there.
std::string_view take_while(std::string_view& text, bool (*wanted)(char)) {
  const auto length =
      static_cast<std::size_t>(std::ranges::find_if_not(text, wanted) - text.begin());
  const std::string_view taken = text.substr(0, length);
  text.remove_prefix(length);
  return taken;
}

// Leaves the end character in text for the caller to test. When none is found, find_first_of gives
// npos and everything is taken.
std::string_view take_until(std::string_view& text, std::string_view ends) {
  const std::string_view taken = text.substr(0, text.find_first_of(ends));
  text.remove_prefix(taken.size());
  return taken;
}

bool is_host_char(char c) { return is_letter(c) || is_digit(c) || c == '.' || c == '-'; }
bool is_protocol_char(char c) { return is_letter(c); }

std::optional<punt_parts> split_punt_ref(std::string_view text) {
  punt_parts parts;
  std::string_view rest = text;
  parts.protocol = take_while(rest, is_protocol_char);
  if (!parts.protocol.empty() && rest.starts_with("://")) {
    rest.remove_prefix(3);
    parts.host = take_while(rest, is_host_char);
    if (rest.starts_with(':')) {
      rest.remove_prefix(1);
      // A blank ends the port too, so that what follows it lands in the rest and is refused there,
      // not reported as part of the port.
      parts.port = take_until(rest, "/ \t");
    }
    if (rest.starts_with('/')) rest.remove_prefix(1);
    parts.rest = rest;
    return parts.host.empty() ? std::nullopt : std::optional(parts);
  }
  // The letters taken as a protocol may have been the start of a host, so the old form is read
  // again from the beginning.
  rest = text;
  parts.host = take_while(rest, is_host_char);
  if (parts.host.empty() || !rest.starts_with(':')) return std::nullopt;
  rest.remove_prefix(1);
  parts.port = take_until(rest, ":");
  if (!rest.starts_with(':')) return std::nullopt;
  rest.remove_prefix(1);
  parts.protocol = take_while(rest, is_protocol_char);
  parts.rest = rest;
  return parts.protocol.empty() ? std::nullopt : std::optional(parts);
}

// The fault text is empty exactly when the result is EXAMIN_OK.
struct punt_verdict {
  examin_result result = EXAMIN_OK;
  std::string fault{};
};

// With a `what`, the text reads like "port '0': value less than '1' is not valid [E:22]".
punt_verdict fault_of(examin_result result, std::string_view what = {}) {
  return {result, what.empty() ? examin_error_string(result)
                               : fmt::format("{}: {}", what, examin_error_string(result))};
}

// A referral up may name the area that the server above is to be asked about.
bool is_area_named(std::string_view rest, bool is_url) {
  constexpr std::string_view area_tag = "auth-area=";
  if (rest.empty()) return true;
  // The old form may have nothing after its protocol, so "a.net:4321:rwhois2" fails here with rest
  // "2".
  if (!is_url || !istarts_with(rest, area_tag)) return false;
  std::string area(rest.substr(area_tag.size()));
  return is_no_whitespace_str(area) && !area.empty() && check_aa_syntax(area).has_value();
}

punt_verdict judge_punt_ref(std::string_view punt_str) {
  if (punt_str.empty()) return fault_of(ERR_EMPTY);
  const auto parts = split_punt_ref(punt_str);
  if (!parts) return fault_of(ERR_PUNT_FORMAT);
  // The protocol leads the text only in the URL form, so skipping its length finds "://" there.
  const bool is_url = punt_str.substr(parts->protocol.size()).starts_with("://");
  if (const auto host = examin_hostname(std::string(parts->host)); host != EXAMIN_OK) {
    return fault_of(host, fmt::format("host '{}'", parts->host));
  }
  // The old form's port may be empty; the URL form's is left out with its colon.
  if (parts->port && (is_url || !parts->port->empty())) {
    const auto port = examin_port_str(std::string(*parts->port));
    if (port != EXAMIN_OK) return fault_of(port, fmt::format("port '{}'", *parts->port));
  }
  // Letter case does not matter here, so "RWHOIS" passes as well.
  if (!iequals(parts->protocol, "rwhois")) {
    return fault_of(ERR_PUNT_FORMAT, fmt::format("protocol '{}' is not rwhois", parts->protocol));
  }
  if (!is_area_named(parts->rest, is_url)) {
    return fault_of(ERR_PUNT_FORMAT, fmt::format("'{}' follows the server", parts->rest));
  }
  return {};
}

}  // namespace

// Numbers count from 1 and the array from 0. EXAMIN_OK or a number past the last message, such as
// 26, gives "unknown [E:26]" and reads nothing outside the array.
std::string examin_error_string(int err_num) {
  const bool known = err_num >= 1 && err_num <= std::ssize(examin_mesgs);
  return fmt::format("{} [E:{}]", known ? examin_mesgs[err_num - 1] : "unknown", err_num);
}

bool passes(checker examin, const std::string& value, std::string_view what) {
  const examin_result result = examin(value);
  return result == EXAMIN_OK ||
         log_failure(CONFIG, "invalid {} '{}': {}", what, value, examin_error_string(result));
}

examin_result examin_not_empty(const std::string& text) {
  return require(!text.empty(), ERR_EMPTY);
}

examin_result examin_identifier(const std::string& name) {
  return first_fault({examin_not_empty(name), require(is_id_str(name), ERR_NOT_IDENTIFIER)});
}

// Digits and length are all that is judged; the stamp is not parsed as a date.
examin_result examin_timestamp(const std::string& stamp) {
  return first_fault({examin_not_empty(stamp), require(is_number_str(stamp), ERR_NOT_NUMBER),
                      require(stamp.size() == timestamp_length, ERR_TIMESTAMP_LENGTH)});
}

// Blanks around the number and one sign are set aside before the digits are judged. "-" alone is
// no number, while "99999999999" is one that is out of range.
examin_result examin_whole_number(const std::string& number) {
  const std::string_view text = trim(number);
  const std::string_view digits =
      text.substr(text.starts_with('+') || text.starts_with('-') ? 1 : 0);
  if (text.empty()) return ERR_EMPTY;
  if (digits.empty() || !is_number_str(digits)) return ERR_NOT_NUMBER;
  return require(is_whole_int(text), ERR_OUT_OF_RANGE);
}

// "0" and "-5" give ERR_BELOW_ONE. For "abc" the first check's ERR_NOT_NUMBER wins, whatever
// to_long makes of it.
examin_result examin_positive(const std::string& number) {
  return first_fault({examin_whole_number(number), require(to_long(number) >= 1, ERR_BELOW_ONE)});
}

// The file need not exist; only a directory of that name is refused. examin_directory_name is the
// mirror image.
examin_result examin_file_name(const std::string& path) {
  return first_fault({examin_not_empty(path), require(is_no_whitespace_str(path), ERR_WHITESPACE),
                      require(!directory_exists(path), ERR_IS_DIRECTORY)});
}

examin_result examin_directory_name(const std::string& path) {
  return first_fault({examin_not_empty(path), require(is_no_whitespace_str(path), ERR_WHITESPACE),
                      require(!file_exists(path), ERR_IS_FILE)});
}

// A directory that is not there yet passes when its parent can be written, since it can then be
// created. access() judges by the real user id, not the effective one.
examin_result examin_directory_writable(const std::string& path) {
  return require(
      access(path.c_str(), W_OK) == 0 || access(parent_directory(path).c_str(), W_OK) == 0,
      ERR_NOT_WRITABLE);
}

examin_result examin_executable_name(const std::string& path) {
  const auto status = get_path_status(path);
  if (!status) return ERR_NO_FILE;
  // Directories usually carry execute bits too, hence the test for a regular file. The bit looked
  // at is the owner's, whoever runs the check.
  return require(S_ISREG(status->st_mode) && (status->st_mode & S_IXUSR) != 0, ERR_NOT_EXECUTABLE);
}

examin_result examin_rwconf_file(const std::string& file) {
  return first_fault({examin_file_name(file), examin_under_root(file)});
}

examin_result examin_rwconf_dir(const std::string& dir) {
  return first_fault({examin_directory_name(dir), examin_under_root(dir)});
}

examin_result examin_rwlog_file(const std::string& file) {
  return first_fault({examin_rwconf_file(file),
                      require(directory_exists(parent_directory(file)), ERR_NO_DIRECTORY)});
}

// A directory is reported as ERR_IS_DIRECTORY, because the name is judged before the execute bit.
examin_result examin_rwexe_file(const std::string& file) {
  return first_fault({examin_file_name(file), examin_executable_name(file)});
}

examin_result examin_site_program(const std::string& command) {
  if (command.empty()) return ERR_EMPTY;
  const std::string program = split_arg_list(command).front();
  const examin_result as_named = examin_executable_name(program);
  // An absolute name is settled by the first look. A relative one that fails gets a second look
  // under the bin path, and that look's result is the one returned.
  if (as_named == EXAMIN_OK || !is_rel_path(program)) return as_named;
  return examin_executable_name(fmt::format("{}/{}", get_bin_path(), program));
}

examin_result examin_hostname(const std::string& name) {
  if (name.empty()) return ERR_EMPTY;
  // Only a name with a dot is put to is_valid_hostname; "localhost" is logged and accepted.
  if (name.find('.') != std::string::npos) return require(is_valid_hostname(name), ERR_HOST_NAME);
  pellard_log(L_LOG_WARNING, CONFIG, "'{}' is not a complete dns host name", name);
  return EXAMIN_OK;
}

examin_result examin_email_address(const std::string& addr) {
  if (!addr.empty() && !is_email_address(addr)) {
    pellard_log(L_LOG_WARNING, CONFIG, "email address '{}': {}", addr,
                examin_error_string(ERR_EMAIL_FORMAT));
  }
  return examin_not_empty(addr);
}

examin_result examin_port_number(const std::string& number) {
  // Digits beyond those of the largest port need not be read to know.
  const std::string_view digits =
      std::string_view(number).substr(std::min(number.find_first_not_of('0'), number.size()));
  // Leading zeros are not counted, so "000080" is port 80. "123456" fails on length before to_long
  // is called, and "70000" on its value. "0" counts as in range here and is refused by
  // examin_positive.
  const bool in_range =
      digits.size() <= 5 && to_long(number) <= std::numeric_limits<std::uint16_t>::max();
  return first_fault({examin_positive(number), require(in_range, ERR_OUT_OF_RANGE)});
}

// Stricter than examin_port_number, which lets a sign through: "+80" is refused here.
examin_result examin_port_str(const std::string& portstr) {
  return first_fault({examin_not_empty(portstr), require(is_number_str(portstr), ERR_NOT_NUMBER),
                      examin_port_number(portstr)});
}

examin_result examin_primary_server_str(const std::string& server) {
  if (server.empty()) return ERR_EMPTY;
  const auto parts = split_list(server, ':', 2);
  return parts.size() == 2 ? examin_host_and_port(parts[0], parts[1]) : ERR_SERVER_FORMAT;
}

examin_result examin_server_str(const std::string& server) {
  std::string_view rest = server;
  // get_word moves rest past the host, so this must stay a statement of its own before the port is
  // read; the order of two calls within one argument list is not fixed.
  const std::string_view host = get_word(rest);
  return examin_host_and_port(host, get_word(rest));
}

examin_result examin_punt_ref(const std::string& punt_str) {
  return judge_punt_ref(punt_str).result;
}

// Judges the text afresh, so calling this after examin_punt_ref logs the warning for a host
// without a dot a second time.
std::string punt_ref_fault(std::string_view punt_str) { return judge_punt_ref(punt_str).fault; }

}  // namespace pellar
