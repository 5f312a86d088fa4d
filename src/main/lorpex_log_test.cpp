/*
 * Drives lorpex events through the installed sink and the server's filter, and compares the lines
 * that come out at the far end. A second test checks how an event's message and fields are joined
 * into one text.
 */
#include "src/main/lorpex_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvrakv::app {
namespace {

TEST(LorpexLog, EventsReachTheServerLogThroughItsFilter) {
  std::vector<std::string> lines;
  // Targets without their own entry fall under "info": the writer's Info and Error events pass and
  // its Debug event is dropped. The hnsw Info event is below "warn" and is dropped too, while
  // "debug" lets the parallel one through.
  auto filter = logging::parse_filter("info,lorpex::hnsw=warn,lorpex::parallel=debug");
  ASSERT_TRUE(filter);
  const logging::Level max_level = filter->max_level();
  logging::install({*filter, false, [&lines](std::string_view line) { lines.emplace_back(line); }});
  install_lorpex_log_sink(max_level);
  const lorpex::LogField item{"item", "7"};
  lorpex::log_event(lorpex::LogLevel::Info, "lorpex::writer", "BuildStats { n_links_added: 3 }");
  lorpex::log_event(lorpex::LogLevel::Error, "lorpex::writer", "failed to remove item", std::span(&item, 1));
  lorpex::log_event(lorpex::LogLevel::Debug, "lorpex::writer", "write the metadata...");
  lorpex::log_event(lorpex::LogLevel::Info, "lorpex::hnsw", "prepare_levels_and_entry_points");
  lorpex::log_event(lorpex::LogLevel::Debug, "lorpex::parallel", "fetching the pointers to the items from lmdb");
  lorpex::set_log_sink(nullptr);
  std::vector<std::string> shown;
  // Cuts each line after its first space, so the varying lead is not compared; the level is padded
  // to five characters, hence the space left before "INFO".
  for (const auto& line : lines) shown.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       " INFO lorpex::writer: BuildStats { n_links_added: 3 }\n",
                       "ERROR lorpex::writer: failed to remove item item=7\n",
                       "DEBUG lorpex::parallel: fetching the pointers to the items from lmdb\n",
                   }));
}

TEST(LorpexLog, FieldsFollowTheMessage) {
  const lorpex::LogField fields[] = {{"e", "I/O error: 12"}, {"n", "2"}};
  // An empty message adds no separator, so the text starts with the field's name.
  EXPECT_EQ(lorpex_event_text("", std::span(fields, 1)), "e=I/O error: 12");
  EXPECT_EQ(lorpex_event_text("walk", fields), "walk e=I/O error: 12 n=2");
  EXPECT_EQ(lorpex_event_text("plain", {}), "plain");
}

}  // namespace
}  // namespace nuvrakv::app
