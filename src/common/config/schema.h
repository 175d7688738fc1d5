// The classes of an area, read from its schema file, and the process-wide list that says which
// areas define a class.
#pragma once

#include <list>
#include <string_view>

#include "common/config/model.h"

namespace pellar {

// Gives the area the schema of its schema file; the area must keep its address from then on. A
// class that cannot be added is logged and left out. False when the file cannot be opened, which
// leaves the schema as it was, or when it names a path that is missing, which ends the reading
// with the classes read before it.
[[nodiscard]] bool read_schema(auth_area_struct& aa);

// Gives the class the area's next number and appends it to the schema.
void append_class(class_struct klass, schema_struct& schema);

// The look-ups give null when there is no match, or no schema.
const class_struct* find_class_by_name(const auth_area_struct& aa, std::string_view name);
const class_struct* find_class_by_id(const schema_struct& schema, int id);
const class_ref_struct* find_global_class_by_name(std::string_view name);

// Takes an area out of the class references, before it or its schema goes away.
void withdraw_class_refs(const auth_area_struct& aa);
void destroy_class_ref_list();
// For whoever sets the whole configuration aside.
std::list<class_ref_struct>& get_class_ref_list();

}  // namespace pellar
