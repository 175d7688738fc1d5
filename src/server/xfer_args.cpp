/*
 * Resolves the words of a transfer request to classes and attributes of the area's schema, reading
 * them from left to right. The first bad word ends the parse with an error and no partial result.
 * The result holds pointers to the configuration's own classes and must not outlive it.
 */
#include "server/xfer_args.h"

#include "common/base/timestamps.h"
#include "common/config/attributes.h"
#include "common/config/schema.h"

namespace pellar {
namespace {

// A word without "=" is all value.
std::pair<std::string_view, std::string_view> xfer_split_av(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == std::string_view::npos) return {{}, trim(word)};
  return {trim(word.substr(0, equals)), trim(word.substr(equals + 1))};
}

}  // namespace

std::variant<xfer_arg_struct, client_error> xfer_parse_args(const auth_area_struct& area,
                                                            std::span<const std::string> words) {
  xfer_arg_struct args;
  auto& classes = args.xfer_class_list;
  for (const auto& word : words) {
    const auto [key, value] = xfer_split_av(word);
    // The key is also empty for a word such as "=x", whose value is then checked like a bare word.
    if (key.empty()) {
      if (!is_timestamp(value)) {
        return client_error{INVALID_DIRECTIVE_PARAM, "Wrong Version Number Format"};
      }
      args.serial_no = value;
    } else if (iequals(key, "class")) {
      const class_struct* const klass = find_class_by_name(area, value);
      if (klass == nullptr) return client_error{INVALID_CLASS};
      classes.push_back({klass});
    } else if (iequals(key, "attr")) {
      // An attribute goes to the class named last before it: "class=a attr=x class=b attr=y" gives
      // x to a and y to b. With no class before it, it is an error.
      if (classes.empty()) return client_error{INVALID_DIRECTIVE_PARAM};
      const attribute_struct* const attr = find_attribute_by_name(*classes.back().klass, value);
      if (attr == nullptr) return client_error{INVALID_ATTRIBUTE};
      classes.back().attr_list.push_back(attr);
    }
  }
  if (classes.empty()) {
    for (const auto& klass : area.schema->class_list) classes.push_back({&klass});
  }
  return args;
}

}  // namespace pellar
