/*
 * Turns command argument text into numbers and upper-cased option words. Both number parsers
 * settle the sign themselves and pass the bare digits to one shared helper, and a failure of
 * whatever kind is an empty optional.
 */
#include "src/nuvrakv_server/server/commands/arguments.h"

#include <charconv>
#include <limits>

#include "src/nuvrakv_server/protocol/utf8.h"

namespace nuvrakv::server {
namespace {

// The value of a text of one or more ASCII digits, if it fits in 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // The scan stops at the first character that is no digit, so comparing `end` refuses "1x"; a
  // value past 64 bits shows in `ec`.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take a leading "-" itself.
  if (text.starts_with('-')) return std::nullopt;
  return digits_value(text);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  auto magnitude = digits_value(text);
  if (!magnitude) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > max + 1) return std::nullopt;
  // Unsigned subtraction wraps instead of overflowing: a magnitude of 12 gives 2^64 - 12, which
  // converts to -12, and 2^63 gives INT64_MIN.
  return static_cast<std::int64_t>(0 - *magnitude);
}

std::string option_word(std::string_view text) { return protocol::to_upper_full(text); }

bool is_option(std::string_view text, std::string_view word) { return option_word(text) == word; }

}  // namespace nuvrakv::server
