/*
 * Passes log events to one process-wide sink, held with its level limit in two atomics so that
 * logging takes no lock.
 */
#include "lorpex/src/log.h"

#include <atomic>

namespace lorpex {
namespace {

std::atomic<LogSink> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(LogLevel::Info)};

}  // namespace

void set_log_sink(LogSink sink, LogLevel max_level) {
  // The level goes first: the release store of the sink then makes it visible to a thread whose
  // acquire load sees that sink.
  g_max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
}

bool log_enabled(LogLevel level) {
  return g_sink.load(std::memory_order_acquire) != nullptr &&
         static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields) {
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
  // sink in between.
  LogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed)) {
    sink(level, target, message, fields);
  }
}

}  // namespace lorpex
