// Whole-tree behaviour: deleting every key of deep trees, checksum
// finalisation and verification, failures part-way, range walks, page walks
// and guards.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "zelk/src/testing/tree_fixture.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_builders.h"
#include "zelk/src/tree_store/page_editors.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {
namespace {

using testing::ByteString;
using testing::StorageOp;
using testing::TreeFixture;

// Zero padding makes byte order equal numeric order for the numbers used here. Keys have 195 to
// 211 bytes, since the run of 'x' varies with i % 17, so few fit in a page and trees grow deep.
std::string long_key(int i) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "k%04d", i);
  return std::string(prefix) + std::string(190 + i % 17, 'x');
}

// The letter repeats every 26 numbers, so entries 0 and 26 hold equal values when their sizes
// match.
std::string value_text(int i, std::size_t size) { return std::string(size, static_cast<char>('a' + i % 26)); }

// The guard over a replaced value dies on return, so none is alive at the next change. A failed
// ASSERT leaves this helper only; the calling test continues.
void insert_text(TreeFixture& f, const std::string& key, const std::string& value) {
  auto old = f.tree.insert(as_bytes(key), as_bytes(value));
  ASSERT_TRUE(old.has_value()) << old.error().text();
}

std::vector<std::string> scan_text_keys(TreeFixture& f) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.scan()) keys.emplace_back(k.begin(), k.end());
  return keys;
}

void expect_uniform_depth(TreeFixture& f) {
  const auto shape = f.shape();
  for (std::size_t depth : shape.leaf_depths) ASSERT_EQ(depth, shape.leaf_depths.front());
}

// --- Deleting everything ---------------------------------------------------------------

enum class Order { Ascending, Descending, Random };
struct DeleteAllCase {
  const char* name;
  Order order;
  bool committed;  // the tree was committed before the deletes (else every page is fresh)
};

// Empties a three-level tree in several key orders, which makes leaves and branches underflow at
// the left edge, at the right edge and in scattered places, then fills it again to show that the
// emptied tree is still usable.
TEST(BtreeTest, DeleteAllOfADeepTreeThenReinsert) {
  const DeleteAllCase cases[] = {
      {"ascending", Order::Ascending, true},   {"descending", Order::Descending, true},
      {"random", Order::Random, true},         {"ascending, fresh", Order::Ascending, false},
      {"descending, fresh", Order::Descending, false}, {"random, fresh", Order::Random, false},
  };
  // Enough pairs of roughly 300 bytes for the height of three asserted below; with fewer the
  // deletes might not merge branches under a root.
  constexpr int kKeys = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture f(kTextTableTypes);
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; ++i) keys.push_back(long_key(i));
    for (int i = 0; i < kKeys; ++i) insert_text(f, keys[i], value_text(i, 100));
    ASSERT_GE(f.shape().height(), 3u);
    // With a commit, deletes have to copy pages and queue the old ones; without it they may edit
    // pages in place and free them at once.
    if (c.committed) f.commit();

    std::vector<std::string> order = keys;
    if (c.order == Order::Descending) std::reverse(order.begin(), order.end());
    // The fixed seed repeats the same permutation from run to run.
    if (c.order == Order::Random) std::shuffle(order.begin(), order.end(), std::mt19937_64(11));
    std::vector<std::string> remaining = keys;
    for (std::size_t n = 0; n < order.size(); ++n) {
      auto removed = f.tree.remove(as_bytes(order[n]));
      ASSERT_TRUE(removed.has_value() && removed->has_value()) << order[n];
      // The guard goes before the next removal, as the tree requires, and any removal it still has
      // to carry out is done before the scan below.
      removed->reset();
      // n counts from 0, so after the first removal 699 pairs are left.
      ASSERT_EQ(f.tree.len(), order.size() - n - 1);
      // A full scan per delete would be slow, so it runs at every 37th and after the last one: n =
      // 699 is not a multiple of 37 and needs the second condition.
      if (n % 37 == 0 || n + 1 == order.size()) {
        remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                       [&](const std::string& k) {
                                         // Looks only among the first n + 1 keys of the order,
                                         // those already removed. A result other than the end of
                                         // that part means the key is gone and leaves `remaining`.
                                         return std::find(order.begin(), order.begin() + n + 1, k) != order.begin() + n + 1;
                                       }),
                        remaining.end());
        ASSERT_EQ(scan_text_keys(f), remaining);
        expect_uniform_depth(f);
        ASSERT_TRUE(f.pages_accounted());
      }
    }
    EXPECT_FALSE(f.tree.root().has_value());
    EXPECT_TRUE(f.pages_accounted());
    // Pages that were committed are only queued by the deletes, so the tracked set can be empty
    // only after this commit.
    f.commit();
    EXPECT_TRUE(f.tracked_pages().empty()) << "every page of the emptied tree is freed";

    // Inserting from the highest key down adds each pair at the left edge, the opposite of the
    // first fill.
    for (int i = kKeys - 1; i >= 0; --i) insert_text(f, keys[i], value_text(i, 100));
    EXPECT_EQ(scan_text_keys(f), keys);
    expect_uniform_depth(f);
    f.commit();
    EXPECT_TRUE(f.pages_accounted());
  }
}

// --- Checksums ---------------------------------------------------------------

TEST(BtreeTest, AFlippedByteFailsVerificationOnlyInsideTheUsedBytes) {
  TreeFixture f(kTextTableTypes);
  insert_text(f, "alpha", "one");
  insert_text(f, "beta", std::string(300, 'b'));
  f.commit();
  const TreeRoot root = *f.tree.root();
  auto page = f.store->read_page(root.root, ReadHint::Committed);
  ASSERT_TRUE(page.has_value());
  // The number of bytes from the start of the page that its pairs occupy; the checksum covers
  // these and not the tail.
  const std::uint32_t used = *checked_used_length(page->bytes(), root.root, kTextTableTypes);
  // Each case is a byte offset and whether verification should still pass. Offset used - 1 is the
  // last byte the checksum covers and offset used the first it does not, so an error of one in the
  // hashed length shows up on one side.
  const std::pair<std::size_t, bool> cases[] = {{0, false},        {1, false},         {2, false},       {20, false},
                                                {used - 1, false}, {used, true},       {used + 1, true}, {4095, true}};
  for (const auto& [at, intact] : cases) {
    f.flip_committed_byte(root.root, at);
    auto verified = verify_tree_checksums(*f.store, kTextTableTypes, root.root, root.checksum);
    // Damage is reported as a false answer in a successful result; an error here would mean that
    // the check itself could not run.
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(*verified, intact) << "byte " << at;
    // Flipping the same byte again restores the page, so the next case starts from an intact one.
    f.flip_committed_byte(root.root, at);
  }
  EXPECT_TRUE(*verify_tree_checksums(*f.store, kTextTableTypes, root.root, root.checksum));
  // The intact page must also fail against a checksum that is not its own.
  EXPECT_FALSE(*verify_tree_checksums(*f.store, kTextTableTypes, root.root, root.checksum + 1));
}

TEST(BtreeTest, AFlippedByteInADeepLeafFailsTheRootsVerification) {
  TreeFixture f(kTextTableTypes);
  for (int i = 0; i < 40; ++i) insert_text(f, long_key(i), value_text(i, 300));
  f.commit();
  const TreeRoot root = *f.tree.root();
  const auto shape = f.shape();
  ASSERT_GE(shape.height(), 2u);
  const PageId leaf = shape.pages.back();
  auto page = f.store->read_page(leaf, ReadHint::Committed);
  const std::uint32_t used = *checked_used_length(page->bytes(), leaf, kTextTableTypes);
  // The root page's own bytes stay as they were, so the flip is seen only if verification goes
  // down through the branch to the leaf.
  for (const auto& [at, intact] : {std::pair<std::size_t, bool>{used - 1, false}, {used, true}}) {
    f.flip_committed_byte(leaf, at);
    EXPECT_EQ(*verify_tree_checksums(*f.store, kTextTableTypes, root.root, root.checksum), intact) << at;
    f.flip_committed_byte(leaf, at);
  }
}

TEST(BtreeTest, FinalisationHashesOnlyFreshPages) {
  TreeFixture f(kTextTableTypes);
  for (int i = 0; i < 40; ++i) insert_text(f, long_key(i), value_text(i, 300));
  f.commit();
  auto root_page = f.store->read_page(f.tree.root()->root, ReadHint::Committed);
  auto before = BranchView::open(root_page->bytes(), root_page->page_id(), kTextTableTypes);
  // The first child's checksum and page id are copied out now, to be compared after a change at
  // the far end of the tree.
  const Checksum first_child = *before->child_checksum(0);
  const PageId first_page = *before->child_page(0);
  // The appended letter makes this key sort just after long_key(39), the highest one.
  insert_text(f, long_key(39) + "z", "new");  // changes the last leaf only
  // Finalising without a commit lets the test look at the new checksums while the pages are still
  // uncommitted.
  ASSERT_TRUE(f.tree.finalize_root().has_value());
  EXPECT_NE(f.tree.root()->checksum, kPlaceholderChecksum);
  {
    // The new root has not been committed, hence the hint. The block drops the page handle before
    // the commit below.
    auto after_page = f.store->read_page(f.tree.root()->root, ReadHint::MaybeUncommitted);
    auto after = BranchView::open(after_page->bytes(), after_page->page_id(), kTextTableTypes);
    // The untouched first leaf must keep both its page and its checksum; a copy of it would show
    // as a new page id.
    EXPECT_EQ(*after->child_page(0), first_page);
    EXPECT_EQ(*after->child_checksum(0), first_child);
    // A branch with n keys has n + 1 children, so the loop includes i == num_keys. A placeholder
    // left at any child would mean a page was skipped.
    for (std::uint32_t i = 0; i <= after->num_keys(); ++i) EXPECT_NE(*after->child_checksum(i), kPlaceholderChecksum);
  }
  f.commit();
}

// A committed leaf that one insert changes is replaced by a new page: the
// whole page is what a rebuild from the pairs writes, zeros past the used
// bytes included (no bytes of a replaced value stay behind).
TEST(BtreeTest, ACommittedLeafChangedOnceIsReplacedByTheRebuiltPage) {
  struct Case {
    const char* name;
    std::string key, value;
  };
  // The cases cover an insert between two pairs, an insert after the last pair, and a replacement
  // that shrinks or grows a 50-byte value, which moves the bytes behind it in opposite directions.
  const Case cases[] = {
      {"new pair in the middle", "c2", std::string(10, 'n')},
      {"new pair at the end", "z", std::string(10, 'n')},
      {"shorter value", "c", std::string(5, 's')},
      {"longer value", "c", std::string(80, 'l')},
  };
  for (const Case& c : cases) {
    TreeFixture f(kTextTableTypes);
    // The map keeps the keys in byte order, the order in which the pairs are handed to the leaf
    // encoder.
    std::map<std::string, std::string> pairs;
    for (const char* key : {"a", "b", "c", "d", "e"}) pairs[key] = std::string(50, key[0]);
    for (const auto& [k, v] : pairs) insert_text(f, k, v);
    f.commit();
    const PageId old_root = f.tree.root()->root;
    insert_text(f, c.key, c.value);
    pairs[c.key] = c.value;
    const PageId new_root = f.tree.root()->root;
    EXPECT_NE(new_root, old_root) << c.name;
    std::vector<LeafEntry> entries;
    // The entries are views into `pairs`, which therefore must not change until the page is
    // encoded.
    for (const auto& [k, v] : pairs) entries.push_back({as_bytes(k), as_bytes(v)});
    // A whole page of zeros, so that the comparison below also covers the bytes past the last
    // pair.
    ByteString rebuilt(f.store->page_length(), 0);
    encode_leaf(rebuilt, kTextTableTypes, entries);
    {
      auto page = f.store->read_page(new_root, ReadHint::MaybeUncommitted);
      ASSERT_TRUE(page.has_value()) << c.name;
      EXPECT_EQ(ByteString(page->bytes().begin(), page->bytes().end()), rebuilt) << c.name;
    }
    f.commit();
  }
}

TEST(BtreeTest, FinalisingADamagedFreshPageIsACorruptionError) {
  TreeFixture f(kTextTableTypes);
  insert_text(f, "k", "v");
  {
    auto page = f.store->page_mut(f.tree.root()->root);
    ASSERT_TRUE(page.has_value());
    // Sets the leaf's number of pairs to zero, which the error text below names. The block
    // releases the writable page before finalisation reads it.
    le::put_u16(page->bytes_mut(), 2, 0);
  }
  auto finalised = f.tree.finalize_root();
  ASSERT_FALSE(finalised.has_value());
  EXPECT_EQ(finalised.error().text(),
            "DB corrupted: Leaf page " + f.tree.root()->root.text() + " corrupted. Number of pairs is zero");
  // A failed finalisation must also mark the transaction, because the tree may be left half
  // finalised.
  EXPECT_TRUE(f.failed->is_set());
}

// A damaged tree whose branch names itself as a child: every operation
// answers a corruption error instead of descending or walking for ever.
TEST(BtreeTest, ACycleInADamagedTreeIsACorruptionError) {
  TreeFixture f(kTextTableTypes);
  // Two values of 3000 bytes do not fit in one page, so each key gets its own leaf: three leaves
  // and the root make the four pages asserted below.
  for (const char* key : {"a", "b", "c"}) insert_text(f, key, std::string(3000, key[0]));
  const PageId root = f.tree.root()->root;
  ASSERT_EQ(f.shape().pages.size(), 4u);
  {
    auto page = f.store->page_mut(root);
    ASSERT_TRUE(page.has_value());
    // Child 1 is the one that \"b\" falls in, so the operations on \"b\" below run straight into
    // the loop.
    BranchEditor(page->bytes_mut()).write_child(1, root, 0);
  }
  // The `template` keyword is needed because the type of `result` depends on the lambda's
  // parameter.
  auto expect_corrupted = [](const auto& result, const char* what) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_TRUE(result.error().template is<StorageFailure::Corrupted>()) << what << ": " << result.error().text();
  };
  expect_corrupted(f.tree.get(as_bytes("b")), "lookup");
  expect_corrupted(f.tree.insert(as_bytes("b"), as_bytes("x")), "insert");
  expect_corrupted(f.tree.remove(as_bytes("b")), "remove");
  expect_corrupted(visit_tree_pages(*f.store, root, [](std::span<const PageId>) {}), "page walk");
  auto iter = f.tree.iter();
  ASSERT_TRUE(iter.has_value());
  StorageResult<std::optional<RangeEntry>> step;
  // The count stops the loop after 1000 entries, so a walk that circles without an error fails the
  // check below instead of hanging the test.
  int entries = 0;
  do {
    step = iter->next();
  } while (step.has_value() && step->has_value() && ++entries < 1000);
  expect_corrupted(step, "scan");
  // Detaches the tree from the damaged root, so later use of it does not start from the loop.
  f.tree.set_root(std::nullopt);
}

// --- Failures part-way ---------------------------------------------------------------

class FailureTest : public ::testing::Test {
 protected:
  // Every test starts with a committed tree, an empty read cache and one planned read failure. The
  // cache is cleared after the commit because cached pages would be served without a read and the
  // planned failure would not be met.
  void SetUp() override {
    for (int i = 0; i < 40; ++i) insert_text(f, long_key(i), value_text(i, 300));
    f.commit();
    root = *f.tree.root();
    f.store->file().clear_read_cache();
    f.plan->fail_nth(StorageOp::Read, 2);  // the root reads, the page below it fails
  }
  TreeFixture f{kTextTableTypes};
  TreeRoot root;
};

// A lookup changes nothing, so its read error goes to the caller without marking the transaction
// as failed.
TEST_F(FailureTest, AFailedLookupLeavesTheTransactionUsable) {
  auto got = f.tree.get(as_bytes(long_key(3)));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<StorageFailure::Io>());
  EXPECT_FALSE(f.failed->is_set());
}

// The read fails on the way down, before a new root could be set. The old root must stay, and the
// mark records that a change was cut short.
TEST_F(FailureTest, AFailedInsertMarksTheTransactionAndKeepsTheRoot) {
  auto old = f.tree.insert(as_bytes(long_key(3)), as_bytes("x"));
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(*f.tree.root(), root);
  EXPECT_TRUE(f.failed->is_set());
}

TEST_F(FailureTest, AFailedRemoveMarksTheTransactionAndKeepsTheRoot) {
  auto removed = f.tree.remove(as_bytes(long_key(3)));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(*f.tree.root(), root);
  EXPECT_TRUE(f.failed->is_set());
}

TEST_F(FailureTest, AScanEndsAfterAReadError) {
  // Cancels the failure planned by SetUp, which would otherwise be able to hit while the iterator
  // is being made.
  f.plan->clear();
  auto iter = f.tree.iter();
  ASSERT_TRUE(iter.has_value());
  // Making the iterator may have brought pages into the cache; they are dropped again so that the
  // walk has to read and meets the new failure.
  f.store->file().clear_read_cache();
  f.plan->fail_nth(StorageOp::Read, 1);
  StorageResult<std::optional<RangeEntry>> step;
  // Entries of pages the iterator already holds may still come out first, so the loop runs until
  // the error or the end.
  do {
    step = iter->next();
  } while (step.has_value() && step->has_value());
  EXPECT_FALSE(step.has_value());
  // After an error the iterator answers the end of the walk; it neither repeats the error nor
  // resumes at a later leaf, which would hide a gap.
  auto after = iter->next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

// Lengths past the limits are refused before anything is read; the bytes
// are never touched, so an unbacked reservation stands in for them.
TEST(BtreeTest, SizeLimitsOfTheDataTable) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  // The longest slice taken below has 3 GiB + 1 bytes, so every case lies inside the reservation.
  // Keys and values share the same start.
  const std::size_t span = 4 * kGiB + 2;
  void* reserved = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  const auto* base = static_cast<const std::uint8_t*>(reserved);
  struct Case { std::uint64_t key, value, reported; };
  // Each row is a key length, a value length and the length the error names. In the third row both
  // sides are within 3 GiB and their sum of 4 GiB is refused; in the last one side alone is too
  // long and is reported instead of the sum.
  const Case cases[] = {{1, 3 * kGiB + 1, 3 * kGiB + 1},
                        {3 * kGiB + 1, 1, 3 * kGiB + 1},
                        {2 * kGiB, 2 * kGiB, 4 * kGiB},
                        {3 * kGiB + 1, 3 * kGiB + 1, 3 * kGiB + 1}};
  TreeFixture f(kTextTableTypes);
  for (const auto& c : cases) {
    auto old = f.tree.insert(Bytes(base, c.key), Bytes(base, c.value));
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error().text(),
              "The value (length=" + std::to_string(c.reported) + ") being inserted exceeds the maximum of 3GiB");
  }
  // The refusal comes before any change, so the tree still has no root and the transaction stays
  // usable.
  EXPECT_FALSE(f.tree.root().has_value());
  EXPECT_FALSE(f.failed->is_set());
  munmap(reserved, span);
}

// --- Ranges ---------------------------------------------------------------

class RangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inserts the 150 even numbers from k1000 to k1298, so keys[n] is k followed by 1000 + 2n and
    // each odd number is a gap for bounds to fall in. The tests derive their indices from this.
    for (int i = 0; i < 300; i += 2) {
      keys.push_back("k" + std::to_string(1000 + i));
      insert_text(f, keys.back(), value_text(i, 250));
    }
    f.commit();
    ASSERT_GE(f.shape().height(), 2u);
  }
  // Collects the keys up to the end or the first error. A result without an iterator fails the
  // expectation and yields an empty list, as the loop is then not entered.
  std::vector<std::string> walk(StorageResult<RangeIter> iter) {
    std::vector<std::string> out;
    EXPECT_TRUE(iter.has_value());
    while (iter) {
      auto entry = iter->next();
      EXPECT_TRUE(entry.has_value());
      if (!entry || !*entry) break;
      // The key is copied into a string of its own, since the entry is gone at the end of the
      // round.
      out.emplace_back(*(**entry).key.as_str());
    }
    return out;
  }
  // Half-open range of the expected keys. The end is clamped to the number of keys; the start is
  // not, so it must be in range.
  std::vector<std::string> slice(std::size_t from, std::size_t to) {
    return {keys.begin() + from, keys.begin() + std::min(to, keys.size())};
  }
  TreeFixture f{kTextTableTypes};
  std::vector<std::string> keys;
};

TEST_F(RangeTest, Bounds) {
  auto end = [](const char* key, bool inclusive) { return std::optional<EndBound>(EndBound{testing::to_bytes(key), inclusive}); };
  struct Case {
    const char* name;
    std::optional<const char*> start;
    std::optional<EndBound> end;
    std::vector<std::string> expected;
  };
  // Expected slices follow from keys[n] being 1000 + 2n. k1100 is index 50; k1101 is absent, so
  // the walk starts at k1102, index 51. k1200 is index 100, so including it ends the slice at 101.
  // An end at k1011 leaves k1000 to k1010, six keys.
  const Case cases[] = {
      {"whole tree", std::nullopt, std::nullopt, slice(0, keys.size())},
      {"from an existing key", "k1100", std::nullopt, slice(50, keys.size())},
      {"from between two keys", "k1101", std::nullopt, slice(51, keys.size())},
      {"from below every key", "a", std::nullopt, slice(0, keys.size())},
      {"from above every key", "z", std::nullopt, {}},
      {"to an included key", "k1100", end("k1200", true), slice(50, 101)},
      {"to an excluded key", "k1100", end("k1200", false), slice(50, 100)},
      {"to between two keys", std::nullopt, end("k1011", true), slice(0, 6)},
      {"to below every key", std::nullopt, end("a", true), {}},
      {"to above every key, excluded", "k1290", end("z", false), slice(145, keys.size())},
  };
  for (const auto& c : cases) {
    std::optional<Bytes> start;
    if (c.start) start = as_bytes(*c.start);
    EXPECT_EQ(walk(f.tree.range(start, c.end)), c.expected) << c.name;
  }
}

// A walk marks an entry as ASCII only when its leaf holds no byte of 0x80 or
// above: the readers of text then skip their UTF-8 check for it.
TEST(BtreeTest, AWalkMarksEntriesAsciiOnlyInLeavesWithoutHighBytes) {
  TreeFixture f(kTextTableTypes);
  for (int i = 0; i < 400; ++i) {
    // One value with a byte that is not ASCII (nor UTF-8) at a leaf's middle.
    const std::string value = i == 200 ? "bad \xFF here" : value_text(i, 60);
    insert_text(f, "k" + std::to_string(1000 + i), value);
  }
  f.commit();
  ASSERT_GE(f.shape().height(), 2u);
  auto iter = f.tree.iter();
  ASSERT_TRUE(iter.has_value());
  int marked = 0;
  for (int i = 0;; ++i) {
    auto view = iter->next_view();
    ASSERT_TRUE(view.has_value());
    if (!*view) break;
    const bool high = std::any_of((*view)->value.begin(), (*view)->value.end(), [](std::uint8_t b) { return b >= 0x80; });
    // Checked in one direction only: an entry without high bytes may go unmarked when it shares
    // its leaf with the bad value.
    EXPECT_FALSE((*view)->ascii && high) << "entry " << i;
    marked += (*view)->ascii;
  }
  // With values of 60 bytes a leaf holds around 60 entries, so one unmarked leaf still leaves well
  // over 250 of the 400 marked.
  EXPECT_GT(marked, 250) << "leaves without high bytes are checked once, not entry by entry";
}

TEST_F(RangeTest, ReadersOfTheCommittedStateAndTheLastEntry) {
  auto reader = TreeReader::make(f.tree.root(), ReadHint::Committed, f.store, kTextTableTypes);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(walk(reader->iter()), keys);
  auto last = reader->last_entry();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(*(**last).key.as_str(), keys.back());
  // Index 7 was inserted with i = 14, hence the 14 in the expected value.
  auto got = reader->get(as_bytes(keys[7]));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(*(**got).as_str(), value_text(14, 250));
  // An odd number was not inserted. Its absence is a successful result without a value, not an
  // error.
  auto missing = reader->get(as_bytes("k1001"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// Readers of the committed state hold no reference to the pages on their
// way down: each lookup and walk must still find whole pages while the read
// cache drops everything again and again (ASan sees a page freed under one).
TEST(BtreeTest, CommittedReadersWhileTheReadCacheIsDroppedAgainAndAgain) {
  TreeFixture f(kTextTableTypes);
  // Values have 40 to 89 bytes depending on i, so a reader can work out the expected value from
  // the key's number alone.
  for (int i = 0; i < 1500; ++i) insert_text(f, long_key(i), value_text(i, 40 + i % 50));
  f.commit();
  auto reader = TreeReader::make(f.tree.root(), ReadHint::Committed, f.store, kTextTableTypes);
  ASSERT_TRUE(reader.has_value());
  std::atomic<int> done{0};
  // The threads only count mismatches; the main thread checks the total once they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      // Each thread has its own generator, seeded with its number, so they share no random state
      // and each draws the same keys in every run.
      std::mt19937 rng(t);
      for (int round = 0; round < 3000; ++round) {
        const int i = static_cast<int>(rng() % 1500);
        auto found = reader->find(as_bytes(long_key(i)));
        // The tests run left to right, so the value is read only after the lookup succeeded and
        // found something.
        if (!found || !found->has_value() || testing::to_bytes((**found).value()) != testing::to_bytes(value_text(i, 40 + i % 50))) {
          ++wrong;
        }
        // Only the first thread also walks, every 50th round, which is 60 walks in all.
        if (t == 0 && round % 50 == 0) {
          auto walk = reader->range_from(as_bytes(long_key(i)));
          int seen = 0;
          for (auto entry = walk->next_view(); entry && *entry && seen < 60; entry = walk->next_view()) ++seen;
          // A walk from key i can give at most 1500 - i entries: from 1470 it must see 30, not 60.
          // A read error also ends the loop early and shows as a short count.
          if (seen != std::min(60, 1500 - i)) ++wrong;
        }
      }
      // Counted after the last round, so the main thread goes on dropping the cache until all
      // three readers are finished.
      ++done;
    });
  }
  while (done.load() < 3) f.store->file().clear_read_cache();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A tree without a root scans as empty, while a pair with an empty value still counts as an entry.
TEST(BtreeTest, ScansOfTinyTrees) {
  TreeFixture f(kTextTableTypes);
  EXPECT_TRUE(f.scan().empty());
  insert_text(f, "only", "");
  const auto one = f.scan();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].second.empty());
}

// --- Page walks, retired pages and guards ---------------------------------------------------------------

TEST(BtreeTest, PageWalkOrderAndAReadFailure) {
  TreeFixture f(kTextTableTypes);
  insert_text(f, "a", std::string(3000, 'a'));
  insert_text(f, "b", std::string(3000, 'b'));
  f.commit();
  std::vector<std::size_t> depths;
  // The callback gets the path from the root down to the page, so its length is the page's depth:
  // 1 for the root and 2 for each of the two leaves.
  ASSERT_TRUE(visit_tree_pages(*f.store, f.tree.root()->root, [&](std::span<const PageId> path) {
                depths.push_back(path.size());
              }).has_value());
  EXPECT_EQ(depths, (std::vector<std::size_t>{1, 2, 2}));

  // With the cache empty, the walk reads the root, the first leaf and the second leaf in turn, so
  // the third read is the second leaf's.
  f.store->file().clear_read_cache();
  f.plan->fail_nth(StorageOp::Read, 3);
  depths.clear();
  auto walked = visit_tree_pages(*f.store, f.tree.root()->root,
                                 [&](std::span<const PageId> path) { depths.push_back(path.size()); });
  EXPECT_FALSE(walked.has_value());
  EXPECT_EQ(depths, (std::vector<std::size_t>{1, 2, 2})) << "each page is seen before it is read";
}

TEST(BtreeTest, RetiredPagesFreshAreFreedCommittedAreQueued) {
  TreeFixture f(kTextTableTypes);
  insert_text(f, "a", "1");
  f.commit();
  const PageId committed = f.tree.root()->root;
  insert_text(f, "b", "2");
  // The root was committed, so the insert replaced it by a copy; this is the id of that copy.
  const PageId fresh = f.tree.root()->root;
  { std::lock_guard lock(f.freed->mutex); f.freed->pages.clear(); }
  // The freed list was emptied just before because the insert had already queued the old root
  // there. What it holds now therefore comes from this call.
  release_retired_pages(*f.freed, *f.tracker, *f.store, {fresh, committed});
  EXPECT_FALSE(f.store->is_uncommitted(fresh));
  EXPECT_FALSE(f.tracked_pages().contains(fresh));
  EXPECT_TRUE(f.in_freed_list(committed));
  EXPECT_FALSE(f.in_freed_list(fresh));
  // The tree's root page has just been freed, so the tree must not refer to it any longer.
  f.tree.set_root(std::nullopt);
}

TEST(BtreeTest, GuardsOverInPlaceRemovalsAndText) {
  TreeFixture f(kTextTableTypes);
  // This value alone keeps the leaf above half a page once \"b\" is removed, which is the
  // condition for deleting in place instead of rebuilding the leaf.
  insert_text(f, "a", std::string(2100, 'a'));
  insert_text(f, "b", "bee");
  auto removed = f.tree.remove(as_bytes("b"));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  // The guard still has the entry's removal ahead of it, so the bytes it shows stay readable until
  // it goes.
  ASSERT_TRUE((**removed).removes_entry());
  // Copies the text out and consumes the guard, which completes the removal; the scan below must
  // no longer find \"b\".
  auto text = ValueGuard::to_owned_string(std::move(*removed));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(**text, "bee");
  EXPECT_EQ(scan_text_keys(f), std::vector<std::string>{"a"});
  EXPECT_FALSE(ValueGuard::to_owned_string(std::nullopt)->has_value());

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The insert takes
  // the bytes as they are, and the error appears only when they are read as text.
  const ByteString invalid{0xC3, 0x28};
  auto stored = f.tree.insert(as_bytes("bad"), invalid);
  ASSERT_TRUE(stored.has_value());
  auto got = f.tree.get(as_bytes("bad"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((**got).as_str().error().is<StorageFailure::Corrupted>());
}

// An in-place removal's guard edits its leaf with its own tree's widths:
// here fixed-width keys and fixed-width values.
TEST(BtreeTest, InPlaceRemovalInATreeOfFixedWidthValues) {
  const TreeTypes types{8, 8, compare_u64_keys, false};
  TreeFixture f(types);
  // 200 pairs of 16 bytes take 3200 bytes, so they fit in one leaf, and the 3184 left after one
  // removal are still over half a page, which keeps the delete in place.
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(f.tree.insert(u64_to_bytes(i), u64_to_bytes(i * 3)).has_value());
  ASSERT_EQ(f.shape().height(), 1u);
  auto removed = f.tree.remove(u64_to_bytes(57));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  ASSERT_TRUE((**removed).removes_entry());
  // The value is 57 * 3 and must be readable while the guard lives; the reset below then removes
  // the pair.
  EXPECT_EQ(*u64_from_bytes((**removed).value()), 171u);
  removed->reset();
  const auto pairs = f.scan();
  ASSERT_EQ(pairs.size(), 199u);
  for (std::size_t n = 0; n < pairs.size(); ++n) {
    const std::uint64_t key = *u64_from_bytes(pairs[n].first);
    // Positions before 57 keep their key and later ones move up by one, so position 57 holds key
    // 58. Edits made with wrong widths would break this or the value check.
    EXPECT_EQ(key, n < 57 ? n : n + 1);
    EXPECT_EQ(*u64_from_bytes(pairs[n].second), key * 3);
  }
}

TEST(BtreeTest, SubtreeValueSetEncoding) {
  // After byte 0 the fields follow without gaps, little-endian: the page id in 8 bytes at 1, the
  // checksum in 16 at 9 and the length in 8 at 25. The length is 3 as well, so bytes[0] and the
  // last check read equal numbers from different places.
  const auto bytes = encode_subtree_value_set(TreeRoot{PageId{0, 5, 0}, 999, 3});
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(le::u64(bytes, 1), 5u);
  EXPECT_EQ(le::u128(bytes, 9), 999u);
  EXPECT_EQ(le::u64(bytes, 25), 3u);
}

TEST(BtreeTest, ReservedValuesAreZeroedAndWritable) {
  TreeFixture f(kPageListTableTypes);
  const auto key = TransactionIdWithPagination{7, 0}.to_bytes();
  {
    // Reserves the value's space in the leaf for the caller to fill through the guard. The block
    // ends the guard's life before the lookup below.
    auto reserved = f.tree.insert_reserved(key, 3202);
    ASSERT_TRUE(reserved.has_value());
    auto bytes = reserved->value();
    ASSERT_EQ(bytes.size(), 3202u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    // Two pages fill only the start of the reservation; the rest stays zero, and reading the list
    // back must still give exactly these two.
    PageList{{PageId{0, 5, 0}, PageId{1, 6, 1}}}.write_to(bytes);
  }
  auto got = f.tree.get(key);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // 4 + 4 + 16 = 24. The values have no fixed width and need an offset, while the keys, 16 bytes
  // each, need none.
  EXPECT_EQ((**got).value().data() - (**got).page().bytes().data(), 24) << "4 header bytes, one offset, the key";
  auto list = PageList::from_bytes((**got).value());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->pages, (std::vector<PageId>{PageId{0, 5, 0}, PageId{1, 6, 1}}));
}

}  // namespace
}  // namespace zelk
