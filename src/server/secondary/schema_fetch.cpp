#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "server/secondary/fetch.h"

namespace pellar {
namespace {

constexpr std::size_t max_schema_size = 4 << 20;
constexpr std::size_t max_class_name = 200;  // it becomes part of file names

using word_pair = std::pair<std::string_view, std::string_view>;

constexpr auto flag_keys = std::to_array<word_pair>({
    {"primary", "is-primary-key"},
    {"required", "is-required"},
    {"repeatable", "is-repeatable"},
    {"multi-line", "is-multi-line"},
    {"hierarchical", "is-hierarchical"},
    {"private", "is-private"},
});

// A master that says only "ON" does not tell the kind, so the copy gets all kinds.
constexpr auto index_words = std::to_array<word_pair>({
    {"ON", "ALL"},
    {"None", "NONE"},
    {"All Methods", "ALL"},
    {"Entire Value", "EXACT"},
    {"CIDR", "CIDR"},
    {"Soundex", "SOUNDEX"},
});

std::string_view translate(std::span<const word_pair> table, std::string_view word) {
  const auto* row = find_element(table, [&](const word_pair& r) { return iequals(r.first, word); });
  return row == nullptr ? std::string_view() : row->second;
}

// The line of an attribute definition file for one of the master's; empty when there is none.
std::string create_attr_file_line(std::string_view tag, std::string_view value) {
  const auto line = [](std::string_view key, std::string_view written) -> std::string {
    if (key.empty() || written.empty()) return {};
    // The tail of a longer line would be read as a line of its own.
    return format_tag_line(key, written.substr(0, max_line - key.size() - 2));
  };
  if (iequals(tag, "attribute")) return line("attribute", value);
  if (iequals(tag, "description")) return line("description", value);
  if (iequals(tag, "indexed")) return line("index", translate(index_words, value));
  if (iequals(tag, "type")) {
    return is_one_of(value, {"TEXT", "ID", "See-Also"}) ? line("type", strupr(value)) : "";
  }
  if (!is_one_of(value, {"ON", "OFF"})) return {};
  return line(translate(flag_keys, tag), true_false_str(iequals(value, "ON")));
}

// Gathers the whole answer, and writes nothing before it has it.
class schema_copy {
 public:
  explicit schema_copy(const auth_area_struct& aa)
      : aa_(aa), attribute_dir_(get_aa_schema_directory(aa)) {
    attribute_dir_ += attribute_dir_.empty() ? "attribute_defs" : "/attribute_defs";
  }

  bool create_schema_file_record(const response_block& block) {
    std::string record;
    for (const auto& line : block) {
      const auto fields = get_tuple(line);
      if (!fields)
        return log_failure(SECONDARY, "malformed schema line from the master: '{}'", line);
      record += create_attr_file_line(fields->tag2, fields->data);
    }
    const auto first = *get_tuple(block.front());
    size_ += record.size() + block.front().size();
    if (size_ > max_schema_size) return log_failure(SECONDARY, "the master's schema is too large");
    if (first.tag1.empty() || first.tag1.size() > max_class_name || !is_id_str(first.tag1)) {
      return log_failure(SECONDARY, "the master's class name '{}' is not an identifier",
                         first.tag1);
    }

    std::string& text = class_named(first.tag1).attributes;
    // Every class gets the base attributes when its schema is read.
    if (iequals(first.tag2, "attribute") && is_base_attr(first.data)) return true;
    text += text.empty() ? record : "---\n" + record;
    return true;
  }

  // Everything is written and synced before the first file is replaced.
  bool install() {
    if (!make_directories(attribute_dir_)) return report("attribute", attribute_dir_);
    const auto lock = dot_lock::take(aa_.schema_file, file_lock_wait);
    if (!lock) return report("schema", aa_.schema_file);

    std::string schema;
    std::vector<std::pair<std::string, staged_file>> staged;
    for (const auto& [name, attributes] : classes_) {
      const std::string path = fmt::format("{}/{}.tmpl", attribute_dir_, name);
      auto file = staged_file::stage(path, attributes);
      if (!file) return report("attribute", path);
      staged.emplace_back(path, std::move(*file));
      schema += fmt::format("{}name: {}\nattributedef: {}\ndbdir: {}/{}\n",
                            schema.empty() ? "" : "---\n", name, path, aa_.data_dir, name);
    }
    auto schema_file = staged_file::stage(aa_.schema_file, schema);
    if (!schema_file) return report("schema", aa_.schema_file);

    for (auto& [path, file] : staged) {
      const auto file_lock = dot_lock::take(path, file_lock_wait);
      if (!file_lock || !file.commit()) return report("attribute", path);
    }
    return schema_file->commit() || report("schema", aa_.schema_file);
  }

 private:
  struct class_copy {
    std::string name;
    std::string attributes;
  };

  class_copy& class_named(std::string_view name) {
    auto* known =
        find_element(classes_, [&](const class_copy& c) { return iequals(c.name, name); });
    return known != nullptr ? *known : classes_.emplace_back(class_copy{std::string(name), {}});
  }

  static bool report(std::string_view kind, const std::string& path) {
    return log_failure(SECONDARY, "create_schema_file{}: could not open {} file {}: {}",
                       kind == "schema" ? "" : "_record", kind, path, errno_text());
  }

  const auth_area_struct& aa_;
  std::string attribute_dir_;
  std::vector<class_copy> classes_;
  std::size_t size_ = 0;
};

}  // namespace

bool create_schema_file(const auth_area_struct& aa, const master_source& master) {
  schema_copy copy(aa);
  const auto add_block = [&](const response_block& block) {
    return copy.create_schema_file_record(block);
  };
  return master("-schema " + aa.name, "%schema", add_block) && copy.install();
}

}  // namespace pellar
