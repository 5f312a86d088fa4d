/*
 * Answers the commands that treat a key as a whole by asking context.store and turning the result
 * into a reply. Commands that name keys refuse a reserved prefix before they reach the store. KEYS
 * and SCAN start from the same store listing; SCAN then narrows it by type and cuts one page out
 * of it. No position is stored between SCAN calls, so the cursor from the client is all that links
 * them.
 */
#include "src/nuvrakv_server/server/commands/keys.h"

#include <utility>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// The names whose kind is `type` (in any case); a name whose probe fails is
// left out. The kinds are lower-case words: lowering the asked word keeps
// letters that only upper-case to S or T (long s) from naming one.
asio::awaitable<std::vector<std::string>> names_of_type(DataStore& backend, std::vector<std::string> names,
                                                        const std::string& type) {
  const std::string wanted = protocol::to_lower_full(type);
  std::vector<std::string> kept;
  for (std::string& name : names) {
    auto kind = co_await backend.key_type(name);
    // Three conditions: the probe worked, the name has a kind, and it is the wanted one. A name
    // that vanished after the listing has no kind and drops out. The order of the names is kept,
    // which the paging in handle_scan relies on.
    if (kind && *kind && **kind == wanted) kept.push_back(std::move(name));
  }
  co_return kept;
}

}  // namespace

asio::awaitable<RespValue> handle_del(CommandContext& context) {
  auto& args = context.args;
  // One reserved name refuses the whole command before anything is deleted. The check must precede
  // the move below, which gives the list away.
  if (any_uses_reserved_prefix(args)) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->delete_keys(std::move(args)), count_reply);
}

asio::awaitable<RespValue> handle_exists(CommandContext& context) {
  const auto& args = context.args;
  if (any_uses_reserved_prefix(args)) co_return reserved_prefix_reply();
  std::uint64_t present = 0;
  for (const std::string& key : args) {
    // A key whose check fails counts as absent.
    auto found = co_await context.store->exists(key);
    // Each mention is counted, so naming one present key twice gives 2.
    if (found && *found) ++present;
  }
  co_return count_reply(present);
}

asio::awaitable<RespValue> handle_expire(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  auto seconds = parse_unsigned_decimal(args[1]);
  if (!seconds) co_return not_an_integer_reply();
  // A number can parse and still yield no deadline; that case gets the expire-time error instead
  // of the not-an-integer one.
  auto deadline = deadline_from_now(*seconds, 1000);
  if (!deadline) co_return invalid_expire_time_reply("expire");
  auto set = co_await context.store->expire_at(args[0], *deadline);
  co_return backend_reply(set, [](bool done) { return RespValue::integer(done ? 1 : 0); });
}

asio::awaitable<RespValue> handle_ttl(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  co_return backend_reply(co_await context.store->ttl_seconds(args[0]), RespValue::integer);
}

asio::awaitable<RespValue> handle_type(CommandContext& context) {
  const auto& args = context.args;
  if (uses_reserved_prefix(args[0])) co_return reserved_prefix_reply();
  // A name without a kind is no error: the empty optional becomes the word none.
  co_return backend_reply(co_await context.store->key_type(args[0]), [](const std::optional<std::string>& kind) {
    return RespValue::simple(kind.value_or("none"));
  });
}

asio::awaitable<RespValue> handle_keys(CommandContext& context) {
  // KEYS alone lists every name; an empty pattern only an empty name.
  std::optional<std::string> pattern;
  if (!context.args.empty()) pattern = std::move(context.args.front());
  co_return backend_reply(co_await context.store->keys(std::move(pattern)), protocol::bulk_array_reply);
}

asio::awaitable<RespValue> handle_scan(CommandContext& context) {
  auto options = parse_cursor_options(context.args, true);
  if (!options) co_return std::move(options).error();
  auto names = co_await context.store->keys(options->pattern);
  if (!names) co_return backend_error_reply(names.error());
  // Probes the names one at a time, on every call. It has to happen before paging, because the
  // cursor is a position among the names that pass both MATCH and TYPE; a client must therefore
  // repeat both options through a scan.
  if (options->type) *names = co_await names_of_type(*context.store, std::move(*names), *options->type);
  co_return text_page_reply(*names, options->cursor, options->count);
}

}  // namespace nuvrakv::server
