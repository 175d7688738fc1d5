/*
 * Loads the site configuration for a command-line tool and runs a job over the classes that a
 * selection picks. The areas come from the name given, from the whole list, or from the areas
 * recorded for a named class; each then goes through one helper that feeds its classes to the job.
 * A false result stops the walk and becomes the result of the run, after any areas left out of the
 * configuration have been named.
 */
#include "tools/tool.h"

#include "common/base/signals.h"
#include "common/base/text.h"
#include "common/config/auth_area.h"
#include "common/config/main_config.h"
#include "common/config/read_config.h"
#include "common/config/schema.h"

namespace pellar {
namespace {

bool for_each_class_of(auth_area_struct& area, const std::string& class_name,
                       const class_job& job) {
  if (!area.schema) {
    return complain("error: authority area '{}' does not have a valid schema", area.name);
  }
  if (!class_name.empty()) return job(area, find_class_by_name(area, class_name));
  return std::ranges::all_of(area.schema->class_list, [&](const class_struct& klass) {
    return !stop_requested() && job(area, &klass);
  });
}

}  // namespace

bool enter_site(const std::string& config_file) {
  return read_all_config_files(std::string(or_else(config_file, default_config_file))) &&
         chdir_root_dir();
}

bool is_count(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && is_number_str(text);
}

bool name_left_out_areas(const selection& selected, std::string_view not_done) {
  bool none = true;
  for (const auto& name : get_dropped_auth_areas()) {
    // With a name given, the area counts as left out only if no loaded area bears that name.
    if (!selected.aa_name.empty() &&
        (!iequals(name, selected.aa_name) || find_auth_area_by_name(name) != nullptr)) {
      continue;
    }
    none = complain("error: authority area '{}' is left out of the configuration and not {}", name,
                    not_done);
    if (!selected.aa_name.empty()) break;
  }
  return none;
}

bool for_each_class(const selection& selected, std::string_view not_done, const class_job& job) {
  // An interrupted tool tidies up before the signal takes effect.
  const stop_guard guard;
  const auto run = [&](auth_area_struct& area) {
    return for_each_class_of(area, selected.class_name, job);
  };
  if (!selected.aa_name.empty()) {
    auth_area_struct* const area = find_auth_area_by_name(selected.aa_name);
    if (area != nullptr) return run(*area);
    // Once the area has been named as left out, the first call is false and the second message is
    // not printed as well.
    return name_left_out_areas(selected, not_done) &&
           complain("authority area '{}' not found", selected.aa_name);
  }
  const auto run_all = [&] {
    if (selected.class_name.empty()) return std::ranges::all_of(get_auth_area_list(), run);
    const class_ref_struct* const ref = find_global_class_by_name(selected.class_name);
    if (ref == nullptr) return complain("class '{}' not found", selected.class_name);
    return std::ranges::all_of(ref->auth_area_list, [&](auto* area) { return run(*area); });
  };
  // The sound areas are done all the same; those left out wait for the configuration to be mended.
  const bool done = run_all();
  // This call stands before `done` so that the left-out areas are named even when a job has
  // failed.
  return name_left_out_areas(selected, not_done) && done;
}

}  // namespace pellar
