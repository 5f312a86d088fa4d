// The consumer-group commands of streams.h.

#include <initializer_list>

#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"
#include "src/nuvrakv_server/server/commands/stream_reads.h"
#include "src/nuvrakv_server/server/commands/streams.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// Group and consumer names are pieces of record keys, where ":" separates:
// a name holding one would share its records' keys with another stream's.
std::optional<RespValue> refuse_separator_in(std::initializer_list<std::string_view> names) {
  // An empty name passes, which XPENDING relies on when no consumer is given.
  for (std::string_view name : names) {
    if (name.find(':') != std::string_view::npos) {
      return protocol::error_reply("ERR group and consumer names must not contain ':'");
    }
  }
  return std::nullopt;
}

// RESP integers are signed 64-bit numbers, so a value must stay below 2^63 to keep its sign. Being
// a plain function, this can also be handed to backend_reply as the converter.
RespValue integer_reply(std::uint64_t value) { return RespValue::integer(static_cast<std::int64_t>(value)); }

// The arguments are the subcommand, the key, the group and the start ID, then optionally MKSTREAM.
asio::awaitable<RespValue> xgroup_create(CommandContext& context) {
  const auto& args = context.args;
  // Has to come first, because the lines below index up to args[3].
  if (args.size() < 4) co_return wrong_arguments_reply("XGROUP CREATE");
  if (uses_reserved_prefix(args[1])) co_return reserved_prefix_reply();
  if (auto refusal = refuse_separator_in({args[2]})) co_return std::move(*refusal);
  // The option is looked for in this one place; another word here, or words after it, have no
  // effect.
  const bool make_stream = args.size() >= 5 && is_option(args[4], "MKSTREAM");
  // The start ID goes on as text, so a malformed one is not refused here but left to the store.
  auto created = co_await context.store->create_group(args[1], args[2], args[3], make_stream);
  if (!created) co_return backend_error_reply(created.error());
  co_return protocol::ok_reply();
}

asio::awaitable<RespValue> xgroup_destroy(CommandContext& context) {
  const auto& args = context.args;
  if (args.size() < 3) co_return wrong_arguments_reply("XGROUP DESTROY");
  if (uses_reserved_prefix(args[1])) co_return reserved_prefix_reply();
  if (auto refusal = refuse_separator_in({args[2]})) co_return std::move(*refusal);
  auto result = co_await context.store->destroy_group(args[1], args[2]);
  // A group that was not there is answered with 0, not with an error.
  co_return backend_reply(result, [](bool existed) { return RespValue::integer(existed ? 1 : 0); });
}

asio::awaitable<RespValue> xgroup_create_consumer(CommandContext& context) {
  const auto& args = context.args;
  if (args.size() < 4) co_return wrong_arguments_reply("XGROUP CREATECONSUMER");
  if (uses_reserved_prefix(args[1])) co_return reserved_prefix_reply();
  // Both names are checked, since either one may become a piece of a record key.
  if (auto refusal = refuse_separator_in({args[2], args[3]})) co_return std::move(*refusal);
  auto result = co_await context.store->create_consumer(args[1], args[2], args[3]);
  // 1 tells that the consumer was created by this call, 0 that it was not.
  co_return backend_reply(result, [](bool created) { return RespValue::integer(created ? 1 : 0); });
}

asio::awaitable<RespValue> xgroup_delete_consumer(CommandContext& context) {
  const auto& args = context.args;
  if (args.size() < 4) co_return wrong_arguments_reply("XGROUP DELCONSUMER");
  if (uses_reserved_prefix(args[1])) co_return reserved_prefix_reply();
  if (auto refusal = refuse_separator_in({args[2], args[3]})) co_return std::move(*refusal);
  auto result = co_await context.store->delete_consumer(args[1], args[2], args[3]);
  // The store returns a number here rather than a flag, and it is passed on as it is.
  co_return backend_reply(result, integer_reply);
}

// Replies with four elements: the total, the smallest and largest pending IDs, and the consumers
// with their counts.
RespValue pending_summary_reply(const backend::PendingSummary& summary) {
  // The IDs are optional; an absent one becomes a null bulk, so the reply keeps its four
  // positions.
  auto id_reply = [](const std::optional<StreamId>& id) {
    return id ? RespValue::bulk(format_stream_id(*id)) : RespValue::null_bulk();
  };
  // Without consumers the last element is a null bulk, not an empty array.
  RespValue consumers = RespValue::null_bulk();
  if (!summary.consumers.empty()) {
    std::vector<RespValue> pairs;
    for (const auto& [name, count] : summary.consumers) {
      // Each count is sent as text, unlike the total: a consumer c with 3 entries becomes the pair
      // "c", "3".
      pairs.push_back(RespValue::array({RespValue::bulk(name), RespValue::bulk(std::to_string(count))}));
    }
    consumers = RespValue::array(std::move(pairs));
  }
  return RespValue::array(
      {integer_reply(summary.total), id_reply(summary.smallest), id_reply(summary.largest), std::move(consumers)});
}

// Each entry is an array of its ID, its consumer, the idle time in milliseconds and the delivery
// count. Clients tell these apart by position alone, so the order must stay.
RespValue pending_entries_reply(const std::vector<backend::PendingEntry>& entries) {
  std::vector<RespValue> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    out.push_back(RespValue::array({RespValue::bulk(format_stream_id(entry.id)), RespValue::bulk(entry.consumer),
                                    integer_reply(entry.idle_ms), integer_reply(entry.delivery_count)}));
  }
  return RespValue::array(std::move(out));
}

// Names and values alternate in one flat array, so each label has to stay directly before its
// value.
RespValue stream_info_reply(const backend::StreamInfo& info) {
  return RespValue::array({RespValue::bulk("length"), integer_reply(info.meta.length), RespValue::bulk("groups"),
                           integer_reply(info.groups), RespValue::bulk("last-generated-id"),
                           RespValue::bulk(format_stream_id(info.meta.last_id)), RespValue::bulk("entries-added"),
                           integer_reply(info.meta.entries_added)});
}

// One flat array of alternating names and values for each group, in the order the store gave them;
// no groups make an empty array.
RespValue group_infos_reply(const std::vector<backend::GroupInfo>& groups) {
  std::vector<RespValue> out;
  for (const auto& group : groups) {
    out.push_back(RespValue::array({RespValue::bulk("name"), RespValue::bulk(group.name), RespValue::bulk("consumers"),
                                    integer_reply(group.consumers), RespValue::bulk("pending"),
                                    integer_reply(group.pending), RespValue::bulk("last-delivered-id"),
                                    RespValue::bulk(format_stream_id(group.last_delivered))}));
  }
  return RespValue::array(std::move(out));
}

// Built like the group replies, one inner array for each consumer, with the idle time in
// milliseconds.
RespValue consumer_infos_reply(const std::vector<backend::ConsumerInfo>& consumers) {
  std::vector<RespValue> out;
  for (const auto& consumer : consumers) {
    out.push_back(
        RespValue::array({RespValue::bulk("name"), RespValue::bulk(consumer.name), RespValue::bulk("pending"),
                          integer_reply(consumer.pending), RespValue::bulk("idle"), integer_reply(consumer.idle_ms)}));
  }
  return RespValue::array(std::move(out));
}

}  // namespace

asio::awaitable<RespValue> handle_xgroup(CommandContext& context) {
  // Reads the first argument unchecked, so the caller must ensure there is one. The other
  // arguments are counted by the branch that is chosen, as the subcommands need different numbers.
  const std::string sub = option_word(context.args[0]);
  if (sub == "CREATE") co_return co_await xgroup_create(context);
  if (sub == "DESTROY") co_return co_await xgroup_destroy(context);
  if (sub == "CREATECONSUMER") co_return co_await xgroup_create_consumer(context);
  if (sub == "DELCONSUMER") co_return co_await xgroup_delete_consumer(context);
  // The reply carries the word as option_word returned it, which is the form compared above.
  co_return unknown_subcommand_reply("XGROUP", sub);
}

asio::awaitable<RespValue> handle_xreadgroup(CommandContext& context) {
  const auto& args = context.args;
  // The size test comes first so that the words GROUP, group and consumer can be indexed.
  if (args.size() < 3 || !is_option(args[0], "GROUP")) co_return syntax_error_reply();
  if (auto refusal = refuse_separator_in({args[1], args[2]})) co_return std::move(*refusal);
  // Options begin after those three words. Parsing them, splitting the streams and checking the
  // keys all come before the store is called, so a refused command delivers nothing.
  auto options = parse_read_options(std::span(args).subspan(3), true);
  if (!options) co_return syntax_error_reply();
  auto list = split_stream_list(options->stream_words);
  if (!list) co_return protocol::error_reply("ERR Unbalanced XREADGROUP list of streams");
  // A single reserved key refuses the read for all the streams.
  if (any_uses_reserved_prefix(list->keys)) co_return reserved_prefix_reply();
  const backend::GroupRead read{args[1], args[2], options->count, options->noack, now_millis()};
  std::vector<TextPair> starts;
  // Pairs each key with the ID at the same position: keys s1 and s2 with IDs 0 and > give (s1, 0)
  // and (s2, >). The IDs stay text for the store to interpret.
  for (std::size_t i = 0; i < list->keys.size(); ++i) starts.emplace_back(list->keys[i], list->ids[i]);
  auto streams = co_await context.store->read_for_group(std::move(starts), read);
  if (!streams) co_return backend_error_reply(streams.error());
  co_return stream_read_reply(std::move(*streams));
}

asio::awaitable<RespValue> handle_xack(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  if (auto refusal = refuse_separator_in({args[1]})) co_return std::move(*refusal);
  std::vector<StreamId> ids;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // Words that do not parse as an ID are skipped without an error. If none parses, the store is
    // still called, with an empty list.
    if (auto id = parse_stream_id(args[i])) ids.push_back(*id);
  }
  auto result = co_await context.store->acknowledge_entries(args[0], args[1], std::move(ids));
  co_return backend_reply(result, integer_reply);
}

asio::awaitable<RespValue> handle_xpending(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // The consumer is the sixth word, after key, group, start, end and count. The view points into
  // the arguments, which the context keeps in place.
  const std::string_view consumer = args.size() >= 6 ? std::string_view(args[5]) : std::string_view();
  if (auto refusal = refuse_separator_in({args[1], consumer})) co_return std::move(*refusal);
  // Key and group alone ask for the summary; anything longer is the detailed form.
  if (args.size() == 2) {
    auto result = co_await context.store->pending_summary(args[0], args[1]);
    co_return backend_reply(result, pending_summary_reply);
  }
  // Three or four words are refused, as the detailed form needs start, end and count together.
  if (args.size() < 5) co_return syntax_error_reply();
  const auto count = parse_unsigned_decimal(args[4]);
  if (!count) co_return not_an_integer_reply();
  // A start or end that does not parse is not an error: it falls back to the default StreamId or
  // to StreamId::max(). The consumer filter depends on the number of words, not on the text, so an
  // empty name that was given still filters.
  const backend::PendingQuery query{
      .start = parse_stream_id(args[2]).value_or(StreamId{}),
      .end = parse_stream_id(args[3]).value_or(StreamId::max()),
      .count = *count,
      .consumer = args.size() >= 6 ? std::optional(consumer) : std::nullopt,
      .now_ms = now_millis(),
  };
  auto result = co_await context.store->pending_entries(args[0], args[1], query);
  co_return backend_reply(result, pending_entries_reply);
}

asio::awaitable<RespValue> handle_xinfo(CommandContext& context) {
  const auto& args = context.args;
  const std::string form = option_word(args[0]);
  // The form is checked before the argument count, so an unknown word gets this error even when it
  // stands alone.
  if (form != "STREAM" && form != "GROUPS" && form != "CONSUMERS") {
    co_return protocol::error_reply("ERR unknown XINFO subcommand");
  }
  if (args.size() < 2) co_return wrong_arguments_reply("XINFO");
  const std::string& key = args[1];
  if (uses_reserved_prefix(key)) co_return reserved_prefix_reply();
  if (form == "STREAM") {
    auto result = co_await context.store->stream_info(key);
    co_return backend_reply(result, stream_info_reply);
  }
  if (form == "GROUPS") {
    auto result = co_await context.store->group_infos(key);
    co_return backend_reply(result, group_infos_reply);
  }
  // Only CONSUMERS gets this far, and it needs the group as a third word.
  if (args.size() < 3) co_return wrong_arguments_reply("XINFO CONSUMERS");
  if (auto refusal = refuse_separator_in({args[2]})) co_return std::move(*refusal);
  auto result = co_await context.store->consumer_infos(key, args[2]);
  co_return backend_reply(result, consumer_infos_reply);
}

}  // namespace nuvrakv::server
