/*
 * Tests the one-shot parser, the encoder and the buffered request reader against literal wire
 * text. Small helpers unpack the parser's outcome, so most parse tests are tables of input and
 * expected result. The encoder is checked for exact bytes, and its output is then fed back to the
 * parser. The reader tests cut input into pieces and expect the requests, errors and partial state
 * that fit the bytes, wherever the cuts fall. Random inputs and cuts use fixed seeds, so a failing
 * run can be repeated.
 */
#include "src/nuvrakv_server/protocol/resp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nuvrakv::protocol {
namespace {

// Returns a string rather than bytes, so tests can join encoded requests into a pipeline and print
// them.
std::string encoded(const RespValue& value) {
  const auto bytes = encode_resp(value);
  return {bytes.begin(), bytes.end()};
}

RespValue bulks(std::initializer_list<std::string> texts) { return bulk_array_reply(texts); }

ParseComplete complete(std::string_view input) {
  auto outcome = parse_resp(input);
  // An EXPECT, because the fatal ASSERT form cannot be used in a function that returns a value. On
  // failure the caller gets an empty result and goes on to its own comparisons.
  EXPECT_TRUE(std::holds_alternative<ParseComplete>(outcome)) << input;
  if (auto* done = std::get_if<ParseComplete>(&outcome)) return std::move(*done);
  return {};
}

std::string error_of(std::string_view input, const RespLimits& limits = RespLimits::after_login()) {
  auto outcome = parse_resp(input, limits);
  if (auto* error = std::get_if<ProtocolError>(&outcome)) return error->message;
  // Complete and incomplete outcomes both end up here; the text differs from the messages expected
  // below, so a missing error shows as a mismatch.
  return "(no error)";
}

TEST(RespParse, CompleteValuesAndTheirLengths) {
  const std::vector<RespValue> nested = {RespValue::array({RespValue::simple("x")})};
  struct Case {
    std::string input;
    RespValue value;
    std::size_t consumed;
  };
  // `consumed` counts wire bytes, not the decoded size: `$3\r\nabcXY` is 4 + 3 + 2 = 9, and
  // `+\xff\r\n` takes 4 although its text becomes the three bytes of U+FFFD. The last case shows
  // that bytes after the first value are left alone.
  const std::vector<Case> cases = {
      {"$3\r\nabcXY", RespValue::bulk("abc"), 9},  // the two bytes after a payload are not checked
      {"$0\r\n\r\n", RespValue::bulk(""), 6},
      {"$-1\r\n", RespValue::null_bulk(), 5},
      {"$+3\r\nabc\r\n", RespValue::bulk("abc"), 10},
      {"$1\r\n\xff\r\n", BulkBytes{std::vector<std::uint8_t>{0xff}}, 7},
      {"+\xff\r\n", RespValue::simple("\xEF\xBF\xBD"), 4},
      {"+a\nb\rc\r\n", RespValue::simple("a\nb\rc"), 8},
      {"-ERR x\r\n", RespValue::error("ERR x"), 8},
      {"*0\r\n", RespValue::array({}), 4},
      {"*-1\r\n", RespValue::null_array(), 5},
      {"*1\r\n:12\r\n", RespValue::array({RespValue::integer(12)}), 9},
      {"*1\r\n*1\r\n+x\r\n", RespValue::array(nested), 12},
      {":-0\r\n", RespValue::integer(0), 5},
      {":9223372036854775807\r\n", RespValue::integer(INT64_MAX), 22},
      {":-9223372036854775808\r\n", RespValue::integer(INT64_MIN), 23},
      {"+OK\r\n+next", RespValue::simple("OK"), 5},
  };
  for (const auto& c : cases) {
    auto done = complete(c.input);
    EXPECT_EQ(done.value, c.value) << c.input;
    EXPECT_EQ(done.consumed, c.consumed) << c.input;
  }
}

TEST(RespParse, IncompleteInputs) {
  // `+OK\n` is here because a lone LF does not end a line, and the `*2` case because one of its
  // two elements is still to come.
  for (std::string_view input : {"", "$3\r\nabc\r", "$3\r\nab", "$3", "*2\r\n$1\r\na\r\n", "+OK\n", "+OK\r", ":1"}) {
    EXPECT_TRUE(std::holds_alternative<ParseIncomplete>(parse_resp(input))) << input;
  }
}

TEST(RespParse, MalformedHeadersAreProtocolErrors) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The first number is one above the largest 64-bit value. In the last case the array has already
  // taken an element, and the bad type byte of the second still refuses the whole request.
  const std::vector<Case> cases = {
      {":9223372036854775808\r\n", "invalid integer"},
      {":\r\n", "invalid integer"},
      {": 1\r\n", "invalid integer"},
      {":+-1\r\n", "invalid integer"},
      {"$ 3\r\n", "invalid bulk string length"},
      {"$\r\n", "invalid bulk string length"},
      {"$-\r\n", "invalid bulk string length"},
      {"$3x\r\n", "invalid bulk string length"},
      {"$-2\r\n", "invalid bulk string length"},
      {"*-2\r\n", "invalid array length"},
      {"*x\r\n", "invalid array length"},
      {"PING\r\n", "invalid RESP type byte: P"},
      {"\xe9", "invalid RESP type byte: \xc3\xa9"},
      {"*2\r\n+a\r\n!", "invalid RESP type byte: !"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

TEST(RespParse, DeclaredSizesAboveTheBoundsAreRefusedBeforeAnyPayload) {
  const auto anonymous = RespLimits::before_login();
  struct Case {
    std::string input;
    RespLimits limits;
    std::string error;
  };
  // 536870913, 1048577, 65537 and 1025 are each one above their bound. The 70,000 letters have no
  // line end at all: the line is refused for its length alone, past 65,536, instead of being
  // waited for.
  const std::vector<Case> cases = {
      {"$2147483647\r\n", RespLimits::after_login(), "invalid bulk string length"},
      {"$9223372036854775807\r\n", RespLimits::after_login(), "invalid bulk string length"},
      {"$536870913\r\n", RespLimits::after_login(), "invalid bulk string length"},
      {"*2147483647\r\n", RespLimits::after_login(), "invalid array length"},
      {"*1048577\r\n", RespLimits::after_login(), "invalid array length"},
      {"$65537\r\n", anonymous, "invalid bulk string length"},
      {"*1025\r\n", anonymous, "invalid array length"},
      {":" + std::string(100, '1') + "\r\n", anonymous, "invalid integer"},
      {"+" + std::string(70'000, 'a'), anonymous, "line too long"},
  };
  // Only the first 20 bytes are printed, as some inputs are very long.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input, c.limits), c.error) << c.input.substr(0, 20);

  // The largest allowed sizes are still only waited for.
  EXPECT_TRUE(std::holds_alternative<ParseIncomplete>(parse_resp("$536870912\r\n")));
  EXPECT_TRUE(std::holds_alternative<ParseIncomplete>(parse_resp("*1024\r\n", anonymous)));
  EXPECT_TRUE(std::holds_alternative<ParseIncomplete>(parse_resp("$65536\r\n", anonymous)));
}

TEST(RespParse, NestingDeeperThanEightArraysIsRefused) {
  std::string eight;
  // Eight openers reach the bound exactly, so a number completes them while a ninth opener is
  // refused.
  for (int i = 0; i < 8; ++i) eight += "*1\r\n";
  EXPECT_TRUE(std::holds_alternative<ParseComplete>(parse_resp(eight + ":1\r\n")));
  EXPECT_EQ(error_of(eight + "*1\r\n"), "array nesting too deep");
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "*1\r\n";
  // Decoding ends at the ninth opener, so the length of the rest does not matter.
  EXPECT_EQ(error_of(deep), "array nesting too deep");
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RespParse, AnonymousRequestIsBoundedAsAWhole) {
  const auto anonymous = RespLimits::before_login();
  const std::string full_array = "*1024\r\n" + repeated(":0\r\n", 1024);
  // Elements of nested arrays count with those of the outer one: 4,096 in
  // all are taken, one array more is refused before its elements come.
  const std::string at_bound = "*1024\r\n" + repeated(full_array, 3) + repeated(":0\r\n", 1021);
  EXPECT_TRUE(std::holds_alternative<ParseComplete>(parse_resp(at_bound, anonymous)));
  // The outer header and three full arrays already declare 4096, so `*1` makes 4097 and fails at
  // its own header.
  EXPECT_EQ(error_of("*1024\r\n" + repeated(full_array, 3) + "*1\r\n", anonymous),
            "too many elements in one request");
  // Bulks each within their own bound, 1 MiB of bytes in all.
  const std::string bulk = "$65536\r\n" + std::string(65536, 'x') + "\r\n";
  // One bulk takes 8 + 65,536 + 2 = 65,546 bytes. Fifteen of them and the header make 983,195,
  // below the bound of 1,048,576.
  EXPECT_TRUE(std::holds_alternative<ParseComplete>(parse_resp("*15\r\n" + repeated(bulk, 15), anonymous)));
  // Sixteen bulks and the header make 1,048,741 bytes. Seventeen are declared so that the array
  // cannot complete, and the byte count alone must refuse it.
  EXPECT_EQ(error_of("*17\r\n" + repeated(bulk, 16), anonymous), "request too large");
  // Each request of a pipeline has its own bound; after login neither holds.
  EXPECT_TRUE(std::holds_alternative<ParseComplete>(parse_resp(at_bound + at_bound, anonymous)));
  // More than a million elements and over 4 MiB, which would break both bounds that hold before
  // login.
  EXPECT_TRUE(std::holds_alternative<ParseComplete>(parse_resp("*1024\r\n" + repeated(full_array, 1024))));
}

TEST(RespParse, RandomBytesNeverCrash) {
  std::mt19937 random(7);
  const std::string alphabet = "*$:+-\r\n0123456789-abc\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string input(random() % 64, '\0');
    // About two bytes in three come from the alphabet of RESP characters, so many inputs get past
    // the first type byte and reach the deeper stages.
    for (auto& c : input) c = random() % 3 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
    for (const auto& limits : {RespLimits::before_login(), RespLimits::after_login()}) {
      RequestParser parser;
      parser.append({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
      // The inputs stay under 64 bytes and a value takes at least 3, so a working parser leaves
      // through the `break` long before 100 rounds.
      for (int i = 0; i < 100; ++i) {
        auto next = parser.next_request(limits);
        auto* value = std::get_if<std::optional<RespValue>>(&next);
        // Ends on a protocol error as well as on input that needs more bytes; the test asks only
        // that both are reached without a crash.
        if (!value || !*value) break;
      }
    }
  }
}

TEST(RespLine, ReadsUpToTheFirstCrLf) {
  const std::string input = "+a\rb\nc\r\nrest";
  auto line = read_resp_line({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->first, "a\rb\nc");
  // One type byte, five of text and two for the line end; `rest` is not counted.
  EXPECT_EQ(line->second, 8u);
  const std::string open = "+abc\r";
  // A CR at the very end may still be followed by an LF, so there is no line yet.
  EXPECT_FALSE(read_resp_line({reinterpret_cast<const std::uint8_t*>(open.data()), open.size()}));
}

TEST(RespEncode, ExactBytes) {
  struct Case {
    RespValue value;
    std::string bytes;
  };
  // The raw bytes contain a NUL, so the expected string is given its length of 8; without it the
  // literal would be cut at the NUL. A bulk keeps its CR LF, while simple strings and errors get
  // spaces instead.
  const std::vector<Case> cases = {
      {RespValue::integer(-5), ":-5\r\n"},
      {RespValue::array({RespValue::bulk("a"), RespValue::null_bulk()}), "*2\r\n$1\r\na\r\n$-1\r\n"},
      {RespValue::simple("PONG"), "+PONG\r\n"},
      {RespValue::null_array(), "*-1\r\n"},
      {RespValue::array({}), "*0\r\n"},
      {BulkBytes{std::vector<std::uint8_t>{0xff, 0}}, std::string("$2\r\n\xff\0\r\n", 8)},
      {BulkBytes{}, "$-1\r\n"},
      {RespValue::bulk("a\r\nb"), "$4\r\na\r\nb\r\n"},
      // CR and LF cannot split the reply stream through a simple string or error.
      {RespValue::error("ERR unknown command 'X\r\n+OK'"), "-ERR unknown command 'X  +OK'\r\n"},
      {RespValue::simple("a\nb\rc"), "+a b c\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.value), c.bytes);
}

TEST(RespEncode, RoundTripsThroughTheParser) {
  // Picks values that survive the trip unchanged: the simple string and error hold no CR or LF,
  // which would come back as spaces. 0xc3 0x28 is not valid UTF-8 and so returns as raw bytes,
  // while the text with a NUL is valid and stays text.
  const RespValue value = RespValue::array({
      RespValue::simple("ok"),
      RespValue::error("ERR no"),
      RespValue::integer(INT64_MIN),
      RespValue::bulk(std::string("bin\0ary", 7)),
      BulkBytes{std::vector<std::uint8_t>{0xc3, 0x28}},
      RespValue::null_bulk(),
      RespValue::null_array(),
      RespValue::array({RespValue::bulk("ü"), RespValue::array({})}),
  });
  auto done = complete(encoded(value));
  EXPECT_EQ(done.value, value);
  EXPECT_EQ(done.consumed, encoded(value).size());
}

// The connection's way of reading: bytes arrive in pieces, requests come out.
class RequestParserTest : public ::testing::Test {
 protected:
  // Feeds `input` in pieces whose sizes `next_size` picks; returns the
  // requests in the order they completed.
  template <typename SizePicker>
  std::vector<RespValue> feed_in_pieces(std::string_view input, SizePicker next_size) {
    std::vector<RespValue> requests;
    std::size_t pos = 0;
    while (pos < input.size()) {
      // `next_size` must not give 0, or the loop would make no progress.
      const std::size_t n = std::min(next_size(), input.size() - pos);
      auto area = parser.read_area(n);
      std::copy_n(input.data() + pos, n, area.begin());
      // The area can be larger than the piece, so only the bytes really copied are committed.
      parser.commit(n);
      pos += n;
      // One piece can complete several requests and each call returns at most one, so the parser
      // is drained before the next piece.
      for (;;) {
        auto next = parser.next_request(RespLimits::after_login());
        // Throws if the outcome is a protocol error, which fails the test.
        auto& value = std::get<std::optional<RespValue>>(next);
        if (!value) break;
        requests.push_back(std::move(*value));
      }
    }
    return requests;
  }

  // Lives for a whole test, so its state carries over between several calls of `feed_in_pieces`.
  RequestParser parser;
};

TEST_F(RequestParserTest, ByteByByteGivesEachRequestOnce) {
  const std::string input = encoded(bulks({"SET", "key", std::string(5000, 'v')})) + encoded(bulks({"PING"}));
  // Cuts at every possible place, including between CR and LF and between the two bytes after a
  // payload.
  auto requests = feed_in_pieces(input, [] { return std::size_t{1}; });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], bulks({"SET", "key", std::string(5000, 'v')}));
  EXPECT_EQ(requests[1], bulks({"PING"}));
  EXPECT_FALSE(parser.has_partial_request());
}

TEST_F(RequestParserTest, RandomSplitsGiveThePipelineInOrder) {
  std::string input;
  std::vector<RespValue> sent;
  for (int i = 0; i < 200; ++i) {
    // Payloads run from 0 to 1393 bytes, while pieces have 1 to 300. Some requests are thus spread
    // over several reads, and some reads hold more than one request.
    sent.push_back(bulks({"ECHO", std::to_string(i), std::string(i * 7, 'x')}));
    input += encoded(sent.back());
  }
  std::mt19937 random(11);
  for (int round = 0; round < 20; ++round) {
    // The rounds share one parser, so a round that left bytes or decoder state behind would spoil
    // the next.
    EXPECT_EQ(feed_in_pieces(input, [&] { return std::size_t{1} + random() % 300; }), sent);
  }
}

TEST_F(RequestParserTest, PartialRequestIsReportedUntilItCompletes) {
  EXPECT_FALSE(parser.has_partial_request());
  // These 10 bytes stop two bytes into a four-byte payload.
  parser.append({reinterpret_cast<const std::uint8_t*>("*1\r\n$4\r\nPI"), 10});
  EXPECT_FALSE(std::get<std::optional<RespValue>>(parser.next_request(RespLimits::after_login())));
  // The decoder has taken every byte by now, so the answer rests on its being in the middle of a
  // value, not on unread input.
  EXPECT_TRUE(parser.has_partial_request());
  parser.append({reinterpret_cast<const std::uint8_t*>("NG\r\n"), 4});
  EXPECT_TRUE(std::get<std::optional<RespValue>>(parser.next_request(RespLimits::after_login())));
  EXPECT_FALSE(parser.has_partial_request());
}

TEST_F(RequestParserTest, LineAtItsBoundIsTakenWhenAReadEndsBetweenCrAndLf) {
  // A length line of the longest length allowed (64 characters), cut after its CR.
  const std::string input = "*1\r\n$" + std::string(63, '0') + "4\r\nPING\r\n";
  // The search starts at index 4, the `$`, to skip the CR of the array header; the 1 added puts
  // the CR into the first piece.
  const std::size_t after_cr = input.find('\r', 4) + 1;
  std::vector<std::size_t> sizes = {after_cr, input.size() - after_cr};
  auto requests = feed_in_pieces(input, [&] {
    // Called once for each piece, so the two sizes are used up exactly when the input ends.
    const std::size_t n = sizes.front();
    sizes.erase(sizes.begin());
    return n;
  });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], bulks({"PING"}));
  EXPECT_TRUE(std::holds_alternative<ParseComplete>(parse_resp(input)));
}

TEST_F(RequestParserTest, BufferDoesNotGrowWithTheRequestSize) {
  // A large bulk streamed in 1 KiB reads is held once, by the decoder; the
  // input buffer stays at the size of one read.
  const std::string input = encoded(bulks({"SET", "k", std::string(4 << 20, 'v')}));
  std::size_t largest_area = 0;
  auto requests = feed_in_pieces(input, [&] {
    // Asks for the area without committing to it, which only measures it; `feed_in_pieces` then
    // requests its own. Each piece is fully decoded before the next, so the buffer starts again
    // from its front.
    largest_area = std::max(largest_area, parser.read_area(1024).size());
    return std::size_t{1024};
  });
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_LE(largest_area, 8192u);
}

TEST_F(RequestParserTest, RequestBoundHoldsHoweverTheReadsSplitIt) {
  const auto anonymous = RespLimits::before_login();
  const std::string ping = encoded(bulks({"PING"}));
  // 16 bulks, 15 of the largest size allowed and one that makes it 1 MiB.
  auto request = [](std::size_t last) {
    std::string out = "*16\r\n";
    for (int i = 0; i < 15; ++i) out += "$65536\r\n" + std::string(65536, 'x') + "\r\n";
    return out + "$" + std::to_string(last) + "\r\n" + std::string(last, 'y') + "\r\n";
  };
  // The header and 15 full bulks make 983,195 bytes. The last bulk adds 8 + 65,371 + 2 = 65,381,
  // which gives exactly 1,048,576.
  const std::string fits = request(65371);
  ASSERT_EQ(fits.size(), anonymous.max_request_bytes);
  // One byte more, in the first line or in a payload.
  const std::string longer_line = "*016" + fits.substr(3);
  const std::string longer_payload = request(65372);
  std::mt19937 random(5);
  for (int round = 0; round < 10; ++round) {
    // Gives either the number of requests or the error text, so one comparison covers both kinds
    // of ending.
    auto outcome = [&](const std::string& input) {
      RequestParser reads;
      std::size_t pos = 0, requests = 0;
      while (pos < input.size()) {
        // Pieces go up to 70,000 bytes, so one can span more than a whole bulk or end at any byte
        // near the bound.
        const std::size_t n = std::min<std::size_t>(1 + random() % 70'000, input.size() - pos);
        reads.append({reinterpret_cast<const std::uint8_t*>(input.data() + pos), n});
        pos += n;
        for (;;) {
          auto next = reads.next_request(anonymous);
          if (auto* error = std::get_if<ProtocolError>(&next)) return error->message;
          if (!std::get<std::optional<RespValue>>(next)) break;
          ++requests;
        }
      }
      return std::to_string(requests);
    };
    // The small requests on both sides show that neither the bytes before a request nor those
    // after it count against its bound.
    EXPECT_EQ(outcome(ping + fits + ping), "3");
    EXPECT_EQ(outcome(ping + longer_line + ping), "request too large");
    EXPECT_EQ(outcome(ping + longer_payload + ping), "request too large");
  }
}

TEST_F(RequestParserTest, ErrorIsFinal) {
  parser.append({reinterpret_cast<const std::uint8_t*>("+OK\r\n?"), 6});
  // The request before the bad byte is still delivered, though both came in the same read.
  EXPECT_TRUE(std::get<std::optional<RespValue>>(parser.next_request(RespLimits::after_login())));
  auto next = parser.next_request(RespLimits::after_login());
  ASSERT_TRUE(std::holds_alternative<ProtocolError>(next));
  EXPECT_EQ(std::get<ProtocolError>(next).message, "invalid RESP type byte: ?");
  parser.append({reinterpret_cast<const std::uint8_t*>("+OK\r\n"), 5});
  // Well-formed bytes added later do not revive the parser; it goes on answering with an error.
  EXPECT_TRUE(std::holds_alternative<ProtocolError>(parser.next_request(RespLimits::after_login())));
}

}  // namespace
}  // namespace nuvrakv::protocol
