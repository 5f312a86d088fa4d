#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/access/auth_state.h"
#include "src/nuvrakv_server/server/access/ed25519.h"

namespace nuvrakv::server {

struct ServerState;

// What TOKEN verifies a signature against.
struct SignedClaim {
  PublicKeyBytes key;
  SignatureBytes signature;
};

// The first of `challenges` that the claim's key signed; none once the
// server is stopping.
std::optional<std::string> first_signed(const std::vector<std::string>& challenges, const SignedClaim& claim);

// The first live challenge of another connection than `owner` that the
// claim's key signed. A TOKEN names no challenge, so this may try thousands:
// the searches run one at a time across the server, in arrival order, on a
// thread of their own without the `auth` lock, so bad TOKENs in bulk keep at
// most that one thread busy and hold up neither a worker nor CHALLENGE.
asio::awaitable<std::optional<std::string>> signed_by_another_connection(const ServerState& state, ChallengeOwner owner,
                                                                         const SignedClaim& claim);

// Ends the search under way early and waits for its thread, which runs
// nothing more. At shutdown, once the runtime's threads have stopped and
// before the contexts a search would resume on are destroyed.
void join_challenge_search();

}  // namespace nuvrakv::server
