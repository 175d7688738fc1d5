// Reading what a registration asks for, from a spool file or from a parse program's work file:
// one record for ADD and DEL; for MOD the current record, a separator and the new one.
#pragma once

#include <optional>
#include <string>

#include "mkdb/records.h"
#include "server/registration/spool.h"

namespace pellar {

struct registration_request {
  std::optional<anon_record_struct> current;  // MOD and DEL; only ID and Updated matter
  std::optional<record_struct> record;        // ADD and MOD
};

// Nothing after an error line.
[[nodiscard]] std::optional<registration_request> read_request(std::string text,
                                                               register_action_type action);

}  // namespace pellar
