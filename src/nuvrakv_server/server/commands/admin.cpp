/*
 * Carries out the commands that manage server administrators, users and the rights on each
 * database, all kept as records in DB0. A handler that changes something checks its arguments,
 * takes the administration lock, enters DB0, and reads, decides and writes while it holds the
 * lock. It then advances the access generation, which makes logged-in sessions derive their rights
 * again before they are relied on. USER.GRANT and USER.REVOKE share `change_rights` and hand it
 * only what differs: an extra check and the edit of the access list.
 */
#include "src/nuvrakv_server/server/commands/admin.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/access/access_checks.h"
#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/ed25519.h"
#include "src/nuvrakv_server/server/commands/admin_records.h"
#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"
#include "src/nuvrakv_server/logging/logging.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

constexpr std::string_view invalid_key_text = "ERR invalid public key format (expected 64 hex chars)";

// A letter or a digit in the Unicode sense, "_" or "-".
bool is_user_name_character(UChar32 c) {
  if (c == '_' || c == '-') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  // Numbers other than decimal digits count too, such as ½, so `a½` is accepted while `a.b` is
  // not.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// An empty name passes, as the loop has nothing to look at; the caller refuses it by its length
// first.
bool is_user_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // Decodes one UTF-8 character and moves `i` past it, which is why the loop header has no
    // increment; ill-formed bytes give a negative `c`.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_user_name_character(c)) return false;
  }
  return true;
}

// The user an argument of USER.GRANT and USER.REVOKE names: a public key
// in lower case, or a user made with a secret.
struct NamedUser {
  bool by_key;
  AclIdentity identity;
  std::string display;  // as log lines show it
};

NamedUser named_user(const std::string& argument) {
  if (is_public_key_text(argument)) {
    std::string key = canonical_key_text(argument);
    std::string display = "pubkey:" + std::string(log_form(key));
    return {true, std::move(key), std::move(display)};
  }
  // `bob` becomes the identity `user:bob`, the form access lists use for a user with a secret,
  // while the log shows plain `bob`.
  return {false, "user:" + argument, argument};
}

// Whether the caller may still change rights on `db`: a server
// administrator's session may; a database administrator's only while the
// record in DB0 still gives its identity admin there, whatever its session
// holds since its login.
bool still_administers(const ClientSession& session, const RecordRead& record) {
  if (session.is_server_admin) return true;
  const auto* metadata = std::get_if<DatabaseMetadata>(&record);
  if (!metadata || !session.identity) return false;
  auto entry = metadata->acl.find(*session.identity);
  return entry != metadata->acl.end() && parse_permission(entry->second) == Permission::Admin;
}

// The step both rights commands share, under the administration lock: reads
// the record of `db`, refuses unless the caller still administers it, lets
// `check` refuse next (it sees DB0), then lets `edit` change the record
// (or refuse) and writes it back. Nothing is written on a refusal.
template <typename Check, typename Edit>
asio::awaitable<std::optional<RespValue>> change_rights(CommandContext& context, std::uint64_t db,
                                                        const RespValue& no_right, Check check, Edit edit) {
  // Held until the coroutine ends, so no other command that takes this lock can change the record
  // between the read and the write. It is taken before DB0 is entered, the order the other
  // handlers keep too.
  auto serial = co_await context.state.access->admin_records.write();
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return db0_unavailable_reply();
  auto& records = db0->db0();
  auto read = co_await read_database_record(records, db);
  // Comes before the other checks, so a caller without the right gets the same reply whether or
  // not the record or the user exists.
  if (!still_administers(context.session, read)) co_return no_right;
  auto refusal = co_await check(records);
  if (refusal) co_return refusal;
  // A server administrator gets this far even without a record that was read well; that case
  // becomes a reply here.
  auto record = usable_record(std::move(read), db);
  if (auto* refusal = std::get_if<RespValue>(&record)) co_return std::move(*refusal);
  auto& metadata = std::get<DatabaseMetadata>(record);
  refusal = edit(metadata);
  if (refusal) co_return refusal;
  auto failure = co_await write_record(records, database_record_key(db), metadata);
  // Must follow the write: a session deriving its rights between an earlier advance and the write
  // would get the old ones and still count as current. A failed write advances it too, which costs
  // sessions no more than a needless derivation.
  context.state.access->generation.advance();
  co_return failure;
}

// Stands in for `check` when a command has nothing more to refuse; a coroutine, because
// `change_rights` awaits it.
asio::awaitable<std::optional<RespValue>> no_check(DataStore&) { co_return std::nullopt; }

}  // namespace

asio::awaitable<RespValue> handle_admin_add(CommandContext& context) {
  if (context.args.empty()) co_return wrong_arguments_reply("ADMIN.ADD");
  // Brought to its canonical form first, so the test, the set member and the log line share one
  // spelling of the key.
  const std::string key = canonical_key_text(context.args[0]);
  if (!is_public_key_text(key)) co_return protocol::error_reply(invalid_key_text);
  auto serial = co_await context.state.access->admin_records.write();
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return db0_unavailable_reply();
  auto added = co_await db0->db0().sadd(std::string(admins_key), single(key));
  context.state.access->generation.advance();
  if (!added) co_return backend_error_reply(added.error());
  // The set reports how many members were new, so 0 means the key was there already and no
  // separate lookup is needed.
  if (*added == 0) co_return protocol::error_reply("ERR admin already exists");
  logging::info(logging::kServerTarget, "Added server admin: {}", log_form(key));
  co_return protocol::ok_reply();
}

// Reads the set in one call and writes nothing, so it takes no administration lock and leaves the
// generation alone.
asio::awaitable<RespValue> handle_admin_list(CommandContext& context) {
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return db0_unavailable_reply();
  auto members = co_await db0->db0().smembers(std::string(admins_key));
  if (!members) co_return backend_error_reply(members.error());
  co_return protocol::bulk_array_reply(*members);
}

asio::awaitable<RespValue> handle_admin_remove(CommandContext& context) {
  if (context.args.empty()) co_return wrong_arguments_reply("ADMIN.REMOVE");
  const std::string key = canonical_key_text(context.args[0]);
  auto serial = co_await context.state.access->admin_records.write();
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return db0_unavailable_reply();
  // Only administrators who log in by key count; a failed listing counts none.
  auto members = co_await db0->db0().smembers(std::string(admins_key));
  // The count has to hold until the removal, which the lock ensures: two removals on a set of two
  // would otherwise both see 2 and leave it empty. With one member left, even an unknown key gets
  // this reply.
  if (!members || members->size() < 2) co_return protocol::error_reply("ERR cannot remove the last admin");
  auto removed = co_await db0->db0().srem(std::string(admins_key), single(key));
  context.state.access->generation.advance();
  if (!removed) co_return backend_error_reply(removed.error());
  if (*removed == 0) co_return protocol::error_reply("ERR admin not found");
  logging::info(logging::kServerTarget, "Removed server admin: {}", log_form(key));
  co_return protocol::ok_reply();
}

// Registers the key only; access to a database is a separate step through USER.GRANT, which looks
// for the key in this set.
asio::awaitable<RespValue> handle_user_create(CommandContext& context) {
  if (context.args.empty()) co_return wrong_arguments_reply("USER.CREATE");
  const std::string key = canonical_key_text(context.args[0]);
  if (!is_public_key_text(key)) co_return protocol::error_reply(invalid_key_text);
  auto serial = co_await context.state.access->admin_records.write();
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return db0_unavailable_reply();
  auto exists = co_await db0->db0().sismember(std::string(users_key), key);
  if (exists && *exists) co_return protocol::error_reply("ERR user already exists");
  auto added = co_await db0->db0().sadd(std::string(users_key), single(key));
  context.state.access->generation.advance();
  if (!added) co_return backend_error_reply(added.error());
  logging::info(logging::kServerTarget, "Created user: {}", log_form(key));
  co_return protocol::ok_reply();
}

asio::awaitable<RespValue> handle_user_createsecret(CommandContext& context) {
  if (context.args.size() < 2) {
    co_return wrong_arguments_reply("USER.CREATESECRET", "USER.CREATESECRET <username> <secret>");
  }
  const std::string& name = context.args[0];
  const std::string& secret = context.args[1];
  if (name.empty() || name.size() > 64) co_return protocol::error_reply("ERR username must be 1-64 characters");
  if (!is_user_name(name)) {
    co_return protocol::error_reply(
        "ERR username must contain only alphanumeric characters, underscores, or hyphens");
  }
  // The secrets hash marks an administrator's secret by this very value.
  if (name == "admin") co_return protocol::error_reply("ERR the user name 'admin' is reserved");
  if (secret.size() < 8) co_return protocol::error_reply("ERR secret must be at least 8 characters");
  // DB0 is given this digest, not the secret. Hashing before the lock is taken keeps other
  // administration commands from waiting for it.
  const std::string digest = context.state.access->digest_key.hash_secret(secret);

  auto serial = co_await context.state.access->admin_records.write();
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return db0_unavailable_reply();
  auto& records = db0->db0();
  auto name_taken = co_await records.hexists(std::string(user_secrets_key), name);
  if (name_taken && *name_taken) co_return protocol::error_reply("ERR user already exists");
  // The secrets hash maps a digest to one name, so a second user with the same secret would
  // replace the first one's entry.
  auto secret_taken = co_await records.hexists(std::string(secrets_key), digest);
  if (secret_taken && *secret_taken) co_return protocol::error_reply("ERR secret already in use");
  // The two hashes mirror each other: name to digest here, digest to name below. This one answers
  // whether a user exists, here and in USER.GRANT; the other tells whose a secret is.
  auto user = co_await records.hset(std::string(user_secrets_key), name, digest);
  if (!user) co_return protocol::error_reply("ERR failed to store user: " + user.error().text());
  auto owner = co_await records.hset(std::string(secrets_key), digest, name);
  context.state.access->generation.advance();
  if (!owner) co_return protocol::error_reply("ERR failed to store secret: " + owner.error().text());
  logging::info(logging::kServerTarget, "Created user with secret: {}", name);
  co_return protocol::ok_reply();
}

asio::awaitable<RespValue> handle_user_delete(CommandContext& context) {
  if (context.args.empty()) co_return wrong_arguments_reply("USER.DELETE");
  const std::string identity = canonical_key_text(context.args[0]);
  // Held across the whole walk, so a grant cannot write back a record it read before the user was
  // erased from it.
  auto serial = co_await context.state.access->admin_records.write();
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return db0_unavailable_reply();
  auto& records = db0->db0();
  (void)co_await records.srem(std::string(users_key), single(identity));
  // Storage failures on the way are dropped: the command removes what it can.
  if (auto keys = co_await records.keys(std::string(database_record_pattern))) {
    for (const auto& key : *keys) {
      auto text = co_await records.get(key);
      if (!text || !*text) continue;
      auto record = DatabaseMetadata::from_json(**text);
      // An erase count of 0 means this access list had no such entry, so the record is not written
      // back.
      if (!record || record->acl.erase(identity) == 0) continue;
      (void)co_await write_record(records, key, *record);
    }
  }
  context.state.access->generation.advance();
  logging::info(logging::kServerTarget, "Deleted user: {}", log_form(identity));
  co_return protocol::ok_reply();
}

asio::awaitable<RespValue> handle_user_grant(CommandContext& context) {
  const auto& args = context.args;
  if (args.size() < 3) {
    co_return wrong_arguments_reply("USER.GRANT", "USER.GRANT <db_number> <username_or_pubkey> <read|write|admin>");
  }
  auto db = parse_database_number(args[0]);
  if (!db) co_return invalid_database_number_reply();
  const auto no_right = protocol::error_reply("ERR no permission to grant on this database");
  // A first answer from the session alone, which spares the lock and DB0; `change_rights` asks
  // again with the stored record.
  if (!is_db_admin(context.session, *db)) co_return no_right;
  auto permission = parse_permission(args[2]);
  if (!permission) co_return protocol::error_reply("ERR invalid permission (use read, write, or admin)");

  const NamedUser user = named_user(args[1]);
  // The captured references stay valid because this handler is only suspended while
  // `change_rights` awaits the check. A failed lookup refuses just as a missing user does.
  auto user_exists = [&](DataStore& records) -> asio::awaitable<std::optional<RespValue>> {
    if (user.by_key) {
      auto known = co_await records.sismember(std::string(users_key), user.identity);
      if (!known || !*known) co_return protocol::error_reply("ERR user does not exist. Use USER.CREATE first.");
    } else {
      auto known = co_await records.hexists(std::string(user_secrets_key), args[1]);
      if (!known || !*known) co_return protocol::error_reply("ERR user does not exist. Use USER.CREATESECRET first.");
    }
    co_return std::nullopt;
  };
  // Taken from the parsed level, not from the argument, so the access list holds one spelling per
  // level.
  const std::string_view word = permission_word(*permission);
  auto grant = [&](DatabaseMetadata& metadata) -> std::optional<RespValue> {
    // Replaces an earlier level rather than adding to it: granting read to a holder of admin
    // lowers that user to read.
    metadata.acl.insert_or_assign(user.identity, std::string(word));
    return std::nullopt;
  };
  auto refusal = co_await change_rights(context, *db, no_right, user_exists, grant);
  if (refusal) co_return std::move(*refusal);
  logging::info(logging::kServerTarget, "Granted {} access to db {} for user {}", word, *db, user.display);
  co_return protocol::ok_reply();
}

asio::awaitable<RespValue> handle_user_revoke(CommandContext& context) {
  const auto& args = context.args;
  if (args.size() < 2) {
    co_return wrong_arguments_reply("USER.REVOKE", "USER.REVOKE <db_number> <username_or_pubkey>");
  }
  auto db = parse_database_number(args[0]);
  if (!db) co_return invalid_database_number_reply();
  const auto no_right = protocol::error_reply("ERR no permission to revoke on this database");
  if (!is_db_admin(context.session, *db)) co_return no_right;
  const NamedUser user = named_user(args[1]);
  auto revoke = [&](DatabaseMetadata& metadata) -> std::optional<RespValue> {
    // Refusing here skips both the write and the advance of the generation, as nothing has
    // changed.
    if (metadata.acl.erase(user.identity) == 0) return protocol::error_reply("ERR user has no access to this database");
    return std::nullopt;
  };
  // Passes `no_check`, so an entry in the access list can be revoked without looking up whether
  // its user still exists.
  auto refusal = co_await change_rights(context, *db, no_right, no_check, revoke);
  if (refusal) co_return std::move(*refusal);
  logging::info(logging::kServerTarget, "Revoked access to db {} for user {}", *db, user.display);
  co_return protocol::ok_reply();
}

}  // namespace nuvrakv::server
