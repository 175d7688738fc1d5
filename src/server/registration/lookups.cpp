#include "server/registration/lookups.h"

#include <unistd.h>

#include <ctime>

#include "common/base/ip_network.h"
#include "common/config/auth_area.h"
#include "common/config/settings.h"
#include "mkdb/leftovers.h"
#include "mkdb/search.h"
#include "server/guardian.h"
#include "server/state.h"

namespace pellar {
namespace {

// Elsewhere "7" and "007" are two values, though both read as an address.
std::optional<netinfo> as_network(const attribute_struct& attr, std::string_view value) {
  if (attr.index != INDEX_CIDR && count_char(value, '.') != 3) return std::nullopt;
  return read_valid_network(value);
}

// The primary-key values of a record, other than its ID.
class primary_key {
 public:
  explicit primary_key(const record_struct& record) {
    for (const auto& attr : record.klass->attribute_list) {
      const av_pair_struct* const pair = find_attr_in_record_by_id(record, attr.local_id);
      if (attr.is_primary_key && pair != nullptr) {
        parts_.push_back({pair, as_network(attr, pair->value)});
      }
    }
  }

  [[nodiscard]] bool empty() const { return parts_.empty(); }

  [[nodiscard]] bool is_held_by(const record_struct& other) const {
    return std::ranges::all_of(parts_, [&](const part& key) {
      return std::ranges::any_of(other.av_pair_list, [&](const av_pair_struct& pair) {
        return pair.attr == key.pair->attr &&
               (key.network ? key.network == as_network(*pair.attr, pair.value)
                            : iequals(pair.value, key.pair->value));
      });
    });
  }

  struct lookups {
    std::vector<query_struct> queries;
    bool by_sound = false;  // a phonetic index is the key's only one
  };

  // Queries that between them find every record with this key, and maybe others; none when the
  // schema indexes no part of the key. A value that its index cannot hold is refused before this
  // is asked. An exact index holds a network as it was written, so a network is looked for there
  // as the value, as people write it and padded; a phonetic index leads to every record that
  // sounds the same. No value makes the check read every record.
  [[nodiscard]] lookups build_primary_key_queries() const {
    for (const auto& [pair, network] : parts_) {
      const attr_index_type index = pair->attr->index;
      if (index == INDEX_ALL || (index == INDEX_CIDR && network) ||
          (index == INDEX_EXACTLY && !network) || index == INDEX_SOUNDEX) {
        return {{literal_query(pair->attr->name, pair->value)}, index == INDEX_SOUNDEX};
      }
      if (index == INDEX_EXACTLY) {
        lookups found;
        for (const std::string& spelling :
             {pair->value, write_plain_network(*network), write_network(*network)}) {
          found.queries.push_back(literal_query(pair->attr->name, spelling));
        }
        return found;
      }
    }
    return {};
  }

 private:
  struct part {
    const av_pair_struct* pair;
    std::optional<netinfo> network;
  };

  std::vector<part> parts_;
};

bool has_id_of(const record_struct& record, const record_list& others) {
  return !others.empty() && iequals(value_of(record, "ID"), value_of(others.front(), "ID"));
}

// Nothing when a search failed.
std::optional<bool> is_id_taken(auth_area_struct& area, std::string_view id) {
  for (const auto& klass : area.schema->class_list) {
    const auto found = search_class(literal_query("ID", id), area, klass, state_info.files, {1});
    if (found.ret_code == UNKNOWN_SEARCH_ERROR) return std::nullopt;
    if (!found.records.empty()) return true;
  }
  return false;
}

// The local time and the process id; within one second, a count follows them.
std::string generate_id(std::string_view area_name) {
  static std::time_t last_second = 0;
  static int count = 0;
  const std::time_t now = std::time(nullptr);
  count = std::exchange(last_second, now) == now ? count + 1 : 0;

  std::tm local{};
  std::array<char, 16> digits{};
  std::strftime(digits.data(), digits.size(), "%Y%m%d%H%M%S", localtime_r(&now, &local));
  return fmt::format("{}{}{}.{}", digits.data(), getpid(), count == 0 ? "" : std::to_string(count),
                     area_name);
}

// Every record with the ID that the client may know of, in every class: a search that names no
// class passes over referral records, and those are changed like any other.
search_result find_by_id(std::string_view id) {
  const query_struct query = literal_query("ID", id);
  const int ceiling = get_max_hits_ceiling();
  search_result found;
  for (auto& area : get_auth_area_list()) {
    if (!area.schema) continue;
    for (const auto& klass : area.schema->class_list) {
      if (found.ret_code != SEARCH_SUCCESSFUL) return found;
      const int room = ceiling <= 0 ? 0 : ceiling - static_cast<int>(found.records.size());
      if (ceiling > 0 && room <= 0) {
        found.ret_code = HIT_LIMIT_EXCEEDED;
        return found;
      }
      search_result more =
          search_class(query, area, klass, state_info.files, as_seen_by_client({.max_hits = room}));
      std::ranges::move(more.records, std::back_inserter(found.records));
      found.ret_code = more.ret_code;
    }
  }
  return found;
}

record_list none(error_codes_type code, std::string_view detail = {}) {
  print_error(code, detail);
  return {};
}

// A modification that was killed leaves its ID answering the new record and the old ones until the
// new one's class is swept, which a process that swept it a moment ago does not do before its next
// change: a change of the old record would keep both. Whether a class was swept.
bool sweep_classes_of(const record_list& records) {
  std::vector<const class_struct*> classes;
  bool swept = false;
  for (const auto& record : records) {
    if (record.auth_area->type != AUTH_AREA_PRIMARY ||
        std::ranges::count(classes, record.klass) != 0)
      continue;
    classes.push_back(record.klass);
    swept = remove_leftovers(*record.klass) || swept;
  }
  return swept;
}

}  // namespace

record_list get_real_object_from_anon(const anon_record_struct& anon) {
  const anon_av_pair_struct* const id = find_anon_attr_in_rec(anon, "ID");
  const anon_av_pair_struct* const updated = find_anon_updated_in_rec(anon);
  if (id == nullptr || updated == nullptr) {
    const std::string_view missing = id == nullptr ? "ID" : "Updated";
    pellard_log(L_LOG_NOTICE, CLIENT, "delete/mod object missing {}", missing);
    return none(MISSING_REQ_ATTRIB, missing);
  }

  search_result found = find_by_id(id->value);
  if (found.records.size() > 1 && sweep_classes_of(found.records)) found = find_by_id(id->value);
  record_list& records = found.records;
  if (found.ret_code == UNKNOWN_SEARCH_ERROR) return none(UNIDENT_ERROR);
  if (records.empty()) {
    pellard_log(L_LOG_INFO, CLIENT, "get_real_object: no object found");
    return none(NO_OBJECT_FOUND);
  }
  if (records.size() > 1) {
    pellard_log(L_LOG_WARNING, DIRECTIVES, "multiple objects found for ID: {}", id->value);
  }
  std::erase_if(records, [&](const record_struct& record) {
    return updated->value.empty() || !iequals(value_of(record, "Updated"), updated->value);
  });
  if (!records.empty()) return std::move(records);
  pellard_log(L_LOG_NOTICE, CLIENT, "attempt to update/delete outdated object {}", id->value);
  return none(OUTDATED_OBJ);
}

bool check_uniq_record(const record_struct& record, const record_list& replaced) {
  const primary_key key(record);
  // A record that keeps its key takes nothing from anyone, whatever the files hold.
  const auto holds_key = [&](const record_struct& other) { return key.is_held_by(other); };
  if (key.empty() || std::ranges::any_of(replaced, holds_key)) return true;

  bool is_taken = false;
  const auto goes_on = [&](const record_struct& other) {
    is_taken = is_taken || (holds_key(other) && !has_id_of(other, replaced));
    return !is_taken;
  };
  bool searched = true;
  const auto [queries, by_sound] = key.build_primary_key_queries();
  const search_options options{.max_hits = 1, .by_sound = by_sound, .accept = std::not_fn(goes_on)};
  for (const auto& query : queries) {
    if (is_taken || !searched) break;
    searched =
        search_class(query, *record.auth_area, *record.klass, state_info.files, options).ret_code !=
        UNKNOWN_SEARCH_ERROR;
  }
  if (queries.empty()) searched = scan_class(*record.auth_area, *record.klass, goes_on);
  if (is_taken) return refuse(NON_UNIQ_KEY);
  return searched || refuse(UNIDENT_ERROR);
}

bool settle_id(record_struct& record, const record_list& replaced) {
  if (has_id_of(record, replaced)) return true;
  const bool was_given = !value_of(record, "ID").empty();
  for (;;) {
    if (!was_given) set_attribute_in_record(record, "ID", generate_id(record.auth_area->name));
    const auto is_taken = is_id_taken(*record.auth_area, value_of(record, "ID"));
    if (!is_taken) return refuse(UNIDENT_ERROR);
    if (!*is_taken) return true;
    if (was_given) return refuse(NON_UNIQ_KEY);
  }
}

}  // namespace pellar
