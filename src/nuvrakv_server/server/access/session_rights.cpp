/*
 * Derives a logged-in session's rights again from what DB0 holds now, without asking the client
 * for its credential. A session with a token's public key is looked up by that key, and others by
 * the secret digest kept as credential. The result is one of three standings, which `apply` turns
 * into administrator rights, user rights or a logout.
 */
#include "src/nuvrakv_server/server/access/session_rights.h"

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/session_login.h"

namespace nuvrakv::server {
namespace {

using Failure = std::unexpected<std::string>;

// What a fresh login with the session's credential gives.
struct AdminStanding {
  std::string identity;
};
struct UserStanding {
  std::string identity;
  PermissionMap permissions;
};
// Tells `apply` to log the session out; a failed read is reported as an error instead and does not
// end the login.
struct NoLogin {};
using Standing = std::variant<AdminStanding, UserStanding, NoLogin>;

asio::awaitable<std::expected<Standing, std::string>> standing_of_key(DataStore& db0,
                                                                      const std::string& pubkey) {
  auto standing = co_await read_key_standing(db0, pubkey);
  if (!standing) co_return Failure(std::move(standing.error()));
  // Checked first, so an administrator's key gets that standing whatever permissions it also
  // holds.
  if (standing->server_admin) co_return AdminStanding{pubkey};
  if (standing->permissions.empty()) co_return NoLogin{};
  co_return UserStanding{pubkey, std::move(standing->permissions)};
}

asio::awaitable<std::expected<Standing, std::string>> standing_of_secret(DataStore& db0,
                                                                         const std::string& digest) {
  auto owner = co_await db0.hget(std::string(secrets_key), digest);
  if (!owner) co_return Failure(owner.error().text());
  if (!*owner) co_return NoLogin{};
  const std::string& name = **owner;
  // The owner name "admin" marks an administrator's secret. The identity takes the digest's first
  // 16 characters, as a login by secret does.
  if (name == "admin") co_return AdminStanding{"secret:" + digest.substr(0, 16)};
  auto permissions = co_await read_user_permissions(db0, "user:" + name);
  if (!permissions) co_return Failure(std::move(permissions.error()));
  // Unlike a key, a secret's user keeps the login with an empty permission map.
  co_return UserStanding{"user:" + name, std::move(*permissions)};
}

void apply(ClientSession& session, Standing standing) {
  if (auto* admin = std::get_if<AdminStanding>(&standing)) {
    renew_admin_standing(session, std::move(admin->identity));
  } else if (auto* user = std::get_if<UserStanding>(&standing)) {
    renew_user_standing(session, std::move(user->identity), std::move(user->permissions));
  } else {
    log_out(session);
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> renew_rights(const ServerState& state, ClientSession& session) {
  // Read first: a change written meanwhile advances past it, and the session
  // derives its rights once more.
  const std::uint64_t generation = state.access->generation.current();
  const std::string credential = session.credential.value_or("");
  const bool by_token = session.token_pubkey.has_value();
  // A configured administrator secret does not depend on DB0, so such a session keeps its rights
  // even while DB0 is unavailable.
  if (!by_token && session.is_server_admin && state.access->is_configured_admin_digest(credential)) {
    session.rights_generation = generation;
    co_return std::expected<void, std::string>{};
  }
  auto db0 = co_await enter_db0(state);
  if (!db0) co_return Failure("DB0 not available");
  // Starts out holding an empty AdminStanding, the variant's first alternative, so both branches
  // must assign it before it is read.
  std::expected<Standing, std::string> standing;
  if (by_token) {
    standing = co_await standing_of_key(db0->db0(), *session.token_pubkey);
  } else {
    standing = co_await standing_of_secret(db0->db0(), credential);
  }
  // Returning here leaves the session's rights and its generation as they were, so it is not
  // marked as up to date.
  if (!standing) co_return Failure(std::move(standing.error()));
  apply(session, std::move(*standing));
  session.rights_generation = generation;
  co_return std::expected<void, std::string>{};
}

}  // namespace nuvrakv::server
