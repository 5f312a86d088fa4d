// Long random sequences of tree changes checked after every step against a
// std::map: contents, order, count, leaf depth, checksums at each commit and
// the accounting of every allocated page. ZELK_BTREE_STEPS raises the number
// of steps for runs by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "zelk/src/testing/tree_fixture.h"

namespace zelk {
namespace {

using testing::ByteString;
using testing::TreeFixture;

// One tree layout together with a generator of keys already encoded for it. The generators other
// than the long text one draw from small key spaces, so a run meets the same key again and again.
struct KeyFamily {
  const char* name;
  TreeTypes types;
  std::function<ByteString(std::mt19937_64&)> random_key;
  // When true, run_model also demands that some step reached a height of three.
  bool reaches_three_levels = false;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of a dump of the
// object's bytes.
void PrintTo(const KeyFamily& family, std::ostream* os) { *os << family.name; }

// Joins zero to six whole pieces of one to three bytes, so a key is valid UTF-8, at most 18 bytes
// long, and may be empty.
ByteString text_key(std::mt19937_64& rng) {
  static const char* pieces[] = {"a", "b", "k", "z", "\xc3\xa9", "\xe2\x82\xac", "0"};
  std::string key;
  const std::size_t len = rng() % 7;
  for (std::size_t i = 0; i < len; ++i) key += pieces[rng() % 7];
  return testing::to_bytes(key);
}

// Keys of about 200 bytes keep branches narrow, so that trees grow deep.
ByteString long_text_key(std::mt19937_64& rng) {
  ByteString key = text_key(rng);
  // Adds 150 to 249 bytes, which makes keys of 150 to 267 bytes.
  key.resize(key.size() + 150 + rng() % 100, 'x');
  return key;
}

ByteString u64_key(std::mt19937_64& rng) {
  const auto bytes = u64_to_bytes(rng() % 600);
  return {bytes.begin(), bytes.end()};
}

ByteString pagination_key(std::mt19937_64& rng) {
  // Braced initialisers are evaluated left to right, so the two draws have a fixed order and a
  // seed replays the same keys. There are 25 * 25 = 625 of them.
  const auto bytes = TransactionIdWithPagination{rng() % 25, rng() % 25}.to_bytes();
  return {bytes.begin(), bytes.end()};
}

// Yields 620 different keys: r of 600 and 601 become the two single keys, and the other 618 values
// stay region numbers, 602 to 619 included.
ByteString allocator_key(std::mt19937_64& rng) {
  const std::uint64_t r = rng() % 620;
  AllocatorStateKey key{AllocatorStateKey::Tag::Region, static_cast<std::uint32_t>(r)};
  if (r == 600) key = {AllocatorStateKey::Tag::RegionTracker, 0};
  if (r == 601) key = {AllocatorStateKey::Tag::TransactionId, 0};
  const auto bytes = key.to_bytes();
  return {bytes.begin(), bytes.end()};
}

// Sizes on both sides of the page-size boundaries: empty, small, just under
// and over half a page, over a page, tens of KiB.
std::size_t random_value_size(std::mt19937_64& rng) {
  // The limits are cumulative percentages. A bucket of 80 fails the test for 75 and passes the one
  // for 85, so 10 in 100 values have 2049 to 2108 bytes.
  const unsigned bucket = rng() % 100;
  if (bucket < 8) return 0;
  if (bucket < 55) return 1 + rng() % 60;
  if (bucket < 65) return 300 + rng() % 900;
  if (bucket < 75) return 2000 + rng() % 48;
  if (bucket < 85) return 2049 + rng() % 60;
  if (bucket < 97) return 4097 + rng() % 3000;
  return 20000 + rng() % 20000;
}

ByteString random_value(std::mt19937_64& rng, std::size_t size) {
  ByteString v(size);
  // One draw sets the first byte and each next byte is 7 higher modulo 256, so neighbours differ
  // and a value shifted by a few bytes does not compare equal.
  const auto seed = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

struct Model {
  // The map sorts with the tree's own comparison, so its iteration order is the order a scan must
  // give. The lambda captures `order` by value because it outlives the constructor's parameter.
  explicit Model(KeyOrder order) : pairs([order](const ByteString& a, const ByteString& b) { return order(a, b) < 0; }) {}
  std::map<ByteString, ByteString, std::function<bool(const ByteString&, const ByteString&)>> pairs;
};

std::size_t steps_from_env(std::size_t fallback) {
  const char* text = std::getenv("ZELK_BTREE_STEPS");
  // Text that does not start with a number parses as 0, which runs no steps and leaves only the
  // final commit and check.
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// A failed ASSERT returns from this function only, so the caller has to ask for a fatal failure
// before it goes on.
void expect_matches(TreeFixture& f, const Model& model) {
  const auto scanned = f.scan();
  // Equal sizes are settled first, because the loop below advances `it` once per scanned pair
  // without testing for the end.
  ASSERT_EQ(scanned.size(), model.pairs.size());
  auto it = model.pairs.begin();
  for (const auto& [key, value] : scanned) {
    ASSERT_EQ(key, it->first);
    ASSERT_EQ(value, it->second);
    ++it;
  }
  ASSERT_EQ(f.tree.len(), model.pairs.size());
  const auto shape = f.shape();
  for (std::size_t depth : shape.leaf_depths) ASSERT_EQ(depth, shape.leaf_depths.front()) << "leaves at different depths";
  ASSERT_TRUE(f.pages_accounted());
}

// Applies each random change to the tree and to the map and compares them after it. Every choice
// comes from the one generator, so family, seed and step count reproduce a failure.
void run_model(const KeyFamily& family, std::uint64_t seed, std::size_t steps) {
  SCOPED_TRACE(std::string(family.name) + " seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TreeFixture f(family.types);
  Model model(family.types.compare);
  std::set<ByteString> fresh;  // keys inserted since the last commit: their paths are uncommitted
  std::size_t max_height = 0;
  const auto fixed_value = family.types.fixed_value_width;
  // A layout with a fixed value width gets exactly that width; the others get a size from the
  // buckets above.
  auto value_for = [&] { return random_value(rng, fixed_value ? *fixed_value : random_value_size(rng)); };

  for (std::size_t step = 0; step < steps; ++step) {
    const unsigned op = rng() % 100;
    if (op < 45) {
      const ByteString key = family.random_key(rng);
      const ByteString value = value_for();
      if (op < 15) {
        // The insert of a caller that wants no value back, as a data table's.
        auto done = f.tree.set(key, value);
        ASSERT_TRUE(done.has_value()) << done.error().text();
      } else {
        auto old = f.tree.insert(key, value);
        ASSERT_TRUE(old.has_value()) << old.error().text();
        auto found = model.pairs.find(key);
        ASSERT_EQ(old->has_value(), found != model.pairs.end());
        if (*old) {
          ASSERT_EQ(testing::to_bytes((**old).value()), found->second);
        }
        // Guards have to be released before the tree changes again.
        old->reset();
      }
      model.pairs[key] = value;
      fresh.insert(key);
    } else if (op < 80) {
      ByteString key = family.random_key(rng);
      // Ops 45 to 69 remove a key known to be present; ops 70 to 79, or an empty model, take a
      // random key that may be absent.
      if (op < 70 && !model.pairs.empty()) {
        auto it = model.pairs.begin();
        std::advance(it, rng() % model.pairs.size());
        key = it->first;
      }
      auto removed = f.tree.remove(key);
      ASSERT_TRUE(removed.has_value()) << removed.error().text();
      auto found = model.pairs.find(key);
      ASSERT_EQ(removed->has_value(), found != model.pairs.end());
      if (*removed) {
        ASSERT_EQ(testing::to_bytes((**removed).value()), found->second);
        model.pairs.erase(found);
      }
      // A removal's guard may still have to take the entry out of its leaf when it goes, so it is
      // dropped before the scan below.
      removed->reset();
    } else if (op < 88) {
      if (fresh.empty()) continue;
      auto pick = fresh.begin();
      std::advance(pick, rng() % fresh.size());
      auto found = model.pairs.find(*pick);
      // A fresh key may have been removed since its insert, and an overwrite needs the key in
      // place.
      if (found == model.pairs.end()) continue;
      // An overwrite may shrink a value but not grow it: for an old value of 10 bytes the modulus
      // is 11, giving 0 to 10.
      ByteString value = random_value(rng, fixed_value ? *fixed_value : rng() % (found->second.size() + 1));
      ASSERT_TRUE(f.tree.overwrite_in_place(found->first, value).has_value());
      found->second = value;
    } else if (op < 96) {
      const ByteString key = family.random_key(rng);
      auto got = f.tree.get(key);
      ASSERT_TRUE(got.has_value());
      auto found = model.pairs.find(key);
      ASSERT_EQ(got->has_value(), found != model.pairs.end());
      if (*got) {
        ASSERT_EQ(testing::to_bytes((**got).value()), found->second);
      }
    } else {
      f.commit();
      // After a commit the paths are committed pages, which an in-place overwrite refuses.
      fresh.clear();
    }
    expect_matches(f, model);
    if (::testing::Test::HasFatalFailure()) return;
    // The peak is kept because later removals may make the tree shallow again.
    max_height = std::max(max_height, f.shape().height());
  }
  f.commit();
  expect_matches(f, model);
  EXPECT_FALSE(f.failed->is_set());
  if (family.reaches_three_levels) {
    EXPECT_GE(max_height, 3u) << "the sequence never built a tree of three levels";
  }
}

const KeyFamily kFamilies[] = {
    {"text", kTextTableTypes, text_key},
    {"long_text", kTextTableTypes, long_text_key, true},
    {"u64", kSavepointTableTypes, u64_key},
    {"txn_pagination", kPageListTableTypes, pagination_key},
    {"allocator_state", kAllocatorStateTypes, allocator_key},
};

class BtreeModelTest : public ::testing::TestWithParam<KeyFamily> {};

TEST_P(BtreeModelTest, RandomChangesMatchAnOrderedMap) {
  const std::size_t steps = steps_from_env(1500);
  for (std::uint64_t seed : {1u, 2u}) {
    run_model(GetParam(), seed, steps);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyFamilies, BtreeModelTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// The empty key is the one key used here, so each insert after the first replaces the value and
// the length stays 1. Removing it must leave no root.
TEST(BtreeModelTest, UnitKeyTreeHoldsOneEightByteValue) {
  TreeFixture f(kNextSavepointTypes);
  for (std::uint64_t v : {5u, 9u, 300u}) {
    const auto value = u64_to_bytes(v);
    ASSERT_TRUE(f.tree.insert({}, value).has_value());
    ASSERT_EQ(f.tree.len(), 1u);
    auto got = f.tree.get({});
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(*u64_from_bytes((**got).value()), v);
    got->reset();
    f.commit();
  }
  auto removed = f.tree.remove({});
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  removed->reset();
  EXPECT_FALSE(f.tree.root().has_value());
  EXPECT_TRUE(f.pages_accounted());
}

}  // namespace
}  // namespace zelk
