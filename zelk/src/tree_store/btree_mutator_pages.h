#pragma once

// Small helpers shared by the insert and the delete halves of TreeMutator.

#include <utility>

#include "common/try.h"
#include "zelk/src/tree_store/btree_iters.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/types.h"

namespace zelk::mutator {

// Drops a page handle before the page is edited or freed.
template <class T>
void release(T& handle) {
  T gone = std::move(handle);
}

inline StorageResult<LeafView> open_leaf(const PageRef& page, const TreeTypes& types) {
  return LeafView::open(page.bytes(), page.page_id(), types);
}

inline StorageResult<BranchView> open_branch(const PageRef& page, const TreeTypes& types) {
  return BranchView::open(page.bytes(), page.page_id(), types);
}

// A branch, the child that `key` falls in, and that child's page read for a
// change: the step down of both an insert and a delete.
struct Descent {
  BranchView branch;
  BranchView::Child child;
  Checksum child_checksum;
  PageRef child_page;
};

inline StorageResult<Descent> descend(PageStore& store, const TreeTypes& types, const PageRef& page, Bytes key) {
  ASSIGN_OR_RETURN(BranchView branch, open_branch(page, types));
  ASSIGN_OR_RETURN(const BranchView::Child child, branch.child_for_key(key));
  const Checksum checksum = *branch.child_checksum(child.index);
  ASSIGN_OR_RETURN(PageRef child_page, read_tree_page(store, types, ReadHint::MaybeUncommitted, child.page, checksum));
  return Descent{std::move(branch), child, checksum, std::move(child_page)};
}

}  // namespace zelk::mutator
