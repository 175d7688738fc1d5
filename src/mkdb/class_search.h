// The search of one class: through its index files to the records. Only search.cpp uses it.
#pragma once

#include "mkdb/search.h"

namespace pellar {

// Appends the class's hits to `result`, and sets its status and its count.
void add_class_hits(const query_struct& query, auth_area_struct& auth_area,
                    const class_struct& klass, file_cache& files, const search_options& options,
                    search_result& result);

}  // namespace pellar
