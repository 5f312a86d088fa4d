#include "src/nuvrakv_server/protocol/utf8.h"

#include <gtest/gtest.h>

namespace nuvrakv::protocol {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii that is longer than eight bytes", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xc3", false},      // cut short after the ASCII fast path
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodeReplacesEachBadSequence) {
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(Utf8, FullUpperCaseMapping) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ping", "PING"},
      {"PiNg", "PING"},
      {"vector.add", "VECTOR.ADD"},
      {"stra\xc3\x9f" "e", "STRASSE"},      // one character becomes two
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
      {"\xef\xac\x81x", "FIX"},              // the ligature fi
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper_full(c.in), c.out) << c.in;
}

TEST(Utf8, FullLowerCaseMapping) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"READ", "read"},
      {"AdMiN", "admin"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
      {"\xc4\xb0", "i\xcc\x87"},  // capital I with dot above becomes two characters
      {"\xe2\x84\xaa", "k"},       // the Kelvin sign lower-cases to an ASCII letter
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nuvrakv::protocol
