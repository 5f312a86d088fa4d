#include "src/nuvrakv_server/server/access/auth_state.h"

#include <sodium.h>

#include <array>
#include <cstdlib>

#include "src/nuvrakv_server/server/commands/arguments.h"

#include "src/nuvrakv_server/server/access/ed25519.h"

namespace nuvrakv::server {
namespace {

// A wall clock set back makes an age negative; such an entry counts as new.
bool expired(std::uint64_t issued_at, std::uint64_t now, std::uint64_t lifetime) {
  return now > issued_at && now - issued_at >= lifetime;
}

std::string token_digest(std::string_view token) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

void override_from_environment(const char* name, std::uint64_t& seconds) {
  const char* text = std::getenv(name);
  if (!text) return;
  if (auto value = parse_unsigned_decimal(text); value && *value > 0) seconds = *value;
}

}  // namespace

AuthLifetimes AuthLifetimes::from_environment() {
  AuthLifetimes lifetimes;
  override_from_environment("NUVRAKV_TEST_CHALLENGE_SECONDS", lifetimes.challenge_seconds);
  override_from_environment("NUVRAKV_TEST_TOKEN_SECONDS", lifetimes.token_seconds);
  return lifetimes;
}

std::string ChallengeStore::issue(std::uint64_t now) {
  std::string text = random_hex_32();
  if (auto it = by_text_.find(text); it != by_text_.end()) {
    it->second->issued_at = now;
    return text;
  }
  while (by_text_.size() >= max_outstanding) {
    by_text_.erase(in_issue_order_.front().text);
    in_issue_order_.pop_front();
  }
  auto node = in_issue_order_.insert(in_issue_order_.end(), Challenge{text, now});
  by_text_.emplace(node->text, node);
  return text;
}

std::vector<std::string> ChallengeStore::live(std::uint64_t now, std::uint64_t lifetime) const {
  std::vector<std::string> texts;
  texts.reserve(by_text_.size());
  for (auto it = in_issue_order_.rbegin(); it != in_issue_order_.rend(); ++it) {
    if (!expired(it->issued_at, now, lifetime)) texts.push_back(it->text);
  }
  return texts;
}

bool ChallengeStore::consume(std::string_view text, std::uint64_t now, std::uint64_t lifetime) {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return false;
  const auto node = it->second;
  const bool live = !expired(node->issued_at, now, lifetime);
  by_text_.erase(it);
  in_issue_order_.erase(node);
  return live;
}

void ChallengeStore::prune(std::uint64_t now, std::uint64_t lifetime) {
  for (auto it = in_issue_order_.begin(); it != in_issue_order_.end();) {
    if (!expired(it->issued_at, now, lifetime)) {
      ++it;
      continue;
    }
    by_text_.erase(it->text);
    it = in_issue_order_.erase(it);
  }
}

std::string TokenStore::issue(TokenGrant grant) {
  std::string token = random_hex_32();
  by_digest_.insert_or_assign(token_digest(token), std::move(grant));
  return token;
}

std::optional<TokenGrant> TokenStore::find(std::string_view token, std::uint64_t now, std::uint64_t lifetime) const {
  auto it = by_digest_.find(token_digest(token));
  if (it == by_digest_.end() || expired(it->second.issued_at, now, lifetime)) return std::nullopt;
  return it->second;
}

void TokenStore::prune(std::uint64_t now, std::uint64_t lifetime) {
  std::erase_if(by_digest_, [&](const auto& entry) { return expired(entry.second.issued_at, now, lifetime); });
}

}  // namespace nuvrakv::server
