// TreeWriter::update against the same changes made by get and insert: after
// every step both trees hold the model's pairs in the same pages, and after
// every commit their root checksums agree, so the update writes the bytes an
// insert writes.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "zelk/src/testing/tree_fixture.h"

namespace zelk {
namespace {

using testing::ByteString;
using testing::TreeFixture;

// There are only 400 stems, so keys soon recur and updates and removals meet both present and
// missing ones. A long key is a different key from its stem: "k7" may become "k7" plus 150 to 249
// letters x, and two long keys of one stem differ only in length.
ByteString text_key(std::mt19937_64& rng) {
  std::string key = "k" + std::to_string(rng() % 400);
  // Some long keys keep branches narrow, so that the trees grow deep.
  if (rng() % 4 == 0) key.resize(key.size() + 150 + rng() % 100, 'x');
  return testing::to_bytes(key);
}

// Mostly small values, some near half a page and some over a page, so that
// updates meet full leaves and take the insert's way.
ByteString random_value(std::mt19937_64& rng) {
  const unsigned bucket = rng() % 100;
  std::size_t size = 1 + rng() % 40;
  if (bucket >= 80) size = 1500 + rng() % 700;
  // This test must follow the one for 80, since a bucket such as 97 passes both and the later size
  // wins. Of 100 buckets, 80 give 1 to 40 bytes, 15 give 1500 to 2199 and 5 give 4097 to 7096.
  if (bucket >= 95) size = 4097 + rng() % 3000;
  ByteString v(size);
  const auto seed = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>('a' + (seed + i) % 26);
  return v;
}

// What one step's choice does with the old value.
enum class Choice { Keep, Replace, Grow };

// An empty answer means that the record stays as it is. Growing a missing key falls back to the
// fresh value.
std::optional<ByteString> choose(Choice choice, const std::optional<ByteString>& old, const ByteString& fresh) {
  switch (choice) {
    case Choice::Keep:
      return std::nullopt;
    case Choice::Replace:
      return fresh;
    case Choice::Grow: {
      if (!old) return fresh;
      ByteString longer = *old;
      longer.push_back('+');
      return longer;
    }
  }
  // Reached only by a value outside the enum, which the cast of rng() % 3 in run_twins can't make.
  return std::nullopt;
}

std::optional<ByteString> stored(TreeFixture& f, const ByteString& key) {
  auto got = f.tree.get(key);
  // EXPECT, as ASSERT can't be used in a function that returns a value. A failed read also answers
  // empty below, but has then already failed the test.
  EXPECT_TRUE(got.has_value());
  if (!got || !*got) return std::nullopt;
  return testing::to_bytes((**got).value());
}

void expect_same_trees(TreeFixture& updated, TreeFixture& inserted, const std::map<ByteString, ByteString>& model) {
  const auto scanned = updated.scan();
  // The sizes are compared first so that the model's iterator can't run past its end in the loop.
  ASSERT_EQ(scanned.size(), model.size());
  auto it = model.begin();
  for (const auto& [key, value] : scanned) {
    ASSERT_EQ(key, it->first);
    ASSERT_EQ(value, it->second);
    ++it;
  }
  ASSERT_EQ(updated.tree.len(), model.size());
  ASSERT_EQ(updated.shape().pages, inserted.shape().pages);
  ASSERT_TRUE(updated.pages_accounted());
}

// One generator drives every draw, so a seed replays the same run. Of 100 draws of op, 75 update,
// 20 remove and 5 commit.
void run_twins(std::uint64_t seed, std::size_t steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TreeFixture updated(kTextTableTypes);
  TreeFixture inserted(kTextTableTypes);
  std::map<ByteString, ByteString> model;
  for (std::size_t step = 0; step < steps; ++step) {
    const unsigned op = rng() % 100;
    const ByteString key = text_key(rng);
    if (op < 75) {
      const auto choice = static_cast<Choice>(rng() % 3);
      const ByteString fresh = random_value(rng);
      std::optional<ByteString> seen;
      // Declared outside the callback because the Bytes it returns is a view of this string, which
      // must outlive the callback. The twin's insert then uses the same bytes.
      std::optional<ByteString> next;
      auto found = updated.tree.update(key, [&](std::optional<Bytes> old) -> StorageResult<std::optional<Bytes>> {
        if (old) seen = testing::to_bytes(*old);
        next = choose(choice, seen, fresh);
        if (!next) return std::nullopt;
        return Bytes(*next);
      });
      ASSERT_TRUE(found.has_value()) << found.error().text();
      const auto before = model.find(key);
      // The result tells whether the key was there before, not whether anything was written:
      // keeping a present record gives true, adding a new one false.
      ASSERT_EQ(*found, before != model.end());
      ASSERT_EQ(seen.has_value(), before != model.end());
      if (seen) {
        ASSERT_EQ(*seen, before->second);
      }
      // The twin makes the same change by a read and an insert.
      ASSERT_EQ(stored(inserted, key), seen);
      if (next) {
        ASSERT_TRUE(inserted.tree.insert(key, *next).has_value());
        model[key] = *next;
      }
    } else if (op < 95) {
      auto removed = updated.tree.remove(key);
      // Removing a missing key has to succeed too; the model's erase is then a no-op.
      ASSERT_TRUE(removed.has_value());
      removed->reset();
      auto twin = inserted.tree.remove(key);
      ASSERT_TRUE(twin.has_value());
      twin->reset();
      model.erase(key);
    } else {
      updated.commit();
      inserted.commit();
      // A tree emptied by removals may have no root, so presence is compared before either root is
      // dereferenced.
      ASSERT_EQ(updated.tree.root().has_value(), inserted.tree.root().has_value());
      if (updated.tree.root()) {
        ASSERT_EQ(updated.tree.root()->checksum, inserted.tree.root()->checksum);
      }
    }
    expect_same_trees(updated, inserted, model);
    // A failed ASSERT returns only from expect_same_trees, so the run has to be stopped here.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Guards the test itself: without enough levels, the comparisons above would say nothing about
  // updates below more than one branch.
  EXPECT_GE(updated.shape().height(), 3u) << "the sequence never built a tree of three levels";
  EXPECT_FALSE(updated.failed->is_set());
}

TEST(BtreeUpdateTest, UpdatesWriteWhatReadsAndInsertsWrite) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    run_twins(seed, 1500);
    if (HasFatalFailure()) return;
  }
}

TEST(BtreeUpdateTest, AnEmptyTreeTakesTheFirstPairOrStaysEmpty) {
  TreeFixture f(kTextTableTypes);
  const ByteString key = testing::to_bytes("k");
  const ByteString value = testing::to_bytes("v");
  auto kept = f.tree.update(key, [](std::optional<Bytes> old) -> StorageResult<std::optional<Bytes>> {
    EXPECT_FALSE(old.has_value());
    // Declining on an empty tree must not create a root, which is checked below.
    return std::nullopt;
  });
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(*kept);
  EXPECT_FALSE(f.tree.root().has_value());
  auto added = f.tree.update(key, [&](std::optional<Bytes>) -> StorageResult<std::optional<Bytes>> { return value; });
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(*added);
  EXPECT_EQ(stored(f, key), value);
  EXPECT_EQ(f.tree.len(), 1u);
}

// A kept record and a refusal of the choice leave every page alone.
TEST(BtreeUpdateTest, AKeptOrRefusedUpdateWritesNothing) {
  TreeFixture f(kTextTableTypes);
  // In one leaf these pairs would take 4 + 2400 + 1090 + 1500 = 4994 bytes (header, end offsets,
  // keys, values), more than a page, so the update has to descend through a branch.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(f.tree.insert(testing::to_bytes("k" + std::to_string(i)), testing::to_bytes("value")).has_value());
  }
  f.commit();
  // Taken after the commit, so that any page written by the two updates below would show as a
  // changed root.
  const auto root = f.tree.root();
  const ByteString key = testing::to_bytes("k7");
  auto kept = f.tree.update(key, [](std::optional<Bytes>) -> StorageResult<std::optional<Bytes>> { return std::nullopt; });
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*kept);
  auto refused = f.tree.update(key, [](std::optional<Bytes>) -> StorageResult<std::optional<Bytes>> {
    return std::unexpected(StorageFailure::not_utf8("value"));
  });
  ASSERT_FALSE(refused.has_value());
  // The callback's own error must come back to the caller, and it must not set the failed flag,
  // which is checked below.
  EXPECT_TRUE(refused.error().is<StorageFailure::NotUtf8>());
  EXPECT_EQ(f.tree.root()->root, root->root);
  EXPECT_EQ(f.tree.root()->checksum, root->checksum);
  EXPECT_FALSE(f.failed->is_set());
  EXPECT_EQ(stored(f, key), testing::to_bytes("value"));
}

}  // namespace
}  // namespace zelk
