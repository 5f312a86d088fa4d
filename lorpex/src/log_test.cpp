/*
 * Follows the process-wide sink through its states: none, installed with a limit, and removed
 * again. Only the one event that passes both the sink and the level test may be recorded.
 */
#include "lorpex/src/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorpex {
namespace {

// A LogSink is a plain function pointer and cannot capture, so record() needs a global to write
// to.
std::vector<std::string> g_lines;

void record(LogLevel level, std::string_view target, std::string_view message, std::span<const LogField> fields) {
  std::string line = std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " + std::string(message);
  for (const auto& [name, value] : fields) line += " " + std::string(name) + "=" + std::string(value);
  g_lines.push_back(line);
}

TEST(LogTest, EventsReachTheSinkUpToItsLevel) {
  g_lines.clear();
  log_event(LogLevel::Error, "lorpex::writer", "dropped without a sink");
  EXPECT_FALSE(log_enabled(LogLevel::Error));
  set_log_sink(record, LogLevel::Info);
  EXPECT_TRUE(log_enabled(LogLevel::Info));
  EXPECT_FALSE(log_enabled(LogLevel::Debug));
  LogField field{"item", "7"};
  log_event(LogLevel::Error, "lorpex::writer", "failed to remove item", std::span(&field, 1));
  log_event(LogLevel::Debug, "lorpex::writer", "filtered out");
  // Also restores the default, since the sink would otherwise stay installed for later tests in
  // the process.
  set_log_sink(nullptr);
  log_event(LogLevel::Error, "lorpex::writer", "dropped again");
  EXPECT_EQ(g_lines, (std::vector<std::string>{"0 lorpex::writer failed to remove item item=7"}));
}

}  // namespace
}  // namespace lorpex
