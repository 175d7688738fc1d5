#include <unistd.h>

#include <map>

#include "common/base/file_names.h"
#include "common/base/line_reader.h"
#include "common/base/line_syntax.h"
#include "common/base/locks.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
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

}  // namespace

fetched_schema::fetched_schema(const auth_area_struct& aa)
    : aa_(&aa), attribute_dir_(get_aa_schema_directory(aa)) {
  attribute_dir_ += attribute_dir_.empty() ? "attribute_defs" : "/attribute_defs";
}

bool fetched_schema::add_block(const response_block& block) {
  std::string record;
  for (const auto& line : block) {
    const auto fields = get_tuple(line);
    if (!fields) return log_failure(SECONDARY, "malformed schema line from the master: '{}'", line);
    record += create_attr_file_line(fields->tag2, fields->data);
  }
  const auto first = *get_tuple(block.front());
  size_ += record.size() + block.front().size();
  if (size_ > max_schema_size) return log_failure(SECONDARY, "the master's schema is too large");
  if (first.tag1.empty() || first.tag1.size() > max_class_name || !is_id_str(first.tag1)) {
    return log_failure(SECONDARY, "the master's class name '{}' is not an identifier", first.tag1);
  }

  std::string& text = class_named(first.tag1).attributes;
  // Every class gets the base attributes when its schema is read.
  if (iequals(first.tag2, "attribute") && is_base_attr(first.data)) return true;
  text += text.empty() ? record : "---\n" + record;
  return true;
}

std::optional<fetched_schema> fetched_schema::fetch(const auth_area_struct& aa,
                                                    const master_source& master) {
  fetched_schema copy(aa);
  const auto add_block = [&](const response_block& block) { return copy.add_block(block); };
  if (!master("-schema " + aa.name, "%schema", add_block)) return std::nullopt;
  return copy;
}

std::string fetched_schema::attribute_path(const class_copy& klass) const {
  return fmt::format("{}/{}.tmpl", attribute_dir_, klass.name);
}

std::string fetched_schema::schema_text(
    const std::function<std::string(const class_copy&)>& attribute_file) const {
  std::string schema;
  for (const auto& klass : classes_) {
    schema +=
        fmt::format("{}name: {}\nattributedef: {}\ndbdir: {}/{}\n", schema.empty() ? "" : "---\n",
                    klass.name, attribute_file(klass), aa_->data_dir, klass.name);
  }
  return schema;
}

std::vector<std::pair<std::string, std::string>> fetched_schema::files() const {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& klass : classes_) files.emplace_back(attribute_path(klass), klass.attributes);
  files.emplace_back(aa_->schema_file, schema_text([this](const class_copy& klass) {
                       return attribute_path(klass);
                     }));
  return files;
}

bool fetched_schema::is_installed() const {
  return std::ranges::all_of(files(), [](const auto& file) {
    return read_file(file.first) == std::optional<std::string>(file.second);
  });
}

bool fetched_schema::load_into(auth_area_struct& aa) const {
  if (!make_directories(attribute_dir_)) return report("attribute", attribute_dir_);
  std::vector<new_file> written;
  std::map<std::string, std::string> written_for;
  for (const auto& klass : classes_) {
    auto file = new_file::create_unique(staged_name_start(attribute_path(klass)));
    if (!file || !file->write(klass.attributes) || !file->flush())
      return report("attribute", attribute_path(klass));
    written_for[klass.name] = file->path();
    written.push_back(std::move(*file));
  }
  auto schema = new_file::create_unique(staged_name_start(aa.schema_file));
  const std::string text =
      schema_text([&](const class_copy& klass) { return written_for.at(klass.name); });
  if (!schema || !schema->write(text) || !schema->flush()) return report("schema", aa.schema_file);

  const std::string schema_file = std::exchange(aa.schema_file, schema->path());
  const bool read = read_schema(aa);
  aa.schema_file = schema_file;
  if (!read) return false;
  for (auto& klass : aa.schema->class_list) {
    const auto* copy =
        find_element(classes_, [&](const class_copy& c) { return iequals(c.name, klass.name); });
    if (copy != nullptr) klass.attr_file = attribute_path(*copy);
  }
  return true;
}

// Everything is written and synced before the first file is replaced.
bool fetched_schema::install() {
  if (!make_directories(attribute_dir_)) return report("attribute", attribute_dir_);
  const auto lock = dot_lock::take(aa_->schema_file, file_lock_wait);
  if (!lock) return report("schema", aa_->schema_file);

  std::vector<std::pair<std::string, staged_file>> staged;
  for (const auto& [path, contents] : files()) {
    auto file = staged_file::stage(path, contents);
    if (!file) return report(path == aa_->schema_file ? "schema" : "attribute", path);
    staged.emplace_back(path, std::move(*file));
    replaced_.emplace_back(path, read_file(path));
  }
  for (auto& [path, file] : staged) {
    const bool is_schema = path == aa_->schema_file;
    const auto file_lock = is_schema ? std::nullopt : dot_lock::take(path, file_lock_wait);
    if ((!is_schema && !file_lock) || !file.commit())
      return report(is_schema ? "schema" : "attribute", path);
  }
  return true;
}

void fetched_schema::restore() const {
  for (const auto& [path, contents] : replaced_) {
    const bool restored =
        contents ? replace_file(path, *contents) : unlink(path.c_str()) == 0 || errno == ENOENT;
    // The copy on disk no longer matches its records, and will be read so at the next start.
    if (!restored) log_failure(SECONDARY, "could not put back '{}': {}", path, errno_text());
  }
}

fetched_schema::class_copy& fetched_schema::class_named(std::string_view name) {
  auto* known = find_element(classes_, [&](const class_copy& c) { return iequals(c.name, name); });
  return known != nullptr ? *known : classes_.emplace_back(class_copy{std::string(name), {}});
}

bool fetched_schema::report(std::string_view kind, const std::string& path) {
  return log_failure(SECONDARY, "create_schema_file{}: could not open {} file {}: {}",
                     kind == "schema" ? "" : "_record", kind, path, errno_text());
}

bool create_schema_file(const auth_area_struct& aa, const master_source& master) {
  auto copy = fetched_schema::fetch(aa, master);
  return copy && copy->install();
}

}  // namespace pellar
