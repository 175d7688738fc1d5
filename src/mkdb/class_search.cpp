#include "mkdb/class_search.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/base/ip_network.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/config/attributes.h"
#include "mkdb/data_file.h"
#include "mkdb/index_line.h"

namespace pellar {
namespace {

constexpr int any_attribute = -2;
// How often a class is searched again because its list was replaced under the search.
constexpr int max_attempts = 8;

// A term with its attribute's number in the area at hand.
struct bound_term {
  const query_term_struct* term;
  int attribute_id;

  [[nodiscard]] bool covers(int id) const {
    return attribute_id == any_attribute || attribute_id == id;
  }
};

struct bound_branch {
  std::vector<bound_term> terms;
  mkdb_file_type index_type = MKDB_ALL_INDEX_FILES;  // where the first term is looked up
};

// Nothing when the branch can find nothing in this class.
std::optional<bound_branch> rebuild_query(const and_list& terms, const schema_struct& schema,
                                          const class_struct& klass) {
  bound_branch branch;
  for (const auto& term : terms) {
    if (term.is_negated()) {
      log_failure(MKDB, "invalid search type '{}'", static_cast<int>(term.comp_type));
      return std::nullopt;
    }
    if (term.attribute_name.empty()) {
      branch.terms.push_back({&term, any_attribute});
      continue;
    }
    const auto* ref = find_global_attr_by_name(schema.attribute_ref_list, term.attribute_name);
    const auto* attr =
        ref == nullptr ? nullptr : find_attribute_by_global_id(klass, ref->global_id);
    if (attr == nullptr) return std::nullopt;
    if (branch.terms.empty()) branch.index_type = convert_file_type(attr->index);
    branch.terms.push_back({&term, attr->global_id});
  }
  return branch.index_type == MKDB_NO_FILE ? std::nullopt : std::optional(std::move(branch));
}

// Both texts are in upper case.
bool search_compare(mkdb_compare_type type, std::string_view wanted, std::string_view key) {
  if (type == MKDB_FULL_COMPARE) return key == wanted;
  if (type == MKDB_PARTIAL_COMPARE) return key.starts_with(wanted);
  return !wanted.empty() && key.find(wanted) != std::string_view::npos;
}

// The keys under which a kind of index file would hold what the term asks for. For a network they
// are its own and those of all networks around it, the most specific first.
std::vector<std::string> keys_of(const query_term_struct& term, mkdb_file_type type) {
  const std::string& value = term.search_value;
  if (type == MKDB_EXACT_INDEX_FILE) return {value};
  std::vector<std::string> keys;
  if (type == MKDB_SOUNDEX_INDEX_FILE) {
    std::string key = is_soundexable(value) ? soundex_index(value) : "";
    if (!key.empty()) keys.push_back(std::move(key));
  } else if (const auto network = read_valid_network(value);
             network && term.search_type == MKDB_BINARY_SEARCH) {
    keys.reserve(network->masklen + 1);
    for (int length = network->masklen; length >= 0; --length) {
      keys.push_back(write_network(mask_addr_to_len(*network, length)));
    }
  }
  return keys;
}

// -1 for a text that is no network's.
int prefix_length_of(std::string_view key) {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? -1 : to_int(key.substr(slash + 1));
}

using record_place = std::pair<int, off_t>;

struct place_hash {
  std::size_t operator()(const record_place& place) const {
    return static_cast<std::size_t>(place.second) * 31 + static_cast<std::size_t>(place.first);
  }
};

// A record that an index line leads to.
struct candidate {
  record_place place;
  int index_file_no;
  bool is_private_key;
};

// What the options said of a record, the first time that the search read it.
bool indexes_a_private_attribute(const class_struct& klass) {
  return std::ranges::any_of(klass.attribute_list, [](const attribute_struct& attr) {
    return attr.is_private && attr.index != INDEX_NONE;
  });
}

// One pass over one version of the class's list.
class class_search {
 public:
  class_search(auth_area_struct& auth_area, const class_struct& klass, class_files& files,
               const search_options& options, record_list& hits)
      : auth_area_(auth_area), klass_(klass), files_(files), options_(options), hits_(hits) {}

  ret_code_type run(const std::vector<bound_branch>& branches) {
    // Only a first term that branches repeat keeps what its walk led to.
    std::unordered_set<std::string> first_terms;
    for (const auto& branch : branches) {
      std::string walk = walk_of(branch);
      if (!first_terms.insert(walk).second) walks_.try_emplace(std::move(walk));
    }
    for (const auto& branch : branches) {
      if (!limit_exceeded_ && error_.empty()) search_index_files(branch);
    }
    if (!error_.empty()) return UNKNOWN_SEARCH_ERROR;
    return limit_exceeded_ ? HIT_LIMIT_EXCEEDED : SEARCH_SUCCESSFUL;
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] long records_read() const { return records_read_; }
  [[nodiscard]] long index_lines_read() const { return index_lines_read_; }
  // Whether it met something that a newer list would explain: a file that is gone or is another
  // one, or a deleted record, whose successor may lie in a file that this list does not know.
  [[nodiscard]] bool has_doubts() const { return doubts_ || !error_.empty(); }

 private:
  void fail(std::string_view action, const std::string& path, int error) {
    if (!error_.empty()) return;
    error_ = fmt::format("could not {} file '{}': {}", action, path, std::strerror(error));
  }

  void search_index_files(const bound_branch& branch) {
    // Decided from the term's attribute and the asker alone, before any key is compared.
    const bound_term& first = branch.terms.front();
    const bool names_private = names_a_private_attribute(first);
    private_keys_ = (names_private || (first.attribute_id == any_attribute &&
                                       indexes_a_private_attribute(klass_))) &&
                    private_keys_usable();
    // Its lines could lead nowhere, and reading them would take longer for a key that is there.
    if (names_private && !private_keys_) return;

    // The lines that a key does not lead to still take their time to pass over, so a first term
    // that branches repeat walks the index once, and later branches take what it led to.
    const auto walked = walks_.find(walk_of(branch));
    if (walked == walks_.end()) {
      walk_index_files(branch);
      return;
    }
    if (!walked->second.is_done) {
      candidates_ = &walked->second.led_to;
      walk_index_files(branch);
      candidates_ = nullptr;
      walked->second.is_done = true;
      return;
    }
    for (const candidate& led_to : walked->second.led_to) {
      if (limit_exceeded_ || !error_.empty()) return;
      take(led_to, branch);
    }
  }

  static std::string walk_of(const bound_branch& branch) {
    const bound_term& first = branch.terms.front();
    return fmt::format("{}\n{}\n{}\n{}\n{}", first.attribute_id,
                       static_cast<int>(first.term->comp_type),
                       static_cast<int>(first.term->search_type),
                       static_cast<int>(branch.index_type), first.term->search_value);
  }

  void walk_index_files(const bound_branch& branch) {
    const query_term_struct& term = *branch.terms.front().term;
    std::array<std::optional<std::vector<std::string>>, MKDB_CIDR_INDEX_FILE + 1> keys_by_type;
    if (!options_.by_sound) keys_by_type[MKDB_SOUNDEX_INDEX_FILE].emplace();

    // Key by key, each through every file, so that a network's records come the most specific
    // first whichever file holds them.
    for (std::size_t rank = 0;; ++rank) {
      bool has_further_keys = false;
      for (auto& index : files_.index_files()) {
        if (limit_exceeded_ || !mkdb_file_type_equals(branch.index_type, index.type())) continue;
        auto& keys = keys_by_type[index.type()];
        if (!keys) keys = keys_of(term, index.type());
        if (rank >= keys->size()) continue;
        has_further_keys = has_further_keys || rank + 1 < keys->size();
        search_index_file(index, branch, (*keys)[rank]);
      }
      if (!has_further_keys || limit_exceeded_) return;
    }
  }

  // Asked of the options once in a pass, and only for a term that may meet a private key, since a
  // password that opens no guardian has to be tried on every one.
  bool private_keys_usable() {
    if (!asked_private_keys_) {
      asked_private_keys_ = options_.private_keys_usable ? options_.private_keys_usable() : true;
    }
    return *asked_private_keys_;
  }

  [[nodiscard]] bool names_a_private_attribute(const bound_term& bound) const {
    if (bound.attribute_id == any_attribute) return false;
    const attribute_struct* const attr = find_attribute_by_global_id(klass_, bound.attribute_id);
    return attr != nullptr && attr->is_private;
  }

  void search_index_file(index_reader& index, const bound_branch& branch, std::string_view key) {
    index.begin_use();
    if (index.type() != MKDB_CIDR_INDEX_FILE ||
        index.may_hold_prefix_length(prefix_length_of(key), options_.session_is_held)) {
      full_scan(index, branch, key);
    }
    if (const int error = index.end_use())
      fail(error == EIO ? "read" : "open", index.path(), error);
    doubts_ = doubts_ || !index.has_listed_size();
  }

  // Reads the run of lines that match the key; for a substring, the whole file.
  void full_scan(index_reader& index, const bound_branch& branch, std::string_view key) {
    const bound_term& first = branch.terms.front();
    const bool find_all = first.term->search_type == MKDB_FULL_SCAN;
    for (auto line = index.line_at(find_all ? 0 : index.binary_search(key));
         line && !limit_exceeded_; line = index.line_at(line->next)) {
      ++index_lines_read_;
      const std::string_view line_key = from_field(line->text, 5);
      if (!search_compare(first.term->comp_type, key, line_key)) {
        if (find_all || line_key.empty()) continue;
        return;
      }
      const auto item = decode_index_line(line->text);
      if (item && item->deleted_flag == 0 && first.covers(item->attribute_id)) {
        consider(*item, index.file_no(), branch);
      }
    }
  }

  void consider(const index_struct& item, int index_file_no, const bound_branch& branch) {
    // A link to another record matches only when it is asked for by name.
    const attribute_struct* const attr = find_attribute_by_global_id(klass_, item.attribute_id);
    const bool is_link = attr != nullptr && attr->type == TYPE_ID;
    const bool is_private_key = attr != nullptr && attr->is_private;
    if (is_link && branch.terms.front().attribute_id == any_attribute) return;
    if (is_private_key && !private_keys_) return;
    const candidate led_to{{item.data_file_no, item.offset}, index_file_no, is_private_key};
    if (candidates_ != nullptr) candidates_->push_back(led_to);
    take(led_to, branch);
  }

  void take(const candidate& led_to, const bound_branch& branch) {
    const auto& [place, index_file_no, is_private_key] = led_to;
    if (found_.contains(place)) return;
    const auto known = verdicts_.find(place);
    if (known != verdicts_.end() && !is_open(known->second, is_private_key)) return;

    auto record = fill_out_record(place);
    if (!record) return;
    // Whether the asker may see the record is settled before its values are compared.
    const verdict seen = known != verdicts_.end() ? known->second : judge(place, *record);
    if (!is_open(seen, is_private_key) || !validate_and_list(*record, branch, seen.sees_private))
      return;
    limit_exceeded_ = options_.max_hits > 0 && std::ssize(hits_) >= options_.max_hits;
    if (limit_exceeded_) return;
    record->index_file_no = index_file_no;
    record->private_visible = seen.sees_private;
    found_.insert({record->data_file_no, record->offset});
    hits_.push_back(std::move(*record));
  }

  std::optional<record_struct> fill_out_record(const record_place& place) {
    const auto& [data_file_no, offset] = place;
    // A data file whose records are all gone leaves the list before its index lines do.
    cached_fd* const file = files_.data_file(data_file_no);
    if (file == nullptr) return std::nullopt;
    if (file->get() < 0) {
      fail("open", file->path(), errno);
      return std::nullopt;
    }
    data_file_reader reader(file->get(), klass_, auth_area_, data_file_no, {}, file->path());
    reader.seek(offset);
    auto result = reader.mkdb_read_record();
    ++records_read_;
    if (result.status == REC_FATAL) fail("read", file->path(), errno);
    file->rest();
    if (result.status == REC_OK) return std::move(result.record);
    doubts_ = true;
    return std::nullopt;
  }

  verdict judge(const record_place& place, const record_struct& record) {
    const verdict seen = judge_record(options_, record);
    verdicts_.emplace(place, seen);
    return seen;
  }

  // Whether a record so judged may be a hit through a line of that kind.
  static bool is_open(const verdict& seen, bool is_private_key) {
    return seen.accepted && (seen.sees_private || !is_private_key);
  }

  // Whether the record meets the terms after the first, by the values that the asker may see.
  [[nodiscard]] static bool validate_and_list(const record_struct& record,
                                              const bound_branch& branch, bool sees_private) {
    return std::ranges::all_of(std::span(branch.terms).subspan(1), [&](const bound_term& bound) {
      return std::ranges::any_of(record.av_pair_list, [&](const av_pair_struct& pair) {
        return (sees_private || !pair.attr->is_private) && bound.covers(pair.attr->global_id) &&
               search_compare(bound.term->comp_type, bound.term->search_value, strupr(pair.value));
      });
    });
  }

  auth_area_struct& auth_area_;
  const class_struct& klass_;
  class_files& files_;
  const search_options& options_;
  record_list& hits_;
  std::unordered_set<record_place, place_hash> found_;
  std::unordered_map<record_place, verdict, place_hash> verdicts_;
  // What each first term that branches repeat has led to, in the order of its walk; and the list
  // of the walk at hand.
  struct remembered_walk {
    bool is_done = false;
    std::vector<candidate> led_to;
  };
  std::unordered_map<std::string, remembered_walk> walks_;
  std::vector<candidate>* candidates_ = nullptr;
  bool private_keys_ = true;  // whether the branch at hand may be led by private keys
  std::optional<bool> asked_private_keys_;
  long records_read_ = 0;
  long index_lines_read_ = 0;
  std::string error_;
  bool limit_exceeded_ = false;
  bool doubts_ = false;
};

}  // namespace

verdict judge_record(const search_options& options, const record_struct& record) {
  // What a refused record would show does not matter.
  const bool accepted = !options.accept || options.accept(record);
  const bool sees_private =
      accepted && (!options.may_see_private || options.may_see_private(record));
  return {accepted && (sees_private || !is_private_record(record)), sees_private};
}

void add_class_hits(const query_struct& query, auth_area_struct& auth_area,
                    const class_struct& klass, file_cache& files, const search_options& options,
                    search_result& result) {
  std::vector<bound_branch> branches;
  for (const auto& terms : query.query_tree) {
    if (auto branch = rebuild_query(terms, *auth_area.schema, klass)) {
      branches.push_back(std::move(*branch));
    }
  }
  const std::size_t earlier_hits = result.records.size();
  for (int attempt = 1; !branches.empty(); ++attempt) {
    const auto version = files.files_of(klass);
    if (!version) {
      result.ret_code = UNKNOWN_SEARCH_ERROR;
      break;
    }
    class_search pass(auth_area, klass, *version, options, result.records);
    result.ret_code = pass.run(branches);
    result.records_read += pass.records_read();
    result.index_lines_read += pass.index_lines_read();
    if (attempt == max_attempts || !pass.has_doubts() || !version->list_was_replaced()) {
      if (!pass.error().empty()) log_failure(MKDB, "{}", pass.error());
      break;
    }
    result.records.resize(earlier_hits);
    files.forget(klass);
  }
  result.hit_count = static_cast<int>(result.records.size());
}

}  // namespace pellar
