#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/nuvrakv_server/backend/backend_error.h"
#include "src/nuvrakv_server/protocol/resp_value.h"
#include "src/nuvrakv_server/protocol/utf8.h"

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

// "ERR unknown {command} subcommand '{word}'".
inline protocol::RespValue unknown_subcommand_reply(std::string_view command, std::string_view word) {
  return protocol::error_reply(fmt::format("ERR unknown {} subcommand '{}'", command, word));
}

// A failed backend operation: "ERR " + its text, except a refusal whose
// text already begins with its own code word ("ERR Invalid stream ID",
// "NOGROUP ...", "BUSYGROUP ..."), which is replied as it is.
inline protocol::RespValue backend_error_reply(const BackendError& error) {
  if (const auto* message = error.get_if<BackendError::Message>()) {
    for (std::string_view code : {"ERR ", "NOGROUP ", "BUSYGROUP "}) {
      if (message->text.starts_with(code)) return protocol::error_reply(message->text);
    }
  }
  return protocol::error_reply("ERR " + error.text());
}

inline protocol::RespValue syntax_error_reply() { return protocol::error_reply("ERR syntax error"); }

inline protocol::RespValue not_an_integer_reply() {
  return protocol::error_reply("ERR value is not an integer or out of range");
}

inline protocol::RespValue invalid_cursor_reply() { return protocol::error_reply("ERR invalid cursor"); }

inline protocol::RespValue invalid_database_number_reply() {
  return protocol::error_reply("ERR invalid database number");
}

inline protocol::RespValue reserved_prefix_reply() { return protocol::error_reply("ERR key uses a reserved prefix"); }

// A lifetime whose deadline does not fit; `command` in lower case.
inline protocol::RespValue invalid_expire_time_reply(std::string_view command) {
  return protocol::error_reply(fmt::format("ERR invalid expire time in '{}' command", command));
}

// A bulk with the value, or the null bulk.
inline protocol::RespValue optional_bulk_reply(const std::optional<std::string>& value) {
  return value ? protocol::bulk_reply(*value) : protocol::RespValue::null_bulk();
}

// One bulk or null bulk per value, in order (MGET, HMGET).
inline protocol::RespValue optional_bulks_reply(const std::vector<std::optional<std::string>>& values) {
  std::vector<protocol::RespValue> replies;
  replies.reserve(values.size());
  for (const auto& value : values) replies.push_back(optional_bulk_reply(value));
  return protocol::RespValue::array(std::move(replies));
}

// A bulk of any bytes: text when they are valid UTF-8, raw bytes otherwise
// (a cut through a multi-byte character).
inline protocol::RespValue bytes_bulk_reply(std::string_view bytes) {
  if (protocol::is_valid_utf8(bytes)) return protocol::bulk_reply(bytes);
  return protocol::BulkBytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// A count of records, keys or elements.
inline protocol::RespValue count_reply(std::uint64_t count) {
  return protocol::RespValue::integer(static_cast<std::int64_t>(count));
}

// LPOP, RPOP and SPOP: the null bulk when nothing was popped (with a count
// too), a bulk for one element popped without a count, else an array.
inline protocol::RespValue pop_reply(const std::vector<std::string>& popped, bool counted) {
  if (popped.empty()) return protocol::RespValue::null_bulk();
  if (popped.size() == 1 && !counted) return protocol::bulk_reply(popped.front());
  return protocol::bulk_array_reply(popped);
}

// One page of a cursor walk (SCAN, HSCAN, SSCAN) over a list of `n`
// positions that each call rebuilds: positions [first, end) and the cursor
// that continues after them, 0 when the walk is over.
struct CursorPage {
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint64_t next = 0;
};

inline CursorPage cursor_page(std::uint64_t cursor, std::uint64_t count, std::size_t n) {
  const std::uint64_t first = std::min<std::uint64_t>(cursor, n);
  std::uint64_t after = 0;
  const bool beyond = __builtin_add_overflow(first, count, &after) || after >= n;
  return {static_cast<std::size_t>(first), beyond ? n : static_cast<std::size_t>(after), beyond ? 0 : after};
}

// The reply of a cursor command: the next cursor as a bulk, then the page.
inline protocol::RespValue cursor_reply(std::uint64_t next, std::vector<protocol::RespValue> page) {
  std::vector<protocol::RespValue> reply;
  reply.push_back(protocol::bulk_reply(std::to_string(next)));
  reply.push_back(protocol::RespValue::array(std::move(page)));
  return protocol::RespValue::array(std::move(reply));
}

// One page of a cursor walk over `texts` (SCAN, SSCAN).
inline protocol::RespValue text_page_reply(std::span<const std::string> texts, std::uint64_t cursor,
                                           std::uint64_t count) {
  const CursorPage page = cursor_page(cursor, count, texts.size());
  std::vector<protocol::RespValue> listed;
  listed.reserve(page.end - page.first);
  for (std::size_t i = page.first; i < page.end; ++i) listed.push_back(protocol::bulk_reply(texts[i]));
  return cursor_reply(page.next, std::move(listed));
}

// The reply `make` builds from a backend result's value, or the error reply.
template <class T, class F>
protocol::RespValue backend_reply(const BackendResult<T>& result, F make) {
  if (!result) return backend_error_reply(result.error());
  return make(*result);
}

}  // namespace nuvrakv::server
