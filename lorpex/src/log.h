#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace lorpex {

// Levels in rising verbosity; a sink receives an event when its level is at most the sink's limit.
enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

using LogField = std::pair<std::string_view, std::string_view>;

// Receives one event: level, target (such as "lorpex::reader"), message and named fields.
// Called from any thread, so it must be thread-safe itself.
using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message,
                         std::span<const LogField> fields);

// Installs the process-wide sink (nullptr: events are dropped, the default).
void set_log_sink(LogSink sink, LogLevel max_level = LogLevel::Info);

// Cheap test so that callers format a message only when someone listens.
bool log_enabled(LogLevel level);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields = {});

}  // namespace lorpex
