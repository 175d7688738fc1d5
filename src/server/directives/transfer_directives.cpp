// The master's side of copying an area: "soa" and "xfer".
#include <unistd.h>

#include "common/base/ip_network.h"
#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/base/signals.h"
#include "common/config/auth_area.h"
#include "common/config/soa.h"
#include "mkdb/search.h"
#include "mkdb/validate_rec.h"
#include "server/directives/handlers.h"
#include "server/guardian.h"
#include "server/xfer_args.h"

namespace pellar {
namespace {

void soa_display_auth_area(const auth_area_struct& area) {
  if (area.serial_no.empty()) return;
  print_response(RESP_SOA, "authority:{}", area.name);
  print_response(RESP_SOA, "ttl:{}", area.time_to_live);
  print_response(RESP_SOA, "serial:{}", area.serial_no);
  print_response(RESP_SOA, "refresh:{}", area.refresh_interval);
  print_response(RESP_SOA, "increment:{}", area.increment_interval);
  print_response(RESP_SOA, "retry:{}", area.retry_interval);
  print_response(RESP_SOA, "hostmaster:{}", or_else(area.hostmaster, "none"));
  print_response(RESP_SOA, "primary:{}", or_else(area.primary_server, "none"));
  print_response(RESP_SOA);
}

// Other processes raise the serial number, so only the file is to be believed.
void update_soa_auth_area(auth_area_struct& area) {
  destroy_soa_in_auth_area(area);
  static_cast<void>(read_soa_file(area));
}

bool client_is_slave_of(const auth_area_struct& area) {
  if (area.slave.empty()) return false;
  const auto client = addrstring_to_ni(get_client_hostname(STDOUT_FILENO));
  return client && std::ranges::any_of(area.slave, [&](const server_struct& slave) {
           return addrstring_to_ni(slave.addr) == client;
         });
}

// A listed slave gets everything. Anyone else gets what a query would show them.
class transfer {
 public:
  transfer(auth_area_struct& area, const xfer_arg_struct& args)
      : area_(area), args_(args), is_for_slave_(client_is_slave_of(area)) {}

  bool run() {
    for (const auto& selected : args_.xfer_class_list) {
      const bool was_read = scan_class(area_, *selected.klass, [&](const record_struct& record) {
        if (is_record_new(record) && is_served(record)) xfer_display_record(record, selected);
        return !is_abandoned();
      });
      if (!was_read || is_abandoned()) return refuse(UNIDENT_ERROR);
    }
    return lines_sent_ > 0 || refuse(NO_TRANSFER);
  }

 private:
  static bool is_abandoned() { return client_is_gone() || stop_requested(); }

  [[nodiscard]] bool is_record_new(const record_struct& record) const {
    return args_.serial_no.empty() || value_of(record, "Updated") >= args_.serial_no;
  }

  // The indexer leaves out a record that fails the checks of its class, and no query finds it, so
  // no copy may serve it either. The values go out as they are stored.
  static bool is_served(const record_struct& record) {
    const auto fault = find_record_fault(record, {.validate = true, .quiet = true});
    if (!fault) return true;
    pellard_log(L_LOG_WARNING, CLIENT,
                "xfer: left out record '{}' of class '{}', which fails its check of '{}'",
                or_else(value_of(record, "ID"), "unknown"), record.klass->name, fault->detail);
    return false;
  }

  static bool attr_in_xfer_class(const attribute_struct* attr, const xfer_class_struct& selected) {
    return selected.attr_list.empty() || std::ranges::count(selected.attr_list, attr) > 0;
  }

  void xfer_display_record(const record_struct& record, const xfer_class_struct& selected) {
    // The verdict that a query would reach on the record, so that a transfer shows what queries do.
    const verdict seen =
        is_for_slave_ ? verdict{true, true} : judge_record(as_seen_by_client({}), record);
    if (!seen.accepted) return;

    const long lines_before = lines_sent_;
    for (const auto& [attr, value] : record.av_pair_list) {
      if (!attr_in_xfer_class(attr, selected) || (attr->is_private && !seen.sees_private)) continue;
      // Joined by hand: a transfer writes millions of these lines.
      line_.assign(record.klass->name).append(1, ':').append(attr->name).append(1, ':');
      print_response(RESP_XFER, "{}", line_.append(value));
      ++lines_sent_;
    }
    if (lines_sent_ > lines_before) print_response(RESP_XFER);
  }

  auth_area_struct& area_;
  const xfer_arg_struct& args_;
  bool is_for_slave_;
  long lines_sent_ = 0;
  std::string line_;
};

}  // namespace

bool soa_directive(std::string_view args) {
  // The areas named come out with the first one first and the others in reverse.
  dl_list_type<auth_area_struct*> areas;
  for (const auto& word : split_arg_list(args)) {
    if (areas.insert(find_auth_area_by_name(word)) == nullptr) return refuse(INVALID_AUTH_AREA);
  }
  if (areas.empty()) {
    for (auto& area : get_auth_area_list()) areas.append(&area);
  }
  for (auth_area_struct* area : areas) {
    update_soa_auth_area(*area);
    soa_display_auth_area(*area);
  }
  return true;
}

bool xfer_directive(std::string_view args) {
  const auto words = split_arg_list(args);
  if (words.empty()) return refuse(INVALID_DIRECTIVE_PARAM);
  if (words.front() == "0.0.0.0/0") return refuse(INVALID_AUTH_AREA, "No world dumps allowed");
  auth_area_struct* const area = find_auth_area_by_name(words.front());
  if (area == nullptr) return refuse(INVALID_AUTH_AREA);
  if (area->type != AUTH_AREA_PRIMARY) return refuse(NOT_MASTER_AUTH_AREA);

  const auto parsed = xfer_parse_args(*area, std::span(words).subspan(1));
  if (const auto* error = std::get_if<client_error>(&parsed)) return refuse(*error);
  pellard_log(L_LOG_DEBUG, CLIENT, "xfer directive: {}", args);
  return transfer(*area, std::get<xfer_arg_struct>(parsed)).run();
}

}  // namespace pellar
