#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// An option or subcommand word as it is compared: fully upper-cased.
std::string option_word(std::string_view text);

// Whether `text`, fully upper-cased, is `word` (given in upper case).
bool is_option(std::string_view text, std::string_view word);

}  // namespace nuvrakv::server
