#pragma once

// Small helpers shared by the insert and the delete halves of TreeMutator.

#include <utility>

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

}  // namespace zelk::mutator
