/*
 * Answers the set commands by turning arguments into data store calls and the results into
 * replies. Each handler refuses keys with a reserved prefix before it touches the store, then
 * awaits the store and converts its value or error. SINTER, SUNION and SDIFF share one path: all
 * their sets are read into Operands, and a lambda picks the members to reply with. Handlers index
 * their arguments unchecked, so the argument count must have been verified before they are called.
 */
#include "src/nuvrakv_server/server/commands/sets.h"

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>

#include "common/try.h"
#include "src/nuvrakv_server/backend/key_listing.h"
#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;
using Members = std::vector<std::string>;

// SINTER, SUNION and SDIFF: the first key's listing and a hash set of each
// further key's, one read each; every key is read, in argument order.
struct Operands {
  // Stays a list because its order becomes the order of the reply.
  Members first;
  std::vector<std::unordered_set<std::string>> others;
};

// Needs at least one key, since it takes keys.front(). A failed read ends it with that error, and
// the keys after it are not read.
asio::awaitable<BackendResult<Operands>> read_operands(DataStore& backend, std::span<const std::string> keys) {
  Operands operands;
  CO_ASSIGN_OR_RETURN(operands.first, co_await backend.smembers(keys.front()));
  for (const std::string& key : keys.subspan(1)) {
    CO_ASSIGN_OR_RETURN(auto members, co_await backend.smembers(key));
    // The strings are moved out of the listing, which is dropped at the end of this pass.
    operands.others.emplace_back(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  }
  co_return operands;
}

// False when there are no sets, so SDIFF with a single key returns that key's whole listing.
bool in_any(const std::vector<std::unordered_set<std::string>>& sets, const std::string& member) {
  return std::ranges::any_of(sets, [&](const auto& set) { return set.contains(member); });
}

// True when there are no sets, so SINTER with a single key returns that key's whole listing.
bool in_all(const std::vector<std::unordered_set<std::string>>& sets, const std::string& member) {
  return std::ranges::all_of(sets, [&](const auto& set) { return set.contains(member); });
}

// The reply of SINTER, SUNION or SDIFF: the members `combine` takes from the
// keys' sets.
template <class Combine>
asio::awaitable<RespValue> combine_sets(CommandContext& context, Combine combine) {
  const auto& keys = context.args;
  // One reserved key refuses the whole command before any set is read.
  if (any_uses_reserved_prefix(keys)) co_return reserved_prefix_reply();
  auto operands = co_await read_operands(*context.store, keys);
  if (!operands) co_return backend_error_reply(operands.error());
  // `combine` gets the operands as an lvalue it may change, so it can edit the first listing in
  // place and move it out.
  co_return protocol::bulk_array_reply(combine(*operands));
}

}  // namespace

asio::awaitable<RespValue> handle_sadd(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // Every word after the key goes to the store, repeats included; adding a, b, a to an empty set
  // is counted as 2.
  co_return backend_reply(co_await context.store->sadd(args[0], {args.begin() + 1, args.end()}), count_reply);
}

asio::awaitable<RespValue> handle_srem(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->srem(args[0], {args.begin() + 1, args.end()}), count_reply);
}

asio::awaitable<RespValue> handle_sismember(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->sismember(args[0], args[1]),
                          [](bool member) { return RespValue::integer(member ? 1 : 0); });
}

asio::awaitable<RespValue> handle_smembers(CommandContext& context) {
  const auto& key = context.args[0];
  if (uses_reserved_prefix(key)) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->smembers(key), protocol::bulk_array_reply);
}

asio::awaitable<RespValue> handle_scard(CommandContext& context) {
  const auto& key = context.args[0];
  if (uses_reserved_prefix(key)) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->scard(key), count_reply);
}

asio::awaitable<RespValue> handle_spop(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // Without a usable count one member is popped. Whether there was a count, not how many members
  // came out, is what pop_reply is told, so a count of 1 still gets an array.
  const auto count = pop_count(args);
  co_return backend_reply(co_await context.store->spop(args[0], count.value_or(1)),
                          [&](const Members& popped) { return pop_reply(popped, count.has_value()); });
}

// In the first key's listing order.
asio::awaitable<RespValue> handle_sinter(CommandContext& context) {
  co_return co_await combine_sets(context, [](Operands& sets) {
    // Erasing in place keeps the listing order. With x, y, z in the first set and y, z, w in the
    // second, x goes and y and z stay.
    std::erase_if(sets.first, [&](const std::string& member) { return !in_all(sets.others, member); });
    // The explicit move is needed: `first` is a member reached through a reference and would
    // otherwise be copied.
    return std::move(sets.first);
  });
}

// Each member once: the first key's in listing order, then those the other
// keys add.
asio::awaitable<RespValue> handle_sunion(CommandContext& context) {
  co_return co_await combine_sets(context, [](Operands& sets) {
    Members union_of;
    std::unordered_set<std::string> seen;
    // for_each takes this lambda by value, but its captures are references, so all copies fill the
    // same `seen` and `union_of`. insert reports true only the first time a member is met.
    auto take = [&](const std::string& member) {
      if (seen.insert(member).second) union_of.push_back(member);
    };
    std::ranges::for_each(sets.first, take);
    // These are hash sets, so the members they add come in no defined order.
    for (const auto& set : sets.others) std::ranges::for_each(set, take);
    return union_of;
  });
}

// In the first key's listing order.
asio::awaitable<RespValue> handle_sdiff(CommandContext& context) {
  co_return co_await combine_sets(context, [](Operands& sets) {
    std::erase_if(sets.first, [&](const std::string& member) { return in_any(sets.others, member); });
    return std::move(sets.first);
  });
}

// Every call reads and deciphers the whole set; the cursor is a position
// among the members that pass MATCH.
asio::awaitable<RespValue> handle_sscan(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // The span starts at the cursor, just after the key. Parsing comes before the read, so a bad
  // cursor is refused without listing the set.
  auto options = parse_cursor_options(std::span(args).subspan(1), false);
  if (!options) co_return std::move(options).error();
  auto members = co_await context.store->smembers(args[0]);
  if (!members) co_return backend_error_reply(members.error());
  if (options->pattern) {
    // Filtering has to precede paging, since the cursor counts matching members only: with ab, b,
    // bc and the pattern *b, positions run over ab and b.
    std::erase_if(*members, [&](const std::string& member) { return !backend::matches_pattern(member, *options->pattern); });
  }
  co_return text_page_reply(*members, options->cursor, options->count);
}

}  // namespace nuvrakv::server
