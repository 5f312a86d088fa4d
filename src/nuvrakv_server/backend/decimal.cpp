/*
 * Parses decimal text strictly: both public parsers strip at most one sign and leave the rest to
 * parse_digits, so an empty text, a lone sign or a second sign as in "+-5" gives nullopt.
 */
#include "src/nuvrakv_server/backend/decimal.h"

#include <charconv>
#include <limits>

namespace nuvrakv::backend {
namespace {

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still exceed 64 bits; from_chars then reports an error, and the text is
  // refused instead of being cut short.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  // The negative range reaches one further: 9223372036854775808 is accepted after "-" and refused
  // without it.
  if (*magnitude > max + 1) return std::nullopt;
  // Negating while unsigned wraps instead of overflowing, so a magnitude of 2^63 converts to the
  // smallest int64.
  return static_cast<std::int64_t>(0 - *magnitude);
}

}  // namespace nuvrakv::backend
