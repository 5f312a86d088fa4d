#include "src/main/runtime.h"

#include <gtest/gtest.h>

namespace nuvrakv::app {
namespace {

TEST(WorkerCount, FromTheEnvironmentOrOnePerCpu) {
  EXPECT_GE(worker_count(std::nullopt).value(), 1u);
  EXPECT_EQ(worker_count("1").value(), 1u);
  EXPECT_EQ(worker_count("16").value(), 16u);
  for (const char* bad : {"0", "", "-1", "+2", " 2", "2 ", "two", "99999999999999999999", "\xff"}) {
    auto count = worker_count(std::string(bad));
    ASSERT_FALSE(count.has_value()) << bad;
    EXPECT_NE(count.error().find("NUVRAKV_WORKER_THREADS"), std::string::npos);
  }
}

}  // namespace
}  // namespace nuvrakv::app
