/*
 * Passes the log events of lorpex on to the server's own log. install_lorpex_log_sink registers
 * write_lorpex_event with a level limit, and each event then has its level translated, is checked
 * against the server's filter and is written as one line of text.
 */
#include "src/main/lorpex_log.h"

namespace nuvrakv::app {
namespace {

logging::Level server_level(lorpex::LogLevel level) {
  switch (level) {
    case lorpex::LogLevel::Error: return logging::Level::Error;
    case lorpex::LogLevel::Warn: return logging::Level::Warn;
    case lorpex::LogLevel::Info: return logging::Level::Info;
    case lorpex::LogLevel::Debug: return logging::Level::Debug;
    case lorpex::LogLevel::Trace: return logging::Level::Trace;
  }
  // Reached only by a value outside the listed levels, which is then treated as the most detailed
  // one.
  return logging::Level::Trace;
}

lorpex::LogLevel lorpex_level(logging::Level level) {
  switch (level) {
    case logging::Level::Error: return lorpex::LogLevel::Error;
    case logging::Level::Warn: return lorpex::LogLevel::Warn;
    case logging::Level::Info: return lorpex::LogLevel::Info;
    case logging::Level::Debug: return lorpex::LogLevel::Debug;
    default: return lorpex::LogLevel::Trace;
  }
}

void write_lorpex_event(lorpex::LogLevel level, std::string_view target, std::string_view message,
                        std::span<const lorpex::LogField> fields) {
  const logging::Level to = server_level(level);
  // Filtering first saves building the text of an event that would be dropped.
  if (!logging::enabled(to, target)) return;
  logging::write_event(to, target, lorpex_event_text(message, fields));
}

}  // namespace

void install_lorpex_log_sink(logging::Level max_level) {
  // Off has to be handled here, because lorpex_level would map it to Trace and turn everything on.
  if (max_level == logging::Level::Off) {
    lorpex::set_log_sink(nullptr);
    return;
  }
  lorpex::set_log_sink(write_lorpex_event, lorpex_level(max_level));
}

std::string lorpex_event_text(std::string_view message, std::span<const lorpex::LogField> fields) {
  std::string text(message);
  for (const auto& [name, value] : fields) {
    // The message "opened" with a field db of 1 gives "opened db=1"; an empty message gives "db=1"
    // without a leading space.
    if (!text.empty()) text += ' ';
    text.append(name).append("=").append(value);
  }
  return text;
}

}  // namespace nuvrakv::app
