#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv::server {

// The argument parsers shared by the command handlers. Numbers are strict:
// no spaces, no empty text, no sign alone, no other character.

// An optional "+" and one or more ASCII digits, below 2^64.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// An optional "+" or "-" and one or more ASCII digits, within 64 signed bits.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// A database number is an unsigned decimal.
inline std::optional<std::uint64_t> parse_database_number(std::string_view text) {
  return parse_unsigned_decimal(text);
}

// Whether a key begins with a record prefix of the key layout ("TTL:",
// "H:", ...): through such a name a command would reach another key's
// deadline, fields, members or elements, so data commands refuse it.
bool uses_reserved_prefix(std::string_view key);

// Whether any of `keys` does; with `stride` 2 only every other argument is a
// key (MSET's key-value pairs).
bool any_uses_reserved_prefix(std::span<const std::string> keys, std::size_t stride = 1);

// The deadline, in ms since the epoch, `amount` units of `unit_millis` ms
// from now; absent when it does not fit the 64 unsigned bits a deadline has.
std::optional<std::uint64_t> deadline_from_now(std::uint64_t amount, std::uint64_t unit_millis);

// The cursor and options of SCAN, HSCAN and SSCAN.
struct CursorOptions {
  std::uint64_t cursor = 0;
  std::optional<std::string> pattern;  // MATCH
  std::uint64_t count = 10;            // COUNT; a value that is no number keeps 10
  std::optional<std::string> type;     // TYPE, SCAN's only
};

// Reads the cursor (the first of `args`) and the options after it; other
// words are skipped. Refused with "ERR invalid cursor", or "ERR syntax error"
// for an option without its value or a COUNT of 0, which would hand a client
// the same cursor forever.
std::expected<CursorOptions, protocol::RespValue> parse_cursor_options(std::span<const std::string> args,
                                                                      bool with_type);

// The count of LPOP, RPOP and SPOP: their second argument when it is an
// unsigned decimal; anything else there (a word, a negative number) is no
// count and no error.
inline std::optional<std::uint64_t> pop_count(std::span<const std::string> args) {
  return args.size() > 1 ? parse_unsigned_decimal(args[1]) : std::nullopt;
}

// An option or subcommand word as it is compared: fully upper-cased.
std::string option_word(std::string_view text);

// Whether `text`, fully upper-cased, is `word` (given in upper case).
bool is_option(std::string_view text, std::string_view word);

}  // namespace nuvrakv::server
