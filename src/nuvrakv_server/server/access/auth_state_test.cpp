/*
 * Checks when challenges and tokens expire, which challenge is dropped when a limit is reached,
 * and that a consumed challenge is gone. The clock is an argument of the stores, so the tests move
 * time by passing t0 plus an offset and never wait. Each test starts from a store of its own, and
 * the order of the issue calls matters because eviction goes by issue order. Since the challenge
 * texts are random, the tests keep the returned strings and compare against those.
 */
#include "src/nuvrakv_server/server/access/auth_state.h"

#include <gtest/gtest.h>

namespace nuvrakv::server {
namespace {

// An arbitrary start far above zero, so that times before it can be tested without going below
// zero.
constexpr std::uint64_t t0 = 1'700'000'000;
constexpr std::uint64_t minute = 60;
// Owners are connection numbers, so these two are separate connections; any distinct numbers would
// do.
constexpr ChallengeOwner alice = 1;
constexpr ChallengeOwner bob = 2;

TEST(ChallengeStore, LivesAMinuteAndServesOneLogin) {
  ChallengeStore store;
  const std::string first = store.issue(t0, alice);
  const std::string second = store.issue(t0 + 30, alice);
  EXPECT_NE(first, second);
  // At age 59 the first is still live, and the newer one is listed ahead of it.
  EXPECT_EQ(store.live(t0 + 59, minute), (std::vector<std::string>{second, first}));
  // An age equal to the lifetime already counts as expired: the first is 60 seconds old, the
  // second 30.
  EXPECT_EQ(store.live(t0 + 60, minute), (std::vector<std::string>{second}));
  // An expired challenge is not consumed as live, and is gone afterwards.
  EXPECT_FALSE(store.consume(first, t0 + 60, minute));
  EXPECT_TRUE(store.consume(second, t0 + 60, minute));
  EXPECT_FALSE(store.consume(second, t0 + 60, minute));
  EXPECT_EQ(store.size(), 0u);
}

// The times are unsigned, so subtracting a later issue time from an earlier now would wrap to a
// huge age and expire everything. A challenge issued in the future has to count as young.
TEST(ChallengeStore, AClockSetBackKeepsChallengesLive) {
  ChallengeStore store;
  const std::string text = store.issue(t0, alice);
  EXPECT_EQ(store.live(t0 - 1000, minute).size(), 1u);
  EXPECT_TRUE(store.consume(text, t0 - 1000, minute));
}

TEST(ChallengeStore, HoldsAtMostTenThousandDroppingTheOldest) {
  ChallengeStore store;
  // One connection each: all hold the most, so the oldest goes.
  ChallengeOwner owner = 100;
  const std::string oldest = store.issue(t0, owner++);
  const std::string next = store.issue(t0, owner++);
  // Starts at 2 because two challenges are already issued, which fills the store to exactly
  // 10'000.
  for (std::size_t i = 2; i < ChallengeStore::max_outstanding; ++i) store.issue(t0, owner++);
  EXPECT_EQ(store.size(), ChallengeStore::max_outstanding);
  const std::string newest = store.issue(t0 + 1, owner++);
  EXPECT_EQ(store.size(), ChallengeStore::max_outstanding);
  EXPECT_FALSE(store.consume(oldest, t0 + 1, minute));
  // One issue past the limit drops one challenge, so the second oldest is still there. The two
  // share the issue time t0, so their order comes from the serial.
  EXPECT_TRUE(store.consume(next, t0 + 1, minute));
  EXPECT_EQ(store.live(t0 + 1, minute).front(), newest);
}

TEST(ChallengeStore, AConnectionKeepsItsNewestSixteen) {
  ChallengeStore store;
  const std::string bobs = store.issue(t0, bob);
  std::vector<std::string> alices;
  for (int i = 0; i < 20; ++i) alices.push_back(store.issue(t0, alice));
  EXPECT_EQ(store.held_by(alice), ChallengeStore::max_per_connection);
  // Of indexes 0 to 19 the connection keeps 4 to 19, here listed from 19 down.
  const std::vector<std::string> newest_first(alices.rbegin(), alices.rbegin() + 16);
  EXPECT_EQ(store.live_of(alice, t0, minute), newest_first);
  EXPECT_EQ(store.live_besides(alice, t0, minute), std::vector<std::string>{bobs});
  EXPECT_EQ(store.live_besides(bob, t0, minute), newest_first);
  // Index 3 is the last one dropped and index 4 the oldest one kept.
  EXPECT_FALSE(store.consume(alices[3], t0, minute));
  EXPECT_TRUE(store.consume(alices[4], t0, minute));
  EXPECT_EQ(store.held_by(alice), 15u);
  EXPECT_EQ(store.live_of(7, t0, minute), std::vector<std::string>{});
}

TEST(ChallengeStore, WhenFullTheConnectionHoldingTheMostLosesItsOldest) {
  ChallengeStore store;
  // Bob's challenge is the oldest of all, so it would go first if eviction looked at age alone.
  const std::string bobs = store.issue(t0, bob);
  // 624 connections of 16, bob's one, then 7 and 8: full.
  ChallengeOwner owner = 100;
  // Owners 100 to 723 hold 624 * 16 = 9'984; with bob's 1, then 7 and 8, that makes 10'000.
  for (int c = 0; c < 624; ++c, ++owner) {
    for (std::size_t i = 0; i < ChallengeStore::max_per_connection; ++i) store.issue(t0, owner);
  }
  for (int i = 0; i < 7; ++i) store.issue(t0, 50);
  std::string last_of_51;
  for (int i = 0; i < 8; ++i) last_of_51 = store.issue(t0, 51);
  ASSERT_EQ(store.size(), ChallengeStore::max_outstanding);

  // A flood from one connection turns over only its own.
  for (int i = 0; i < 20'000; ++i) store.issue(t0 + 1, 100);
  EXPECT_EQ(store.size(), ChallengeStore::max_outstanding);
  EXPECT_EQ(store.held_by(100), ChallengeStore::max_per_connection);
  EXPECT_EQ(store.held_by(101), ChallengeStore::max_per_connection);

  // Fresh connections of one each take from the fullest, down to 8 each,
  // before 51's eight, 50's seven or bob's one.
  for (ChallengeOwner o = 10'000; o < 10'000 + 624 * 8; ++o) store.issue(t0 + 2, o);
  EXPECT_EQ(store.size(), ChallengeStore::max_outstanding);
  // The first, second and last of the full connections, 723 being 100 + 623.
  for (ChallengeOwner o : {ChallengeOwner{100}, ChallengeOwner{101}, ChallengeOwner{723}}) {
    EXPECT_EQ(store.held_by(o), 8u) << o;
  }
  EXPECT_EQ(store.held_by(51), 8u);
  EXPECT_EQ(store.held_by(50), 7u);
  EXPECT_TRUE(store.consume(last_of_51, t0 + 2, minute));
  EXPECT_TRUE(store.consume(bobs, t0 + 2, minute));
}

TEST(ChallengeStore, PruneDropsOnlyExpired) {
  ChallengeStore store;
  store.issue(t0, alice);
  const std::string young = store.issue(t0 + 50, alice);
  // The ages are 61 and 11 seconds here.
  store.prune(t0 + 61, minute);
  EXPECT_EQ(store.live(t0 + 61, minute), (std::vector<std::string>{young}));
  EXPECT_EQ(store.size(), 1u);
}

TEST(TokenStore, FindsLiveTokensOnlyByTheirWholeText) {
  TokenStore store;
  const std::string token = store.issue(TokenGrant{"key", {{3, Permission::Read}}, t0, false});
  EXPECT_EQ(token.size(), 64u);
  // One second short of the lifetime; the same lookup a second later finds nothing.
  auto grant = store.find(token, t0 + 86'399, 86'400);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->pubkey, "key");
  EXPECT_EQ(grant->permissions, (PermissionMap{{3, Permission::Read}}));
  EXPECT_FALSE(store.find(token, t0 + 86'400, 86'400));
  // Lookup goes by a digest of the whole text, so a token cut short or extended by one character
  // matches nothing.
  EXPECT_FALSE(store.find(token.substr(0, 63), t0, 86'400));
  EXPECT_FALSE(store.find(token + "0", t0, 86'400));
  // A lookup leaves an expired token in place; pruning is what removes it.
  store.prune(t0 + 86'400, 86'400);
  EXPECT_EQ(store.size(), 0u);
}

TEST(AuthState, PruneUsesEachLifetime) {
  AuthState auth;
  // The lifetimes differ so that a mix-up of the two would show: at t0 + 2 the challenge has
  // reached its limit while the token has 3 seconds left.
  auth.lifetimes = {.challenge_seconds = 2, .token_seconds = 5};
  auth.challenges.issue(t0, alice);
  auth.tokens.issue(TokenGrant{"key", {}, t0, true});
  auth.prune(t0 + 2);
  EXPECT_EQ(auth.challenges.size(), 0u);
  EXPECT_EQ(auth.tokens.size(), 1u);
  auth.prune(t0 + 5);
  EXPECT_EQ(auth.tokens.size(), 0u);
}

}  // namespace
}  // namespace nuvrakv::server
