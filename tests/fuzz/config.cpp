// The name of a configuration file, on a line of its own, and its contents.
#include "common/base/tag_reader.h"
#include "common/config/auth_area.h"
#include "common/config/directive_conf.h"
#include "common/editor/display.h"
#include "common/editor/line_lists.h"
#include "common/editor/verify.h"
#include "fuzz.h"

void pellar::test::fuzz(std::string_view input) {
  const fuzzed_site example;
  // Takes the first line off input, so that only the contents are left to be written under that
  // name.
  const std::string name = take_line(input);
  if (!is_one_of(name, {"pellard.conf", "pellard.dir", "pellard.x.dir", "pellard.auth_area",
                        "pellard.root", "example.com/soa", "example.com/schema",
                        "example.com/attribute_defs/contact.tmpl"}) ||
      !example->has(name)) {
    return;
  }
  example->write(name, input);
  // Neither the resolver nor files outside the site are what is being tested.
  auto lines = tag_reader::open(name, max_config_line);
  while (const auto line = lines->next_tag()) {
    const std::string_view host = line->datum.substr(0, line->datum.find(' '));
    if (is_one_of(line->tag, {"master", "slave"}) &&
        host.find_first_not_of("0123456789.") != host.npos)
      return;
    if (line->datum.starts_with('/') || line->datum.find("..") != host.npos) return;
  }

  if (name == "pellard.conf" && read_main_config_file(name, false))
    static_cast<void>(verify_server_config_data());
  set_verbosity(-1);
  line_list referrals;
  // The calls in a braced list run from left to right, and all of them before the loop body
  // starts. A reader that returns false therefore stops none of the later ones, and the checks
  // work on whatever the readers left behind.
  for (const bool ignored :
       {read_directive_file("pellard.dir"), read_extended_directive_file("pellard.x.dir"),
        read_auth_areas("pellard.auth_area"), read_punt_file("pellard.root", referrals),
        check_root_referral("pellard.root"), verify_main_config(), verify_all_directives(),
        verify_all_auth_areas(), verify_all_path_names()}) {
    static_cast<void>(ignored);
  }
  // Runs whatever the calls above returned, so it also displays what a failed read left.
  display_all_auth_areas();
}
