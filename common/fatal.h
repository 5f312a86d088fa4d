#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace common {

// Ends the process at once for a broken internal invariant: the message goes
// to standard error (never to a client), then abort() leaves a core to study.
[[noreturn]] inline void fatal_error(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace common
