// Areas, classes and attributes as text for a person: one labelled line for each value.
#pragma once

#include <string>

#include "common/config/model.h"

namespace pellar {

std::string display_attribute(const attribute_struct& attr);
std::string display_attribute_list(const dl_list_type<attribute_struct>& attributes);
std::string display_class(const class_struct& klass);
std::string display_schema(const dl_list_type<class_struct>& classes);
std::string display_auth_area(const auth_area_struct& aa);
std::string display_all_auth_areas();

}  // namespace pellar
