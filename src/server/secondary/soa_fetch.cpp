#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"
#include "common/config/soa.h"
#include "server/secondary/fetch.h"

namespace pellar {
namespace {

constexpr auto soa_keys = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"ttl", "Time-To-Live"},
    {"serial", "Serial-Number"},
    {"refresh", "Refresh-Interval"},
    {"increment", "Increment-Interval"},
    {"retry", "Retry-Interval"},
    {"hostmaster", "Hostmaster"},
    {"primary", "Primary-Server"},
});

constexpr std::size_t max_soa_size = 65536;

bool create_soa_file_record(std::string& text, const response_block& block) {
  for (const auto& line : block) {
    const auto pair = parse_line(line);
    if (!pair) return log_failure(SECONDARY, "malformed SOA line from the master: '{}'", line);
    const auto* key =
        find_element(soa_keys, [&](auto& row) { return iequals(row.first, pair->tag); });
    if (key == nullptr) continue;
    const std::string written = format_tag_line(key->second, pair->datum);
    text += written;
    if (written.size() > max_line + 1 || text.size() > max_soa_size) {
      return log_failure(SECONDARY, "the master's SOA is too long");
    }
  }
  return true;
}

}  // namespace

bool create_soa_file(const auth_area_struct& aa, const master_source& master) {
  std::string text;
  const auto add_block = [&](const response_block& block) {
    return create_soa_file_record(text, block);
  };
  if (!master("-soa " + aa.name, "%soa", add_block)) return false;

  const auto report = [&] {
    return log_failure(SECONDARY, "create_soa_file: could not open soa file {}: {}", aa.soa_file,
                       errno_text());
  };
  if (!make_directories(parent_directory(aa.soa_file))) return report();
  const auto lock = dot_lock::take(aa.soa_file, file_lock_wait);
  auto staged = lock ? staged_file::stage(aa.soa_file, text) : std::nullopt;
  if (!staged) return report();
  // A file that the daemon would refuse must not replace one that it can read.
  soa_values values;
  return read_soa_values(staged->staged_path(), aa.name, values) && (staged->commit() || report());
}

}  // namespace pellar
