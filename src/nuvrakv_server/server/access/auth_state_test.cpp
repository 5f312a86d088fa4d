#include "src/nuvrakv_server/server/access/auth_state.h"

#include <gtest/gtest.h>

namespace nuvrakv::server {
namespace {

constexpr std::uint64_t t0 = 1'700'000'000;
constexpr std::uint64_t minute = 60;

TEST(ChallengeStore, LivesAMinuteAndServesOneLogin) {
  ChallengeStore store;
  const std::string first = store.issue(t0);
  const std::string second = store.issue(t0 + 30);
  EXPECT_NE(first, second);
  EXPECT_EQ(store.live(t0 + 59, minute), (std::vector<std::string>{second, first}));
  EXPECT_EQ(store.live(t0 + 60, minute), (std::vector<std::string>{second}));
  // An expired challenge is not consumed as live, and is gone afterwards.
  EXPECT_FALSE(store.consume(first, t0 + 60, minute));
  EXPECT_TRUE(store.consume(second, t0 + 60, minute));
  EXPECT_FALSE(store.consume(second, t0 + 60, minute));
  EXPECT_EQ(store.size(), 0u);
}

TEST(ChallengeStore, AClockSetBackKeepsChallengesLive) {
  ChallengeStore store;
  const std::string text = store.issue(t0);
  EXPECT_EQ(store.live(t0 - 1000, minute).size(), 1u);
  EXPECT_TRUE(store.consume(text, t0 - 1000, minute));
}

TEST(ChallengeStore, HoldsAtMostTenThousandDroppingTheOldest) {
  ChallengeStore store;
  const std::string oldest = store.issue(t0);
  const std::string next = store.issue(t0);
  for (std::size_t i = 2; i < ChallengeStore::max_outstanding; ++i) store.issue(t0);
  EXPECT_EQ(store.size(), ChallengeStore::max_outstanding);
  const std::string newest = store.issue(t0 + 1);
  EXPECT_EQ(store.size(), ChallengeStore::max_outstanding);
  EXPECT_FALSE(store.consume(oldest, t0 + 1, minute));
  EXPECT_TRUE(store.consume(next, t0 + 1, minute));
  EXPECT_EQ(store.live(t0 + 1, minute).front(), newest);
}

TEST(ChallengeStore, PruneDropsOnlyExpired) {
  ChallengeStore store;
  store.issue(t0);
  const std::string young = store.issue(t0 + 50);
  store.prune(t0 + 61, minute);
  EXPECT_EQ(store.live(t0 + 61, minute), (std::vector<std::string>{young}));
  EXPECT_EQ(store.size(), 1u);
}

TEST(TokenStore, FindsLiveTokensOnlyByTheirWholeText) {
  TokenStore store;
  const std::string token = store.issue(TokenGrant{"key", {{3, Permission::Read}}, t0, false});
  EXPECT_EQ(token.size(), 64u);
  auto grant = store.find(token, t0 + 86'399, 86'400);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->pubkey, "key");
  EXPECT_EQ(grant->permissions, (PermissionMap{{3, Permission::Read}}));
  EXPECT_FALSE(store.find(token, t0 + 86'400, 86'400));
  EXPECT_FALSE(store.find(token.substr(0, 63), t0, 86'400));
  EXPECT_FALSE(store.find(token + "0", t0, 86'400));
  store.prune(t0 + 86'400, 86'400);
  EXPECT_EQ(store.size(), 0u);
}

TEST(AuthState, PruneUsesEachLifetime) {
  AuthState auth;
  auth.lifetimes = {.challenge_seconds = 2, .token_seconds = 5};
  auth.challenges.issue(t0);
  auth.tokens.issue(TokenGrant{"key", {}, t0, true});
  auth.prune(t0 + 2);
  EXPECT_EQ(auth.challenges.size(), 0u);
  EXPECT_EQ(auth.tokens.size(), 1u);
  auth.prune(t0 + 5);
  EXPECT_EQ(auth.tokens.size(), 0u);
}

}  // namespace
}  // namespace nuvrakv::server
