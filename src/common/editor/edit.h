// Adding and removing areas, classes and attributes in memory. Each is made from a template, whose
// unset fields get defaults. Every refusal is logged.
#pragma once

#include <string>
#include <string_view>

#include "common/config/model.h"

namespace pellar {

// Servers, guardians and the xfer-arg are not taken from the template.
bool create_auth_area(const auth_area_struct& model);
bool delete_auth_area(std::string_view name);

// The template's attributes are the class's own; the base attributes are added before them.
bool create_class(const class_struct& model, auth_area_struct& aa);
bool add_new_class_alias(const auth_area_struct& aa, class_struct& klass, std::string_view alias);
// Makes the version later than it was, if the class has one.
void update_schema_version(class_struct& klass);

bool create_attribute_def(const attribute_struct& model, class_struct& klass, auth_area_struct& aa);
bool add_new_attribute_alias(const auth_area_struct& aa, const class_struct& klass,
                             attribute_struct& attr, std::string_view alias);

}  // namespace pellar
