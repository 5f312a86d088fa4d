/*
 * Reads who may do what from the administration records in DB0. Callers first get DB0 through
 * enter_db0, which keeps it locked for reading as long as the returned object lives, and then pass
 * its store to the record readers. Rights come in two manners: the load functions and key_standing
 * treat a failed read as no right, while the read functions hand the error back. Both share
 * collect_permissions, which walks the database records one after another. read_public_flag puts a
 * cache in front of the same records.
 */
#include "src/nuvrakv_server/server/access/db0_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/access/access_checks.h"
#include "src/nuvrakv_server/command_kit/arguments.h"

namespace nuvrakv::server {

std::string database_record_key(std::uint64_t db) { return fmt::format("{}{}", database_record_prefix, db); }

// For "admin:db:12" only "12" reaches the parser; a key without the prefix is turned away before
// the substr, which would otherwise cut into unrelated text.
std::optional<std::uint64_t> database_record_number(std::string_view key) {
  if (!key.starts_with(database_record_prefix)) return std::nullopt;
  return parse_unsigned_decimal(key.substr(database_record_prefix.size()));
}

asio::awaitable<std::optional<Db0Access>> enter_db0(const ServerState& state) {
  BackendHandle handle;
  {
    // The handle is copied out so that this lock ends with the block, before the wait for DB0's
    // own lock begins.
    auto registry = co_await state.registry->read();
    auto it = registry->databases.find(0);
    if (it != registry->databases.end()) handle = it->second.handle;
  }
  if (!handle) co_return std::nullopt;
  auto guard = co_await handle->read();
  // Handle and guard travel together, so the store the guard refers to stays owned while it is
  // locked.
  co_return Db0Access(std::move(handle), std::move(guard));
}

// Three layers are peeled in order: a backend error, then a missing value, then text that does not
// parse. Each has its own alternative, so a caller can tell a failed read from a record that is
// not there.
asio::awaitable<RecordRead> read_database_record(DataStore& db0, std::uint64_t db) {
  auto text = co_await db0.get(database_record_key(db));
  if (!text) co_return RecordReadFailed{text.error().text()};
  if (!*text) co_return RecordAbsent{};
  auto record = DatabaseMetadata::from_json(**text);
  if (!record) co_return RecordUnreadable{};
  co_return std::move(*record);
}

namespace {

// The rights of `identity` in the records of DB0. A failed read ends the
// walk with its error when `strict`, else it gives no right.
asio::awaitable<std::expected<PermissionMap, std::string>> collect_permissions(DataStore& db0,
                                                                               std::string_view identity,
                                                                               bool strict) {
  PermissionMap permissions;
  auto keys = co_await db0.keys(std::string(database_record_pattern));
  if (!keys && strict) co_return std::unexpected(keys.error().text());
  if (!keys) co_return permissions;
  for (const auto& key : *keys) {
    auto text = co_await db0.get(key);
    if (!text && strict) co_return std::unexpected(text.error().text());
    // A key listed above may have lost its value by now; that is no error, even when strict.
    if (!text || !*text) continue;
    auto record = DatabaseMetadata::from_json(**text);
    // Strict covers failed reads only: text that does not parse as a record is passed over in both
    // modes.
    if (!record) continue;
    auto entry = record->acl.find(std::string(identity));
    if (entry == record->acl.end()) continue;
    // The map is keyed by the number inside the record, not the one in its key. An entry whose
    // text is no known permission adds nothing.
    if (auto permission = parse_permission(entry->second)) permissions[record->db_number] = *permission;
  }
  co_return permissions;
}

}  // namespace

asio::awaitable<PermissionMap> load_user_permissions(DataStore& db0, std::string_view identity) {
  // Without strict every return of collect_permissions carries a map, so the result is
  // dereferenced unchecked.
  co_return std::move(*co_await collect_permissions(db0, identity, false));
}

asio::awaitable<std::expected<PermissionMap, std::string>> read_user_permissions(DataStore& db0,
                                                                                 std::string_view identity) {
  co_return co_await collect_permissions(db0, identity, true);
}

asio::awaitable<KeyStanding> key_standing(const ServerState& state, std::string_view pubkey) {
  KeyStanding standing;
  auto db0 = co_await enter_db0(state);
  if (!db0) {
    auto registry = co_await state.registry->read();
    standing.server_admin = std::ranges::find(registry->admin_pubkeys, pubkey) != registry->admin_pubkeys.end();
    co_return standing;
  }
  auto member = co_await db0->db0().sismember(std::string(admins_key), std::string(pubkey));
  // A failed membership read counts as not being an administrator, and the lookup goes on to the
  // database rights.
  standing.server_admin = member && *member;
  // An administrator's permissions stay empty, so callers must test server_admin before they judge
  // an empty map.
  if (!standing.server_admin) standing.permissions = co_await load_user_permissions(db0->db0(), pubkey);
  co_return standing;
}

asio::awaitable<std::expected<KeyStanding, std::string>> read_key_standing(DataStore& db0,
                                                                           std::string_view pubkey) {
  auto member = co_await db0.sismember(std::string(admins_key), std::string(pubkey));
  if (!member) co_return std::unexpected(member.error().text());
  if (*member) co_return KeyStanding{.server_admin = true, .permissions = {}};
  auto permissions = co_await read_user_permissions(db0, pubkey);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  co_return KeyStanding{.server_admin = false, .permissions = std::move(*permissions)};
}

asio::awaitable<bool> read_public_flag(const ServerState& state, std::uint64_t db) {
  if (db == 0) co_return false;
  auto& cache = state.access->public_flags;
  const auto cached = cache.find(db);
  if (cached.flag) co_return *cached.flag;
  auto db0 = co_await enter_db0(state);
  if (!db0) co_return false;
  auto read = co_await read_database_record(db0->db0(), db);
  const auto* record = std::get_if<DatabaseMetadata>(&read);
  // A failed read is not remembered: the next command tries again.
  if (std::holds_alternative<RecordReadFailed>(read)) co_return false;
  // An absent or unreadable record yields false here and is cached like a real answer, unlike a
  // failed read.
  const bool flag = record && record->public_read;
  // The generation passed on is the one from the lookup before DB0 was read, not one fetched after
  // the waits.
  cache.fill(db, flag, cached.generation);
  co_return flag;
}

std::vector<std::string> single(std::string member) {
  std::vector<std::string> members;
  members.push_back(std::move(member));
  return members;
}

// A shorter text comes back whole. The view points into the caller's text and must not outlive it.
std::string_view log_form(std::string_view text) { return text.substr(0, 16); }

}  // namespace nuvrakv::server
