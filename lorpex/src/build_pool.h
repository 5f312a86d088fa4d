#pragma once

#include <cstddef>
#include <expected>
#include <functional>

#include "lorpex/src/index_error.h"

namespace lorpex {

// The build pool's thread count: LORPEX_BUILD_THREADS when it holds a positive number, else one
// thread per CPU. Read at every call, so each build follows the current environment.
std::size_t build_thread_count();

// Runs body(i) for every i in [0, count) on the build pool. The range is cut into pieces, each
// handled in order by one thread; after the first failure no thread starts another element.
// Returns the error of the failed piece that comes first in the range.
std::expected<void, IndexError> parallel_for_each_until_error(
    std::size_t count, const std::function<std::expected<void, IndexError>(std::size_t)>& body);

}  // namespace lorpex
