/*
 * Decides which log events pass and writes them as whole lines. A filter is parsed from text into
 * directives, and install publishes it with its sink through two atomics. An event first meets the
 * cheap level check, then the directive search, and only then is formatted and written under the
 * logger's mutex. Until install has run, events are dropped.
 */
#include "src/nuvrakv_server/logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "src/nuvrakv_server/protocol/utf8.h"

namespace nuvrakv::logging {
namespace {

struct Logger {
  explicit Logger(LogConfig c) : config(std::move(c)) {}
  // Read by many threads without a lock, so it must not change once the logger is published.
  LogConfig config;
  std::mutex write_mutex;  // keeps lines whole when many threads log at once
};

// Written by `install`. Replaced loggers stay in `installed_loggers` so a
// thread still writing through one never sees freed memory; the process
// installs one logger (tests a few).
std::atomic<Logger*> g_logger{nullptr};

// Touched by install under g_install_mutex. The unique_ptr keeps a Logger's address fixed when the
// vector grows, which g_logger relies on.
std::vector<std::unique_ptr<Logger>>& installed_loggers() {
  static std::vector<std::unique_ptr<Logger>> loggers;
  return loggers;
}
std::mutex g_install_mutex;
// Starts at Off, so enabled refuses real levels before install.
std::atomic<std::uint8_t> g_max_level{0};

// The four-iterator std::equal also compares lengths, so a mere prefix does not match.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (ascii_iequals(text, name)) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// `target` lies at or below the module path `prefix`.
bool under_module(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  // The "::" check keeps "nuvrakvx" from counting as a child of "nuvrakv".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// One write may take only part of the bytes, so the loop goes on with the rest. An interrupted
// call is retried; other failures drop the remainder and are reported on stderr.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("nuvrakv: a log line could not be written to standard output\n", stderr);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

void append_timestamp(fmt::memory_buffer& out) {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1
  // microsecond becomes second -1 with fraction 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  // Fills a local tm; gmtime's shared buffer would race, as lines are formatted outside the write
  // mutex.
  gmtime_r(&seconds, &utc);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

}  // namespace

// Loops over the member because the parameter has been moved from. With no directives the maximum
// stays Off.
Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target && !under_module(target, *d.target)) continue;
    // The added 1 ranks any target above a directive without one, which scores 0. With
    // "warn,nuvrakv=debug", the server target scores 8 against 0 and gets debug.
    std::size_t specificity = d.target ? d.target->size() + 1 : 0;
    std::size_t best_specificity = best && best->target ? best->target->size() + 1 : 0;
    // On a tie the later directive wins, so "info,debug" means debug.
    if (!best || specificity >= best_specificity) best = &d;
  }
  return best && level != Level::Off && level <= best->level;
}

std::optional<Directive> parse_directive(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // Levels are tried first, so a bare "info" is never taken as a module. A bare target enables
    // everything up to Trace.
    if (auto level = parse_level(piece)) return Directive{std::nullopt, *level};
    if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
    return std::nullopt;
  }
  // Splits at the first "=". In "a=b=debug" the level text is "b=debug", so the piece is rejected.
  auto target = piece.substr(0, eq);
  auto level = parse_level(piece.substr(eq + 1));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

std::optional<Filter> parse_filter(std::string_view spec) {
  std::vector<Directive> directives;
  while (true) {
    auto comma = spec.find(',');
    auto piece = spec.substr(0, comma);
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      directives.push_back(std::move(*directive));
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, and the loop would never end.
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // An empty spec gives a filter without directives, which disables all targets instead of falling
  // back to the default.
  return Filter(std::move(directives));
}

Filter choose_filter(bool verbose, const std::optional<std::string>& env_value) {
  if (env_value && protocol::is_valid_utf8(*env_value)) {
    if (auto filter = parse_filter(*env_value)) return *filter;
  }
  return Filter({Directive{std::nullopt, verbose ? Level::Debug : Level::Info}});
}

bool colours_wanted(const std::optional<std::string>& no_color_value) {
  return !(no_color_value && !no_color_value->empty() && protocol::is_valid_utf8(*no_color_value));
}

void install(LogConfig config) {
  // Read before the config is moved into the logger.
  auto level = static_cast<std::uint8_t>(config.filter.max_level());
  std::lock_guard lock(g_install_mutex);
  auto& loggers = installed_loggers();
  loggers.push_back(std::make_unique<Logger>(std::move(config)));
  // Release pairs with the acquire loads, so a thread that sees the pointer also sees the finished
  // Logger.
  g_logger.store(loggers.back().get(), std::memory_order_release);
  g_max_level.store(level, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  // Rejects most disabled events without searching directives: with maximum Info (3), Debug (4)
  // stops here. The load is relaxed and promises nothing about the pointer, hence the null check
  // below.
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && logger->config.filter.enabled(level, target);
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "  OFF";
  }
}

// Each coloured part ends with a reset, so the message itself stays in the terminal's default
// style.
std::string format_line(Level level, std::string_view target, std::string_view message, bool colours) {
  constexpr std::string_view kDim = "\x1b[2m";
  constexpr std::string_view kReset = "\x1b[0m";
  fmt::memory_buffer out;
  auto put = [&out](std::string_view s) { out.append(s.data(), s.data() + s.size()); };
  if (colours) put(kDim);
  append_timestamp(out);
  if (colours) put(kReset);
  put(" ");
  if (colours) put(level_colour(level));
  put(level_label(level));
  if (colours) put(kReset);
  put(" ");
  if (colours) put(kDim);
  put(target);
  put(":");
  if (colours) put(kReset);
  put(" ");
  put(message);
  put("\n");
  return fmt::to_string(out);
}

// Does not consult the filter; callers check enabled first, as log does.
void write_event(Level level, std::string_view target, std::string_view message) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (!logger) return;
  std::string line = format_line(level, target, message, logger->config.colours);
  // Taken after formatting, so threads wait only for output. The sink runs under this lock and
  // must not log through the same logger, since the mutex is not recursive.
  std::lock_guard lock(logger->write_mutex);
  if (logger->config.sink) {
    logger->config.sink(line);
  } else {
    write_all(STDOUT_FILENO, line);
  }
}

}  // namespace nuvrakv::logging
