// The stream commands against a real database file: the records they leave
// behind, what one transaction keeps or drops, and the record keys of one
// name that must stay apart from another's. The replies of each command are
// tabled end to end (tests/e2e/test_streams.py).

#include "src/nuvrakv_server/server/commands/streams.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/server/commands/keys.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;
using Args = std::vector<std::string>;

RespValue bulk(std::string text) { return RespValue::bulk(std::move(text)); }
RespValue integer(std::int64_t value) { return RespValue::integer(value); }
RespValue err(std::string text) { return protocol::error_reply(text); }
RespValue array(std::vector<RespValue> elements) { return RespValue::array(std::move(elements)); }
// Mirrors one element of entries_to_reply: the id, then a flat array of alternating fields and
// values.
RespValue entry(std::string id, std::vector<std::string> fields) {
  return array({bulk(std::move(id)), protocol::bulk_array_reply(fields)});
}

class StreamCommands : public ::testing::Test {
 protected:
  // The test framework builds a new fixture object for each test, so the database is opened anew
  // before each body runs.
  StreamCommands() { fixture_.open_database(); }

  // The arguments leave out the command name: the handlers expect the key, or the subcommand, at
  // index 0.
  RespValue call(AsyncHandler handler, Args args) { return fixture_.call(handler, std::move(args)); }

  // Goes through XADD itself, so the meta record is kept up to date as well. A failed assertion
  // here leaves only this helper, and the calling test runs on.
  void add(std::string key, std::string id, std::vector<std::string> pairs = {"f", "v"}) {
    Args args{std::move(key), std::move(id)};
    args.insert(args.end(), pairs.begin(), pairs.end());
    // XADD answers a bulk string only when the entry was stored; a refusal is an error reply.
    ASSERT_TRUE(call(handle_xadd, std::move(args)).is<protocol::BulkString>());
  }

  // The stored text of one record, as the commands left it.
  std::optional<std::string> record(std::string key) {
    // Reads the table beneath the store, so the text is seen as stored, with values still
    // enciphered.
    auto got = testing::run(
        testing::raw_backend(*fixture_.database).read([&](backend::ReadTable& table) { return table.get(key); }));
    EXPECT_TRUE(got) << got.error().text();
    // A failed read also gives nullopt, as an absent record does, but the expectation above has
    // already failed the test by then.
    return got ? *got : std::nullopt;
  }

  // Every record key beginning with `prefix`, in table order.
  std::vector<std::string> keys_under(std::string prefix) {
    auto got = testing::run(testing::raw_backend(*fixture_.database).read([&](backend::ReadTable& table) {
      std::vector<std::string> keys;
      auto walked = table.walk_prefix(prefix, [&](std::string& key, std::string&) {
        keys.push_back(key);
        return backend::Walk::Continue;
      });
      return walked ? BackendResult<std::vector<std::string>>(keys) : std::unexpected(walked.error());
    }));
    // The marker keeps a failed walk from passing for an empty table, which several tests expect.
    return got.value_or(std::vector<std::string>{"<walk failed>"});
  }

  // Writes a raw record past the handlers, with no prefix check, no enciphering and no change to a
  // stream's meta. Tests use it for records the commands would not produce themselves.
  void put(std::string key, std::string value) {
    auto done = testing::run(testing::raw_backend(*fixture_.database).write(
        [&](backend::WriteTable& table) { return table.insert(key, value); }));
    ASSERT_TRUE(done) << done.error().text();
  }

  testing::CommandFixture fixture_;
};

TEST_F(StreamCommands, AppendWritesTheEntryEncipheredAndTheMeta) {
  // The same field name is given twice on purpose: both pairs must survive, in order, rather than
  // the second replacing the first.
  EXPECT_EQ(call(handle_xadd, {"s", "5-0", "a", "plain-one", "a", "plain-two"}), bulk("5-0"));
  // Read from the left: the last id as milliseconds and sequence (5 and 0), the length 1, the
  // entries ever added 1, the oldest id 5-0 and the highest trimmed id, still 0-0.
  EXPECT_EQ(record("X:s:_meta"), "5:0:1:1:5-0:0-0");
  const std::string stored = record("X:s:5-0").value_or("");
  // Field names are stored readable, so they can be compared without deciphering.
  const auto fields = parse_entry_fields(stored);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].first, "a");
  EXPECT_EQ(fields[1].first, "a");
  // Both values begin with "plain", so finding that text in the record would mean a value was
  // written in clear.
  EXPECT_EQ(stored.find("plain"), std::string::npos);
  EXPECT_EQ(call(handle_xrange, {"s", "-", "+"}), array({entry("5-0", {"a", "plain-one", "a", "plain-two"})}));

  // With "7-*" the milliseconds are given and the sequence is chosen. The last id is 5-0, so 7 is
  // a new millisecond and its sequence starts at 0.
  EXPECT_EQ(call(handle_xadd, {"s", "7-*", "b", "x"}), bulk("7-0"));
  // The last id, length and total move on, while the oldest id stays 5-0.
  EXPECT_EQ(record("X:s:_meta"), "7:0:2:2:5-0:0-0");
}

TEST_F(StreamCommands, RefusedAppendsWriteNothing) {
  // The explicit length 8 keeps the NUL and what follows it; without it the string would end at
  // "bad". The bad name is in the second pair, so the valid first pair must not be stored either.
  EXPECT_EQ(call(handle_xadd, {"s", "1-0", "ok", "1", std::string("bad\0name", 8), "2"}),
            err("ERR field names must not contain NUL bytes"));
  // The id 0-0 is refused even though the stream does not exist yet, because a new id must be
  // greater than the initial 0-0.
  EXPECT_EQ(call(handle_xadd, {"s", "0-0", "f", "v"}),
            err("ERR The ID specified in XADD is equal or smaller than the target stream top item"));
  EXPECT_EQ(call(handle_xadd, {"s", "nope", "f", "v"}), err("ERR Invalid stream ID"));
  // Not even a meta record may remain, or a refused append would have created the stream.
  EXPECT_EQ(keys_under("X:"), std::vector<std::string>{});

  // As an id, "+" is the largest one there is, so the "*" after it has no greater id to choose.
  add("s", "+");
  EXPECT_EQ(call(handle_xadd, {"s", "*", "f", "v"}),
            err("ERR The stream has exhausted the last possible ID, unable to add more items"));
  EXPECT_EQ(call(handle_xlen, {"s"}), integer(1));
}

TEST_F(StreamCommands, TrimRemovesTheOldestByIdAndKeepsTheStream) {
  // The ids 9-0 and 10-0 sort differently as text and as numbers. Trimming in text order would
  // remove 1-0, 10-0 and 11-0 and wrongly keep 9-0.
  for (const char* id : {"1-0", "9-0", "10-0", "11-0", "12-0"}) add("s", id);
  EXPECT_EQ(call(handle_xtrim, {"s", "MAXLEN", "2"}), integer(3));
  // Table order is byte order, and the underscore sorts after the digits, so the meta record comes
  // last.
  EXPECT_EQ(keys_under("X:s:"), (std::vector<std::string>{"X:s:11-0", "X:s:12-0", "X:s:_meta"}));
  // The length drops to 2 while the total added stays 5; the oldest id is now 11-0 and the highest
  // trimmed one 10-0.
  EXPECT_EQ(record("X:s:_meta"), "12:0:2:5:11-0:10-0");

  EXPECT_EQ(call(handle_xtrim, {"s", "maxlen", "~", "2"}), integer(0));
  // A trim that removes nothing leaves the meta record as it was.
  EXPECT_EQ(record("X:s:_meta"), "12:0:2:5:11-0:10-0");
  EXPECT_EQ(call(handle_xtrim, {"s", "MAXLEN", "0"}), integer(2));
  // Emptying the stream resets the oldest id to 0-0 but keeps the last id 12-0 and the total of 5.
  EXPECT_EQ(record("X:s:_meta"), "12:0:0:5:0-0:12-0");
  // The stream holds no entry now, yet 12-0 is refused: new ids are compared with the remembered
  // last id, not with what is still stored.
  EXPECT_EQ(call(handle_xadd, {"s", "12-0", "f", "v"}),
            err("ERR The ID specified in XADD is equal or smaller than the target stream top item"));
}

TEST_F(StreamCommands, GroupRecordsStartWhereCreateSays) {
  // The sequence 3 is not zero, so the start "$" can be told from one that kept only the
  // milliseconds.
  add("s", "7-3");
  struct Case {
    std::string group;
    std::string start;
    std::string stored;
  };
  // A group record holds the last delivered id and the number of entries delivered. "$" takes the
  // stream's last id, a bare 5 means 5-0, unreadable text falls back to 0-0, and 3-* takes the
  // largest sequence, so delivery would go on after all of millisecond 3.
  for (const Case& c : {Case{"g", "$", "7-3:0"}, Case{"g2", "0", "0-0:0"}, Case{"g3", "5", "5-0:0"},
                        Case{"g4", "abc", "0-0:0"}, Case{"g5", "3-*", "3-18446744073709551615:0"}}) {
    EXPECT_EQ(call(handle_xgroup, {"CREATE", "s", c.group, c.start}), protocol::ok_reply()) << c.group;
    EXPECT_EQ(record("XG:s:" + c.group), c.stored) << c.group;
  }
  // Subcommand and option are accepted in lower case. The new stream has a meta record but no
  // entries, so "$" resolves to 0-0.
  EXPECT_EQ(call(handle_xgroup, {"create", "fresh", "g", "$", "mkstream"}), protocol::ok_reply());
  EXPECT_EQ(record("X:fresh:_meta"), "0:0:0:0:0-0:0-0");
  EXPECT_EQ(record("XG:fresh:g"), "0-0:0");
  EXPECT_EQ(call(handle_xgroup, {"CREATE", "fresh", "g", "5", "MKSTREAM"}),
            err("BUSYGROUP Consumer Group name already exists"));
  // The refused second CREATE asked for start 5; the record still shows the first start, so an
  // existing group is not moved.
  EXPECT_EQ(record("XG:fresh:g"), "0-0:0");
  // An unknown option word does not count as MKSTREAM: the missing key is reported and no stream
  // is created.
  EXPECT_EQ(call(handle_xgroup, {"CREATE", "none", "g", "$", "NOSUCHWORD"}),
            err("ERR The XGROUP subcommand requires the key to exist"));
  EXPECT_EQ(record("X:none:_meta"), std::nullopt);
}

TEST_F(StreamCommands, DeliveryWritesPendingGroupAndConsumerRecords) {
  for (const char* id : {"1-0", "2-0", "3-0"}) add("s", id);
  ASSERT_EQ(call(handle_xgroup, {"CREATE", "s", "g", "0"}), protocol::ok_reply());
  // The clock is not under the test's control, so the delivery time is bracketed by one reading
  // before the call and one after it.
  const std::uint64_t before = now_millis();
  const RespValue delivered = call(handle_xreadgroup, {"GROUP", "g", "c", "COUNT", "2", "STREAMS", "s", ">"});
  const std::uint64_t after = now_millis();
  EXPECT_EQ(delivered, array({array({bulk("s"), array({entry("1-0", {"f", "v"}), entry("2-0", {"f", "v"})})})}));
  // COUNT 2 stops the group at 2-0 with two entries delivered, leaving 3-0 for the NOACK read
  // below.
  EXPECT_EQ(record("XG:s:g"), "2-0:2");
  for (const char* id : {"1-0", "2-0"}) {
    // An absent record becomes empty text, which must fail to parse, so the assertion below covers
    // a missing record too.
    auto pending = parse_pending_record(record(std::string("XP:s:g:") + id).value_or(""));
    ASSERT_TRUE(pending) << id;
    EXPECT_EQ(pending->consumer, "c");
    EXPECT_EQ(pending->delivery_count, 1u);
    EXPECT_GE(pending->delivery_ms, before);
    EXPECT_LE(pending->delivery_ms, after);
  }
  const ConsumerTimes seen = parse_consumer_record(record("XC:s:g:c").value_or(""));
  EXPECT_GE(seen.seen_ms, before);
  // A read that delivers entries sets both times from the same clock reading.
  EXPECT_EQ(seen.seen_ms, seen.active_ms);

  // NOACK advances the group without a pending record.
  EXPECT_EQ(call(handle_xreadgroup, {"GROUP", "g", "c", "NOACK", "STREAMS", "s", ">"}),
            array({array({bulk("s"), array({entry("3-0", {"f", "v"})})})}));
  // The entry delivered without a pending record is still counted, taking the figure from 2 to 3.
  EXPECT_EQ(record("XG:s:g"), "3-0:3");
  EXPECT_EQ(record("XP:s:g:3-0"), std::nullopt);
  // Nothing new: the group record is written back unchanged.
  EXPECT_EQ(call(handle_xreadgroup, {"GROUP", "g", "c", "STREAMS", "s", ">"}), RespValue::null_bulk());
  EXPECT_EQ(record("XG:s:g"), "3-0:3");
}

// Stream "a" has the group and comes first, so its delivery could already be under way when "b"
// turns out to have none. The checks show that the whole read is dropped, not just the part for
// "b".
TEST_F(StreamCommands, NoGroupOnAnyStreamLeavesNothingOfTheRead) {
  add("a", "1-0");
  add("b", "1-0");
  ASSERT_EQ(call(handle_xgroup, {"CREATE", "a", "g", "0"}), protocol::ok_reply());
  EXPECT_EQ(call(handle_xreadgroup, {"GROUP", "g", "c", "STREAMS", "a", "b", ">", ">"}),
            err("NOGROUP No such key 'b' or consumer group 'g' in XREADGROUP"));
  // Had the delivery on "a" been kept, this would read 1-0:1, and the client would never have seen
  // that entry.
  EXPECT_EQ(record("XG:a:g"), "0-0:0");
  EXPECT_EQ(keys_under("XC:"), std::vector<std::string>{});
  EXPECT_EQ(keys_under("XP:"), std::vector<std::string>{});
}

TEST_F(StreamCommands, HistorySkipsTrimmedEntriesAndKeepsTheirPendingRecords) {
  for (const char* id : {"1-0", "2-0", "3-0"}) add("s", id);
  ASSERT_EQ(call(handle_xgroup, {"CREATE", "s", "g", "0"}), protocol::ok_reply());
  ASSERT_TRUE(call(handle_xreadgroup, {"GROUP", "g", "c", "STREAMS", "s", ">"}).is<protocol::Array>());
  // Trimming removes 1-0 and 2-0 from the stream while both are still pending for consumer "c".
  ASSERT_EQ(call(handle_xtrim, {"s", "MAXLEN", "1"}), integer(2));
  // With an id in place of ">" the read returns what is already pending for the consumer after
  // that id, not new entries.
  EXPECT_EQ(call(handle_xreadgroup, {"GROUP", "g", "c", "STREAMS", "s", "0"}),
            array({array({bulk("s"), array({entry("3-0", {"f", "v"})})})}));
  // The two trimmed entries stay pending, although the reply above could not show them.
  EXPECT_EQ(keys_under("XP:s:g:").size(), 3u);
  // COUNT counts what is shown, not the trimmed ids before it.
  EXPECT_EQ(call(handle_xreadgroup, {"GROUP", "g", "c", "COUNT", "1", "STREAMS", "s", "0"}),
            array({array({bulk("s"), array({entry("3-0", {"f", "v"})})})}));
}

TEST_F(StreamCommands, DestroyRemovesOnlyTheGroupsOwnRecords) {
  add("s", "1-0");
  add("s:g", "1-0");
  // Both streams get the same group and consumer names, so their records differ only by the extra
  // "g" in the key.
  for (const char* key : {"s", "s:g"}) {
    ASSERT_EQ(call(handle_xgroup, {"CREATE", key, "g", "0"}), protocol::ok_reply());
    ASSERT_TRUE(call(handle_xreadgroup, {"GROUP", "g", "c", "STREAMS", key, ">"}).is<protocol::Array>());
  }
  // Stream "s:g" group "g" keeps its records under XC:s:g:g: and XP:s:g:g:,
  // which also begin with the consumer and pending prefixes of "s" "g".
  EXPECT_EQ(call(handle_xgroup, {"DESTROY", "s", "g"}), integer(1));
  // The key XG:s:g is itself the beginning of XG:s:g:g, so the group record has to be removed by
  // its exact key.
  EXPECT_EQ(keys_under("XG:"), std::vector<std::string>{"XG:s:g:g"});
  EXPECT_EQ(keys_under("XC:"), std::vector<std::string>{"XC:s:g:g:c"});
  // Deleting whatever starts with XP:s:g: would have taken this record along.
  EXPECT_EQ(keys_under("XP:"), std::vector<std::string>{"XP:s:g:g:1-0"});
  // Destroying a group that is already gone is not an error; the reply is 0.
  EXPECT_EQ(call(handle_xgroup, {"DESTROY", "s", "g"}), integer(0));
}

TEST_F(StreamCommands, ReportsNeverCountAnotherStreamsRecords) {
  // Stream "k" with group "x" and the stream "k:x" share their key beginnings: X:k:x:1-0 starts
  // with X:k:, and XG:k:x:g starts with XG:k:x.
  add("k", "1-0");
  add("k:x", "1-0");
  add("k:x", "2-0");
  ASSERT_EQ(call(handle_xgroup, {"CREATE", "k", "x", "0"}), protocol::ok_reply());
  ASSERT_EQ(call(handle_xgroup, {"CREATE", "k:x", "g", "0"}), protocol::ok_reply());
  // This gives "k:x" a consumer and two pending entries, filed under XC:k:x:g: and XP:k:x:g:,
  // inside the prefixes of stream "k" and group "x".
  ASSERT_TRUE(call(handle_xreadgroup, {"GROUP", "g", "c", "STREAMS", "k:x", ">"}).is<protocol::Array>());

  // A count over the prefix X:k: would also meet the two entries of "k:x" and give 3.
  EXPECT_EQ(call(handle_xlen, {"k"}), integer(1));
  EXPECT_EQ(call(handle_xrange, {"k", "-", "+"}), array({entry("1-0", {"f", "v"})}));
  EXPECT_EQ(call(handle_xinfo, {"STREAM", "k"}),
            array({bulk("length"), integer(1), bulk("groups"), integer(1), bulk("last-generated-id"), bulk("1-0"),
                   bulk("entries-added"), integer(1)}));
  // Exactly one group is listed: "g" of stream "k:x" must show up neither as a group of "k" nor in
  // the consumer and pending figures of "x".
  EXPECT_EQ(call(handle_xinfo, {"GROUPS", "k"}),
            array({array({bulk("name"), bulk("x"), bulk("consumers"), integer(0), bulk("pending"), integer(0),
                          bulk("last-delivered-id"), bulk("0-0")})}));
  EXPECT_EQ(call(handle_xinfo, {"CONSUMERS", "k", "x"}), array({}));
  EXPECT_EQ(call(handle_xpending, {"k", "x"}),
            array({integer(0), RespValue::null_bulk(), RespValue::null_bulk(), RespValue::null_bulk()}));
  EXPECT_EQ(call(handle_xpending, {"k", "x", "-", "+", "10"}), array({}));
  // The stream that owns the records does count them: two pending from 1-0 to 2-0, both held by
  // "c". The count per consumer is sent as text.
  EXPECT_EQ(call(handle_xpending, {"k:x", "g"}),
            array({integer(2), bulk("1-0"), bulk("2-0"), array({protocol::bulk_array_reply({"c", "2"})})}));
}

// Only a database never written to has no table at all; an emptied one
// holds no group either.
TEST_F(StreamCommands, PendingSummaryIsEmptyOnlyWhereNothingWasEverWritten) {
  const RespValue empty =
      array({integer(0), RespValue::null_bulk(), RespValue::null_bulk(), RespValue::null_bulk()});
  const RespValue no_group = err("NOGROUP No such key 's' or consumer group 'g'");
  // Same request, different answers: before the first write it gives the empty summary, later the
  // missing group is an error.
  EXPECT_EQ(call(handle_xpending, {"s", "g"}), empty);
  put("k", "v");
  ASSERT_EQ(call(handle_del, {"k"}), integer(1));
  // Confirms that the table holds no record, so the changed answer below comes from the table
  // existing and not from leftover data.
  EXPECT_EQ(keys_under(""), std::vector<std::string>{});
  EXPECT_EQ(call(handle_xpending, {"s", "g"}), no_group);
  put("k", "v");
  // Flushing must not bring back the state of a database that was never written to.
  ASSERT_TRUE(testing::run(fixture_.database->flush_all()));
  EXPECT_EQ(call(handle_xpending, {"s", "g"}), no_group);
}

TEST_F(StreamCommands, NamesWithTheSeparatorAreRefusedBeforeAnyLookup) {
  const RespValue refused = err("ERR group and consumer names must not contain ':'");
  struct Case {
    AsyncHandler handler;
    Args args;
  };
  // No case has an existing stream, so a handler that looked up the key first would answer with
  // something else, such as NOGROUP. The separator is tried in group names and in consumer names.
  const Case cases[] = {
      {handle_xgroup, {"CREATE", "missing", "a:b", "$"}},
      {handle_xgroup, {"DESTROY", "missing", "a:b"}},
      {handle_xgroup, {"CREATECONSUMER", "missing", "g", "c:d"}},
      {handle_xgroup, {"DELCONSUMER", "missing", "a:b", "c"}},
      {handle_xreadgroup, {"GROUP", "a:b", "c", "STREAMS", "missing", ">"}},
      {handle_xreadgroup, {"GROUP", "g", "c:d", "STREAMS", "missing", ">"}},
      {handle_xack, {"missing", "a:b", "1-0"}},
      {handle_xpending, {"missing", "a:b"}},
      {handle_xpending, {"missing", "g", "-", "+", "10", "c:d"}},
      {handle_xinfo, {"CONSUMERS", "missing", "a:b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.handler, c.args), refused) << c.args[0] << " " << c.args[1];
  // None of the refused calls may leave a stream, group or consumer behind.
  EXPECT_EQ(keys_under(""), std::vector<std::string>{});
}

TEST_F(StreamCommands, ReservedNamesAreRefusedAndOldOnesStillFlush) {
  const RespValue refused = err("ERR key uses a reserved prefix");
  struct Case {
    AsyncHandler handler;
    Args args;
  };
  // These are the beginnings of the store's own record keys, so a user key such as "X:k" could be
  // mistaken for a record of stream "k".
  for (const std::string key : {"TTL:k", "H:k", "S:k", "L:k", "X:k", "XG:k", "XC:k", "XP:k"}) {
    // In the XREAD case the reserved key comes second, after an ordinary one, so checking only the
    // first key would not pass. The CREATE case has MKSTREAM, which would otherwise make the
    // stream.
    const Case cases[] = {
        {handle_xadd, {key, "*", "f", "v"}},
        {handle_xlen, {key}},
        {handle_xrange, {key, "-", "+"}},
        {handle_xrevrange, {key, "+", "-"}},
        {handle_xtrim, {key, "MAXLEN", "0"}},
        {handle_xread, {"STREAMS", "plain", key, "0", "0"}},
        {handle_xgroup, {"CREATE", key, "g", "$", "MKSTREAM"}},
        {handle_xgroup, {"DESTROY", key, "g"}},
        {handle_xgroup, {"CREATECONSUMER", key, "g", "c"}},
        {handle_xgroup, {"DELCONSUMER", key, "g", "c"}},
        {handle_xreadgroup, {"GROUP", "g", "c", "STREAMS", key, ">"}},
        {handle_xack, {key, "g", "1-0"}},
        {handle_xpending, {key, "g"}},
        {handle_xinfo, {"STREAM", key}},
        {handle_xinfo, {"GROUPS", key}},
        {handle_xinfo, {"CONSUMERS", key, "g"}},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.handler, c.args), refused) << key << " " << c.args[0];
  }
  EXPECT_EQ(keys_under(""), std::vector<std::string>{});

  // A stream stored under such a name before stays until FLUSHDB's flush.
  put("X:H:k:_meta", "1:0:1:1:1-0:0-0");
  // The length 3 keeps the NUL between field and value. The value is in clear, which does not
  // matter here because the record is only flushed, not read.
  put("X:H:k:1-0", std::string("f\0v", 3));
  ASSERT_TRUE(testing::run(fixture_.database->flush_all()));
  EXPECT_EQ(keys_under(""), std::vector<std::string>{});
}

TEST_F(StreamCommands, ConsumersAreMadeAndRemovedWithTheirPendingEntries) {
  for (const char* id : {"1-0", "2-0", "3-0"}) add("s", id);
  ASSERT_EQ(call(handle_xgroup, {"CREATE", "s", "g", "0"}), protocol::ok_reply());
  // The reply is 1 for a new consumer and 0 for one that exists; neither is an error.
  EXPECT_EQ(call(handle_xgroup, {"CREATECONSUMER", "s", "g", "idle"}), integer(1));
  EXPECT_EQ(call(handle_xgroup, {"createconsumer", "s", "g", "idle"}), integer(0));
  EXPECT_EQ(call(handle_xgroup, {"CREATECONSUMER", "s", "nogroup", "c"}),
            err("NOGROUP No such key 's' or consumer group 'nogroup'"));
  // Consumer "a" takes 1-0 and 2-0, which leaves 3-0 for "b".
  ASSERT_TRUE(call(handle_xreadgroup, {"GROUP", "g", "a", "COUNT", "2", "STREAMS", "s", ">"}).is<protocol::Array>());
  ASSERT_TRUE(call(handle_xreadgroup, {"GROUP", "g", "b", "STREAMS", "s", ">"}).is<protocol::Array>());

  // The reply is the number of pending entries dropped with the consumer, not the number of
  // consumers removed.
  EXPECT_EQ(call(handle_xgroup, {"DELCONSUMER", "s", "g", "a"}), integer(2));
  EXPECT_EQ(keys_under("XP:s:g:"), std::vector<std::string>{"XP:s:g:3-0"});
  // The consumer "idle" never read anything, yet keeps its record: only "a" was removed.
  EXPECT_EQ(keys_under("XC:s:g:"), (std::vector<std::string>{"XC:s:g:b", "XC:s:g:idle"}));
  // A consumer that is gone gives 0, whereas a group that is missing gives an error below.
  EXPECT_EQ(call(handle_xgroup, {"DELCONSUMER", "s", "g", "a"}), integer(0));
  EXPECT_EQ(call(handle_xgroup, {"DELCONSUMER", "s", "nogroup", "a"}),
            err("NOGROUP No such key 's' or consumer group 'nogroup'"));
}

TEST_F(StreamCommands, DamagedRecordsReadWithDefaults) {
  add("s", "1-0");
  ASSERT_EQ(call(handle_xgroup, {"CREATE", "s", "g", "0"}), protocol::ok_reply());
  // One hour ahead, in milliseconds. A time in the future would make the idle time negative, so it
  // shows whether that is held at 0.
  const std::uint64_t later = now_millis() + 3'600'000;
  put("XC:s:g:future", std::to_string(later) + ":" + std::to_string(later));
  put("XC:s:g:bare", "no-times");
  // A pending value holds the consumer, the delivery time and the delivery count. The next record
  // has only the first of these.
  put("XP:s:g:9-0", "future:" + std::to_string(later) + ":1");
  put("XP:s:g:10-0", "lonely");
  const RespValue consumers = call(handle_xinfo, {"CONSUMERS", "s", "g"});
  // A reference into the reply, so the reply is kept in a named variable for as long as the rows
  // are used.
  const auto& rows = *consumers.get_if<protocol::Array>()->elements;
  ASSERT_EQ(rows.size(), 2u);
  const auto& bare = *rows[0].get_if<protocol::Array>()->elements;
  EXPECT_EQ(bare[1], bulk("bare"));
  // Index 5 is the idle time. Unreadable times count as 0, so it is the whole clock value: at
  // least the reading taken above, which is later less the hour.
  EXPECT_GE(bare[5].get_if<protocol::Integer>()->value, static_cast<std::int64_t>(later - 3'600'000));
  EXPECT_EQ(rows[1], array({bulk("name"), bulk("future"), bulk("pending"), integer(1), bulk("idle"), integer(0)}));

  // A value without the delivery fields counts, but cannot be listed.
  EXPECT_EQ(call(handle_xpending, {"s", "g", "-", "+", "10"}),
            array({array({bulk("9-0"), bulk("future"), integer(0), integer(1)})}));
  const RespValue summary = call(handle_xpending, {"s", "g"});
  const auto& figures = *summary.get_if<protocol::Array>()->elements;
  // The record "lonely" is included here, though the listing above left it out.
  EXPECT_EQ(figures[0], integer(2));
  // The bounds follow the numbers in the ids: as text 10-0 would sort before 9-0 and the two would
  // change places.
  EXPECT_EQ(figures[1], bulk("9-0"));
  EXPECT_EQ(figures[2], bulk("10-0"));
}

TEST_F(StreamCommands, AnUndecipherableValueFailsTheWholeRead) {
  add("s", "1-0");
  // The field name f, the NUL and the 17 characters of the value make 19 bytes. The value was
  // never enciphered, so deciphering it must fail.
  put("X:s:2-0", std::string("f\0not-a-cipher-text", 19));
  for (AsyncHandler handler : {handle_xrange, handle_xrevrange}) {
    // XREVRANGE takes the upper bound first, so the bounds are exchanged to cover the whole stream
    // with both handlers.
    const RespValue reply =
        call(handler, {"s", handler == handle_xrange ? "-" : "+", handler == handle_xrange ? "+" : "-"});
    ASSERT_TRUE(reply.is<protocol::Error>());
    EXPECT_TRUE(reply.get_if<protocol::Error>()->text.starts_with("ERR ")) << reply.get_if<protocol::Error>()->text;
  }
  // The first entry is readable, yet the reply is an error: no partial result is returned.
  EXPECT_TRUE(call(handle_xread, {"STREAMS", "s", "0"}).is<protocol::Error>());
  // Only the entries kept by COUNT are deciphered.
  EXPECT_EQ(call(handle_xrange, {"s", "-", "+", "COUNT", "1"}), array({entry("1-0", {"f", "v"})}));

  // A delivery stands even when its reply cannot be deciphered.
  ASSERT_EQ(call(handle_xgroup, {"CREATE", "s", "g", "0"}), protocol::ok_reply());
  EXPECT_TRUE(call(handle_xreadgroup, {"GROUP", "g", "c", "STREAMS", "s", ">"}).is<protocol::Error>());
  // The group has moved past both entries, so another read with ">" would not deliver them again.
  EXPECT_EQ(record("XG:s:g"), "2-0:2");
  // Both entries are pending, the unreadable one included, because the records were written before
  // deciphering was tried.
  EXPECT_EQ(keys_under("XP:s:g:").size(), 2u);
}

}  // namespace
}  // namespace nuvrakv::server
