/*
 * Sets up a tree over a page store on an in-memory file with injectable faults, and checks the
 * tree's page bookkeeping. The tree and the fixture share the freed list and the tracker: commit
 * hands the freed pages back to the store, and pages_accounted compares the tree's pages and the
 * freed ones with the tracked ones. Bytes can also be flipped in the file beneath the store, to
 * see how damage is met.
 */
#include "zelk/src/testing/tree_fixture.h"

#include <algorithm>

namespace zelk::testing {

std::size_t TreeShape::height() const {
  // Depths are path lengths that include the leaf, so a tree of a single leaf has height 1 and an
  // empty tree 0.
  return leaf_depths.empty() ? 0 : *std::max_element(leaf_depths.begin(), leaf_depths.end());
}

// The store uses file and plan, and the tree uses the store, freed, tracker and failed. Members
// are initialised in the order the class declares them, so the declarations must keep this order.
TreeFixture::TreeFixture(const TreeTypes& types)
    : file(std::make_shared<MemoryFile>()),
      plan(std::make_shared<FaultPlan>()),
      store(new_page_store(std::make_unique<FaultInjectingStorage>(std::make_unique<MemoryStorage>(file), plan))),
      freed(FreedPageList::make()),
      tracker(PageTracker::make(PageTrackerState::track())),
      failed(std::make_shared<TxnFailedFlag>()),
      tree(std::nullopt, types, TreeWriteContext{store, freed, tracker, failed, nullptr}) {}

void TreeFixture::commit() {
  // The root is finalised first because the checksums checked below are read from it. A failing
  // ASSERT leaves only this function, so the calling test goes on.
  ASSERT_TRUE(tree.finalize_root().has_value());
  if (tree.root()) {
    auto verified = verify_tree_checksums(*store, tree.types(), tree.root()->root, tree.root()->checksum);
    ASSERT_TRUE(verified.has_value());
    ASSERT_TRUE(*verified) << "checksums do not verify after finalisation";
  }
  ASSERT_TRUE(store->commit(tree.root(), std::nullopt, std::nullopt, ++txn_, false, false).has_value());
  // Freed pages are given back only after the commit has succeeded; if it fails, the list stays as
  // it was. The list's lock is taken before the tracker's.
  std::lock_guard lock(freed->mutex);
  auto locked = tracker->lock();
  for (const PageId page : freed->pages) store->free_page(page, locked.state);
  freed->pages.clear();
}

std::vector<std::pair<ByteString, ByteString>> TreeFixture::scan() {
  std::vector<std::pair<ByteString, ByteString>> out;
  auto iter = tree.iter();
  EXPECT_TRUE(iter.has_value());
  if (!iter) return out;
  while (true) {
    auto entry = iter->next();
    EXPECT_TRUE(entry.has_value());
    if (!entry || !*entry) break;
    out.emplace_back(to_bytes((*entry)->key.value()), to_bytes((*entry)->value.value()));
  }
  return out;
}

std::uint8_t TreeFixture::page_byte(PageId page, std::size_t at) {
  auto ref = store->read_page(page, ReadHint::MaybeUncommitted);
  EXPECT_TRUE(ref.has_value());
  // A failed read yields 0, which shape() does not take for a leaf.
  return ref ? ref->bytes()[at] : 0;
}

TreeShape TreeFixture::shape() {
  TreeShape shape;
  if (!tree.root()) return shape;
  auto walked = visit_tree_pages(*store, tree.root()->root, [&](std::span<const PageId> path) {
    shape.pages.push_back(path.back());
    // A first byte of 1 marks a leaf; other pages are listed without a depth.
    if (page_byte(path.back(), 0) == 1) shape.leaf_depths.push_back(path.size());
  });
  EXPECT_TRUE(walked.has_value());
  return shape;
}

std::unordered_set<PageId> TreeFixture::tracked_pages() {
  auto locked = tracker->lock();
  // std::get throws unless the tracker is in the Track state, which the constructor gives it.
  return std::get<PageTrackerState::Track>(locked.state.value).pages;
}

void TreeFixture::flip_committed_byte(PageId page, std::size_t at) {
  const DatabaseHeader header = store->header_copy();
  const auto extent = page.file_offset(header.page_size, header.region_header_pages, header.region_max_data_pages);
  // Beyond the extent the flip would land outside this page.
  ASSERT_LT(at, extent.length);
  {
    std::lock_guard lock(file->mutex);
    // XOR with a nonzero value is sure to change the byte, and a second flip at the same place
    // restores it.
    file->bytes.at(extent.offset + at) ^= 0x5A;
  }
  // A cached copy of the page would hide the change, so later reads must go to the file.
  store->file().clear_read_cache();
}

bool TreeFixture::in_freed_list(PageId page) {
  std::lock_guard lock(freed->mutex);
  return std::find(freed->pages.begin(), freed->pages.end(), page) != freed->pages.end();
}

::testing::AssertionResult TreeFixture::pages_accounted() {
  // Gathers the reachable pages, then the freed ones, refusing duplicates. If each of them is
  // tracked and the counts agree, both sets are equal.
  std::unordered_set<PageId> seen;
  for (const PageId page : shape().pages) {
    if (!seen.insert(page).second) return ::testing::AssertionFailure() << "page reachable twice: " << page.text();
  }
  {
    std::lock_guard lock(freed->mutex);
    for (const PageId page : freed->pages) {
      if (!seen.insert(page).second) {
        return ::testing::AssertionFailure() << "page both reachable and freed, or freed twice: " << page.text();
      }
    }
  }
  const auto tracked = tracked_pages();
  for (const PageId page : seen) {
    if (!tracked.contains(page)) return ::testing::AssertionFailure() << "page in use but released: " << page.text();
  }
  // All seen pages are tracked by now, so the difference cannot wrap: 7 tracked and 5 seen means 2
  // leaked.
  if (tracked.size() != seen.size()) {
    return ::testing::AssertionFailure() << tracked.size() - seen.size() << " allocated pages leaked";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zelk::testing
