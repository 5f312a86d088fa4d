/*
 * Checks how the thread count is read and how the parallel loop covers its range, stops and
 * reports errors. The tests steer the pool through LORPEX_BUILD_THREADS, which is process-wide
 * state. Each one clears it at the end to keep the setting from later tests.
 */
#include "lorpex/src/build_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

namespace lorpex {
namespace {

TEST(BuildPool, ThreadCountComesFromTheEnvironment) {
  const struct {
    const char* text;
    bool from_env;
  } cases[] = {{"3", true}, {"1", true}, {"0", false}, {"-2", false}, {"4x", false}, {"", false}};
  for (const auto& c : cases) {
    setenv("LORPEX_BUILD_THREADS", c.text, 1);
    if (c.from_env) {
      EXPECT_EQ(build_thread_count(), static_cast<std::size_t>(std::atoi(c.text))) << c.text;
    } else {
      // The fallback depends on the machine's CPU count, so only its lower bound can be checked.
      EXPECT_GE(build_thread_count(), 1u) << c.text;
    }
  }
  unsetenv("LORPEX_BUILD_THREADS");
}

TEST(BuildPool, RunsEveryElementOnceAndStopsAtTheFirstFailure) {
  setenv("LORPEX_BUILD_THREADS", "4", 1);
  // Atomic because pool threads write the counters; a skipped element would leave 0, a repeated
  // one 2.
  std::vector<std::atomic<int>> runs(10000);
  auto all = parallel_for_each_until_error(runs.size(), [&](std::size_t i) -> std::expected<void, IndexError> {
    runs[i].fetch_add(1);
    return {};
  });
  ASSERT_TRUE(all.has_value());
  for (const auto& r : runs) ASSERT_EQ(r.load(), 1);

  auto one_fails = parallel_for_each_until_error(10000, [&](std::size_t i) -> std::expected<void, IndexError> {
    if (i == 7777) return std::unexpected(IndexError::MissingKey{0, "Item", 7777, 0});
    return {};
  });
  ASSERT_FALSE(one_fails.has_value());
  EXPECT_EQ(one_fails.error().text(), "Internal error: Item(7777) is missing in index `0`");

  // Every element fails: each thread stops at its first element after the failure is seen.
  std::atomic<std::size_t> started{0};
  auto all_fail = parallel_for_each_until_error(10000, [&](std::size_t i) -> std::expected<void, IndexError> {
    started.fetch_add(1);
    return std::unexpected(IndexError::BuildCancelled{});
  });
  ASSERT_FALSE(all_fail.has_value());
  // The count varies with timing, since other threads may pass the stop check before the first
  // failure raises the flag.
  EXPECT_LT(started.load(), 100u);
  unsetenv("LORPEX_BUILD_THREADS");
}

}  // namespace
}  // namespace lorpex
