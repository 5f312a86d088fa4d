/*
 * Handles the commands by which a connection proves who it is. There are two ways in: a secret,
 * looked up by its digest in DB0, or a public key, where CHALLENGE issues a text, TOKEN trades its
 * signature for a token, and AUTH turns the token into session rights. AUTH accepts a secret as
 * well and shares log_in_by_secret with SAUTH. Challenges and tokens live in the shared auth state
 * behind a lock, which is not held while DB0 is read or signatures are checked.
 */
#include "src/nuvrakv_server/server/access/logins.h"

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/access/challenge_search.h"
#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/ed25519.h"
#include "src/nuvrakv_server/server/access/session_login.h"
#include "src/nuvrakv_server/command_kit/replies.h"
#include "src/nuvrakv_server/logging/logging.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// How a login by secret ended, short of success.
enum class SecretFailure { Db0Unavailable, ReadFailed, NotFound };
struct SecretLoginFailure {
  SecretFailure kind;
  std::string text;  // the backend error's text, for ReadFailed
};

// Logs the session in by `secret` as SAUTH does; `via` ends the log line.
asio::awaitable<std::optional<SecretLoginFailure>> log_in_by_secret(CommandContext& context, std::string_view secret,
                                                                    std::string_view via) {
  // Secrets are stored under their keyed digest only, so the lookup needs the same digest key that
  // start-up used.
  const std::string digest = context.state.access->digest_key.hash_secret(secret);
  // Taken before DB0 is read: if rights change during the waits, the session carries the older
  // number and not one its rights were never read under.
  const std::uint64_t generation = context.state.access->generation.current();
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return SecretLoginFailure{SecretFailure::Db0Unavailable, {}};
  auto owner = co_await db0->db0().hget(std::string(secrets_key), digest);
  if (!owner) co_return SecretLoginFailure{SecretFailure::ReadFailed, owner.error().text()};
  if (!*owner) co_return SecretLoginFailure{SecretFailure::NotFound, {}};
  // The reference points into `owner`, which lives in the coroutine's frame and so lasts across
  // the wait below.
  const std::string& name = **owner;
  if (name == "admin") {
    // The identity uses the first 16 characters of the digest, so the secret itself does not
    // appear in it.
    set_admin_session(context.session, "secret:" + digest.substr(0, 16), digest);
    context.session.rights_generation = generation;
    logging::info(logging::kServerTarget, "Admin authenticated via {}", via);
    co_return std::nullopt;
  }
  // Records that cannot be read only mean fewer rights here. A user without rights on any database
  // is still logged in, unlike a public key in TOKEN or AUTH.
  auto permissions = co_await load_user_permissions(db0->db0(), "user:" + name);
  set_user_session(context.session, "user:" + name, digest, std::move(permissions));
  context.session.rights_generation = generation;
  logging::info(logging::kServerTarget, "User '{}' authenticated via {}", name, via);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<RespValue> handle_sauth(CommandContext& context) {
  if (context.args.empty()) co_return wrong_arguments_reply("SAUTH");
  auto failure = co_await log_in_by_secret(context, context.args[0], "secret");
  if (!failure) co_return protocol::ok_reply();
  switch (failure->kind) {
    case SecretFailure::Db0Unavailable: co_return protocol::error_reply("ERR DB0 not available");
    case SecretFailure::ReadFailed: co_return protocol::error_reply("ERR " + failure->text);
    case SecretFailure::NotFound: break;
  }
  co_return protocol::error_reply("ERR invalid secret");
}

// Issuing changes the shared state, hence the write lock. The connection's id goes in as owner, by
// which TOKEN later finds this connection's challenges first.
asio::awaitable<RespValue> handle_challenge(CommandContext& context) {
  auto auth = co_await context.state.auth->write();
  co_return protocol::bulk_reply(auth->challenges.issue(unix_seconds_now(), context.session.connection_id));
}

asio::awaitable<RespValue> handle_token(CommandContext& context) {
  const auto& args = context.args;
  if (args.size() < 2) co_return wrong_arguments_reply("TOKEN");
  // Made lower case before the lookups, because DB0 holds keys in that form; text that is no key
  // passes through unchanged and fails the decoding below.
  const std::string pubkey = canonical_key_text(args[0]);
  auto key = decode_public_key(pubkey);
  if (!key) co_return protocol::error_reply("ERR invalid pubkey format");
  auto signature = decode_signature(args[1]);
  if (!signature) co_return protocol::error_reply("ERR invalid signature format");
  // One reply serves both a signature that matches no challenge and a challenge that is gone by
  // the time it is consumed.
  const auto verification_failed = protocol::error_reply("ERR signature verification failed");

  const SignedClaim claim{*key, *signature};
  const ChallengeOwner owner = context.session.connection_id;
  std::vector<std::string> own;
  std::uint64_t lifetime = 0;
  {
    // The live challenges are copied under a short read lock, so the signature checks that follow
    // do not hold up other logins.
    auto auth = co_await context.state.auth->read();
    lifetime = auth->lifetimes.challenge_seconds;
    own = auth->challenges.live_of(owner, unix_seconds_now(), lifetime);
  }
  // The connection's own few first: the usual login never waits in line.
  auto challenge = first_signed(own, claim);
  if (!challenge) challenge = co_await signed_by_another_connection(context.state, owner, claim);
  if (!challenge) co_return verification_failed;

  // The standing is checked before the challenge is consumed, so a key without rights does not use
  // one up.
  auto standing = co_await key_standing(context.state, pubkey);
  if (!standing.server_admin && standing.permissions.empty()) co_return protocol::error_reply("ERR user not found");

  std::string token;
  {
    auto auth = co_await context.state.auth->write();
    // The clock is read again, since the search and the reads of DB0 took time. Consuming and
    // issuing share one write lock, so two commands cannot both get a token for the same
    // challenge.
    const std::uint64_t now = unix_seconds_now();
    // Another TOKEN may have consumed it meanwhile, or it expired: it
    // serves one token only, and only while it lives.
    if (!auth->challenges.consume(*challenge, now, lifetime)) co_return verification_failed;
    token = auth->tokens.issue(TokenGrant{pubkey, standing.permissions, now, standing.server_admin});
  }
  // This names the session but grants it nothing; the token must still be presented with AUTH.
  context.session.identity = pubkey;
  logging::info(logging::kServerTarget, "Token issued for pubkey {} (server_admin={})", log_form(pubkey),
                standing.server_admin);
  co_return protocol::bulk_reply(token);
}

asio::awaitable<RespValue> handle_auth(CommandContext& context) {
  if (context.args.empty()) co_return wrong_arguments_reply("AUTH");
  const std::string& credential = context.args[0];
  std::optional<TokenGrant> grant;
  {
    auto auth = co_await context.state.auth->read();
    // The grant is copied out, so the lock can go before DB0 is read.
    grant = auth->tokens.find(credential, unix_seconds_now(), auth->lifetimes.token_seconds);
  }
  if (grant) {
    // The standing is read afresh: a key removed or revoked since TOKEN
    // gets what it holds now, and nothing when it holds nothing.
    const std::uint64_t generation = context.state.access->generation.current();
    auto standing = co_await key_standing(context.state, grant->pubkey);
    // The grant's own permissions and administrator flag are not consulted; only its public key is
    // used.
    if (standing.server_admin) {
      set_admin_session(context.session, grant->pubkey, credential);
    } else if (!standing.permissions.empty()) {
      set_user_session(context.session, grant->pubkey, credential, std::move(standing.permissions));
    } else {
      // No setter has run at this point, so a failed AUTH leaves the session as it was.
      co_return protocol::error_reply("ERR invalid credentials");
    }
    // Recorded only for logins by token; log_in_by_secret does not set it.
    context.session.token_pubkey = grant->pubkey;
    context.session.rights_generation = generation;
    co_return protocol::ok_reply();
  }
  // Reached when the credential is no live token, which includes an expired one: it is then tried
  // as a secret. Each kind of failure gets the same reply, so the client does not learn whether
  // DB0 was unavailable or the secret unknown.
  auto failure = co_await log_in_by_secret(context, credential, "AUTH command");
  if (failure) co_return protocol::error_reply("ERR invalid credentials");
  co_return protocol::ok_reply();
}

}  // namespace nuvrakv::server
