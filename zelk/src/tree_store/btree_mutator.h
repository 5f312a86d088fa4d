#pragma once

// The copy-on-write mutation of one tree for one insert, delete or in-place
// overwrite. Committed pages are never written: they are copied and their
// ids go onto the freed-page list. Pages allocated since the last commit may
// be edited in place and are freed at once when replaced, when
// `modify_uncommitted` allows it. Every page built or edited gets the
// placeholder checksum until the commit finalises the tree.
//
// Thresholds use the page store's page size P: a leaf splits above P; a
// delete edits a leaf in place while at least P / 2 remains; a leaf below
// P / 3 and a branch below P / 3 are merged with a neighbour.

#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/page_builders.h"
#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/page_tracker.h"
#include "zelk/src/tree_store/types.h"
#include "zelk/src/tree_store/value_guard.h"

namespace zelk {

// What stands in a subtree's place after an insert below it.
struct InsertOutcome {
  struct Sibling {
    std::vector<std::uint8_t> separator;
    PageId page;
    Checksum checksum = 0;
  };
  PageId new_root;
  Checksum root_checksum = 0;
  std::optional<Sibling> sibling;  // a right-hand page when the subtree split
  std::optional<ValueGuardMut> inserted_value;
  std::optional<ValueGuard> old_value;
  bool replaced = false;  // the key was there: the tree keeps its length
};

// What became of a subtree after a delete below it.
struct DeleteOutcome {
  enum class Kind : std::uint8_t { NewSubtree, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed };
  Kind kind = Kind::NewSubtree;
  PageId page;                       // NewSubtree, BranchUnderfull, BranchCollapsed
  Checksum checksum = 0;
  std::optional<PageRef> old_leaf;   // LeafUnderfull: the old leaf's bytes
  std::uint32_t removed_index = 0;   // LeafUnderfull: the pair to leave out
};

// A node merged from two siblings: one page, or two around a separator
// borrowed from the pages it was merged from.
struct MergedNode {
  PageMutRef left;
  std::optional<PageMutRef> right;
  Bytes separator;
};

struct DeleteResult {
  DeleteOutcome outcome;
  std::optional<ValueGuard> removed;  // absent exactly when the key was not there
};

// Invariant: the caller holds the FreedPageList lock for the mutator's life
// (`freed` is its vector) and releases every guard of the tree before the
// next change.
class TreeMutator {
 public:
  TreeMutator(std::optional<TreeRoot>& root, PageStore& store, std::vector<PageId>& freed, PageTracker& tracker,
              const TreeTypes& types, bool modify_uncommitted);

  // The root steps. insert answers the replaced value; insert_keeping also
  // hands back the new value's writable bytes.
  StorageResult<std::optional<ValueGuard>> insert(Bytes key, Bytes value);
  struct Inserted {
    std::optional<ValueGuard> old_value;
    ValueGuardMut inserted_value;
  };
  StorageResult<Inserted> insert_keeping(Bytes key, Bytes value);
  // An insert whose caller wants neither value: no guard is made.
  StorageResult<void> set(Bytes key, Bytes value);
  StorageResult<std::optional<ValueGuard>> remove(Bytes key);
  // Every page on the key's path must be uncommitted; nothing is allocated.
  StorageResult<void> overwrite(Bytes key, Bytes value);
  // TreeWriter::update; `decide` answers a value that meets the size limits.
  StorageResult<bool> update(Bytes key, TreeDecide decide);

  StorageResult<InsertOutcome> insert_recursive(PageRef page, Checksum checksum, Bytes key, Bytes value);
  StorageResult<DeleteResult> delete_recursive(PageRef page, Checksum checksum, Bytes key);
  StorageResult<void> overwrite_recursive(PageMutRef page, Bytes key, Bytes value);
  // Disposes of a page the tree no longer references.
  void conditional_free(PageId page);

 private:
  StorageResult<InsertOutcome> insert_at_root(Bytes key, Bytes value);
  // The guard over the value just written, unless the caller wants none.
  void keep_inserted(InsertOutcome& out, PageMutRef page, std::uint32_t i);
  struct UpdateOutcome;
  StorageResult<UpdateOutcome> update_recursive(PageRef page, Bytes key, TreeDecide decide);
  StorageResult<UpdateOutcome> update_leaf(PageRef page, Bytes key, TreeDecide decide);
  StorageResult<UpdateOutcome> update_branch(PageRef page, Bytes key, TreeDecide decide);
  // A branch's link to its child `child` (named with `child_checksum`),
  // which became `page` / `checksum` without a split: the branch stays as it
  // is, is rewritten in place, or is copied. Answers the branch as it is now.
  struct Relinked {
    PageId page;
    Checksum checksum;
  };
  StorageResult<Relinked> relink_child(PageRef& branch_page, const BranchView& branch, BranchView::Child child,
                                       Checksum child_checksum, PageId page, Checksum checksum);
  StorageResult<InsertOutcome> insert_leaf(PageRef page, Checksum checksum, Bytes key, Bytes value);
  StorageResult<InsertOutcome> insert_branch(PageRef page, Bytes key, Bytes value);
  StorageResult<InsertOutcome> insert_beside(PageId big, Checksum big_checksum, bool before, Bytes big_key, Bytes key,
                                             Bytes value);
  StorageResult<InsertOutcome> build_leaf_with(const LeafView& leaf, std::uint32_t i, bool found, Bytes key, Bytes value);
  ValueGuard retire_leaf(PageRef page, bool free_now, const EntryOffsets& offsets);
  // Frees a page the tree stopped using at once, or queues it for after the
  // commit.
  void retire_page(PageId page, bool free_now);
  StorageResult<DeleteResult> delete_leaf(PageRef page, Checksum checksum, Bytes key);
  StorageResult<DeleteResult> delete_branch(PageRef page, Checksum checksum, Bytes key);
  StorageResult<DeleteOutcome> merge_child(const BranchView& branch, std::uint32_t i, DeleteOutcome child);
  StorageResult<MergedNode> merge_leaves(const LeafView& underfull, std::uint32_t removed, const LeafView& partner,
                                                bool underfull_first);
  StorageResult<MergedNode> merge_branches(const DeleteOutcome& child, const std::optional<BranchView>& below,
                                                  Bytes separator, const BranchView& partner, bool child_first);
  StorageResult<DeleteOutcome> finish_branch_after_delete(BranchWriter& writer);
  StorageResult<PageMutRef> rebuild_leaf_without(const LeafView& leaf, std::uint32_t skip);
  bool allowed(PageId page);
  std::uint32_t page_size() const { return store_.page_length(); }

  std::optional<TreeRoot>& root_;
  PageStore& store_;
  std::vector<PageId>& freed_;
  PageTracker& tracker_;
  const TreeTypes& types_;
  bool modify_uncommitted_;
  // Whether an insert answers guards over the old and the new value.
  bool keep_values_ = true;
  std::size_t depth_ = 0;
};

// The value bytes of pair i of a leaf page just built or edited.
ValueGuardMut value_guard_mut(PageMutRef page, const TreeTypes& types, std::uint32_t i);

}  // namespace zelk
