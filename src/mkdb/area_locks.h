// The lock of an authority area: the kernel's lock of its data directory. Whoever changes the
// records of an area holds it meanwhile, a registration and the deleter alike, so that neither
// changes what the other has just looked up.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/base/locks.h"
#include "common/config/model.h"

namespace pellar {

// The locks of the areas: each directory once, and always in the same order, so that two takers
// never wait for each other. Each is waited for as long as the lock of a master file list. Empty,
// and logged, when one cannot be taken.
[[nodiscard]] std::optional<std::vector<directory_lock>> lock_areas(
    std::span<const auth_area_struct* const> areas);

}  // namespace pellar
