/*
 * Keeps two kinds of line list, punt referrals and directive security rules, between their files
 * and memory. A reader clears its list and refills it through the same add function that edits
 * use, so loaded and edited lines pass the same tests; a writer builds the whole text from the
 * list and hands it on with the transaction. Lines are compared through one shared predicate.
 * Referrals are checked for form as they are added, rules only when the list is verified. The
 * strict root referral check reads the file itself and touches no list.
 */
#include "common/editor/line_lists.h"

#include "common/base/dl_list.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "common/base/tag_reader.h"
#include "common/base/text.h"
#include "common/config/names.h"
#include "common/editor/examin.h"
#include "common/editor/writers.h"
#include "regexp/regexp.h"

namespace pellar {
namespace {

// The groups are host, port and protocol, as in "root.example.net:4321:rwhois". The port needs at
// least one digit here.
const regexp old_root_form = regexp::regcomp("^([a-zA-Z0-9.-]+):([0-9]+):([a-zA-Z]+)");
const regexp url_root_form = regexp::regcomp("^([a-zA-Z]+)://([a-zA-Z0-9.-]+):?([0-9]*)");

// The predicate holds a view, not a copy, so the text behind `line` must outlive it and stay
// unchanged while the list is searched or erased from.
auto equal_to(std::string_view line) {
  return [line](const std::string& other) { return iequals(line, other); };
}

// The server reads the punt file in shorter lines than the editor does.
file_text punt_text_of(const std::string& file, const line_list& ref_list) {
  file_text text(file, max_line);
  for (const auto& referral : ref_list) text.line("punt referral", referral);
  return text;
}

file_text rules_text_of(const std::string& file, std::string_view called, const line_list& list) {
  file_text text(file, max_config_line);
  for (const auto& rule : list) text.rule_line(called, rule);
  return text;
}

std::optional<tag_reader> open_punt_file(const std::string& file) {
  auto reader = tag_reader::open(file, max_config_line);
  if (!reader) log_failure(CONFIG, "cannot open root_referral_file '{}': {}", file, errno_text());
  return reader;
}

// Stops at the first fault, so one server logs at most one message. An empty port is accepted,
// which only the URL form can produce.
bool check_root_server(std::string_view host, std::string_view port, std::string_view protocol) {
  if (!is_valid_hostname(host)) {
    return log_failure(CONFIG, "root referral server has invalid hostname: {}", host);
  }
  if (!port.empty() && !is_valid_port(port)) {
    return log_failure(CONFIG, "root referral server '{}' has invalid port: {}", host, port);
  }
  // A prefix test: any protocol that begins with this word passes.
  return istarts_with(protocol, "rwhois") ||
         log_failure(CONFIG, "root referral has incorrect proto: {}", protocol);
}

// No line fits both forms, so the order of the tests decides nothing: after the first colon the
// old form needs a digit and the URL form "//".
bool check_root_line(std::string_view line) {
  if (const auto old = old_root_form.regexec(line)) {
    return check_root_server(old->regncpy(1), old->regncpy(2), old->regncpy(3));
  }
  if (const auto url = url_root_form.regexec(line)) {
    return check_root_server(url->regncpy(2), url->regncpy(3), url->regncpy(1));
  }
  return log_failure(CONFIG, "root referral server record has invalid format: {}", line);
}

}  // namespace

// The pointer is into the list, so adding or deleting lines can invalidate it.
const std::string* find_line(const line_list& list, std::string_view line) {
  return find_element(list, equal_to(line));
}

std::size_t count_lines(const line_list& list, std::string_view line) {
  return std::ranges::count_if(list, equal_to(line));
}

bool read_punt_file(const std::string& file, line_list& ref_list) {
  auto reader = open_punt_file(file);
  if (!reader) return false;
  ref_list.clear();
  while (const auto line = reader->next_line()) {
    if (add_punt_ref(ref_list, std::string(*line))) continue;
    // add_punt_ref has already logged the reason; this second message adds the place in the file.
    return log_failure(CONFIG, "invalid punt or root referral string '{}' {}", *line,
                       file_context_str());
  }
  return true;
}

bool write_punt_file(const std::string& file, const line_list& ref_list, config_transaction& into) {
  return write_text(punt_text_of(file, ref_list), into, "could not create punt referral file");
}

// An empty list passes with only the warning, since all_of is true for no elements. Otherwise the
// first faulty line ends the check.
bool verify_punt_ref_list(const line_list& ref_list) {
  if (ref_list.empty()) pellard_log(L_LOG_WARNING, CONFIG, "Warning: Punt referral list is empty");
  return std::ranges::all_of(ref_list, [&](const std::string& punt) {
    if (!verify_punt_ref(punt)) {
      return log_failure(CONFIG, "root referral server '{}' record has invalid format: {}", punt,
                         punt_ref_fault(punt));
    }
    // The line counts itself, so 1 means unique. With "A:1" and "a:1" the count is already 2 at
    // the first.
    return count_lines(ref_list, punt) == 1 ||
           log_failure(CONFIG, "duplicate punt referral '{}' found in the list", punt);
  });
}

bool verify_punt_ref(const std::string& referral) { return examin_punt_ref(referral) == EXAMIN_OK; }

// Form is tested before duplication, and a refused referral leaves the list unchanged. New ones go
// last, which keeps the order of the file.
bool add_punt_ref(line_list& ref_list, const std::string& punt_str) {
  if (!verify_punt_ref(punt_str)) {
    return log_failure(CONFIG, "invalid punt or root referral string '{}': {}", punt_str,
                       punt_ref_fault(punt_str));
  }
  if (find_line(ref_list, punt_str) != nullptr) {
    return log_failure(CONFIG, "punt referral '{}' already defined in the list", punt_str);
  }
  ref_list.push_back(punt_str);
  return true;
}

// Removes every equal line; removing none is the failure. `punt` must not be a view of a line in
// this list, because erasing moves the lines while they are still being compared.
bool del_punt_ref(line_list& ref_list, std::string_view punt) {
  return std::erase_if(ref_list, equal_to(punt)) > 0 ||
         log_failure(CONFIG, "Punt referral item '{}' not found in list", punt);
}

// Ends at the first refused line. A file that yields no lines passes.
bool check_root_referral(const std::string& file) {
  auto reader = open_punt_file(file);
  if (!reader) return false;
  while (const auto line = reader->next_line()) {
    if (!check_root_line(*line)) return false;
  }
  return true;
}

bool read_dir_security_file(const std::string& file, line_list& wrap_list,
                            std::string_view wrap_type) {
  auto reader = tag_reader::open(file, max_config_line);
  if (!reader) {
    return log_failure(CONFIG, "could not open {} directive security file '{}': {}", wrap_type,
                       file, errno_text());
  }
  wrap_list.clear();
  while (const auto line = reader->next_line()) {
    // Only a duplicate is refused here. The syntax of a rule is left to verify_dir_security_list,
    // so a successful read does not vouch for it.
    if (!add_dir_security(wrap_list, std::string(*line), wrap_type)) return false;
  }
  return true;
}

bool write_dir_security_file(const std::string& file, const line_list& wrap_list,
                             std::string_view wrap_type, config_transaction& into) {
  return write_text(rules_text_of(file, fmt::format("{} rule", wrap_type), wrap_list), into,
                    fmt::format("could not create {} directive security file", wrap_type));
}

// Unlike the punt list, an empty one passes without a warning.
bool verify_dir_security_list(const line_list& wrap_list, std::string_view wrap_type) {
  return std::ranges::all_of(wrap_list, [&](const std::string& rule) {
    if (!verify_dir_security(rule, wrap_type)) {
      return log_failure(CONFIG, "Directive {} security wrapper had invalid syntax: {}", wrap_type,
                         rule);
    }
    return count_lines(wrap_list, rule) == 1 ||
           log_failure(CONFIG, "duplicate directive security wrapper '{}' found in the {} list",
                       rule, wrap_type);
  });
}

// The type is unnamed because allow and deny rules are held to the same syntax.
bool verify_dir_security(const std::string& wrap_item, std::string_view /*wrap_type*/) {
  return examin_tcp_wrapper(wrap_item) == EXAMIN_OK;
}

bool add_dir_security(line_list& wrap_list, const std::string& wrap_str,
                      std::string_view wrap_type) {
  if (find_line(wrap_list, wrap_str) != nullptr) {
    return log_failure(CONFIG, "cannot have duplicate {} directive TCP wrapper '{}'", wrap_type,
                       wrap_str);
  }
  wrap_list.push_back(wrap_str);
  return true;
}

// As with del_punt_ref, `wrap_str` must not point into the list.
bool del_dir_security(line_list& wrap_list, std::string_view wrap_str, std::string_view wrap_type) {
  return std::erase_if(wrap_list, equal_to(wrap_str)) > 0 ||
         log_failure(CONFIG, "'{}' directive security item not found in the {} wrapper list",
                     wrap_str, wrap_type);
}

}  // namespace pellar
