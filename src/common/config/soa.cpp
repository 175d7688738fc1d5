#include "common/config/soa.h"

#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "common/base/new_file.h"
#include "common/base/tag_reader.h"
#include "common/config/names.h"

namespace pellar {
namespace {

struct interval_tag {
  std::string_view tag;
  long soa_values::*field;
};

constexpr auto interval_tags = std::to_array<interval_tag>({
    {"Refresh-Interval", &soa_values::refresh_interval},
    {"Increment-Interval", &soa_values::increment_interval},
    {"Retry-Interval", &soa_values::retry_interval},
    {"Time-To-Live", &soa_values::time_to_live},
});

struct text_tag {
  std::string_view tag;
  std::string soa_values::*field;
  std::string_view called;
};

constexpr auto text_tags = std::to_array<text_tag>({
    {"Serial-Number", &soa_values::serial_no, "serial number"},
    {"Primary-Server", &soa_values::primary_server, "primary server"},
    {"Hostmaster", &soa_values::hostmaster, "hostmaster"},
});

void apply_tag(soa_values& soa, std::string_view area_name, const tag_line& line) {
  const auto is_tag = [&](const auto& row) { return iequals(row.tag, line.tag); };
  if (const auto* interval = find_element(interval_tags, is_tag)) {
    soa.*interval->field = to_int(line.datum);
    note_number(soa.numbers_cut, interval->tag, line.datum);
  } else if (const auto* text = find_element(text_tags, is_tag)) {
    std::string& value = soa.*text->field;
    if (!value.empty()) {
      pellard_log(L_LOG_WARNING, CONFIG,
                  "SOA {} '{}' replaces previous value '{}' in auth-area '{}' {}", text->called,
                  line.datum, value, area_name, file_context_str());
    }
    value = line.datum;
  } else {
    pellard_log(L_LOG_WARNING, CONFIG, "SOA tag '{}' unrecognized in auth-area '{}' {}", line.tag,
                area_name, file_context_str());
  }
}

bool check_primary_server(std::string_view server, std::string_view area_name) {
  const auto parts = parse_line(server);
  if (!parts) {
    return log_failure(CONFIG, "SOA: Primary-Server for '{}' has incorrect format: {}", area_name,
                       server);
  }
  const auto [host, port] = *parts;
  if (!is_valid_hostname(host)) {
    return log_failure(CONFIG, "SOA: Primary-Server for '{}' has incorrect hostname: {}", area_name,
                       host);
  }
  return is_valid_port(port) ||
         log_failure(CONFIG, "SOA: Primary-Server '{}' for '{}' has incorrect port: {}", host,
                     area_name, port);
}

}  // namespace

bool read_soa_file(auth_area_struct& aa) { return read_soa_values(aa.soa_file, aa.name, aa); }

bool read_soa_values(const std::string& file, std::string_view area_name, soa_values& soa) {
  auto reader = tag_reader::open(file);
  if (!reader) {
    return log_failure(CONFIG, "cannot open soa file '{}' for auth-area '{}': {}", file, area_name,
                       errno_text());
  }
  destroy_soa_in_auth_area(soa);
  while (const auto line = reader->next_tag()) apply_tag(soa, area_name, *line);
  return check_soa(soa, area_name);
}

bool check_soa(const soa_values& soa, std::string_view area_name) {
  const auto required = [&](std::string_view tag, bool present) {
    return present || log_failure(CONFIG, "SOA: {} required for '{}'", tag, area_name);
  };
  if (area_name.empty()) return log_failure(CONFIG, "SOA: null record");
  for (const auto& interval : interval_tags) {
    if (!required(interval.tag, soa.*interval.field != 0)) return false;
  }
  return required("Primary-Server", !soa.primary_server.empty()) &&
         check_primary_server(soa.primary_server, area_name) &&
         required("Hostmaster", !soa.hostmaster.empty()) &&
         required("Serial-Number", !soa.serial_no.empty());
}

void destroy_soa_in_auth_area(soa_values& soa) {
  for (const auto& text : text_tags) (soa.*text.field).clear();
}

std::string format_soa(const soa_values& soa) {
  std::string text = format_tag_line("Serial-Number", soa.serial_no);
  for (const auto& interval : interval_tags) {
    text += format_tag_line(interval.tag, std::to_string(soa.*interval.field));
  }
  return text + format_tag_line("Primary-Server", soa.primary_server) +
         format_tag_line("Hostmaster", soa.hostmaster);
}

bool write_soa_file(const auth_area_struct& aa) {
  const auto lock = dot_lock::take(aa.soa_file, placeholder_wait);
  if (!lock) {
    return log_failure(CONFIG, "write_soa_file: can not establish lock for soa file {}: {}",
                       aa.soa_file, errno_text());
  }
  // Readers take no lock, so they must find either the old file or the new one.
  return replace_file(aa.soa_file, format_soa(aa)) ||
         log_failure(CONFIG, "write_soa_file: can not open soa file {}: {}", aa.soa_file,
                     errno_text());
}

}  // namespace pellar
