#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

// Levelled log events with a target (a module path) and a message, one line
// each on standard output:
//   2025-01-31T12:00:00.123456Z  INFO nuvrakv::nuvrakv_server::server: message
// The filter is fixed once at set-up; a call whose level the filter disables
// for its target returns before the message is formatted.
namespace nuvrakv::logging {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kMainTarget = "nuvrakv";
inline constexpr std::string_view kServerTarget = "nuvrakv::nuvrakv_server::server";

// One filter directive: enables events up to `level` for every target (no
// `target`) or for targets at or below the module path `target`.
struct Directive {
  std::optional<std::string> target;
  Level level = Level::Trace;
};

// The most specific directive that matches a target decides; a target no
// directive matches is disabled.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  bool enabled(Level level, std::string_view target) const;
  // The least severe level any directive enables: the fast pre-check.
  Level max_level() const { return max_level_; }

 private:
  std::vector<Directive> directives_;
  Level max_level_ = Level::Off;
};

// Parses "level", "target" or "target=level"; absent when it is none of these.
std::optional<Directive> parse_directive(std::string_view piece);

// Parses a comma-separated list of directives; empty pieces are skipped and an
// invalid piece makes the whole list invalid (absent).
std::optional<Filter> parse_filter(std::string_view spec);

// The filter of the server: `env_value` (the NUVRAKV_LOG variable, absent when
// unset) when it is valid UTF-8 and parses, else "info" or with `verbose` "debug".
Filter choose_filter(bool verbose, const std::optional<std::string>& env_value);

// Colours are on unless NO_COLOR holds a non-empty value that is valid UTF-8.
bool colours_wanted(const std::optional<std::string>& no_color_value);

// Where finished lines go; standard output unless a test installs its own.
using LineSink = std::function<void(std::string_view line)>;

struct LogConfig {
  Filter filter;
  bool colours = false;
  LineSink sink;
};

// Installs the process-wide logger. Before this call nothing is logged.
void install(LogConfig config);

bool enabled(Level level, std::string_view target);
void write_event(Level level, std::string_view target, std::string_view message);

// The five-character, right-aligned level name of the line format.
std::string_view level_label(Level level);

// Formats one line (with its line feed) at the current time.
std::string format_line(Level level, std::string_view target, std::string_view message, bool colours);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write_event(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace nuvrakv::logging
