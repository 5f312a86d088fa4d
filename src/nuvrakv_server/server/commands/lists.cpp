/*
 * Implements the list commands as coroutines that check their arguments and then make a single
 * call on the context's data store. A key with a reserved prefix is refused first, then numbers
 * are parsed, and only then is the store touched, so a refused command changes nothing. The pushes
 * and pops of both ends share one helper each. Arguments are read by index, so the argument count
 * must have been checked before a handler runs.
 */
#include "src/nuvrakv_server/server/commands/lists.h"

#include <utility>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

asio::awaitable<RespValue> push(CommandContext& context, ListEnd end) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // Copies everything after the key in the order given; for LPUSH the last element therefore ends
  // up at the head.
  std::vector<std::string> elements(args.begin() + 1, args.end());
  // The 0 is only a starting value; one of the two branches overwrites it.
  BackendResult<std::int64_t> length = 0;
  if (end == ListEnd::Left) {
    length = co_await context.store->lpush(args[0], std::move(elements));
  } else {
    length = co_await context.store->rpush(args[0], std::move(elements));
  }
  co_return backend_reply(length, [](std::int64_t n) { return RespValue::integer(n); });
}

asio::awaitable<RespValue> pop(CommandContext& context, ListEnd end) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // Without a usable count one element is popped and returned bare; with a count the reply is an
  // array even for one element. LPOP k gives "a", LPOP k 1 gives ["a"].
  const auto count = pop_count(args);
  auto popped = co_await context.store->pop(args[0], end, count.value_or(1));
  if (!popped) co_return backend_error_reply(popped.error());
  // The result has two layers: the outer one holds a backend error, the inner one is empty when
  // nothing was popped, as for an absent list.
  if (!*popped) co_return RespValue::null_bulk();
  co_return pop_reply(**popped, count.has_value());
}

}  // namespace

asio::awaitable<RespValue> handle_lpush(CommandContext& context) { co_return co_await push(context, ListEnd::Left); }

asio::awaitable<RespValue> handle_rpush(CommandContext& context) { co_return co_await push(context, ListEnd::Right); }

asio::awaitable<RespValue> handle_lpop(CommandContext& context) { co_return co_await pop(context, ListEnd::Left); }

asio::awaitable<RespValue> handle_rpop(CommandContext& context) { co_return co_await pop(context, ListEnd::Right); }

asio::awaitable<RespValue> handle_llen(CommandContext& context) {
  const auto& key = context.args[0];
  if (uses_reserved_prefix(key)) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->llen(key), [](std::int64_t n) { return RespValue::integer(n); });
}

asio::awaitable<RespValue> handle_lrange(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  const auto start = parse_signed_decimal(args[1]);
  // stop is parsed only if start was valid, so the one test below covers both numbers.
  const auto stop = start ? parse_signed_decimal(args[2]) : std::nullopt;
  if (!stop) co_return not_an_integer_reply();
  co_return backend_reply(co_await context.store->lrange(args[0], *start, *stop), protocol::bulk_array_reply);
}

asio::awaitable<RespValue> handle_lindex(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  const auto index = parse_signed_decimal(args[1]);
  if (!index) co_return not_an_integer_reply();
  // A position outside the list is no error here: the empty optional becomes a null reply, unlike
  // LSET.
  co_return backend_reply(co_await context.store->lindex(args[0], *index), optional_bulk_reply);
}

// An absent list and an index outside it come back as the backend's
// "no such key" and "index out of range".
asio::awaitable<RespValue> handle_lset(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  const auto index = parse_signed_decimal(args[1]);
  if (!index) co_return not_an_integer_reply();
  auto written = co_await context.store->lset(args[0], *index, args[2]);
  co_return written ? protocol::ok_reply() : backend_error_reply(written.error());
}

asio::awaitable<RespValue> handle_lrem(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // The sign picks the direction and 0 means all matches: on a x b x c x, count 2 leaves a b c x,
  // and -2 leaves a x b c.
  const auto count = parse_signed_decimal(args[1]);
  if (!count) co_return not_an_integer_reply();
  co_return backend_reply(co_await context.store->lrem(args[0], *count, args[2]), count_reply);
}

}  // namespace nuvrakv::server
