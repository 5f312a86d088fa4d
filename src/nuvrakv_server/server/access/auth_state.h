#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/nuvrakv_server/server/access/access_level.h"

namespace nuvrakv::server {

// How long challenges and tokens live, in seconds: one issued `lifetime` or
// more seconds ago is gone.
struct AuthLifetimes {
  std::uint64_t challenge_seconds = 60;
  std::uint64_t token_seconds = 86'400;

  // The defaults, unless tests shorten them through the environment
  // (NUVRAKV_TEST_CHALLENGE_SECONDS, NUVRAKV_TEST_TOKEN_SECONDS: whole
  // seconds from 1 on; other values are ignored).
  static AuthLifetimes from_environment();
};

// The outstanding challenges, in issue order. At most `max_outstanding` are
// kept: issuing one more drops the oldest, so anonymous clients cannot grow
// it without bound.
class ChallengeStore {
 public:
  static constexpr std::size_t max_outstanding = 10'000;

  ChallengeStore() = default;
  // A move keeps the list's nodes, so the views stay valid; a copy would not.
  ChallengeStore(ChallengeStore&&) = default;
  ChallengeStore& operator=(ChallengeStore&&) = default;

  // A new random challenge, issued at `now` (Unix seconds).
  std::string issue(std::uint64_t now);
  // The challenges younger than `lifetime` seconds, newest first.
  std::vector<std::string> live(std::uint64_t now, std::uint64_t lifetime) const;
  // Removes the challenge; false when it was not there or had expired, so
  // one challenge never serves two logins.
  bool consume(std::string_view text, std::uint64_t now, std::uint64_t lifetime);
  void prune(std::uint64_t now, std::uint64_t lifetime);
  std::size_t size() const { return by_text_.size(); }

 private:
  struct Challenge {
    std::string text;
    std::uint64_t issued_at;
  };
  std::list<Challenge> in_issue_order_;
  // Views into the list's texts, which stay put until their node goes.
  std::unordered_map<std::string_view, std::list<Challenge>::iterator> by_text_;
};

// The issued tokens. Only a digest of each token is kept, so lookups do not
// compare token text and no token is held in the clear.
class TokenStore {
 public:
  // A new random token that grants `grant`.
  std::string issue(TokenGrant grant);
  // The grant of a token younger than `lifetime` seconds; none for any other text.
  std::optional<TokenGrant> find(std::string_view token, std::uint64_t now, std::uint64_t lifetime) const;
  void prune(std::uint64_t now, std::uint64_t lifetime);
  std::size_t size() const { return by_digest_.size(); }

 private:
  std::unordered_map<std::string, TokenGrant> by_digest_;
};

// The login state shared by all connections, in memory only; guarded by
// `ServerState::auth`'s lock.
struct AuthState {
  ChallengeStore challenges;
  TokenStore tokens;
  AuthLifetimes lifetimes;

  // Drops what has expired; the idle-close task calls it on each tick.
  void prune(std::uint64_t now) {
    challenges.prune(now, lifetimes.challenge_seconds);
    tokens.prune(now, lifetimes.token_seconds);
  }
};

}  // namespace nuvrakv::server
