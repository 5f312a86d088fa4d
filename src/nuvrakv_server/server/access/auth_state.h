#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <set>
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

// Which connection asked for a challenge (ClientSession::connection_id).
using ChallengeOwner = std::uint64_t;

// The outstanding challenges, in issue order, each with the connection that
// asked for it. A connection holds at most `max_per_connection` (its oldest
// goes first) and the server at most `max_outstanding`: past that, the
// oldest of the connection holding the most goes, oldest first among equals,
// so a flood of CHALLENGEs drops its own before anyone else's.
class ChallengeStore {
 public:
  static constexpr std::size_t max_outstanding = 10'000;
  static constexpr std::size_t max_per_connection = 16;

  ChallengeStore() = default;
  // A move keeps the list's nodes, so the views stay valid; a copy would not.
  ChallengeStore(ChallengeStore&&) = default;
  ChallengeStore& operator=(ChallengeStore&&) = default;

  // A new random challenge for `owner`, issued at `now` (Unix seconds).
  std::string issue(std::uint64_t now, ChallengeOwner owner);
  // The challenges younger than `lifetime` seconds, newest first: all of
  // them, those `owner` asked for, or those it did not.
  std::vector<std::string> live(std::uint64_t now, std::uint64_t lifetime) const;
  std::vector<std::string> live_of(ChallengeOwner owner, std::uint64_t now, std::uint64_t lifetime) const;
  std::vector<std::string> live_besides(ChallengeOwner owner, std::uint64_t now, std::uint64_t lifetime) const;
  // Removes the challenge; false when it was not there or had expired, so
  // one challenge never serves two logins.
  bool consume(std::string_view text, std::uint64_t now, std::uint64_t lifetime);
  void prune(std::uint64_t now, std::uint64_t lifetime);
  std::size_t size() const { return by_text_.size(); }
  std::size_t held_by(ChallengeOwner owner) const;

 private:
  struct Challenge {
    std::string text;
    std::uint64_t issued_at;
    ChallengeOwner owner;
    std::uint64_t serial;  // issue order, for ranking owners
  };
  using Node = std::list<Challenge>::iterator;
  // An owner's place in the eviction order: most held first, then the one
  // whose oldest challenge is oldest.
  struct Rank {
    std::size_t held;
    std::uint64_t oldest_serial;
    ChallengeOwner owner;
    bool operator<(const Rank& other) const {
      if (held != other.held) return held > other.held;
      return oldest_serial < other.oldest_serial;
    }
  };

  template <typename Keep>
  std::vector<std::string> live_where(std::uint64_t now, std::uint64_t lifetime, Keep keep) const;
  void remove(Node node);
  void unrank(ChallengeOwner owner, const std::deque<Node>& held);
  void rank(ChallengeOwner owner, const std::deque<Node>& held);

  std::list<Challenge> in_issue_order_;
  // Views into the list's texts, which stay put until their node goes.
  std::unordered_map<std::string_view, Node> by_text_;
  // Each owner's challenges, oldest first; only owners holding some.
  std::unordered_map<ChallengeOwner, std::deque<Node>> by_owner_;
  std::set<Rank> ranks_;
  std::uint64_t next_serial_ = 0;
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
