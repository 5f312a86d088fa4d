/*
 * Pins down the argument parsers by tables of inputs and expected results, mostly at the edges:
 * the limits of 64 bits, lone signs, stray spaces, repeated or incomplete options. The last test
 * covers the arithmetic that cuts a listing into cursor pages. No database is opened; only the
 * deadline test depends on something outside its inputs, the clock.
 */
#include "src/nuvrakv_server/command_kit/arguments.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/backend/backend.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv::server {
namespace {

// The largest value, 2^64 - 1, parses and the next number does not. A minus sign is refused even
// for zero.
TEST(Arguments, UnsignedDecimal) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_unsigned_decimal(text), value) << text;
}

// The range is lopsided: 9223372036854775808 fits only with a minus sign.
TEST(Arguments, SignedDecimal) {
  const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"-+1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_signed_decimal(text), value) << text;
}

TEST(Arguments, OptionWordsAreFullyUpperCased) {
  EXPECT_TRUE(is_option("ex", "EX"));
  EXPECT_TRUE(is_option("Count", "COUNT"));
  EXPECT_FALSE(is_option("ex ", "EX"));
  // The literal is split because "e" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(option_word("stra\xc3\x9f" "e"), "STRASSE");
}

TEST(Arguments, ReservedPrefixesAreTheRecordPrefixesExactly) {
  for (std::string_view key : {"TTL:", "TTL:x", "H:k:f", "S:s", "L:l:_meta", "X:s:_meta", "XG:s:g", "XC:", "XP:s"}) {
    EXPECT_TRUE(uses_reserved_prefix(key)) << key;
  }
  // A near miss in letter case, a missing colon, a leading space or a prefix further inside the
  // key does not count.
  for (std::string_view key : {"", "TTL", "ttl:x", "h:k", "H", "X", "XA:s", "XGS:", " H:k", "user:H:k", "HX:"}) {
    EXPECT_FALSE(uses_reserved_prefix(key)) << key;
  }
  const std::vector<std::string> pairs = {"a", "H:value", "b", "TTL:value"};
  // Stride 2 looks at "a" and "b" only; the default stride of 1 also reaches "H:value".
  EXPECT_FALSE(any_uses_reserved_prefix(pairs, 2)) << "values are not keys";
  EXPECT_TRUE(any_uses_reserved_prefix(pairs));
}

TEST(Arguments, DeadlinesThatDoNotFitAreRefused) {
  // The clock is read before and after the call, so the deadline must lie between the two readings
  // plus a minute, however slow the test runs.
  const std::uint64_t before = now_millis();
  const auto in_a_minute = deadline_from_now(60, 1000);
  ASSERT_TRUE(in_a_minute);
  EXPECT_GE(*in_a_minute, before + 60'000);
  EXPECT_LE(*in_a_minute, now_millis() + 60'000);
  EXPECT_EQ(deadline_from_now(UINT64_MAX, 1000), std::nullopt) << "the product overflows";
  // The product is 18446744073709551000, which still fits but leaves room for only 615 more; the
  // current time in ms is far larger.
  EXPECT_EQ(deadline_from_now(UINT64_MAX / 1000, 1000), std::nullopt) << "the sum overflows";
  // Added to `before` this makes exactly 2^64, one too many, and a clock that has moved on only
  // makes the sum larger.
  EXPECT_EQ(deadline_from_now(UINT64_MAX - before + 1, 1), std::nullopt);
}

TEST(Arguments, CursorOptions) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool with_type;
    std::uint64_t cursor;
    std::optional<std::string> pattern;
    std::uint64_t count;
    std::optional<std::string> type;
  };
  // Of repeated options the last one counts, and a COUNT that is no number brings back 10 even
  // after a valid one.
  const std::vector<Case> cases = {
      {{"0"}, true, 0, std::nullopt, 10, std::nullopt},
      {{"+7", "match", "a*", "Count", "3", "type", "String"}, true, 7, "a*", 3, "String"},
      {{"0", "MATCH", "a", "MATCH", "b", "COUNT", "2", "COUNT", "abc"}, true, 0, "b", 10, std::nullopt},
      {{"0", "MATCH", "COUNT"}, true, 0, "COUNT", 10, std::nullopt},
      {{"0", "FOO", "COUNT", "5"}, true, 0, std::nullopt, 5, std::nullopt},
      {{"0", "COUNT", "-1"}, true, 0, std::nullopt, 10, std::nullopt},
      // Without TYPE, its word and value are skipped as unknown words.
      {{"0", "TYPE", "hash"}, false, 0, std::nullopt, 10, std::nullopt},
      {{"0", "TYPE"}, false, 0, std::nullopt, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto options = parse_cursor_options(c.args, c.with_type);
    ASSERT_TRUE(options) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options->cursor, c.cursor);
    EXPECT_EQ(options->pattern, c.pattern);
    EXPECT_EQ(options->count, c.count);
    EXPECT_EQ(options->type, c.type);
  }
  // The cursor is judged first: "x" followed by a COUNT without its value is reported as a bad
  // cursor, not as a syntax error. "+0" is refused just as "0" is.
  const std::vector<std::pair<Args, std::string>> refused = {
      {{"-1"}, "ERR invalid cursor"},
      {{"1.0"}, "ERR invalid cursor"},
      {{"x", "COUNT"}, "ERR invalid cursor"},
      {{"0", "MATCH"}, "ERR syntax error"},
      {{"0", "COUNT"}, "ERR syntax error"},
      {{"0", "COUNT", "0"}, "ERR syntax error"},
      {{"0", "COUNT", "+0"}, "ERR syntax error"},
  };
  for (const auto& [args, text] : refused) {
    auto options = parse_cursor_options(args, true);
    ASSERT_FALSE(options) << ::testing::PrintToString(args);
    EXPECT_EQ(options.error(), protocol::error_reply(text));
  }
}

TEST(Arguments, CursorPages) {
  // A page of `n` items runs from `first` up to but not including `end`; `next` is the cursor to
  // go on with, 0 when nothing is left.
  struct Case {
    std::uint64_t cursor, count;
    std::size_t n;
    std::size_t first, end;
    std::uint64_t next;
  };
  // From 20 with a count of 10, a list of 25 ends at 25 and the next cursor is 0. A cursor past
  // the end, 30, gives an empty page at 25. With 1 and UINT64_MAX a plain 64-bit sum would wrap to
  // 0, yet the page must still end at 3.
  const std::vector<Case> cases = {
      {0, 10, 25, 0, 10, 10}, {10, 10, 25, 10, 20, 20}, {20, 10, 25, 20, 25, 0}, {15, 10, 25, 15, 25, 0},
      {30, 10, 25, 25, 25, 0}, {0, 10, 0, 0, 0, 0},     {1, UINT64_MAX, 3, 1, 3, 0}, {UINT64_MAX, UINT64_MAX, 3, 3, 3, 0},
  };
  for (const auto& c : cases) {
    const CursorPage page = cursor_page(c.cursor, c.count, c.n);
    EXPECT_EQ(page.first, c.first) << c.cursor << " " << c.count << " " << c.n;
    EXPECT_EQ(page.end, c.end) << c.cursor << " " << c.count << " " << c.n;
    EXPECT_EQ(page.next, c.next) << c.cursor << " " << c.count << " " << c.n;
  }
}

}  // namespace
}  // namespace nuvrakv::server
