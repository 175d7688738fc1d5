/*
 * Answers the terms of a query with pointers to other servers. Each term is read as a network or a
 * domain: where a configured area holds it, that area's referral records are searched from the
 * value upwards, and where none does, the punt file supplies the referrals. The record searches
 * see only what the client may see, and an empty list at any stage means that there is nothing to
 * refer to. A separate check refuses a referral record that names something outside its own area.
 */
#include "server/referral.h"

#include "common/base/log_context.h"
#include "common/base/tag_reader.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "common/config/settings.h"
#include "mkdb/search.h"
#include "server/guardian.h"
#include "server/hierarchy.h"
#include "server/state.h"

namespace pellar {
namespace {

constexpr std::string_view referral_class = "Referral";
constexpr std::string_view referred_area = "Referred-Auth-Area";

struct referral_struct {
  std::string to;
  std::string aa_name{};  // what was delegated; empty for a referral up
};

using referral_list = std::vector<referral_struct>;

referral_list referrals_in(const record_struct& record) {
  referral_list found;
  for (const auto& [attr, value] : record.av_pair_list) {
    if (!iequals(attr->name, "Referral")) continue;
    found.push_back({value, std::string(value_of(record, referred_area))});
  }
  return found;
}

// The referral records of one area.
class down_walk {
 public:
  down_walk(auth_area_struct& area, const class_struct& klass) : area_(area), klass_(klass) {}

  // The closest delegation wins: in the area "example.com", "a.b.example.com" is tried first, then
  // "b.example.com" and "example.com", and "com" ends the walk because it lies outside. Only the
  // first record found at a step is used.
  [[nodiscard]] referral_list from(const std::string& domain) const {
    for (std::optional at = domain; at && within_domain(*at, area_.name); at = reduce_domain(*at)) {
      const record_list records = records_for(*at, false);
      if (!records.empty()) return referrals_in(records.front());
    }
    return {};
  }

  [[nodiscard]] referral_list from(netinfo network) const {
    // A CIDR index gives every network around the value at once, which leaves nothing to walk to.
    const attribute_struct* const attr = find_attribute_by_name(klass_, referred_area);
    // Only an exact index needs the walk, which drops one bit a step, as from /24 to /23, until a
    // record is found or the area is left.
    const bool one_step = attr == nullptr || attr->index != INDEX_EXACTLY;
    for (std::optional at = network; at && within_network(*at, area_.name);
         at = reduce_network(*at)) {
      const record_list records = records_for(write_plain_network(*at), true);
      // One search may return both a /16 and a /24 around the value; the longest prefix is the
      // closest delegation.
      if (!records.empty())
        return referrals_in(*std::ranges::max_element(records, {}, prefix_length));
      if (one_step) break;
    }
    return {};
  }

 private:
  static int prefix_length(const record_struct& record) {
    const auto network = get_network_prefix_and_len(value_of(record, referred_area));
    return network ? network->masklen : -1;
  }

  // Whatever a record says, the area can only delegate a block that lies within it. A search for
  // a domain finds only its own name, which lies within the area already.
  [[nodiscard]] bool is_delegated_here(const record_struct& record) const {
    const auto network = get_network_prefix_and_len(value_of(record, referred_area));
    return network && within_network(*network, area_.name);
  }

  // A failed search counts as one that found nothing. A referral record that the client may not
  // see is passed over as if it were not there, so that the walk goes on past it.
  [[nodiscard]] record_list records_for(std::string_view value, bool is_network) const {
    const auto is_referral = [&](const record_struct& record) {
      return !value_of(record, "Referral").empty() && (!is_network || is_delegated_here(record));
    };
    record_list found =
        search_class(literal_query(referred_area, value), area_, klass_, state_info.files,
                     as_seen_by_client({.by_sound = false, .accept = is_referral}))
            .records;
    // A record whose private attributes are all other ones stays, since the referral line would
    // show none of them.
    std::erase_if(found, [](const record_struct& record) {
      return !record.private_visible && names_a_private_value(record);
    });
    return found;
  }

  // A referral line shows both the delegated name and the target.
  static bool names_a_private_value(const record_struct& record) {
    return std::ranges::any_of(record.av_pair_list, [](const av_pair_struct& pair) {
      return pair.attr->is_private &&
             (iequals(pair.attr->name, "Referral") || iequals(pair.attr->name, referred_area));
    });
  }

  auth_area_struct& area_;
  const class_struct& klass_;
};

referral_list get_down_referral(const hierarchical_value& value, auth_area_struct& area) {
  const class_struct* const klass = find_class_by_name(area, referral_class);
  if (klass == nullptr) return {};
  // The type that the value holds selects the overload, and so the domain walk or the network
  // walk.
  return std::visit([&](const auto& start) { return down_walk(area, *klass).from(start); }, value);
}

referral_list get_up_referral() {
  if (is_root_server()) return {};
  const save_log_context context;
  auto file = tag_reader::open(get_punt_file());
  if (!file) {
    log_failure(REFERRAL, "could not open punt file '{}'", get_punt_file());
    return {};
  }
  // The area name stays empty, so that print_referral sends each line without adding an auth-area
  // to it.
  referral_list found;
  while (const auto line = file->next_line()) found.push_back({std::string(*line)});
  return found;
}

bool aa_has_referrals() {
  pellard_log(L_LOG_WARNING, REFERRAL, "looking for a referral class");
  const bool found = find_global_class_by_name(referral_class) != nullptr;
  pellard_log(L_LOG_WARNING, REFERRAL, "{}",
              found ? "found a referral class somewhere" : "no referral class found");
  return found;
}

referral_list refer_query_term(const query_term_struct& term) {
  const auto value = parse_hierarchical_value(term.search_value);
  if (!value) return {};
  referral_list found;
  bool is_inside = false;
  for (auto& area : get_auth_area_list()) {
    if (!hierarchical_value_within_aa(*value, area.name)) continue;
    is_inside = true;
    // The answer is the same for every area, so the loop can end here. The value has already been
    // marked as inside, so the result is an empty list and not a referral up.
    if (!aa_has_referrals()) break;
    std::ranges::move(get_down_referral(*value, area), std::back_inserter(found));
  }
  // An area that holds the value but delegates nothing is itself the place to ask, so the punt
  // file is used only when no area holds the value.
  return is_inside ? found : get_up_referral();
}

void print_referral(const referral_struct& referral) {
  const std::string_view target = strip_trailing(trim(referral.to), '/');
  // For the area "example.com", the target "host/" becomes "host/auth-area=example.com"; the
  // trailing slash goes first so that it is not doubled. A target that already names an auth-area
  // gets no second one.
  if (referral.aa_name.empty() || strSTR(target, "auth-area=")) {
    print_response(RESP_REFERRAL, "{}", target);
  } else {
    print_response(RESP_REFERRAL, "{}/auth-area={}", target, referral.aa_name);
  }
}

}  // namespace

bool refer_query(const query_struct& query) {
  bool referred = false;
  for (const auto& branch : query.query_tree) {
    for (const auto& term : branch) {
      const referral_list referrals = refer_query_term(term);
      if (referrals.empty()) continue;
      std::ranges::for_each(referrals, print_referral);
      referred = true;
      // One term's referrals are enough for its branch; the terms after it are not looked up, but
      // the next branch still is.
      break;
    }
  }
  return referred;
}

bool referral_rec_check(const record_struct& record) {
  const av_pair_struct* const pair = find_attr_in_record_by_name(record, referred_area);
  if (pair == nullptr) {
    return log_failure(REFERRAL, "attribute 'Referred-Auth-Area' is required in referral record");
  }
  if (pair->value.empty()) return refuse(INVALID_ATTR_SYNTAX, "attribute missing value");
  const std::string& area = record.auth_area->name;
  const bool is_net = pair->value.find('/') != std::string::npos;
  const auto network = get_network_prefix_and_len(pair->value);
  return (is_net ? network && within_network(*network, area) : within_domain(pair->value, area)) ||
         log_failure(REFERRAL, "referral '{}' out ouf auth_area '{}'", pair->value, area);
}

}  // namespace pellar
