#pragma once

// One B-tree over a fresh in-memory page store, with the bookkeeping a write
// transaction would do: a tracking PageTracker, a FreedPageList, commits
// that finalise and verify checksums, and checks of the tree's shape and of
// its page accounting.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/testing/page_store_fixture.h"
#include "zelk/src/tree_store/btree.h"

namespace zelk::testing {

using ByteString = std::vector<std::uint8_t>;
inline ByteString to_bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline ByteString to_bytes(Bytes b) { return {b.begin(), b.end()}; }

struct TreeShape {
  std::vector<PageId> pages;        // every reachable page, in walk order
  std::vector<std::size_t> leaf_depths;
  std::size_t height() const;       // levels, 0 for an empty tree
};

class TreeFixture {
 public:
  // A page store over an in-memory file behind a fault plan that fails nothing yet.
  explicit TreeFixture(const TreeTypes& types);

  // Finalises the checksums, expects them to verify, commits the root and
  // frees the pages on the freed list, as a write transaction and its
  // commit would.
  void commit();
  std::vector<std::pair<ByteString, ByteString>> scan();
  TreeShape shape();
  std::unordered_set<PageId> tracked_pages();
  // Every page the tree's changes allocated and did not free is reachable
  // exactly once or on the freed list exactly once, never both.
  ::testing::AssertionResult pages_accounted();
  bool in_freed_list(PageId page);
  std::uint8_t page_byte(PageId page, std::size_t at);
  // Flips one byte of a committed page in the file and drops the read cache,
  // as a damaged disk would.
  void flip_committed_byte(PageId page, std::size_t at);

  std::shared_ptr<MemoryFile> file;
  std::shared_ptr<FaultPlan> plan;

  std::shared_ptr<PageStore> store;
  std::shared_ptr<FreedPageList> freed;
  std::shared_ptr<PageTracker> tracker;
  std::shared_ptr<TxnFailedFlag> failed;
  TreeWriter tree;

 private:
  TransactionId txn_ = 1;
};

}  // namespace zelk::testing
