/*
 * Holds both thread-count readers to the same rules, for unset, valid and malformed values.
 */
#include "src/main/runtime.h"

#include <gtest/gtest.h>

#include <utility>

namespace nuvrakv::app {
namespace {

TEST(WorkerCount, FromTheEnvironmentOrOnePerCpu) {
  for (auto [count_of, variable] : {std::pair(&worker_count, "NUVRAKV_WORKER_THREADS"),
                                    std::pair(&vector_thread_count, "NUVRAKV_VECTOR_THREADS")}) {
    EXPECT_GE(count_of(std::nullopt).value(), 1u);
    EXPECT_EQ(count_of("1").value(), 1u);
    EXPECT_EQ(count_of("16").value(), 16u);
    // The parser takes no sign or leading space, "2 " leaves a character unread, the long number
    // overflows, and "\xff" fails the UTF-8 check first.
    for (const char* bad : {"0", "", "-1", "+2", " 2", "2 ", "two", "99999999999999999999", "\xff"}) {
      auto count = count_of(std::string(bad));
      ASSERT_FALSE(count.has_value()) << bad;
      EXPECT_NE(count.error().find(variable), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace nuvrakv::app
