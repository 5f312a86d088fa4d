#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "src/nuvrakv_server/protocol/resp.h"
#include "src/nuvrakv_server/server/access/access_level.h"

namespace nuvrakv::server {

// A number no other session of the process has.
inline std::uint64_t next_connection_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The state of one connection. Owned by its connection task alone; the
// executor and the handlers get exclusive access for one request at a time,
// so it needs no lock. (The writes of a pipeline overlap, all on the
// connection's executor: one may derive the rights afresh before its checks,
// while those before it, past theirs, no longer read it.) A
// default-constructed session is the state at connect: not logged in,
// Anonymous, database 0, no permissions.
struct ClientSession {
  std::optional<std::uint64_t> authenticated_at = std::nullopt;  // Unix seconds of the login
  std::optional<std::string> identity = std::nullopt;             // login identity
  std::optional<std::string> credential = std::nullopt;           // token text or secret digest
  std::optional<std::string> token_pubkey = std::nullopt;         // the key of a login by token
  AccessLevel access_level = AnonymousLevel{};
  PermissionMap permissions = {};
  std::uint64_t current_db = 0;
  bool is_server_admin = false;
  // The access generation (access/access_generation.h) at which the login
  // fields were derived from DB0.
  std::uint64_t rights_generation = 0;
  bool closing = false;  // QUIT: the connection ends once its reply is written
  // Whose challenges are whose (ChallengeStore): one per connection.
  std::uint64_t connection_id = next_connection_id();

  bool is_anonymous() const { return std::holds_alternative<AnonymousLevel>(access_level); }
};

// The request bounds for the session's next request: tighter before login.
inline protocol::RespLimits limits_for(const ClientSession& session) {
  return session.is_anonymous() ? protocol::RespLimits::before_login() : protocol::RespLimits::after_login();
}

}  // namespace nuvrakv::server
