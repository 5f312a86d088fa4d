/*
 * Turns command words into numbers, deadlines and options, and screens keys for reserved prefixes.
 * Bad input comes back as an absent value or a ready error reply, and option words are compared
 * only after option_word() has upper-cased them.
 */
#include "src/nuvrakv_server/command_kit/arguments.h"

#include <algorithm>

#include "src/nuvrakv_server/backend/backend.h"
#include "src/nuvrakv_server/backend/decimal.h"
#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv::server {

// Arguments and stored numbers follow one rule.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  return backend::parse_unsigned_decimal(text);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) { return backend::parse_signed_decimal(text); }

bool uses_reserved_prefix(std::string_view key) {
  return std::ranges::any_of(backend::kRecordPrefixes,
                             [&](const backend::RecordPrefix& record) { return key.starts_with(record.prefix); });
}

// Looks at indexes 0, stride, 2 * stride and so on. The stride must be at least 1, or the loop
// would not advance.
bool any_uses_reserved_prefix(std::span<const std::string> keys, std::size_t stride) {
  for (std::size_t i = 0; i < keys.size(); i += stride) {
    if (uses_reserved_prefix(keys[i])) return true;
  }
  return false;
}

std::optional<std::uint64_t> deadline_from_now(std::uint64_t amount, std::uint64_t unit_millis) {
  std::uint64_t millis = 0;
  std::uint64_t deadline = 0;
  // Either step could wrap round to a small number, a deadline long past, so both are checked: 60
  // units of 1000 ms add 60000 to the clock.
  if (__builtin_mul_overflow(amount, unit_millis, &millis)) return std::nullopt;
  if (__builtin_add_overflow(now_millis(), millis, &deadline)) return std::nullopt;
  return deadline;
}

std::expected<CursorOptions, protocol::RespValue> parse_cursor_options(std::span<const std::string> args,
                                                                      bool with_type) {
  CursorOptions options;
  // `args` must not be empty: the cursor is read without a check.
  auto cursor = parse_unsigned_decimal(args.front());
  if (!cursor) return std::unexpected(invalid_cursor_reply());
  options.cursor = *cursor;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string word = option_word(args[i]);
    const bool takes_value = word == "MATCH" || word == "COUNT" || (with_type && word == "TYPE");
    // Only the unknown word itself is skipped, so in "FOO COUNT 5" the COUNT still takes effect.
    if (!takes_value) continue;
    if (i + 1 == args.size()) return std::unexpected(syntax_error_reply());
    // Steps over the value, so it is not read as an option: "MATCH COUNT" makes "COUNT" the
    // pattern.
    const std::string& value = args[++i];
    if (word == "MATCH") {
      options.pattern = value;
    } else if (word == "TYPE") {
      options.type = value;
    } else {
      // Falls back to the default, not to an earlier COUNT: "COUNT 2 COUNT abc" ends with 10. A
      // number too large for 64 bits does the same.
      options.count = parse_unsigned_decimal(value).value_or(CursorOptions{}.count);
      if (options.count == 0) return std::unexpected(syntax_error_reply());
    }
  }
  return options;
}

// Full upper-casing can lengthen the text: a German sharp s becomes "SS".
std::string option_word(std::string_view text) { return protocol::to_upper_full(text); }

bool is_option(std::string_view text, std::string_view word) { return option_word(text) == word; }

}  // namespace nuvrakv::server
