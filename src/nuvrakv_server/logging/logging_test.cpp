/*
 * Exercises the log filter grammar, the choice of a filter, the line layout, the colour switch and
 * the logger as a whole. The earlier tests hand literal inputs to functions and check what they
 * return. The last one installs a filter and a sink that collects lines, then logs through the
 * free functions. What is installed outlives the call that installs it, so that test puts an empty
 * filter back before its local state goes away.
 */
#include "src/nuvrakv_server/logging/logging.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvrakv::logging {
namespace {

// Lies below both `nuvrakv` and `nuvrakv::nuvrakv_server`, so a directive for either parent can be
// shown to reach it.
constexpr std::string_view kConnections = "nuvrakv::nuvrakv_server::server";

TEST(LogFilter, DirectivesAndTheirTargets) {
  struct Case {
    const char* spec;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // The more specific directive wins: with `nuvrakv=warn` beside a `debug` for the server target,
  // Debug passes there but not at `nuvrakv`. Prefixes match whole path segments, so
  // `nuvrakv::nuvrak` does not cover `nuvrakv::nuvrakv_server`. An empty text or bare commas
  // parse, yet let not even Error through.
  const Case cases[] = {
      {"info", Level::Info, "nuvrakv", true},
      {"info", Level::Debug, "nuvrakv", false},
      {"WARN", Level::Warn, kConnections, true},
      {"warn", Level::Info, kConnections, false},
      {"nuvrakv=debug", Level::Debug, kConnections, true},
      {"nuvrakv::nuvrakv_server=trace", Level::Trace, kConnections, true},
      {"nuvrakv::nuvrakv_server=trace", Level::Error, "nuvrakv", false},
      {"nuvrakv::nuvrak=debug", Level::Debug, kConnections, false},
      {"nuvrakv=warn,nuvrakv::nuvrakv_server::server=debug", Level::Debug, kConnections, true},
      {"nuvrakv=warn,nuvrakv::nuvrakv_server::server=debug", Level::Info, "nuvrakv", false},
      {"nuvrakv::nuvrakv_server::server=off,info", Level::Error, kConnections, false},
      {"nuvrakv::nuvrakv_server::server=off,info", Level::Info, "nuvrakv", true},
      {"nuvrakv", Level::Trace, "nuvrakv", true},
      {"other", Level::Error, "nuvrakv", false},
      {"", Level::Error, "nuvrakv", false},
      {",,", Level::Error, "nuvrakv", false},
      {"info,,", Level::Info, "nuvrakv", true},
  };
  for (const auto& c : cases) {
    auto filter = parse_filter(c.spec);
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(filter) << c.spec;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.spec << " " << level_label(c.level) << " " << c.target;
  }
}

TEST(LogFilter, InvalidPiecesMakeTheWholeValueInvalid) {
  // Several pieces hold a valid `info` beside the bad part; the result is still no filter rather
  // than the valid half.
  for (const char* spec : {"info,loud=", "=info", "nuvrakv=loudest", "a b", "x[span]=info", "info,a=b=c"}) {
    EXPECT_FALSE(parse_filter(spec)) << spec;
  }
}

TEST(LogFilter, ChoiceBetweenTheVariableAndTheDefault) {
  EXPECT_TRUE(choose_filter(false, std::nullopt).enabled(Level::Info, "nuvrakv"));
  EXPECT_FALSE(choose_filter(false, std::nullopt).enabled(Level::Debug, "nuvrakv"));
  EXPECT_TRUE(choose_filter(true, std::nullopt).enabled(Level::Debug, "nuvrakv"));
  EXPECT_FALSE(choose_filter(true, "warn").enabled(Level::Info, "nuvrakv")) << "the variable replaces --verbose";
  // A kept `warn` would refuse Info, so Info passing shows the valid piece was dropped too.
  EXPECT_TRUE(choose_filter(false, "warn,no good").enabled(Level::Info, "nuvrakv")) << "invalid: the default";
  EXPECT_TRUE(choose_filter(false, "warn\xff").enabled(Level::Info, "nuvrakv")) << "not UTF-8: the default";
  EXPECT_EQ(choose_filter(true, "").max_level(), Level::Off) << "empty: nothing is logged";
}

TEST(LogFormat, OneLinePerEvent) {
  auto line = format_line(Level::Warn, "nuvrakv", "disk is slow", false);
  // The two spaces before WARN are a separator and one of padding, as labels are five characters
  // wide. `regex_match` must cover the whole string, so the newline is checked as well.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN nuvrakv: disk is slow\n)")))
      << line;
  auto coloured = format_line(Level::Error, "nuvrakv", "m", true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[2mnuvrakv:\x1b[0m m\n"), std::string::npos) << coloured;
  for (auto [level, label] : {std::pair{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"}}) {
    EXPECT_EQ(level_label(level), label);
  }
}

TEST(LogFormat, NoColorNeedsANonEmptyUtf8Value) {
  EXPECT_TRUE(colours_wanted(std::nullopt));
  EXPECT_TRUE(colours_wanted(""));
  EXPECT_TRUE(colours_wanted("\xff"));
  EXPECT_FALSE(colours_wanted("1"));
}

// Counts how often it is formatted, to show that filtered events cost no formatting.
struct Counted {
  // A pointer, so that the const `format` below can still count into the test's own variable.
  int* formatted;
};

}  // namespace
}  // namespace nuvrakv::logging

// A specialization of an fmt template cannot be declared inside `nuvrakv::logging`, so the
// namespaces are closed above and reopened after it.
template <>
struct fmt::formatter<nuvrakv::logging::Counted> : fmt::formatter<std::string_view> {
  auto format(const nuvrakv::logging::Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace nuvrakv::logging {
namespace {

TEST(Logger, FilteredEventsAreNeitherFormattedNorWritten) {
  std::vector<std::string> lines;
  install({*parse_filter("info,nuvrakv::nuvrakv_server=debug"), false,
           [&lines](std::string_view line) { lines.emplace_back(line); }});
  int formatted = 0;
  // `info` refuses Debug for this target, and the `debug` directive refuses Trace for the next
  // one; both arguments must stay unformatted.
  debug("nuvrakv", "{}", Counted{&formatted});
  trace(kConnections, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  debug(kConnections, "New TCP connection from {}", "127.0.0.1:5");
  info("nuvrakv", "{} {}", Counted{&formatted}, 7);
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("DEBUG nuvrakv::nuvrakv_server::server: New TCP connection from 127.0.0.1:5\n"));
  EXPECT_TRUE(lines[1].ends_with(" INFO nuvrakv: counted 7\n"));
  // The sink refers to the local `lines`, so it is replaced before that vector is destroyed.
  install({Filter(), false, nullptr});
}

}  // namespace
}  // namespace nuvrakv::logging
