/*
 * Prepares DB0 at start-up so that the configured administrators can log in. It copies the
 * settings from the registry, opens DB0, reads the administration records as a test of the key,
 * brings stored public keys to lower case, and only then adds keys and secrets. The order matters:
 * a failure at one step returns its reason and the later steps do not run.
 */
#include "src/nuvrakv_server/server/access/initialize_db0.h"

#include <array>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/lower_case_keys.h"
#include "src/nuvrakv_server/logging/logging.h"

namespace nuvrakv::server {
namespace {

using Failure = std::unexpected<std::string>;

// The hashes whose values must decipher; the two sets and the database records are read
// separately.
constexpr std::array<std::string_view, 2> admin_hashes = {secrets_key, user_secrets_key};

std::string unreadable(const BackendError& error) {
  return "the administration records of DB0 cannot be read; is --encryption-key the key DB0 was created with? (" +
         error.text() + ")";
}

// Reads every administration record once, deciphering each value.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> read_admin_records(DataStore& db0) {
  auto admins = co_await db0.smembers(std::string(admins_key));
  if (!admins) co_return Failure(unreadable(admins.error()));
  auto users = co_await db0.smembers(std::string(users_key));
  if (!users) co_return Failure(unreadable(users.error()));
  for (const std::string_view key : admin_hashes) {
    auto fields = co_await db0.hgetall(std::string(key));
    if (!fields) co_return Failure(unreadable(fields.error()));
  }
  auto records = co_await db0.keys(std::string(database_record_pattern));
  if (!records) co_return Failure(unreadable(records.error()));
  for (const auto& key : *records) {
    auto text = co_await db0.get(key);
    if (!text) co_return Failure(unreadable(text.error()));
  }
  co_return std::move(*admins);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> initialize_db0(const ServerState& state) {
  BackendHandle handle;
  std::vector<std::string> pubkeys;
  std::vector<std::string> secrets;
  {
    // The settings are copied so that the registry's lock is released before get_admin_database is
    // handed the same registry.
    auto registry = co_await state.registry->read();
    pubkeys = registry->admin_pubkeys;
    secrets = registry->admin_secrets;
  }
  auto opened = co_await get_admin_database(*state.registry);
  if (!opened) co_return Failure(opened.error());
  handle = std::move(*opened);
  // The guard is held to the end of the function, over the check and the writes alike.
  auto guard = co_await handle->read();
  DataStore& db0 = *guard;
  // This must come before lower_case_stored_keys and the additions below, so that a wrong key is
  // noticed before they write.
  auto admins = co_await read_admin_records(db0);
  if (!admins) co_return Failure(admins.error());
  auto lowered = co_await lower_case_stored_keys(db0);
  if (!lowered) co_return Failure(lowered.error());

  // Once the set has a member, the configured keys are ignored: changing them later neither adds
  // nor removes an administrator.
  if (admins->empty() && !pubkeys.empty()) {
    for (const auto& key : pubkeys) {
      auto added = co_await db0.sadd(std::string(admins_key), single(key));
      if (!added) co_return Failure(added.error().text());
    }
    logging::info(logging::kServerTarget, "Initialized DB0 with {} admin pubkey(s)", pubkeys.size());
  }
  for (const auto& secret : secrets) {
    // Setting the same digest again changes nothing, so repeating this at each start does no harm.
    // A digest that belonged to a user is taken over by "admin", and digests of secrets no longer
    // configured stay.
    auto stored = co_await db0.hset(std::string(secrets_key), state.access->digest_key.hash_secret(secret), "admin");
    if (!stored) co_return Failure(stored.error().text());
  }
  if (!secrets.empty()) logging::info(logging::kServerTarget, "Initialized DB0 with {} admin secret(s)", secrets.size());
  co_return std::expected<void, std::string>{};
}

}  // namespace nuvrakv::server
