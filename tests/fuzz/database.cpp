// The name of a data, list or index file of a class, on a line of its own, and its contents.
#include "fuzz.h"
#include "mkdb/delete.h"
#include "mkdb/index.h"
#include "mkdb/search.h"

void pellar::test::fuzz(std::string_view input) {
  const fuzzed_site example;
  const std::string name = networks + "/" + take_line(input);
  if (name.find('\0') != std::string::npos || name.find("..") != std::string::npos ||
      !file_exists(name))
    return;
  example->write(name, input);
  auth_area_struct& net = area("198.51.100.0/24");
  const class_struct& klass = class_in(net.name, "network");
  // A list may name any file, and deleting would write to it.
  const master_list list = get_file_list(klass).value();
  for (const auto& entry : list.entries) {
    if (!entry.filename.starts_with(networks) || entry.filename.find("..") != std::string::npos)
      return;
  }

  file_cache files;
  const query_struct query =
      parse_query("198.51.100.20 or widget* and *e or \"example networks\" or *N2").value();
  const search_result found = search_class(query, net, klass, files, {20});
  for (const bool ignored :
       {scan_class(net, klass, [](auto&) { return true; }), mkdb_delete_record_list(found.records),
        index_files_by_suffix(klass, net, ".txt", encode_validate_flag(false, false, true))}) {
    static_cast<void>(ignored);
  }
  records_in_auth_area(net);
}
