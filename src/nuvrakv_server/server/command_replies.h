#pragma once

#include <string_view>

#include <fmt/format.h>

#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv::server {

// Reply helpers shared by the executor and every handler.
inline protocol::RespValue wrong_arguments_reply(std::string_view command) {
  return protocol::error_reply(fmt::format("ERR wrong number of arguments for '{}' command", command));
}

inline protocol::RespValue unknown_command_reply(std::string_view command) {
  return protocol::error_reply(fmt::format("ERR unknown command '{}'", command));
}

}  // namespace nuvrakv::server
