/*
 * Answers the commands on plain string values and counters. The handlers refuse reserved keys and
 * unreadable arguments before touching the store, await one store call and map its result to a
 * reply, with store errors passed on as error replies. Lifetimes are turned into absolute
 * deadlines in milliseconds before they reach the store. The four counter commands differ only in
 * the signed amount they hand to a shared helper. Arguments are often moved into the store call,
 * so they must not be read after it.
 */
#include "src/nuvrakv_server/server/commands/strings.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "src/nuvrakv_server/backend/records.h"
#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

constexpr std::uint64_t millis_per_second = 1000;

// SET's option words, read left to right: EX and PX take an unsigned decimal,
// NX and XX stand alone, and the first word that breaks these rules decides
// the refusal, so nothing is stored for a request the server did not fully
// understand. The last EX or PX wins.
std::variant<SetOptions, RespValue> parse_set_options(std::span<const std::string> words) {
  SetOptions options;
  // Kept apart from the options until all words are read, so the deadline is worked out once, from
  // the last EX or PX, and a bad word later on is refused before any deadline is judged.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lifetime;  // amount, ms per unit
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string word = option_word(words[i]);
    if (word == "NX") {
      options.nx = true;
    } else if (word == "XX") {
      options.xx = true;
    } else if (word == "EX" || word == "PX") {
      if (i + 1 == words.size()) return syntax_error_reply();
      // The increment consumes the amount, so the loop does not take it for an option word.
      auto amount = parse_unsigned_decimal(words[++i]);
      if (!amount) return not_an_integer_reply();
      // EX 10 is kept as 10 and 1000, PX 10 as 10 and 1; both then go through the same conversion.
      lifetime.emplace(*amount, word == "EX" ? millis_per_second : 1);
    } else {
      return syntax_error_reply();
    }
  }
  if (lifetime) {
    options.deadline_millis = deadline_from_now(lifetime->first, lifetime->second);
    // No deadline comes back when the lifetime is not acceptable. Without this check the key would
    // be stored with no expiry at all.
    if (!options.deadline_millis) return invalid_expire_time_reply("set");
  }
  return options;
}

// GETRANGE's bytes: negative positions count from the end, both ends are
// clamped to the value, and `end` is inclusive.
std::string_view value_range(std::string_view value, std::int64_t start, std::int64_t end) {
  const auto n = static_cast<std::int64_t>(value.size());
  if (n == 0) return {};
  // For a value of 5 bytes, -3 becomes 2, -9 is raised to 0, and 9 is lowered to 5, one past the
  // last byte.
  const std::int64_t first = start < 0 ? std::max<std::int64_t>(n + start, 0) : std::min(start, n);
  // The end is lowered to n - 1 instead, as it names a byte to include: with 5 bytes, -1 and 99
  // both become 4.
  const std::int64_t last = end < 0 ? std::max<std::int64_t>(n + end, 0) : std::min(end, n - 1);
  // A start at or past the end was clamped to n and selects nothing, as does a start after the
  // end.
  if (first > last || first >= n) return {};
  // Both ends are included, hence the added one: 1 to 3 is three bytes. The result is a view,
  // valid only as long as the value it points into.
  return value.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
}

// Does not check the key, so callers must refuse reserved prefixes first. A decrement comes in as
// a negative delta.
asio::awaitable<RespValue> add_to_counter(CommandContext& context, std::int64_t delta) {
  auto next = co_await context.store->incr_by(context.args[0], delta);
  co_return backend_reply(next, RespValue::integer);
}

}  // namespace

asio::awaitable<RespValue> handle_get(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->get(args[0]), optional_bulk_reply);
}

asio::awaitable<RespValue> handle_set(CommandContext& context) {
  auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // Skips the key and the value, so at least two arguments are required. All options are read
  // before the store is called, and a refusal leaves the old value in place.
  auto parsed = parse_set_options(std::span(args).subspan(2));
  if (auto* refusal = std::get_if<RespValue>(&parsed)) co_return std::move(*refusal);
  auto stored = co_await context.store->set_with_options(args[0], std::move(args[1]), std::get<SetOptions>(parsed));
  // False: NX or XX was not met.
  co_return backend_reply(stored, [](bool done) { return done ? protocol::ok_reply() : RespValue::null_bulk(); });
}

asio::awaitable<RespValue> handle_setnx(CommandContext& context) {
  auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  auto stored = co_await context.store->setnx(args[0], std::move(args[1]));
  co_return backend_reply(stored, [](bool done) { return RespValue::integer(done ? 1 : 0); });
}

asio::awaitable<RespValue> handle_setex(CommandContext& context) {
  auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // SETEX has its lifetime before the value, so the value is the third argument.
  auto seconds = parse_unsigned_decimal(args[1]);
  if (!seconds) co_return not_an_integer_reply();
  auto deadline = deadline_from_now(*seconds, millis_per_second);
  if (!deadline) co_return invalid_expire_time_reply("setex");
  auto stored = co_await context.store->setex(args[0], *deadline, std::move(args[2]));
  if (!stored) co_return backend_error_reply(stored.error());
  co_return protocol::ok_reply();
}

asio::awaitable<RespValue> handle_getset(CommandContext& context) {
  auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->getset(args[0], std::move(args[1])), optional_bulk_reply);
}

asio::awaitable<RespValue> handle_append(CommandContext& context) {
  auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  auto length = co_await context.store->append(args[0], std::move(args[1]));
  co_return backend_reply(length, [](std::uint64_t n) { return RespValue::integer(static_cast<std::int64_t>(n)); });
}

asio::awaitable<RespValue> handle_strlen(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // The length is taken from the fetched value; an absent key counts as 0.
  co_return backend_reply(co_await context.store->get(args[0]), [](const std::optional<std::string>& value) {
    return RespValue::integer(value ? static_cast<std::int64_t>(value->size()) : 0);
  });
}

asio::awaitable<RespValue> handle_getrange(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // Both positions are read before the store is asked, so a bad number is refused even when the
  // key does not exist.
  auto start = parse_signed_decimal(args[1]);
  auto end = parse_signed_decimal(args[2]);
  if (!start || !end) co_return not_an_integer_reply();
  co_return backend_reply(co_await context.store->get(args[0]), [&](const std::optional<std::string>& value) {
    // An absent key reads as an empty value. The string made by value_or lives only to the end of
    // this statement, and the range is a view into it, so the reply has to be built within the
    // same expression.
    return bytes_bulk_reply(value_range(value.value_or(""), *start, *end));
  });
}

asio::awaitable<RespValue> handle_mget(CommandContext& context) {
  auto& args = context.args;
  // All arguments are keys here, so the check covers the whole list, and one reserved key refuses
  // the request.
  if (any_uses_reserved_prefix(args)) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->mget(std::move(args)), optional_bulks_reply);
}

asio::awaitable<RespValue> handle_mset(CommandContext& context) {
  auto& args = context.args;
  if (args.size() % 2 != 0) co_return wrong_arguments_reply(context.name);
  // The step of 2 checks only the keys, at even positions; a value may begin with a reserved
  // prefix.
  if (any_uses_reserved_prefix(args, 2)) co_return reserved_prefix_reply();
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(args.size() / 2);
  // Pairs keep the order of the request, also when a key is repeated. The strings are moved out,
  // so args holds nothing usable afterwards.
  for (std::size_t i = 0; i < args.size(); i += 2) pairs.emplace_back(std::move(args[i]), std::move(args[i + 1]));
  // The pairs go to the store in one call, so there is one result for the whole request.
  auto stored = co_await context.store->mset(std::move(pairs));
  if (!stored) co_return backend_error_reply(stored.error());
  co_return protocol::ok_reply();
}

asio::awaitable<RespValue> handle_incr(CommandContext& context) {
  if (uses_reserved_prefix(context.args[0])) co_return reserved_prefix_reply();
  co_return co_await add_to_counter(context, 1);
}

asio::awaitable<RespValue> handle_decr(CommandContext& context) {
  if (uses_reserved_prefix(context.args[0])) co_return reserved_prefix_reply();
  co_return co_await add_to_counter(context, -1);
}

asio::awaitable<RespValue> handle_incrby(CommandContext& context) {
  if (uses_reserved_prefix(context.args[0])) co_return reserved_prefix_reply();
  auto delta = parse_signed_decimal(context.args[1]);
  if (!delta) co_return not_an_integer_reply();
  co_return co_await add_to_counter(context, *delta);
}

asio::awaitable<RespValue> handle_decrby(CommandContext& context) {
  if (uses_reserved_prefix(context.args[0])) co_return reserved_prefix_reply();
  auto decrement = parse_signed_decimal(context.args[1]);
  // This must come before the comparison below, which reads the parsed number.
  if (!decrement) co_return not_an_integer_reply();
  // The one decrement whose negation does not fit, whatever the value.
  if (*decrement == std::numeric_limits<std::int64_t>::min()) co_return backend_error_reply(backend::counter_overflow());
  // DECRBY 5 adds -5, and DECRBY -5 adds 5. The negation cannot overflow, since the smallest
  // 64-bit value, the only one without a positive counterpart, was refused above.
  co_return co_await add_to_counter(context, -*decrement);
}

}  // namespace nuvrakv::server
