#include "common/config/directive_conf.h"

#include "common/base/log.h"
#include "common/base/tag_reader.h"
#include "common/base/text.h"

namespace pellar {
namespace {

constexpr std::size_t max_value = max_directive_value;

struct built_in {
  std::string_view name;
  long cap_bit;
  std::string_view description;
};

constexpr auto built_ins = std::to_array<built_in>({
    {"rwhois", 0, "RWhois directive"},
    {"class", 0x1, "get meta-information for the class(es)"},
    {"directive", 0x2, "get server allowable directives"},
    {"display", 0x4, "sets/displays the display types"},
    {"forward", 0x8, "server forward boolean"},
    {"holdconnect", 0x10, "hold the connection boolean"},
    {"limit", 0x20, "displays and sets record hit limit"},
    {"security", 0x400, "identify the authentication method"},
    {"notify", 0x40, "tell server of bad referral or data change"},
    {"quit", 0x80, "quit connection"},
    {"register", 0x100, "add/mod/delete record in server"},
    {"schema", 0x200, "get the schema of an object"},
    {"soa", 0x800, "ask server's authority area"},
    {"status", 0x1000, "server's status"},
    {"xfer", 0x2000, "transfer data from the server"},
});

dl_list_type<directive_struct> directive_list;

void disable_directive(std::string_view name) {
  directive_struct* const directive = find_directive(name);
  if (directive == nullptr) {
    pellard_log(L_LOG_WARNING, CONFIG, "directive '{}' not valid", name);
  } else if (directive->name == "rwhois") {
    pellard_log(L_LOG_WARNING, CONFIG, "required directive '{}' must be on", name);
  } else {
    directive->disabled_flag = true;
  }
}

void apply_extended_tag(directive_struct& directive, const tag_line& line) {
  const std::string_view value = line.datum.substr(0, max_value);
  if (iequals(line.tag, "command")) {
    directive.name = fmt::format("X-{}", value).substr(0, max_value);
  } else if (iequals(line.tag, "command-len")) {
    directive.len = std::max(to_int(value) + 2L, 0L);
  } else if (iequals(line.tag, "description")) {
    directive.description = value;
  } else if (iequals(line.tag, "program")) {
    directive.program = value;
  }
}

}  // namespace

dl_list_type<directive_struct>& get_directive_list() { return directive_list; }

void default_directive_list() {
  directive_list.destroy();
  for (const auto& row : built_ins) {
    add_directive({.name = std::string(row.name), .description = std::string(row.description)});
  }
}

bool add_directive(directive_struct directive) {
  if (directive.name.empty()) return log_failure(CONFIG, "directive name required");
  if (directive.len == 0) directive.len = directive.name.size();
  // By the whole name: "X-whoisall" must not take the place of "X-whois".
  const auto same_name = [&](const directive_struct& entry) {
    return iequals(entry.name, directive.name);
  };
  if (directive_list.find(same_name) != nullptr) {
    pellard_log(L_LOG_WARNING, CONFIG, "duplicate directive '{}', length '{}'", directive.name,
                directive.len);
    pellard_log(L_LOG_WARNING, CONFIG, "duplicate directive '{}' is being replaced",
                directive.name);
    directive_list.delete_current();
  }
  directive.cap_bit = directive.disabled_flag ? 0 : find_cap(directive.name);
  directive_list.append(std::move(directive));
  return true;
}

directive_struct* find_directive(std::string_view name) {
  return directive_list.find([&](const directive_struct& entry) {
    return iequals(name.substr(0, entry.len), std::string_view(entry.name).substr(0, entry.len));
  });
}

long find_cap(std::string_view directive) {
  const auto* row = find_element(built_ins, [&](auto& b) { return iequals(b.name, directive); });
  return row == nullptr ? 0 : row->cap_bit;
}

bool is_extended_directive(std::string_view name) {
  return name.size() > 2 && istarts_with(name, "X-") && is_no_whitespace_str(name);
}

bool read_directive_file(const std::string& file) {
  default_directive_list();
  if (file.empty()) return true;
  auto reader = tag_reader::open(file);
  if (!reader) {
    return log_failure(CONFIG, "could not open directive file '{}': {}", file, errno_text());
  }
  while (const auto line = reader->next_tag()) {
    if (is_one_of(line->datum, {"no", "off"})) {
      disable_directive(line->tag);
    } else if (!is_one_of(line->datum, {"yes", "on"})) {
      pellard_log(L_LOG_WARNING, CONFIG, "directive '{}' has invalid flag '{}' ", line->tag,
                  line->datum);
    }
  }
  return true;
}

bool read_extended_directive_file(const std::string& file) {
  if (file.empty()) return true;
  auto reader = tag_reader::open(file);
  if (!reader) {
    return log_failure(CONFIG, "could not open extended directive file '{}': {}", file,
                       errno_text());
  }
  // An incomplete record goes on past its separator.
  directive_struct pending;
  while (reader->next_record()) {
    while (const auto line = reader->next_in_record()) apply_extended_tag(pending, *line);
    if (!pending.name.empty() && !pending.program.empty())
      add_directive(std::exchange(pending, {}));
  }
  return true;
}

}  // namespace pellar
