/*
 * Keeps login challenges and issued tokens in memory, with the caller supplying the current time
 * and the lifetime. A challenge is reachable by issue order, by text and by owner, and a ranking
 * of owners picks whose challenge goes when the store is full; these structures must change
 * together, which is why every removal goes through one method. Consuming a challenge removes it,
 * while a token can be looked up repeatedly until it expires. Expired entries are ignored by
 * lookups and take up room until they are pruned or otherwise removed.
 */
#include "src/nuvrakv_server/server/access/auth_state.h"

#include <sodium.h>

#include <array>
#include <cstdlib>

#include "src/nuvrakv_server/command_kit/arguments.h"

#include "src/nuvrakv_server/server/access/ed25519.h"

namespace nuvrakv::server {
namespace {

// A wall clock set back makes an age negative; such an entry counts as new.
bool expired(std::uint64_t issued_at, std::uint64_t now, std::uint64_t lifetime) {
  // The first test also keeps the unsigned subtraction from wrapping. With a lifetime of 60, an
  // entry issued at 100 is live at 159 and expired at 160.
  return now > issued_at && now - issued_at >= lifetime;
}

// Returns the raw SHA-256 bytes, which may include zeros, so the length is passed explicitly. The
// token map is keyed by this digest instead of the token text.
std::string token_digest(std::string_view token) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

void override_from_environment(const char* name, std::uint64_t& seconds) {
  const char* text = std::getenv(name);
  if (!text) return;
  // Text that does not parse, or zero, leaves the default in place.
  if (auto value = parse_unsigned_decimal(text); value && *value > 0) seconds = *value;
}

}  // namespace

AuthLifetimes AuthLifetimes::from_environment() {
  AuthLifetimes lifetimes;
  override_from_environment("NUVRAKV_TEST_CHALLENGE_SECONDS", lifetimes.challenge_seconds);
  override_from_environment("NUVRAKV_TEST_TOKEN_SECONDS", lifetimes.token_seconds);
  return lifetimes;
}

std::string ChallengeStore::issue(std::uint64_t now, ChallengeOwner owner) {
  std::string text = random_hex_32();
  // Texts are unique keys, so a repeated one renews the existing entry's time instead of adding a
  // second.
  if (auto it = by_text_.find(text); it != by_text_.end()) {
    it->second->issued_at = now;
    return text;
  }
  auto node = in_issue_order_.insert(in_issue_order_.end(), Challenge{text, now, owner, next_serial_++});
  by_text_.emplace(node->text, node);
  auto& held = by_owner_[owner];
  // The rank key is built from the number held and the oldest serial, so it must be taken out
  // before the deque changes, or the erase would miss it. An owner holding serials 4 and 9 ranks
  // as (2, 4); adding 12 makes it (3, 4).
  unrank(owner, held);
  held.push_back(node);
  rank(owner, held);
  // The owner must be ranked again before this call, because the removal starts by taking the rank
  // out.
  if (held.size() > max_per_connection) remove(held.front());
  // The new challenge already counts for its issuer.
  while (by_text_.size() > max_outstanding) {
    // Drops the oldest challenge of the owner that comes first in the ranking, and repeats because
    // each removal may change who that is.
    remove(by_owner_.at(ranks_.begin()->owner).front());
  }
  return text;
}

template <typename Keep>
std::vector<std::string> ChallengeStore::live_where(std::uint64_t now, std::uint64_t lifetime, Keep keep) const {
  std::vector<std::string> texts;
  // Walks backwards so that the newest challenge comes first.
  for (auto it = in_issue_order_.rbegin(); it != in_issue_order_.rend(); ++it) {
    if (keep(*it) && !expired(it->issued_at, now, lifetime)) texts.push_back(it->text);
  }
  return texts;
}

std::vector<std::string> ChallengeStore::live(std::uint64_t now, std::uint64_t lifetime) const {
  return live_where(now, lifetime, [](const Challenge&) { return true; });
}

std::vector<std::string> ChallengeStore::live_of(ChallengeOwner owner, std::uint64_t now,
                                                 std::uint64_t lifetime) const {
  std::vector<std::string> texts;
  auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return texts;
  for (auto node = it->second.rbegin(); node != it->second.rend(); ++node) {
    if (!expired((*node)->issued_at, now, lifetime)) texts.push_back((*node)->text);
  }
  return texts;
}

std::vector<std::string> ChallengeStore::live_besides(ChallengeOwner owner, std::uint64_t now,
                                                      std::uint64_t lifetime) const {
  return live_where(now, lifetime, [owner](const Challenge& c) { return c.owner != owner; });
}

std::size_t ChallengeStore::held_by(ChallengeOwner owner) const {
  auto it = by_owner_.find(owner);
  return it == by_owner_.end() ? 0 : it->second.size();
}

bool ChallengeStore::consume(std::string_view text, std::uint64_t now, std::uint64_t lifetime) {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return false;
  // The node is copied out because the removal erases the map entry that the iterator points to.
  // An expired challenge is removed too, so no text can be consumed twice.
  const Node node = it->second;
  const bool live = !expired(node->issued_at, now, lifetime);
  remove(node);
  return live;
}

void ChallengeStore::prune(std::uint64_t now, std::uint64_t lifetime) {
  // The whole list is scanned, since renewed entries and a clock set back mean that issue order
  // need not be time order.
  for (auto it = in_issue_order_.begin(); it != in_issue_order_.end();) {
    // Step past the entry first, because removing it invalidates its iterator.
    const Node node = it++;
    if (expired(node->issued_at, now, lifetime)) remove(node);
  }
}

// Takes the node by value, as callers pass elements of the very deque it is erased from. Removing
// serial 4 from an owner holding 4 and 9 turns rank (2, 4) into (1, 9); an owner left with nothing
// loses its entry and has no rank.
void ChallengeStore::remove(Node node) {
  const ChallengeOwner owner = node->owner;
  auto held = by_owner_.find(owner);
  unrank(owner, held->second);
  std::erase(held->second, node);
  if (held->second.empty()) {
    by_owner_.erase(held);
  } else {
    rank(owner, held->second);
  }
  // The list entry goes last, because its text is still needed as the key here.
  by_text_.erase(node->text);
  in_issue_order_.erase(node);
}

void ChallengeStore::unrank(ChallengeOwner owner, const std::deque<Node>& held) {
  if (!held.empty()) ranks_.erase(Rank{held.size(), held.front()->serial, owner});
}

void ChallengeStore::rank(ChallengeOwner owner, const std::deque<Node>& held) {
  if (!held.empty()) ranks_.insert(Rank{held.size(), held.front()->serial, owner});
}

std::string TokenStore::issue(TokenGrant grant) {
  std::string token = random_hex_32();
  by_digest_.insert_or_assign(token_digest(token), std::move(grant));
  return token;
}

// An expired grant looks the same to the caller as an unknown token; being const, the lookup
// leaves it for pruning.
std::optional<TokenGrant> TokenStore::find(std::string_view token, std::uint64_t now, std::uint64_t lifetime) const {
  auto it = by_digest_.find(token_digest(token));
  if (it == by_digest_.end() || expired(it->second.issued_at, now, lifetime)) return std::nullopt;
  return it->second;
}

void TokenStore::prune(std::uint64_t now, std::uint64_t lifetime) {
  std::erase_if(by_digest_, [&](const auto& entry) { return expired(entry.second.issued_at, now, lifetime); });
}

}  // namespace nuvrakv::server
