/*
 * Checks the argument parsers against tables of texts and expected values, and option words
 * against their upper-cased form. An empty optional in a table means the text must be refused.
 */
#include "src/nuvrakv_server/server/commands/arguments.h"

#include <gtest/gtest.h>

namespace nuvrakv::server {
namespace {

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
  // The text is printed on a mismatch, because all rows share this one assertion.
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_unsigned_decimal(text), value) << text;
}

TEST(Arguments, SignedDecimal) {
  // Both ends of the range stand next to the first values past them, since the negative side
  // reaches one further than the positive.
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
  // The sharp s, two bytes in UTF-8, becomes two letters. The literal is split because the hex
  // escape would take the following "e" as another digit.
  EXPECT_EQ(option_word("stra\xc3\x9f" "e"), "STRASSE");
}

}  // namespace
}  // namespace nuvrakv::server
