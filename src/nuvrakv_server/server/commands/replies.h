#pragma once

#include <string_view>

#include <fmt/format.h>

#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv::server {

// Reply helpers shared by the executor and every handler. The texts carry
// their own code word.
inline protocol::RespValue wrong_arguments_reply(std::string_view command) {
  return protocol::error_reply(fmt::format("ERR wrong number of arguments for '{}' command", command));
}

// The argument-count refusal of the commands that add how they are used.
inline protocol::RespValue wrong_arguments_reply(std::string_view command, std::string_view usage) {
  return protocol::error_reply(fmt::format("ERR wrong number of arguments for '{}' command. Usage: {}", command, usage));
}

inline protocol::RespValue unknown_command_reply(std::string_view command) {
  return protocol::error_reply(fmt::format("ERR unknown command '{}'", command));
}

inline protocol::RespValue syntax_error_reply() { return protocol::error_reply("ERR syntax error"); }

inline protocol::RespValue not_an_integer_reply() {
  return protocol::error_reply("ERR value is not an integer or out of range");
}

inline protocol::RespValue invalid_database_number_reply() {
  return protocol::error_reply("ERR invalid database number");
}

}  // namespace nuvrakv::server
