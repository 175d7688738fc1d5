// The programs' readers log a faulty record and leave it out, and go on. Were the editor to take
// such a set, its write would delete the record from its file, so it compares the files with what
// was read.
#include "common/base/line_syntax.h"
#include "common/base/log.h"
#include "common/base/log_context.h"
#include "common/base/tag_reader.h"
#include "common/config/attributes.h"
#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/config/names.h"
#include "common/config/settings.h"
#include "common/editor/verify.h"

namespace pellar {
namespace {

// A record of a file as its reader saw it: the last value of each tag that identifies it.
struct file_record {
  std::string name;
  std::string type;
  std::string context;  // of its first line
};

std::vector<file_record> records_of(const std::string& file, std::string_view name_tag,
                                    std::size_t limit = max_line) {
  const save_log_context saved;
  std::vector<file_record> records;
  auto reader = tag_reader::open(file, limit);
  while (reader && reader->next_record()) {
    file_record record;
    while (const auto line = reader->next_in_record()) {
      if (record.context.empty()) record.context = file_context_str();
      if (iequals(line->tag, name_tag)) record.name = line->datum;
      if (iequals(line->tag, "type")) record.type = line->datum;
    }
    if (reader->record_has_content()) records.push_back(std::move(record));
  }
  return records;
}

// What was read keeps the order of the file, so each item is the next record that it can be.
// `lost` logs a record that none is.
template <class Items, class Same, class Lost>
bool all_records_read(const std::vector<file_record>& records, const Items& items, Same same,
                      Lost lost) {
  auto item = items.begin();
  bool complete = true;
  for (const auto& record : records) {
    if (item != items.end() && same(*item, record)) {
      ++item;
    } else {
      complete = lost(record);
    }
  }
  return complete;
}

bool all_attributes_read(const auth_area_struct& aa, const class_struct& klass) {
  std::vector<const attribute_struct*> own;
  for (const auto& attr : klass.attribute_list) {
    if (!is_base_attr(attr.name)) own.push_back(&attr);
  }
  return all_records_read(
      records_of(klass.attr_file, "attribute"), own,
      [](const attribute_struct* attr, const file_record& record) {
        return attr->name == record.name;
      },
      [&](const file_record& record) {
        return log_failure(CONFIG, "'{}:{}:{}' attribute record was not read {}", aa.name,
                           klass.name, record.name, record.context);
      });
}

bool all_classes_read(const auth_area_struct& aa) {
  const auto same = [](const class_struct& klass, const file_record& record) {
    return klass.name == record.name;
  };
  const auto lost = [&](const file_record& record) {
    return log_failure(CONFIG, "'{}:{}' class record was not read {}", aa.name, record.name,
                       record.context);
  };
  bool complete =
      all_records_read(records_of(aa.schema_file, "name"), aa.schema->class_list, same, lost);
  for (const auto& klass : aa.schema->class_list) {
    complete = all_attributes_read(aa, klass) && complete;
  }
  return complete;
}

// A record that names no command goes on into the next one, so only those that do are looked for.
bool all_extended_directives_read() {
  std::vector<const directive_struct*> extended;
  for (const auto& directive : get_directive_list()) {
    if (is_extended_directive(directive.name)) extended.push_back(&directive);
  }
  auto records = records_of(get_x_directive_file(), "command");
  std::erase_if(records, [](const file_record& record) { return record.name.empty(); });
  return all_records_read(
      records, extended,
      [](const directive_struct* directive, const file_record& record) {
        return directive->name == "X-" + record.name;
      },
      [](const file_record& record) {
        return log_failure(CONFIG, "'{}' extended directive record was not read {}", record.name,
                           record.context);
      });
}

// The reader of the authority-area file takes the number that a server's port begins with, and
// leaves out any word after it.
bool all_server_lines_whole() {
  const save_log_context saved;
  auto reader = tag_reader::open(get_auth_area_file(), max_config_line);
  bool whole = true;
  while (reader && reader->next_record()) {
    while (const auto line = reader->next_in_record()) {
      if (!iequals(line->tag, "master") && !iequals(line->tag, "slave")) continue;
      std::string_view rest = line->datum;
      get_word(rest);
      const std::string_view port = get_word(rest);
      if (is_whole_int(port) && trim(rest).empty()) continue;
      whole =
          log_failure(CONFIG, "{} server '{}' is not a host and a port, which alone are read {}",
                      line->tag, line->datum, file_context_str());
    }
  }
  return whole;
}

}  // namespace

bool verify_all_records_read() {
  const auto same = [](const auth_area_struct& aa, const file_record& record) {
    std::string name = record.name;
    check_aa_syntax(name);
    return aa.type == translate_auth_area_type(record.type) && aa.name == name;
  };
  const auto lost = [](const file_record& record) {
    return log_failure(CONFIG, "'{}' authority area record was not read {}", record.name,
                       record.context);
  };
  bool complete = all_records_read(records_of(get_auth_area_file(), "name", max_config_line),
                                   get_auth_area_list(), same, lost);
  for (const auto& aa : get_auth_area_list()) {
    if (aa.type == AUTH_AREA_PRIMARY && aa.schema) complete = all_classes_read(aa) && complete;
  }
  return all_server_lines_whole() && all_extended_directives_read() && complete;
}

}  // namespace pellar
