#include "zelk/src/tree_store/btree_mutator.h"

#include "zelk/src/tree_store/btree_mutator_pages.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_builders.h"
#include "zelk/src/tree_store/page_editors.h"

namespace zelk {

using mutator::release;

ValueGuardMut value_guard_mut(PageMutRef page, const TreeTypes& types, std::uint32_t i) {
  auto view = LeafView::open(page.bytes(), page.page_id(), types);
  ZELK_ASSERT(view.has_value());
  auto offsets = view->entry_offsets(i);
  ZELK_ASSERT(offsets.has_value());
  return ValueGuardMut(std::move(page), offsets->value_start, offsets->value_end - offsets->value_start);
}

TreeMutator::TreeMutator(std::optional<TreeRoot>& root, PageStore& store, std::vector<PageId>& freed,
                         PageTracker& tracker, const TreeTypes& types, bool modify_uncommitted)
    : root_(root), store_(store), freed_(freed), tracker_(tracker), types_(types), modify_uncommitted_(modify_uncommitted) {}

bool TreeMutator::allowed(PageId page) { return modify_uncommitted_ && store_.is_uncommitted(page); }

StorageResult<TreeMutator::Relinked> TreeMutator::relink_child(PageRef& branch_page, const BranchView& branch,
                                                              BranchView::Child child, Checksum child_checksum,
                                                              PageId page, Checksum checksum) {
  const PageId id = branch_page.page_id();
  if (!allowed(id)) {
    ASSIGN_OR_RETURN(PageMutRef copy, copy_branch_replacing_child(store_, tracker_, branch, branch_page.bytes(),
                                                                  child.index, page, checksum));
    release(branch_page);
    conditional_free(id);
    return Relinked{copy.page_id(), kPlaceholderChecksum};
  }
  // A child changed in place under a branch of this transaction that already
  // names it with the placeholder leaves the branch as it is.
  const bool unchanged = page == child.page && checksum == kPlaceholderChecksum && child_checksum == kPlaceholderChecksum;
  if (!unchanged) {
    release(branch_page);
    ASSIGN_OR_RETURN(PageMutRef writable, store_.page_mut(id));
    BranchEditor(writable.bytes_mut()).write_child(child.index, page, checksum);
  }
  return Relinked{id, kPlaceholderChecksum};
}

void TreeMutator::conditional_free(PageId page) {
  if (!modify_uncommitted_) {
    freed_.push_back(page);
    return;
  }
  auto locked = tracker_.lock();
  if (!store_.free_if_uncommitted(page, locked.state)) freed_.push_back(page);
}

// Disposes of a leaf the tree stopped using and answers a guard over the
// value at `offsets` in it: freed at once (the guard keeps the bytes,
// detached) when allowed, else queued for after the commit.
ValueGuard TreeMutator::retire_leaf(PageRef page, bool free_now, const EntryOffsets& offsets) {
  const std::size_t len = offsets.value_end - offsets.value_start;
  retire_page(page.page_id(), free_now);
  if (free_now) return ValueGuard(NodePage(NodePage::Detached{std::move(page)}), offsets.value_start, len);
  return ValueGuard(NodePage(NodePage::Shared{std::move(page)}), offsets.value_start, len);
}

void TreeMutator::retire_page(PageId page, bool free_now) {
  if (!free_now) {
    freed_.push_back(page);
    return;
  }
  auto locked = tracker_.lock();
  store_.free_page(page, locked.state);
}

// The in-place overwrite of a value on a path this transaction wrote.
StorageResult<void> TreeMutator::overwrite(Bytes key, Bytes value) {
  if (!root_) panic("Key not found (tree is empty)");
  ASSIGN_OR_RETURN(PageMutRef page, store_.page_mut(root_->root));
  RETURN_IF_ERROR(overwrite_recursive(std::move(page), key, value));
  root_->checksum = kPlaceholderChecksum;
  return {};
}

StorageResult<void> TreeMutator::overwrite_recursive(PageMutRef page, Bytes key, Bytes value) {
  const PageId id = page.page_id();
  DepthScope level(depth_);
  if (level.too_deep()) return std::unexpected(tree_too_deep(id));
  // The path was written by this transaction; a committed page on it means
  // a damaged branch led elsewhere.
  if (!store_.is_uncommitted(id)) return std::unexpected(page_corrupted(false, id, "Committed page on a rewritten path"));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), id));
  if (type == kBranchPage) {
    ASSIGN_OR_RETURN(BranchView branch, BranchView::open(page.bytes(), id, types_));
    ASSIGN_OR_RETURN(const BranchView::Child child, branch.child_for_key(key));
    ASSIGN_OR_RETURN(PageMutRef child_page, store_.page_mut(child.page));
    RETURN_IF_ERROR(overwrite_recursive(std::move(child_page), key, value));
    BranchEditor(page.bytes_mut()).write_child(child.index, child.page, kPlaceholderChecksum);
    return {};
  }
  ASSIGN_OR_RETURN(LeafView leaf, LeafView::open(page.bytes(), id, types_));
  ASSIGN_OR_RETURN(const LeafView::Search search, leaf.search(key));
  auto old = search.found ? leaf.entry(search.index) : std::nullopt;
  if (!old || value.size() > old->value.size()) return std::unexpected(leaf.corrupted("Key to overwrite is not in place"));
  LeafEditor(page.bytes_mut(), types_).insert(search.index, true, key, value);
  return {};
}

}  // namespace zelk
