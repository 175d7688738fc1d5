// What follows the area in an "xfer" request: a serial number, and "class=<name>" words, each
// optionally followed by "attr=<name>" words. A master reads it from its client, and a secondary
// from its own xfer-arg setting.
#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/base/client_msgs.h"
#include "common/config/model.h"

namespace pellar {

struct xfer_class_struct {
  const class_struct* klass;
  std::vector<const attribute_struct*> attr_list{};  // empty: every attribute
};

struct xfer_arg_struct {
  std::string serial_no;                           // empty: every record
  std::vector<xfer_class_struct> xfer_class_list;  // all classes when none was named
};

// The area must have a schema.
std::variant<xfer_arg_struct, client_error> xfer_parse_args(const auth_area_struct& area,
                                                            std::span<const std::string> words);

}  // namespace pellar
