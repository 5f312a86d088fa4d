#pragma once

// Builders of new node pages: they allocate a page of exactly the layout's
// size through the page store, record it in the tree's PageTracker and fill
// it. They never compute checksums; callers enter built pages with the
// placeholder checksum until the commit finalises them.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/page_tracker.h"
#include "zelk/src/tree_store/types.h"

namespace zelk {

// Writes a leaf of `pairs` into `page`, which is at least leaf_size long.
void encode_leaf(std::span<std::uint8_t> page, const TreeTypes& types, std::span<const LeafEntry> pairs);

struct BranchChild {
  PageId page;
  Checksum checksum = 0;
};
// Writes a branch of keys.size() keys and keys.size() + 1 children into `page`.
void encode_branch(std::span<std::uint8_t> page, const TreeTypes& types, std::span<const BranchChild> children,
                   std::span<const Bytes> keys);

// Collects pairs (borrowed slices) in key order and builds one or two leaves.
class LeafWriter {
 public:
  LeafWriter(PageStore& store, PageTracker& tracker, const TreeTypes& types, std::size_t capacity);

  void push(Bytes key, Bytes value);
  // Every pair of `leaf` in order, except pair `skip`.
  StorageResult<void> push_all_except(const LeafView& leaf, std::optional<std::uint32_t> skip);

  std::size_t num_pairs() const { return pairs_.size(); }
  std::uint64_t size() const;  // of one leaf holding every pushed pair
  // Whether one leaf of these pairs exceeds `page_size` and can be split.
  bool should_split(std::uint32_t page_size) const { return size() > page_size && pairs_.size() >= 2; }

  StorageResult<PageMutRef> build();
  struct Split {
    PageMutRef left;
    Bytes separator;  // last key of `left`, borrowed from the pushed pairs
    PageMutRef right;
    std::size_t left_pairs;
  };
  // Needs at least 2 pairs. The first leaf takes the fewest pairs whose key
  // and value bytes reach half of the total (at most n - 1).
  StorageResult<Split> build_split();

 private:
  StorageResult<PageMutRef> build_range(PageTrackerState& tracker, std::size_t begin, std::size_t end, std::uint64_t key_bytes,
                                        std::uint64_t value_bytes);

  PageStore& store_;
  PageTracker& tracker_;
  const TreeTypes& types_;
  std::vector<LeafEntry> pairs_;
  std::uint64_t key_bytes_ = 0;
  std::uint64_t value_bytes_ = 0;
};

// Collects children and separator keys and builds one or two branches.
// A copy of a branch page whose child i is replaced: the bytes a rebuild by
// BranchWriter would write, at the cost of one copy.
StorageResult<PageMutRef> copy_branch_replacing_child(PageStore& store, PageTracker& tracker, const BranchView& branch,
                                                      Bytes page, std::uint32_t i, PageId child, Checksum checksum);

// A copy of an order-0 leaf (`used` is its bytes up to its used length) with
// pair i inserted, or replaced with `overwrite`, where the result fits one
// page: the bytes LeafWriter would write, at the cost of one copy and one
// in-place edit.
StorageResult<PageMutRef> copy_leaf_inserting(PageStore& store, PageTracker& tracker, const TreeTypes& types,
                                              Bytes used, std::uint32_t i, bool overwrite, Bytes key, Bytes value);

class BranchWriter {
 public:
  BranchWriter(PageStore& store, PageTracker& tracker, const TreeTypes& types, std::size_t capacity);

  void push_child(PageId page, Checksum checksum) { children_.push_back({page, checksum}); }
  void push_key(Bytes key);
  // Every child and key of `branch`, in order.
  StorageResult<void> push_all(const BranchView& branch);
  void replace_child(std::size_t i, PageId page, Checksum checksum);

  std::size_t num_children() const { return children_.size(); }
  std::size_t num_keys() const { return keys_.size(); }
  const BranchChild& child(std::size_t i) const { return children_[i]; }
  std::uint64_t size() const { return branch_size(types_, keys_.size(), key_bytes_); }
  bool should_split(std::uint32_t page_size) const { return size() > page_size && keys_.size() >= 3; }

  StorageResult<PageMutRef> build();
  struct Split {
    PageMutRef left;
    Bytes separator;  // the middle key, in neither branch
    PageMutRef right;
  };
  // Needs at least 3 keys; key k / 2 goes up as the separator.
  StorageResult<Split> build_split();

 private:
  StorageResult<PageMutRef> build_range(PageTrackerState& tracker, std::size_t first_key, std::size_t end_key);

  PageStore& store_;
  PageTracker& tracker_;
  const TreeTypes& types_;
  std::vector<BranchChild> children_;
  std::vector<Bytes> keys_;
  std::uint64_t key_bytes_ = 0;
};

}  // namespace zelk
