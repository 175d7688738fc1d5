#include "server/guardian.h"

#include <crypt.h>

#include <array>

#include "common/base/log.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "mkdb/search.h"

namespace pellar {
namespace {

constexpr std::string_view guardian_class = "Guardian";

// The time that it takes does not tell how much of a guess was right.
bool is_same_secret(std::string_view guess, std::string_view secret) {
  std::size_t difference = guess.size() ^ secret.size();
  for (std::size_t at = 0; at < guess.size(); ++at) {
    difference |= static_cast<unsigned char>(guess[at] ^ secret[at % secret.size()]);
  }
  return difference == 0;
}

guardian_request_memory& this_request() { return state_info.guardians.request; }

// A request tells the log of each kind of failure once, however many records it meets, and
// several searches of a request may ask of one record: a client cannot fill the log.
bool told_first(std::string_view kind) { return this_request().told.emplace(kind).second; }

// A link that finds no guardian is the site's own fault.
template <class... Args>
void tell_stale_link(fmt::format_string<Args...> format, Args&&... args) {
  if (told_first("stale guardian link")) {
    pellard_log(L_LOG_WARNING, UNKNOWN, format, std::forward<Args>(args)...);
  }
}

// A memory-hard method at its lowest cost, with a fresh random salt. Any client may send any
// password, and a password that opens no guardian is tried against each one that has a salt of
// its own: at about a millisecond a check, a site's guardians cost a stranger's session a
// millisecond each, where the method's default cost would take fifteen.
constexpr const char* stored_method = "$y$";
constexpr unsigned long stored_cost = 1;

std::optional<std::string> new_salt() {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  const char* const made =
      crypt_gensalt_rn(stored_method, stored_cost, nullptr, 0, salt.data(), salt.size());
  if (made == nullptr || *made == '*') return std::nullopt;
  return made;
}

std::optional<std::string> encrypt(std::string_view password, std::string_view salt) {
  const crypt_turn turn(state_info.turns);
  ++state_info.counters.crypt_calls;
  const char* const hash = crypt(std::string(password).c_str(), std::string(salt).c_str());
  // It fails by giving null, or a text that begins with a star.
  if (hash == nullptr || *hash == '*') return std::nullopt;
  return hash;
}

// The part of a stored value that crypt reads besides the password: the method, its cost and the
// salt. Whatever follows is the hash, which the same password gives again with the same setting.
std::string_view setting_of(std::string_view stored) {
  constexpr std::size_t bcrypt_setting = 29;  // "$2b$", two digits of cost, "$", 22 of salt
  constexpr std::size_t bsdi_setting = 9;     // "_", four of count, four of salt
  constexpr std::size_t des_setting = 2;
  if (stored.starts_with("$2") && stored.size() > bcrypt_setting) {
    return stored.substr(0, bcrypt_setting);
  }
  if (stored.starts_with('$')) return stored.substr(0, stored.rfind('$'));
  if (stored.starts_with('_')) return stored.substr(0, bsdi_setting);
  return stored.substr(0, des_setting);
}

// Crypts the password once for each setting in a session, however many stored values share it:
// the answer to each of them is then a comparison. A value whose hash is not what its setting
// gives, as a long DES value is not, is crypted whole. Which way a value takes rests on its shape
// alone, so a right and a wrong guess cost the same.
std::optional<std::string> crypt_once_per_setting(std::string_view password,
                                                  std::string_view stored) {
  const std::string_view setting = setting_of(stored);
  auto& crypted = state_info.guardians.session.crypted_by_setting;
  std::string key = fmt::format("{}\n{}", setting, password);
  auto known = crypted.find(key);
  if (known == crypted.end()) {
    known = crypted.emplace(std::move(key), encrypt(password, setting)).first;
  }
  const auto& hash = known->second;
  if (hash && hash->size() == stored.size() && hash->starts_with(setting)) return hash;
  return encrypt(password, stored);
}

bool looks_like_id(std::string_view link) { return link.find('.') != std::string_view::npos; }

std::optional<query_struct> build_guardian_query(std::string_view link) {
  auto query = looks_like_id(link) ? literal_query("ID", link) : parse_query(link);
  if (!query) log_failure(UNKNOWN, "find guardian query failed to parse: {}", link);
  return query;
}

// A guardian's verdict on the credentials is reached once while the session holds them, since any
// client may send any password and a crypt is dear. It rests on nothing but the guardian's values,
// which name it.
bool session_satisfies(const record_struct& guardian) {
  const auto& credentials = get_request_auth_struct();
  if (!credentials) return false;
  auto& decided = state_info.guardians.session;
  std::string key =
      fmt::format("{}\n{}\n{}", value_of(guardian, "ID"), value_of(guardian, "Guard-Scheme"),
                  value_of(guardian, "Guard-Info"));
  if (const auto known = decided.verdicts.find(key); known != decided.verdicts.end()) {
    return known->second;
  }
  const bool satisfied = check_credentials(guardian, *credentials);
  decided.verdicts.emplace(std::move(key), satisfied);
  return satisfied;
}

std::optional<record_struct> find_guardian_record(std::string_view link) {
  auto query = build_guardian_query(link);
  if (!query) return std::nullopt;
  if (query->class_name.empty() && find_global_class_by_name(guardian_class) != nullptr) {
    query->class_name = guardian_class;
  }
  // Whoever wrote the link may not have the password. So a query finds a guardian as a client
  // without credentials would: by what such a client is shown, and only one that it is shown.
  const bool is_query = !looks_like_id(link);
  search_options options{.max_hits = 2, .accept = is_guardian_record};
  if (is_query) {
    options.may_see_private = [](const record_struct&) { return false; };
    options.private_keys_usable = [] { return false; };
  }
  ++state_info.counters.guardian_lookups;
  search_result found = search(*query, state_info.files, options);
  if (found.ret_code != SEARCH_SUCCESSFUL) {
    pellard_log(L_LOG_NOTICE, UNKNOWN, "guardian lookup search failed");
    return std::nullopt;
  }
  if (found.records.empty()) return std::nullopt;
  if (found.records.size() > 1) {
    pellard_log(L_LOG_NOTICE, UNKNOWN, "multiple objects returned from guardian reference '{}'",
                link);
  }
  return std::move(found.records.front());
}

}  // namespace

bool check_guardian(const record_struct& record) {
  if (state_info.secure_mode && !get_request_auth_struct()) {
    if (told_first("null security data")) {
      pellard_log(L_LOG_ERR, UNKNOWN, "check_guardian: null security data detected");
    }
    return false;
  }
  if (!is_record_guarded(record)) return true;
  // No guardian opens anything without credentials, so none is looked up: what that costs would
  // tell what the record holds.
  if (!state_info.secure_mode) return false;
  const std::string_view id = or_else(value_of(record, "ID"), "unknown");

  bool names_a_guardian = false;
  for (const auto& [attr, link] : record.av_pair_list) {
    if (!iequals(attr->name, "Guardian")) continue;
    const auto guardian = lookup_guardian_record(link);
    if (!guardian) {
      tell_stale_link("stale guardian link '{}' in object '{}'", link, id);
      continue;
    }
    names_a_guardian = true;
    if (session_satisfies(*guardian)) return true;
  }
  for (const auto& link : record.auth_area->guardian_list) {
    const auto guardian = lookup_guardian_record(link);
    if (!guardian) {
      tell_stale_link("stale guardian link '{}' for auth-area '{}'", link, record.auth_area->name);
      continue;
    }
    if (session_satisfies(*guardian)) return true;
  }

  if (!names_a_guardian) return is_guardian_record(record) && session_satisfies(record);
  if (told_first("failed to authenticate")) {
    pellard_log(L_LOG_INFO, CLIENT,
                "failed to authenticate for object '{}' using guard scheme '{}'", id,
                get_request_auth_struct()->scheme);
  }
  return false;
}

bool check_credentials(const record_struct& guardian, const auth_struct& credentials) {
  const std::string_view id = value_of(guardian, "ID");
  const std::string_view scheme = value_of(guardian, "Guard-Scheme");
  const std::string_view secret = value_of(guardian, "Guard-Info");
  if (id.empty()) return log_failure(UNKNOWN, "guardian record has no ID");
  if (scheme.empty())
    return log_failure(UNKNOWN, "guardian object '{}' doesn't contain a scheme", id);
  if (normal_scheme(scheme) != credentials.scheme) return false;
  if (secret.empty()) return log_failure(UNKNOWN, "guardian object '{}' doesn't contain info", id);

  if (credentials.scheme == "pw") return is_same_secret(credentials.info, secret);
  const auto hash = crypt_once_per_setting(credentials.info, secret);
  return hash && is_same_secret(*hash, secret);
}

std::optional<record_struct> lookup_guardian_record(std::string_view link) {
  auto& by_link = this_request().by_link;
  if (const auto known = by_link.find(link); known != by_link.end()) return known->second;
  auto found = find_guardian_record(link);
  return by_link.emplace(std::string(link), std::move(found)).first->second;
}

void forget_verdicts() { state_info.guardians.session = {}; }

bool credentials_open_a_guardian() {
  if (!state_info.secure_mode || !get_request_auth_struct()) return false;
  if (const auto known = this_request().opens_any) return *known;
  // Every guardian is tried, not only those up to the first that opens: a guardian that a record
  // names would otherwise cost a crypt when the record is read, and tell that it was.
  bool opens = false;
  for (auto& area : get_auth_area_list()) {
    const class_struct* const klass =
        area.schema ? find_class_by_name(area, guardian_class) : nullptr;
    if (klass == nullptr) continue;
    ++state_info.counters.guardian_lookups;
    const auto goes_on = [&](const record_struct& guardian) {
      opens = session_satisfies(guardian) || opens;
      return true;
    };
    // A file that cannot be read holds no guardian that opens; the scan has logged it.
    static_cast<void>(scan_class(area, *klass, goes_on));
  }
  this_request().opens_any = opens;
  return opens;
}

search_options as_seen_by_client(search_options options) {
  options.may_see_private = check_guardian;
  options.private_keys_usable = credentials_open_a_guardian;
  return options;
}

bool is_record_guarded(const record_struct& record) {
  return is_guardian_record(record) || !record.auth_area->guardian_list.empty() ||
         find_attr_in_record_by_name(record, "Guardian") != nullptr;
}

bool is_guardian_record(const record_struct& record) {
  return iequals(record.klass->name, guardian_class);
}

std::string_view normal_scheme(std::string_view scheme) {
  if (is_one_of(scheme, {"pw", "passwd", "password"})) return "pw";
  return iequals(scheme, "crypt-pw") ? "crypt-pw" : "";
}

bool transform_guardian_record(record_struct& record) {
  if (!is_guardian_record(record)) return true;
  const std::string_view scheme = normal_scheme(value_of(record, "Guard-Scheme"));
  if (scheme == "pw") set_attribute_in_record(record, "Guard-Scheme", "pw");
  const std::string_view password = value_of(record, "Guard-Info");
  if (scheme != "crypt-pw" || password.empty()) return true;

  const auto salt = new_salt();
  auto hash = salt ? encrypt(password, *salt) : std::nullopt;
  if (!hash)
    return log_failure(UNKNOWN, "could not encrypt a guardian's password: {}", errno_text());
  set_attribute_in_record(record, "Guard-Info", std::move(*hash));
  return true;
}

}  // namespace pellar
