/*
 * Answers the stream commands that deal with entries: appending, counting, trimming and reading.
 * The handlers refuse malformed arguments and keys with a reserved prefix, then await one store
 * call and turn its result or error into a reply. Range bounds and the id of a new entry go to the
 * store as the client wrote them, while XREAD's ids are first moved one step on. Replies made of
 * entries are built by the helpers shared with the group reads.
 */
#include "src/nuvrakv_server/server/commands/streams.h"

#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"
#include "src/nuvrakv_server/server/commands/stream_reads.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// XRANGE's and XREVRANGE's COUNT, read only from the fourth and fifth
// arguments; an unreadable value means no limit.
std::optional<std::uint64_t> range_count(const std::vector<std::string>& args) {
  // COUNT and its value are the fourth and fifth arguments, so with fewer than five there is no
  // complete pair to read.
  if (args.size() < 5 || !is_option(args[3], "COUNT")) return std::nullopt;
  return parse_unsigned_decimal(args[4]);
}

// The entries of an XREAD stream start after its id; "$" is the largest
// id, so only an entry with that very id could follow.
std::string first_id_after(std::string_view id_text) {
  // Text that is no id falls back to the default id instead of failing the read.
  StreamId id = id_text == "$" ? StreamId::max() : parse_stream_id(id_text).value_or(StreamId{});
  // The sequence saturates and never carries into the milliseconds.
  if (id.seq != StreamId::max().seq) ++id.seq;
  // The store takes its start as text and includes it, hence the step: after 5-3 the read starts
  // at 5-4.
  return format_stream_id(id);
}

}  // namespace

asio::awaitable<RespValue> handle_xadd(CommandContext& context) {
  const auto& args = context.args;
  // Key, id and one pair make four arguments, and each further pair adds two, so an odd number
  // means a field without a value.
  if (args.size() < 4 || args.size() % 2 != 0) co_return wrong_arguments_reply("XADD");
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  std::vector<TextPair> fields;
  fields.reserve((args.size() - 2) / 2);
  for (std::size_t i = 2; i < args.size(); i += 2) {
    // NUL separates the stored pairs, so it cannot be part of a field name.
    if (args[i].find('\0') != std::string::npos)
      co_return protocol::error_reply("ERR field names must not contain NUL bytes");
    fields.emplace_back(args[i], args[i + 1]);
  }
  // The id word is not checked here; a refusal of it comes back through the error in the store's
  // result.
  auto id = co_await context.store->append_stream_entry(args[0], args[1], std::move(fields));
  co_return backend_reply(id, [](StreamId added) { return RespValue::bulk(format_stream_id(added)); });
}

asio::awaitable<RespValue> handle_xlen(CommandContext& context) {
  const std::string& key = context.args[0];
  if (uses_reserved_prefix(key)) co_return reserved_prefix_reply();
  auto meta = co_await context.store->stream_meta(key);
  co_return backend_reply(meta, [](const std::optional<StreamMeta>& stored) {
    // A key without a meta record is answered from a default StreamMeta, not with an error.
    return RespValue::integer(static_cast<std::int64_t>(stored.value_or(StreamMeta{}).length));
  });
}

asio::awaitable<RespValue> handle_xtrim(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  if (!is_option(args[1], "MAXLEN")) co_return protocol::error_reply("ERR unsupported XTRIM strategy");
  // "~" is accepted and changes nothing: trimming is always exact.
  const std::size_t at = args[2] == "~" ? 3 : 2;
  // In XTRIM s MAXLEN ~ 2 the threshold is at index 3. When "~" is the last word, that index
  // equals the size, and the reply is the same as for an unreadable number.
  const auto threshold = at < args.size() ? parse_unsigned_decimal(args[at]) : std::nullopt;
  if (!threshold) co_return not_an_integer_reply();
  auto removed = co_await context.store->trim_stream(args[0], *threshold);
  co_return backend_reply(removed, [](std::uint64_t n) { return RespValue::integer(static_cast<std::int64_t>(n)); });
}

asio::awaitable<RespValue> handle_xrange(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  auto entries = co_await context.store->stream_range(args[0], args[1], args[2], range_count(args));
  if (!entries) co_return backend_error_reply(entries.error());
  co_return entries_to_reply(std::move(*entries));
}

asio::awaitable<RespValue> handle_xrevrange(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // XREVRANGE names its upper bound first, so the two are swapped here: the store takes the lower
  // bound first in both directions.
  auto entries = co_await context.store->stream_range_newest_first(args[0], args[2], args[1], range_count(args));
  if (!entries) co_return backend_error_reply(entries.error());
  co_return entries_to_reply(std::move(*entries));
}

asio::awaitable<RespValue> handle_xread(CommandContext& context) {
  auto options = parse_read_options(context.args, false);
  if (!options) co_return syntax_error_reply();
  auto list = split_stream_list(options->stream_words);
  if (!list) {
    co_return protocol::error_reply(
        "ERR Unbalanced XREAD list of streams: for each stream key an ID must be specified");
  }
  // This has to wait for the split, since only then is it known which words are keys; ids are not
  // subject to the prefix rule.
  if (any_uses_reserved_prefix(list->keys)) co_return reserved_prefix_reply();
  std::vector<TextPair> starts;
  // Keys and ids have equal length after the split, so one index serves both, and the request's
  // order is kept.
  for (std::size_t i = 0; i < list->keys.size(); ++i) starts.emplace_back(list->keys[i], first_id_after(list->ids[i]));
  auto streams = co_await context.store->read_streams(std::move(starts), options->count);
  if (!streams) co_return backend_error_reply(streams.error());
  co_return stream_read_reply(std::move(*streams));
}

}  // namespace nuvrakv::server
