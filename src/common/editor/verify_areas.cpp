/*
 * Judges the authority areas in memory with their servers, guardians, classes and attributes,
 * stopping at the first fault. verify_all_auth_areas() rules out areas that share type and name,
 * then hands them to verify_auth_area(), which for a primary area goes down through
 * verify_schema(), verify_class() and verify_attribute_list() to verify_attribute_defs(). Rules
 * for single values go through passes(); rules between values, such as a name used twice, are
 * written out here. SOA values and server lines are also given to the reader's own code, which may
 * refuse more. No state is kept between calls, and a false result climbs back through the &&
 * chains.
 */
#include <arpa/inet.h>

#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "common/config/names.h"
#include "common/config/soa.h"
#include "common/editor/examin.h"
#include "common/editor/line_lists.h"
#include "common/editor/verify.h"

namespace pellar {
namespace {

// One row for all_pass(). The value is a string of its own, so a text made just for the check
// lives as long as the row; `called` is only a view, and must point to text that outlives it, as a
// literal does.
struct value_check {
  checker examin;
  std::string value;
  std::string_view called;
};

// The order of the rows decides which fault is reported, as the first refused value ends the run.
// The values have been built before the first check runs, so building one must not depend on an
// earlier row having passed.
bool all_pass(std::string_view subject, std::initializer_list<value_check> checks) {
  return std::ranges::all_of(checks, [&](const value_check& check) {
    return passes(check.examin, check.value, fmt::format("{} {}", subject, check.called));
  });
}

// How many names and aliases in a list of classes or attributes are equal to the word.
template <class List>
std::size_t count_entries(const List& list, std::string_view word) {
  std::size_t count = 0;
  for (const named& item : list) {
    // A word taken from the list itself counts once for its own entry, so callers take 2 or more
    // for a clash. With a class "net" that has the alias "host" and another class named "host",
    // the word "host" gives 1 + 1 = 2.
    count += (iequals(item.name, word) ? 1 : 0) + count_lines(item.aliases, word);
  }
  return count;
}

std::string interval_text(const auth_area_struct& aa, std::string_view tag, long interval) {
  return number_text(aa.numbers_cut, tag, interval);
}

// check_soa() is asked only when the single checks have passed, so a value that has a rule of its
// own is reported by its name, and the general message is left for what only the reader refuses.
bool verify_primary_values(const auth_area_struct& aa) {
  return all_pass(
             fmt::format("'{}' authority area", aa.name),
             {
                 {examin_aa_data_dir, aa.data_dir, "data directory"},
                 {examin_aa_schema_file, aa.schema_file, "schema file name"},
                 {examin_aa_soa_file, aa.soa_file, "soa file name"},
                 {examin_primary_server_str, aa.primary_server, "primary server"},
                 {examin_aa_hostmaster_str, aa.hostmaster, "hostmaster address"},
                 {examin_serial_num, aa.serial_no, "serial number"},
                 // As the SOA file gave them, where its reader took only a part.
                 {examin_positive, interval_text(aa, "Refresh-Interval", aa.refresh_interval),
                  "Refresh-Interval"},
                 {examin_positive, interval_text(aa, "Increment-Interval", aa.increment_interval),
                  "Increment-Interval"},
                 {examin_positive, interval_text(aa, "Retry-Interval", aa.retry_interval),
                  "Retry-Interval"},
                 {examin_positive, interval_text(aa, "Time-To-Live", aa.time_to_live),
                  "Time-To-Live"},
             }) &&
         // The SOA file's own reader, which the programs use, refuses more than these do.
         (check_soa(aa, aa.name) ||
          log_failure(CONFIG, "'{}' authority area soa values would not be read", aa.name));
}

// A host that the resolver takes for an address, such as "0x10" or "10.1".
bool is_address_number(const std::string& host) {
  // inet_aton() looks up no name: it goes by the text alone and returns 0 for a text that it
  // cannot take. The address that it fills in is not used.
  in_addr address{};
  return inet_aton(host.c_str(), &address) != 0;
}

// Four numbers from 0 to 255, each without leading zeros. The reader takes any text of digits and
// dots for an address, and the resolver reads other forms as well: "010.1.1.1" as 8.1.1.1, "127.1"
// as 127.0.0.1, "2130706433" as 127.0.0.1.
bool is_plain_dotted_quad(std::string_view host) {
  // The dots are counted apart from the parts, so "1.2.3.4." fails for its four dots however the
  // list is split.
  const auto parts = split_list(host, '.');
  return std::ranges::count(host, '.') == 3 && parts.size() == 4 &&
         std::ranges::all_of(parts, [](std::string_view part) {
           // The length is tested before to_long(), so at most three digits are converted. "0"
           // passes as a single digit, "00" and "01" fail for the leading zero, and "256" fails
           // for its value.
           return !part.empty() && part.size() <= 3 && is_number_str(part) &&
                  (part.size() == 1 || part.front() != '0') && to_long(part) <= 255;
         });
}

bool is_plain_address_if_any(const server_struct& server, std::string_view aa_name,
                             const std::string& host) {
  // Neither test finds every such host alone: "1.2.3.4.5" is digits and dots but no address to
  // inet_aton(), while "0x10" is an address to it but holds an "x". A name such as "ns1" is
  // neither, and passes without being judged.
  const bool is_address =
      host.find_first_not_of("0123456789.") == std::string::npos || is_address_number(host);
  return !is_address || is_plain_dotted_quad(host) ||
         log_failure(CONFIG,
                     "'{}' authority area master/slave server ({}:{}): an address is written as "
                     "four numbers from 0 to 255, without leading zeros",
                     aa_name, host, server.port);
}

// The server line as it is written, given to the reader of the authority-area file: it must
// resolve the host and give back the same server. A host written as an address number is the
// address itself, in the form that the reader gives back.
bool server_reads_back(const server_struct& server, std::string_view aa_name,
                       const std::string& host) {
  // The line tried here comes from no file, so it is read with the log context cleared; `saved` is
  // held until the function returns.
  const save_log_context saved;
  clear_log_context();
  std::vector<server_struct> read;
  // It is not enough that the reader accepts the line. The list starts empty, so a size of 1 shows
  // that just one server came of it, and the name and port must be those that went in, or the file
  // would later give another server than the one in memory.
  if (add_server(read, fmt::format("{} {}", host, server.port)) && read.size() == 1 &&
      read.front().name == host && read.front().port == server.port &&
      (!is_address_number(host) || read.front().addr == host)) {
    return true;
  }
  return log_failure(CONFIG, "'{}' authority area master/slave server ({}:{}) would not be read",
                     aa_name, host, server.port);
}

// Host and port are examined before they are joined into a line for the reader, so a bad one gets
// a message of its own and not the general one that the line would not be read.
bool verify_server_data(const server_struct& server, std::string_view aa_name) {
  const std::string host(get_server_hostaddr(server));
  if (examin_hostname(host) != EXAMIN_OK) {
    return log_failure(CONFIG, "'{}' authority area master/slave server hostname not valid ({}:{})",
                       aa_name, host, server.port);
  }
  if (const auto fault = examin_port_number(std::to_string(server.port)); fault != EXAMIN_OK) {
    return log_failure(CONFIG, "'{}' authority area master/slave server ({}:{}) port: {}", aa_name,
                       host, server.port, examin_error_string(fault));
  }
  // The reader is asked first, so the rule on four numbers judges only hosts that already come
  // back from it unchanged.
  return server_reads_back(server, aa_name, host) && is_plain_address_if_any(server, aa_name, host);
}

bool verify_server_list(const auth_area_struct& aa, std::string_view list_type) {
  // Any word but "master" picks the slaves, so a caller has to pass one of the two words exactly.
  const bool of_masters = list_type == "master";
  const auto& servers = of_masters ? aa.master : aa.slave;
  for (const auto& server : servers) {
    if (!verify_server_data(server, aa.name)) return false;
    const auto is_same = [&](const server_struct& other) {
      return other.port == server.port &&
             iequals(get_server_hostaddr(other), get_server_hostaddr(server));
    };
    // The server is in the list itself and counts once. "NS1" and "ns1", both with port 4321, are
    // one server given twice; "ns1" with ports 4321 and 4322 makes two servers.
    if (std::ranges::count_if(servers, is_same) > 1) {
      return log_failure(CONFIG,
                         "duplicate entries in '{}' server list of '{}' authority area: {}:{}",
                         list_type, aa.name, get_server_hostaddr(server), server.port);
    }
  }
  // What remains is whether the list may be empty or filled. A primary area has no masters and may
  // have slaves or none; an area of any other type is treated as secondary, which needs a master
  // and has no slaves.
  if (aa.type == AUTH_AREA_PRIMARY) {
    return !of_masters || servers.empty() ||
           log_failure(CONFIG, "Master server list must be empty for primary authority area: {}",
                       aa.name);
  }
  if (of_masters) {
    return !servers.empty() ||
           log_failure(CONFIG, "Secondary authority area '{}' must have atleast one master server",
                       aa.name);
  }
  return servers.empty() ||
         log_failure(CONFIG, "Slave server list must be empty for secondary authority area: {}",
                     aa.name);
}

// An empty list passes. Each item counts itself once, so a second equal one makes the count 2 and
// fails.
bool verify_guardian_list(const auth_area_struct& aa) {
  return std::ranges::all_of(aa.guardian_list, [&](const std::string& id) {
    return passes(examin_guardian_item, id,
                  fmt::format("'{}' authority area guardian item", aa.name)) &&
           (count_lines(aa.guardian_list, id) == 1 ||
            log_failure(CONFIG, "duplicate entries in the guardian list of '{}' authority area: {}",
                        aa.name, id));
  });
}

// The class is expected to be in the area's list already, where its word counts once; 2 means that
// the word is also another name or alias, in this class or in another. Without a schema there is
// no list to compare with, and only the form of the words is checked.
bool verify_class_names(const auth_area_struct& aa, const class_struct& klass) {
  const auto is_unique = [&](std::string_view kind, const std::string& word) {
    return !aa.schema || count_entries(aa.schema->class_list, word) < 2 ||
           log_failure(CONFIG, "duplicate class {} '{}' found in '{}' authority area", kind, word,
                       aa.name);
  };
  const auto is_good_alias = [&](const std::string& alias) {
    return passes(examin_class_name, alias,
                  fmt::format("'{}' authority area '{}' class alias", aa.name, klass.name)) &&
           is_unique("alias", alias);
  };
  return passes(examin_class_name, klass.name,
                fmt::format("'{}' authority area class name", aa.name)) &&
         is_unique("name", klass.name) && std::ranges::all_of(klass.aliases, is_good_alias);
}

}  // namespace

bool verify_all_auth_areas() {
  auto& areas = get_auth_area_list();
  // The reader keeps the first of two areas of one type and name.
  const auto is_unique = [&](const auth_area_struct& aa) {
    // An area is the same as itself, so one that stands alone has a count of 1.
    return std::ranges::count_if(areas, [&](auto& other) { return same_auth_area(aa, other); }) ==
               1 ||
           log_failure(CONFIG, "authority area '{}' already exists", aa.name);
  };
  // The whole list is tested for doubles before any area is looked into, so two equal areas are
  // reported even when an earlier area has a fault of another kind.
  return std::ranges::all_of(areas, is_unique) && std::ranges::all_of(areas, verify_auth_area);
}

bool verify_auth_area(auth_area_struct& aa) {
  if (!check_aa_syntax(aa.name)) {
    return log_failure(CONFIG, "'{}' is not a valid authority area syntax", aa.name);
  }
  // The list has been checked, and its fault logged, before this is called with the result. A bad
  // list therefore gives two messages: the exact fault, then the list in which it lies.
  const auto list_is_valid = [&](bool valid, std::string_view list) {
    return valid || log_failure(CONFIG, "'{}' authority area {} list is not valid", aa.name, list);
  };
  const bool is_primary = aa.type == AUTH_AREA_PRIMARY;
  // SOA values and classes are looked at for a primary area only; a secondary one is judged by its
  // name, servers and guardians.
  return (!is_primary || verify_primary_values(aa)) &&
         list_is_valid(verify_server_list(aa, "master"), "master server") &&
         list_is_valid(verify_server_list(aa, "slave"), "slave server") &&
         list_is_valid(verify_guardian_list(aa), "guardian") && (!is_primary || verify_schema(aa));
}

bool verify_schema(const auth_area_struct& aa) {
  // all_of() below is true for an empty list, so an area without classes has to be refused here.
  // The schema is tested first because the list is reached through it.
  if (!aa.schema || aa.schema->class_list.empty()) {
    return log_failure(CONFIG, "'{}' authority area does not have any classes defined", aa.name);
  }
  return std::ranges::all_of(aa.schema->class_list,
                             [&](auto& klass) { return verify_class(aa, klass); });
}

bool verify_class(const auth_area_struct& aa, const class_struct& klass) {
  const std::string subject = fmt::format("'{}' authority area class '{}'", aa.name, klass.name);
  // A class may do without a parse program, which is examined only when it is set. The other three
  // values go to their checks even when they are empty.
  if (!verify_class_names(aa, klass) ||
      !all_pass(subject, {{examin_class_db_dir, klass.db_dir, "data directory"},
                          {examin_class_attr_file, klass.attr_file, "attribute file"},
                          {examin_schema_version, klass.version, "version"}}) ||
      (!klass.parse_program.empty() &&
       !passes(examin_class_parse_prog, klass.parse_program, subject + " parse program"))) {
    return false;
  }
  // 0 is a valid id. With a negative one the attributes are not looked at.
  if (klass.id >= 0) return verify_attribute_list(aa, klass);
  return log_failure(CONFIG, "invalid '{}' authority area '{}' class id '{}': internal error",
                     aa.name, klass.name, klass.id);
}

bool verify_attribute_list(const auth_area_struct& aa, const class_struct& klass) {
  const auto is_valid = [&](const auto& attr) { return verify_attribute_defs(aa, klass, attr); };
  if (!std::ranges::all_of(klass.attribute_list, is_valid)) return false;
  // At least one attribute must lie outside the base set. A class with an empty list fails here as
  // well, since all_of() is true when there is nothing to test.
  return !std::ranges::all_of(klass.attribute_list, is_base_attr, &attribute_struct::name) ||
         log_failure(CONFIG, "'{}' authority area '{}' class has no non-base attributes", aa.name,
                     klass.name);
}

bool verify_attribute_defs(const auth_area_struct& aa, const class_struct& klass,
                           const attribute_struct& attr) {
  const std::string in_class = fmt::format("'{}:{}'", aa.name, klass.name);
  const std::string subject = fmt::format("'{}:{}:{}'", aa.name, klass.name, attr.name);
  if (attr.local_id < 0) {
    return log_failure(CONFIG, "{} attribute local id '{}' is not valid - internal error", subject,
                       attr.local_id);
  }
  // The reader keeps the first of two, and the writer leaves out an own one that is a base name.
  if (count_entries(klass.attribute_list, attr.name) > 1) {
    return log_failure(CONFIG, "{} attribute name is used twice in the class", subject);
  }
  // The rule goes one way only: a required attribute need not be part of the key.
  if (attr.is_primary_key && !attr.is_required) {
    return log_failure(CONFIG, "{} primary key attribute must be a required attribute", subject);
  }
  if (attr.is_multi_line && attr.is_repeatable) {
    return log_failure(CONFIG, "{} repeatable attribute must not be multi-line", subject);
  }
  const auto is_good_alias = [&](const std::string& alias) {
    // The alias counts itself once, so 2 means that a name or another alias in the class equals
    // it. An alias equal to its own attribute's name does not get this far, as the count of the
    // name above has refused it.
    return passes(examin_attribute_name, alias, subject + " attribute alias") &&
           (count_entries(klass.attribute_list, alias) < 2 ||
            log_failure(CONFIG, "attribute alias '{}' already used in {} authority area class",
                        alias, in_class));
  };
  // The form of the name is examined after the rules above, so a name that is both malformed and
  // used twice is reported as used twice.
  return passes(examin_attribute_name, attr.name, in_class + " class attribute name") &&
         std::ranges::all_of(attr.aliases, is_good_alias);
}

}  // namespace pellar
