/*
 * Answers the hash commands by calling context.store and turning its results into protocol
 * replies. A handler refuses a reserved key, parses any number or option it needs, awaits the
 * store, and passes the result or the error on as the reply. Nothing is kept between calls. Only
 * HSET and HMSET count their own arguments; the others index args directly, so the number of
 * arguments must be checked before they are called.
 */
#include "src/nuvrakv_server/server/commands/hashes.h"

#include <span>
#include <utility>

#include "src/nuvrakv_server/backend/key_listing.h"
#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// HSET's and HMSET's count: the key, then whole field-value pairs.
bool holds_field_pairs(const std::vector<std::string>& args) { return args.size() >= 3 && args.size() % 2 == 1; }

// Field, value, field, value ... of `pairs`.
std::vector<RespValue> flat_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<RespValue> out;
  out.reserve(pairs.size() * 2);
  for (const auto& [field, value] : pairs) {
    out.push_back(protocol::bulk_reply(field));
    out.push_back(protocol::bulk_reply(value));
  }
  return out;
}

}  // namespace

// Each pair is its own write, so an error leaves the pairs before it stored.
asio::awaitable<RespValue> handle_hset(CommandContext& context) {
  const auto& args = context.args;
  // "h f v" has three items and passes; "h f v g" has four and is refused. This has to come first:
  // it guarantees that args[0] exists and that args[i + 1] in the loop stays in range.
  if (!holds_field_pairs(args)) co_return wrong_arguments_reply(context.name);
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  std::uint64_t added = 0;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    auto fresh = co_await context.store->hset(args[0], args[i], args[i + 1]);
    if (!fresh) co_return backend_error_reply(fresh.error());
    // The store reports whether the field is new. For "h f 1 f 2" the first pair creates f and the
    // second overwrites it, so the reply is 1.
    added += *fresh ? 1 : 0;
  }
  co_return count_reply(added);
}

// Unlike HSET, all pairs go to the store in one call and the reply is OK instead of a count. A
// repeated field is passed on as often as it was given, in order.
asio::awaitable<RespValue> handle_hmset(CommandContext& context) {
  const auto& args = context.args;
  if (!holds_field_pairs(args)) co_return wrong_arguments_reply(context.name);
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  FieldValues pairs;
  // The size is odd here, so the division drops the key: five arguments make two pairs.
  pairs.reserve(args.size() / 2);
  for (std::size_t i = 1; i < args.size(); i += 2) pairs.emplace_back(args[i], args[i + 1]);
  auto stored = co_await context.store->hmset(args[0], std::move(pairs));
  co_return stored ? protocol::ok_reply() : backend_error_reply(stored.error());
}

asio::awaitable<RespValue> handle_hsetnx(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // Only the first field and value are used; further arguments are ignored. The reply is 0 when
  // the field already exists, and its value then stays.
  co_return backend_reply(co_await context.store->hsetnx(args[0], args[1], args[2]),
                          [](bool written) { return RespValue::integer(written ? 1 : 0); });
}

asio::awaitable<RespValue> handle_hincrby(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // The increment is parsed only after the key check, so a reserved key gets its own error even
  // with a bad number. Overflow and a stored value that is no integer are found by the store and
  // arrive as its error.
  const auto increment = parse_signed_decimal(args[2]);
  if (!increment) co_return not_an_integer_reply();
  co_return backend_reply(co_await context.store->hincrby(args[0], args[1], *increment),
                          [](std::int64_t value) { return RespValue::integer(value); });
}

asio::awaitable<RespValue> handle_hdel(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // Everything after the key is a field. The store counts the fields it really removed, so a field
  // named twice counts once.
  co_return backend_reply(co_await context.store->hdel(args[0], {args.begin() + 1, args.end()}), count_reply);
}

asio::awaitable<RespValue> handle_hget(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // A missing field is an empty optional and becomes a null reply, which keeps it apart from a
  // field holding an empty text.
  co_return backend_reply(co_await context.store->hget(args[0], args[1]), optional_bulk_reply);
}

asio::awaitable<RespValue> handle_hmget(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // One entry per requested field, in the requested order, with null for a missing one. If a
  // single value cannot be deciphered, the whole reply is an error.
  co_return backend_reply(co_await context.store->hmget(args[0], {args.begin() + 1, args.end()}),
                          optional_bulks_reply);
}

asio::awaitable<RespValue> handle_hexists(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // Presence does not depend on the value: a field whose value cannot be deciphered still answers
  // 1.
  co_return backend_reply(co_await context.store->hexists(args[0], args[1]),
                          [](bool present) { return RespValue::integer(present ? 1 : 0); });
}

asio::awaitable<RespValue> handle_hlen(CommandContext& context) {
  const auto& key = context.args[0];
  if (uses_reserved_prefix(key)) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->hlen(key), count_reply);
}

asio::awaitable<RespValue> handle_hkeys(CommandContext& context) {
  const auto& key = context.args[0];
  if (uses_reserved_prefix(key)) co_return reserved_prefix_reply();
  // Needs no values, so it still lists a field that makes HVALS and HGETALL fail.
  co_return backend_reply(co_await context.store->hkeys(key), protocol::bulk_array_reply);
}

asio::awaitable<RespValue> handle_hvals(CommandContext& context) {
  const auto& key = context.args[0];
  if (uses_reserved_prefix(key)) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->hvals(key), protocol::bulk_array_reply);
}

asio::awaitable<RespValue> handle_hgetall(CommandContext& context) {
  const auto& key = context.args[0];
  if (uses_reserved_prefix(key)) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->hgetall(key),
                          [](const FieldValues& pairs) { return RespValue::array(flat_pairs(pairs)); });
}

// Every call reads and deciphers the whole hash; the cursor is a position
// among the pairs whose field passes MATCH.
asio::awaitable<RespValue> handle_hscan(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // The key is cut off so that the cursor is the first item parsed. A failure already carries a
  // finished reply, which is returned as it is.
  auto options = parse_cursor_options(std::span(args).subspan(1), false);
  if (!options) co_return std::move(options).error();
  auto pairs = co_await context.store->hgetall(args[0]);
  if (!pairs) co_return backend_error_reply(pairs.error());
  // Filtering comes before paging, so the cursor counts matching fields only, and a client must
  // repeat the same MATCH through a scan. With matches f04, f14 and f24, cursor 1 and COUNT 1
  // return f14 and next cursor 2.
  if (options->pattern) {
    std::erase_if(*pairs, [&](const auto& pair) { return !backend::matches_pattern(pair.first, *options->pattern); });
  }
  // The page is kept within the list, as subspan requires: cursor 1000 over 25 pairs gives first
  // and end 25, an empty page, and next cursor 0.
  const CursorPage page = cursor_page(options->cursor, options->count, pairs->size());
  co_return cursor_reply(page.next, flat_pairs(std::span(*pairs).subspan(page.first, page.end - page.first)));
}

}  // namespace nuvrakv::server
