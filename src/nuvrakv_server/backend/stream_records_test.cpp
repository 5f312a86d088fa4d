/*
 * Pins down the exact texts of the stream records, how damaged texts read, and how a new entry id
 * is chosen. Most tests pass literal texts to pure functions and need no database. The last one
 * opens a Backend in a temporary directory, writes records by hand and reads them back, to show
 * that results follow id order and not key order. The expected literals are the stored form
 * itself, so changing one means that records already written would read differently.
 */
#include "src/nuvrakv_server/backend/stream_records.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/backend/stream_log.h"
#include "src/nuvrakv_server/testing/backend_fixture.h"

namespace nuvrakv {
namespace {

// The largest number either half of an id can hold; the cases use it where one more sequence would
// overflow.
constexpr std::uint64_t kMax = StreamId::max().ms;

// Text outside the grammar must come back absent, never clamped or cut to the part that could be
// read.
TEST(StreamIdText, ParsesTheIdGrammar) {
  struct Case {
    std::string_view text;
    std::optional<StreamId> id;
  };
  // "+" means the largest id only as the whole text. Inside a number it is just a sign that needs
  // digits, so "+7-+8" is 7-8 while "5-+" is refused. 18446744073709551616 is one past the 64-bit
  // range and must be refused, not wrap round to 0.
  const Case cases[] = {
      {"-", StreamId{0, 0}},
      {"+", StreamId::max()},
      {"42", StreamId{42, 0}},
      {"42-7", StreamId{42, 7}},
      {"42-*", StreamId{42, kMax}},
      {"+7-+8", StreamId{7, 8}},
      {"0-0", StreamId{0, 0}},
      {"18446744073709551615-18446744073709551615", StreamId::max()},
      {"007-01", StreamId{7, 1}},
      {"18446744073709551616", std::nullopt},
      {"1-18446744073709551616", std::nullopt},
      {"1-2-3", std::nullopt},
      {"1-", std::nullopt},
      {"-1", std::nullopt},
      {"5-+", std::nullopt},
      {"*", std::nullopt},
      {"*-1", std::nullopt},
      {"x", std::nullopt},
      {"1-x", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"(5", std::nullopt},
      {"", std::nullopt},
  };
  // The quotes make an empty text or a leading space visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(parse_stream_id(c.text), c.id) << "'" << c.text << "'";
}

TEST(StreamIdText, FormatsWithoutSignsOrLeadingZeros) {
  EXPECT_EQ(format_stream_id({0, 0}), "0-0");
  EXPECT_EQ(format_stream_id({5, 12}), "5-12");
  EXPECT_EQ(format_stream_id(StreamId::max()), "18446744073709551615-18446744073709551615");
  // Readers get entry ids back by parsing key texts, so parsing has to undo formatting exactly.
  EXPECT_EQ(parse_stream_id(format_stream_id({123, 456})), (StreamId{123, 456}));
}

// Compares numbers, not texts: as text "10-0" would come before "9-0". The sequence decides only
// when the milliseconds are equal.
TEST(StreamIdText, OrdersByMillisecondsThenSequence) {
  EXPECT_LT((StreamId{9, 0}), (StreamId{10, 0}));
  EXPECT_LT((StreamId{1, 9}), (StreamId{1, 10}));
  EXPECT_LT((StreamId{1, kMax}), (StreamId{2, 0}));
}

// XADD's id argument: the new id from the text, the stream's last id and
// the clock.
TEST(NextStreamId, ChoosesOrRefusesTheNewId) {
  // Refusals are compared with the whole reply text, so a change of wording in the code has to be
  // made here too.
  constexpr std::string_view invalid = "ERR Invalid stream ID";
  constexpr std::string_view not_greater =
      "ERR The ID specified in XADD is equal or smaller than the target stream top item";
  constexpr std::string_view exhausted = "ERR The stream has exhausted the last possible ID, unable to add more items";
  struct Case {
    std::string_view text;
    StreamId last;
    std::uint64_t now;
    // An id means the call must choose exactly that id; a text means it must refuse with that
    // reply.
    std::variant<StreamId, std::string_view> want;
  };
  // After 1000-4 with the clock at 900, "*" stays in ms 1000 and gives 1000-5, so ids keep rising
  // when the clock goes back. After 1000-kMax at clock 1000 no sequence is left and the ms is not
  // raised, hence the refusal; at clock 1001 it gives 1001-0. "0-*" on an empty stream gives 0-1,
  // because 0-0 is not greater than the last id 0-0.
  const Case cases[] = {
      // "*": the clock when it is ahead, else the next sequence.
      {"*", {0, 0}, 1000, StreamId{1000, 0}},
      {"*", {1000, 0}, 1000, StreamId{1000, 1}},
      {"*", {1000, 4}, 900, StreamId{1000, 5}},
      {"*", {1000, kMax}, 1000, exhausted},
      {"*", {1000, kMax}, 1001, StreamId{1001, 0}},
      {"*", StreamId::max(), 1000, exhausted},
      // "ms-*": the next sequence within ms.
      {"0-*", {0, 0}, 1000, StreamId{0, 1}},
      {"5-*", {0, 0}, 1000, StreamId{5, 0}},
      {"5-*", {5, 0}, 1000, StreamId{5, 1}},
      {"5-*-*", {5, 1}, 1000, StreamId{5, 2}},
      {"+6-*", {5, 1}, 1000, StreamId{6, 0}},
      {"4-*", {5, 1}, 1000, not_greater},
      {"5-*", {5, kMax}, 1000, exhausted},
      {"-*", {0, 0}, 1000, invalid},
      {"x-*", {0, 0}, 1000, invalid},
      {"5-3-*", {0, 0}, 1000, invalid},
      // Explicit ids must be greater than the last.
      {"0-0", {0, 0}, 1000, not_greater},
      {"0", {0, 0}, 1000, not_greater},
      {"-", {0, 0}, 1000, not_greater},
      {"0-1", {0, 0}, 1000, StreamId{0, 1}},
      {"7", {0, 0}, 1000, StreamId{7, 0}},
      {"7-0", {7, 0}, 1000, not_greater},
      {"6-9", {7, 0}, 1000, not_greater},
      {"+", {7, 0}, 1000, StreamId::max()},
      {"+", StreamId::max(), 1000, not_greater},
      {"abc", {0, 0}, 1000, invalid},
      {"MAXLEN", {0, 0}, 1000, invalid},
      {"", {0, 0}, 1000, invalid},
  };
  for (const Case& c : cases) {
    auto got = next_stream_id(c.text, c.last, c.now);
    SCOPED_TRACE(std::string(c.text) + " after " + format_stream_id(c.last));
    // get_if yields null when `want` holds a text, which selects the refusal branch.
    if (const auto* id = std::get_if<StreamId>(&c.want)) {
      // An ASSERT, because `*got` below may only be read when an id is present; a failure ends the
      // test and skips the remaining cases.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *id);
    } else {
      // The streamed message is evaluated only when the assertion fails, which is just when `got`
      // holds an id to print.
      ASSERT_FALSE(got) << format_stream_id(*got);
      EXPECT_EQ(got.error().text(), std::get<std::string_view>(c.want));
    }
  }
}

TEST(StreamMetaText, RoundTripsAndReadsDamageAsZero) {
  const StreamMeta meta{.last_id = {1700000000000, 3},
                        .first_id = {1700000000000, 2},
                        .max_deleted_id = {1700000000000, 1},
                        .length = 2,
                        .entries_added = 4};
  // The last id is split by ":" into two pieces, while the other two ids keep their "-"; that
  // makes six pieces in all.
  EXPECT_EQ(format_stream_meta(meta), "1700000000000:3:2:4:1700000000000-2:1700000000000-1");
  EXPECT_EQ(parse_stream_meta(format_stream_meta(meta)), meta);
  EXPECT_EQ(format_stream_meta({}), "0:0:0:0:0-0:0-0");

  // With fewer than six pieces even the readable numbers are discarded, so no half-filled meta
  // comes out.
  EXPECT_EQ(parse_stream_meta("1:2:3"), StreamMeta{});
  EXPECT_EQ(parse_stream_meta("1:2:3:4:5-0"), StreamMeta{});
  EXPECT_EQ(parse_stream_meta(""), StreamMeta{});
  // With all six pieces there, a bad one zeroes only itself: "x" makes the length 0 and its
  // neighbours keep their values.
  const StreamMeta bad_length = parse_stream_meta("7:0:x:1:7-0:0-0");
  EXPECT_EQ(bad_length.length, 0u);
  EXPECT_EQ(bad_length.last_id, (StreamId{7, 0}));
  EXPECT_EQ(bad_length.entries_added, 1u);
  EXPECT_EQ(bad_length.first_id, (StreamId{7, 0}));
  // A seventh piece is ignored, and each unreadable id becomes 0-0 on its own.
  const StreamMeta bad_ids = parse_stream_meta("7:1:1:1:nope:also-no:extra");
  EXPECT_EQ(bad_ids.first_id, StreamId{});
  EXPECT_EQ(bad_ids.max_deleted_id, StreamId{});
  EXPECT_EQ(bad_ids.last_id, (StreamId{7, 1}));
}

TEST(StreamGroupText, ReadsLastDeliveredAndEntriesRead) {
  using Group = std::pair<StreamId, std::uint64_t>;
  EXPECT_EQ(parse_group_record("5-1:7"), (Group{{5, 1}, 7}));
  EXPECT_EQ(parse_group_record(format_group_record({7, 3}, 0)), (Group{{7, 3}, 0}));
  EXPECT_EQ(format_group_record({7, 3}, 12), "7-3:12");
  // A lone id is one piece too few, so the id is dropped as well, although it could be read.
  EXPECT_EQ(parse_group_record("5-1"), (Group{{0, 0}, 0}));
  EXPECT_EQ(parse_group_record("junk:x"), (Group{{0, 0}, 0}));
  // Enough pieces: the unreadable count becomes 0, the id 5-1 stays, and the third piece is
  // ignored.
  EXPECT_EQ(parse_group_record("5-1:x:9"), (Group{{5, 1}, 0}));
}

TEST(StreamConsumerText, ReadsSeenAndActiveTimes) {
  EXPECT_EQ(format_consumer_record({10, 20}), "10:20");
  const ConsumerTimes times = parse_consumer_record("10:20");
  EXPECT_EQ(times.seen_ms, 10u);
  EXPECT_EQ(times.active_ms, 20u);
  // One piece is too few, so the readable 10 is not used either.
  EXPECT_EQ(parse_consumer_record("10").seen_ms, 0u);
  EXPECT_EQ(parse_consumer_record("x:5").seen_ms, 0u);
  EXPECT_EQ(parse_consumer_record("x:5").active_ms, 5u);
}

TEST(StreamPendingText, ReadsConsumerDeliveryTimeAndCount) {
  const PendingDelivery delivery{"alice", 1700000000000, 1};
  EXPECT_EQ(format_pending_record(delivery), "alice:1700000000000:1");
  auto parsed = parse_pending_record("alice:1700000000000:1:ignored");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->consumer, "alice");
  EXPECT_EQ(parsed->delivery_ms, 1700000000000u);
  EXPECT_EQ(parsed->delivery_count, 1u);
  // Two pieces give no record at all, unlike the meta, group and consumer texts, which fall back
  // to zeros.
  EXPECT_EQ(parse_pending_record("alice:5"), std::nullopt);
  // Three pieces are enough for a result, so the dereference holds even though neither number can
  // be read.
  EXPECT_EQ(parse_pending_record("alice:x:y")->delivery_ms, 0u);

  EXPECT_EQ(pending_consumer("alice:5:1"), "alice");
  // Without a ":" the whole text is the name; no complete record is needed.
  EXPECT_EQ(pending_consumer("alone"), "alone");
  EXPECT_EQ(pending_consumer(""), "");
}

TEST(StreamEntryText, KeepsPairsInOrderAndDropsAnOddPiece) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Repeated field names and an empty pair must survive, which is why the pairs are a list and not
  // a map.
  const Fields fields{{"f", "1"}, {"f", "2"}, {"", ""}};
  // The explicit length 9 keeps the NULs, since building from the bare literal would stop at the
  // first one. The literal is split because "\0" directly followed by "1" would be read as a
  // single octal escape. The empty pair adds only separators, and no NUL ends the text.
  EXPECT_EQ(format_entry_fields(fields), std::string("f\0"
                                                     "1\0"
                                                     "f\0"
                                                     "2\0"
                                                     "\0",
                                                     9));
  EXPECT_EQ(parse_entry_fields(format_entry_fields(fields)), fields);
  EXPECT_EQ(parse_entry_fields(std::string("a\0"
                                           "1\0"
                                           "b",
                                           5)),
            (Fields{{"a", "1"}}));
  EXPECT_EQ(parse_entry_fields(""), Fields{});
}

// A name's records are its own only when the rest of their key has the
// exact form: the records of stream "k:x" and of group "x" never mix.
TEST(StreamRecordKeys, RestsTellStreamsAndGroupsApart) {
  EXPECT_EQ(backend::group_key("k", "g"), "XG:k:g");
  EXPECT_EQ(backend::consumer_key("k", "g", "c"), "XC:k:g:c");
  EXPECT_EQ(backend::pending_key("k", "g", "5-0"), "XP:k:g:5-0");
  EXPECT_EQ(backend::stream_entry_key("k", "5-0"), "X:k:5-0");

  // A walk over "XG:k:" also meets "XG:k:x:g", the record of group "g" of stream "k:x"; its rest
  // "x:g" has to be rejected.
  EXPECT_TRUE(backend::is_name_rest("g"));
  EXPECT_FALSE(backend::is_name_rest("x:g"));
  EXPECT_TRUE(backend::is_pending_rest("5-0"));
  EXPECT_FALSE(backend::is_pending_rest("g:5-0"));
  EXPECT_FALSE(backend::is_pending_rest("_meta"));
  // The rest of a stream key is "_meta" or an id; "b:_meta" belongs to the stream "k:b".
  EXPECT_TRUE(backend::is_stream_rest("_meta"));
  EXPECT_FALSE(backend::is_stream_rest("b:_meta"));
  EXPECT_FALSE(backend::is_stream_rest("b:5-0"));
}

// Range reads sort by id, not by key text (10-0 sorts before 9-0 as text).
TEST(StreamRange, ReadsInIdOrder) {
  using testing::run;
  // Declared before `db`, so the database is destroyed first and the directory object after it.
  zelk::testing::TempDir dir;
  Backend db = Backend::open(dir.path() / "db1.zelk").value();
  ASSERT_TRUE(run(db.write([](backend::WriteTable& t) -> BackendResult<void> {
    // As key texts these sort 10-0, 11-0, 12-0, 9-0, 9-1, so a read in plain key order would fail
    // the checks below.
    for (std::string id : {"10-0", "9-0", "9-1", "11-0", "12-0"}) {
      if (auto done = t.insert("X:s:" + id, "f\0" + id); !done) return done;
    }
    if (auto done = t.insert("X:s:_meta", "12:0:5:5:9-0:0-0"); !done) return done;
    // This is entry 5-0 of the stream "s:1". It shares the prefix "X:s:" but must not turn up in
    // any result for "s".
    return t.insert("X:s:1:5-0", std::string("f\0other", 7));
  })));
  auto ids = [&](std::string start, std::string end, std::optional<std::uint64_t> count) {
    std::vector<std::string> out;
    const auto entries =
        run(db.read([&](backend::ReadTable& t) { return backend::read_stream_range(t, "s", start, end, count); }))
            .value();
    for (const auto& entry : entries) out.push_back(format_stream_id(entry.id));
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids("-", "+", std::nullopt), (Ids{"9-0", "9-1", "10-0", "11-0", "12-0"}));
  EXPECT_EQ(ids("9-1", "9-1", std::nullopt), Ids{"9-1"});
  // Unreadable bounds leave the range open at both ends, and the limit of 2 applies after sorting:
  // 9-0 and 9-1, not 10-0 and 11-0.
  EXPECT_EQ(ids("junk", "junk", 2), (Ids{"9-0", "9-1"}));
  // A count of 0 asks for nothing; only an absent count means no limit.
  EXPECT_EQ(ids("10", "+", 0), Ids{});
  auto first = run(db.write([](backend::WriteTable& t) { return first_stream_entry_id(t, "s"); })).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(format_stream_id(*first), "9-0");
}

}  // namespace
}  // namespace nuvrakv
