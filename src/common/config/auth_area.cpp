#include "common/config/auth_area.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "common/base/paths.h"
#include "common/base/tag_reader.h"
#include "common/config/names.h"
#include "common/config/schema.h"
#include "common/config/soa.h"

namespace pellar {
namespace {

dl_list_type<auth_area_struct> auth_area_list;
std::vector<std::string> dropped_auth_areas;

struct path_tag {
  std::string_view tag;
  std::string auth_area_struct::*field;
  bool (*exists)(const std::string&);
  // The messages about a path each have their own name for it.
  std::string_view when_replaced;
  std::string_view when_unreadable;
  std::string_view when_missing;
};

constexpr auto path_tags = std::to_array<path_tag>({
    {"data-dir", &auth_area_struct::data_dir, directory_exists, "data dir", "auth area data dir",
     "data directory"},
    {"schema-file", &auth_area_struct::schema_file, file_exists, "schema file", "schema file",
     "schema file"},
    {"soa-file", &auth_area_struct::soa_file, file_exists, "soa file", "auth area soa file",
     "soa file"},
});

bool set_path(auth_area_struct& aa, const path_tag& row, std::string_view value) {
  std::string& path = aa.*row.field;
  if (!path.empty()) {
    pellard_log(L_LOG_WARNING, CONFIG,
                "auth area {} '{}' (in '{}') replaces previous value '{}' {}", row.when_replaced,
                value, or_else(aa.name, "unknown"), path, file_context_str());
  }
  path = value;
  if (aa.type == AUTH_AREA_SECONDARY || row.exists(path)) return true;
  // It ends the reading of the whole file.
  return log_failure(CONFIG, "{} '{}' unreadable: {} {}", row.when_unreadable, path, errno_text(),
                     file_context_str());
}

void set_text(std::string& field, std::string_view called, std::string_view value) {
  if (!field.empty()) {
    pellard_log(L_LOG_WARNING, CONFIG, "auth area {} '{}' replaces previous value '{}' {}", called,
                value, field, file_context_str());
  }
  field = value;
}

// False ends the reading of the whole file.
bool apply_tag(auth_area_struct& aa, std::string_view tag, std::string_view value) {
  if (const auto* row = find_element(path_tags, [&](auto& t) { return iequals(t.tag, tag); })) {
    return set_path(aa, *row, value);
  }
  if (iequals(tag, "master")) return add_server(aa.master, value);
  if (iequals(tag, "slave")) return add_server(aa.slave, value);

  if (iequals(tag, "type")) {
    aa.type = translate_auth_area_type(value);
  } else if (iequals(tag, "name")) {
    set_text(aa.name, "name", value);
  } else if (iequals(tag, "xfer-arg")) {
    set_text(aa.xfer_arg, "xfer arg", value);
  } else if (iequals(tag, "guardian")) {
    if (!value.empty()) aa.guardian_list.emplace_back(value);
  } else {
    pellard_log(L_LOG_WARNING, CONFIG, "tag '{}' in '{}' is unrecognized; ignoring {}", tag,
                or_else(aa.name, "unknown"), file_context_str());
  }
  return true;
}

bool check_record(auth_area_struct& aa) {
  const std::string context = file_context_str();
  if (aa.name.empty()) return log_failure(CONFIG, "authority area missing name {}", context);
  if (is_duplicate_aa(aa)) {
    return log_failure(CONFIG, "authority area '{}' already exists {}", aa.name, context);
  }
  if (!check_aa_syntax(aa.name)) {
    return log_failure(CONFIG, "'{}' is not a valid authority area syntax {}", aa.name, context);
  }
  const auto* missing = find_element(path_tags, [&](auto& row) { return (aa.*row.field).empty(); });
  return aa.type == AUTH_AREA_SECONDARY || missing == nullptr ||
         log_failure(CONFIG, "authority area '{}' missing {} {}", aa.name, missing->when_missing,
                     context);
}

bool complete_primary(auth_area_struct& aa) {
  const save_log_context context;
  if (!read_soa_file(aa)) return false;
  pellard_log(L_LOG_DEBUG, CONFIG, "reading schema for auth-area '{}'", aa.name);
  return read_schema(aa);
}

void add_auth_area(auth_area_struct record) {
  if (!check_record(record)) {
    dropped_auth_areas.emplace_back(or_else(record.name, "unknown"));
    return;
  }
  // The class references point at the area, so it goes to its place before its schema is read.
  auth_area_struct& aa = auth_area_list.append(std::move(record));
  if (aa.type == AUTH_AREA_PRIMARY && !complete_primary(aa)) {
    dropped_auth_areas.push_back(aa.name);
    withdraw_class_refs(aa);
    auth_area_list.last();
    auth_area_list.delete_current();
  }
}

std::optional<std::string> resolve_host(const std::string& host) {
  if (host.find_first_not_of("0123456789.") == std::string::npos) return host;
  addrinfo wanted{};
  wanted.ai_family = AF_INET;
  wanted.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(host.c_str(), "0", &wanted, &found); error != 0) {
    log_failure(CONFIG, "add_server: '{}': {} {}", host, gai_strerror(error), file_context_str());
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  return inet_ntoa(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
}

}  // namespace

bool read_auth_areas(const std::string& file) {
  auto reader = tag_reader::open(file, max_config_line);
  if (!reader) return log_failure(CONFIG, "cannot open file '{}': {}", file, errno_text());
  if (!auth_area_list.empty()) pellard_log(L_LOG_DEBUG, CONFIG, "destroying pre-existing schema");
  destroy_auth_area_list();

  while (reader->next_record()) {
    auth_area_struct record;
    while (const auto line = reader->next_in_record()) {
      if (!apply_tag(record, line->tag, line->datum)) return false;
    }
    if (reader->record_has_content()) add_auth_area(std::move(record));
  }
  return true;
}

dl_list_type<auth_area_struct>& get_auth_area_list() { return auth_area_list; }

void destroy_auth_area_list() {
  destroy_class_ref_list();
  auth_area_list.destroy();
  dropped_auth_areas.clear();
}

const std::vector<std::string>& get_dropped_auth_areas() { return dropped_auth_areas; }

auth_area_struct* find_auth_area_by_name(std::string_view name) {
  return auth_area_list.find([&](const auth_area_struct& aa) { return iequals(aa.name, name); });
}

const attribute_ref_struct* find_truly_global_attr_by_name(std::string_view name) {
  for (const auto& aa : auth_area_list) {
    if (!aa.schema) continue;
    if (const auto* ref = find_named(aa.schema->attribute_ref_list, name)) return ref;
  }
  return nullptr;
}

bool same_auth_area(const auth_area_struct& a, const auth_area_struct& b) {
  return a.type == b.type && iequals(a.name, b.name);
}

bool is_duplicate_aa(const auth_area_struct& aa) {
  return std::ranges::any_of(auth_area_list,
                             [&](auto& other) { return same_auth_area(aa, other); });
}

auth_area_type translate_auth_area_type(std::string_view val) {
  return is_one_of(val, {"secondary", "slave"}) ? AUTH_AREA_SECONDARY : AUTH_AREA_PRIMARY;
}

std::string_view translate_auth_area_type_str(auth_area_type type) {
  return type == AUTH_AREA_PRIMARY ? "primary" : "secondary";
}

bool add_server(std::vector<server_struct>& servers, std::string_view val) {
  const std::string host(get_word(val));
  const std::string_view port = get_word(val);
  if (host.empty()) {
    return log_failure(CONFIG, "add_server: null data detected {}", file_context_str());
  }
  const auto addr = resolve_host(host);
  if (!addr) return false;
  if (to_int(port) <= 0) {
    return log_failure(CONFIG, "add_server: incorrect port '{}' {}", port, file_context_str());
  }
  servers.push_back({host, *addr, to_int(port)});
  return true;
}

std::string get_default_aa_directory(const auth_area_struct& aa) {
  return network_directory_name(aa.name).value_or(aa.name);
}

std::string get_aa_schema_directory(const auth_area_struct& aa) {
  return split_path(aa.schema_file).directory;
}

}  // namespace pellar
