#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lorpex/src/log.h"
#include "src/nuvrakv_server/logging/logging.h"

namespace nuvrakv::app {

// Sends the vector index's log events to the server's log under their own
// targets (such as "lorpex::writer"), where the installed filter chooses
// among them as among the server's own; `max_level` is that filter's least
// severe level, so lorpex formats nothing the filter would drop anyway.
void install_lorpex_log_sink(logging::Level max_level);

// The message of one lorpex event as a log line shows it: the text, then each
// field as name=value, separated by spaces.
std::string lorpex_event_text(std::string_view message, std::span<const lorpex::LogField> fields);

}  // namespace nuvrakv::app
