// Putting a transfer's data files in the place of an area's old ones.
#pragma once

#include <functional>
#include <vector>

#include "mkdb/fileinfo.h"

namespace pellar {

struct class_replacement {
  const class_struct* klass;
  file_list files;  // none: the class becomes empty
};

// Indexes the new files out of sight, then changes each class's list over in one update, so that a
// search finds the whole old copy of a class or the whole new one. The old files go last. After a
// failure it is the new files that go, and every class has its old ones again. What goes with the
// records, such as their schema, is put in place by `put_in_place` once they are indexed, and
// `take_back` undoes that when the change-over fails.
[[nodiscard]] bool swap_in_data_files(auth_area_struct& aa, std::vector<class_replacement> classes,
                                      const std::function<bool()>& put_in_place = {},
                                      const std::function<void()>& take_back = {});

}  // namespace pellar
