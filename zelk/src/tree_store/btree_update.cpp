// The read-modify-write of one key in one descent. The descent reads the
// path; at the leaf the caller sees the stored value and chooses the new
// one; a leaf with room takes it where it lies (or in a copy), and the path
// is relinked on the way back up. An update that would split or rebuild the
// leaf leaves the pages as they are and runs as an insert instead, so every
// page it writes is the page an insert would write.

#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/btree_mutator.h"
#include "zelk/src/tree_store/btree_mutator_pages.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_editors.h"

namespace zelk {

using mutator::open_leaf;
using mutator::release;

// What an update did below a page.
struct TreeMutator::UpdateOutcome {
  enum class Kind : std::uint8_t {
    Kept,     // `decide` chose to leave the tree as it is
    Changed,  // the subtree is now `page` with `checksum`
    Insert,   // the leaf has no room in place: `value` goes in by an insert
  };
  Kind kind = Kind::Kept;
  bool found = false;
  PageId page;
  Checksum checksum = kPlaceholderChecksum;
  Bytes value;
};

StorageResult<bool> TreeMutator::update(Bytes key, TreeDecide decide) {
  if (!root_) {
    ASSIGN_OR_RETURN(std::optional<Bytes> chosen, decide(std::nullopt));
    if (chosen) RETURN_IF_ERROR(set(key, *chosen));
    return false;
  }
  UpdateOutcome out;
  {
    ASSIGN_OR_RETURN(PageRef page,
                     read_tree_page(store_, types_, ReadHint::MaybeUncommitted, root_->root, root_->checksum));
    ASSIGN_OR_RETURN(out, update_recursive(std::move(page), key, decide));
  }
  switch (out.kind) {
    case UpdateOutcome::Kind::Kept:
      break;
    case UpdateOutcome::Kind::Changed:
      root_ = TreeRoot{out.page, out.checksum, root_->length + (out.found ? 0 : 1)};
      break;
    case UpdateOutcome::Kind::Insert:
      RETURN_IF_ERROR(set(key, out.value));
      break;
  }
  return out.found;
}

StorageResult<TreeMutator::UpdateOutcome> TreeMutator::update_recursive(PageRef page, Bytes key, TreeDecide decide) {
  DepthScope level(depth_);
  if (level.too_deep()) return std::unexpected(tree_too_deep(page.page_id()));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), page.page_id()));
  if (type == kLeafPage) return update_leaf(std::move(page), key, decide);
  return update_branch(std::move(page), key, decide);
}

// The two ways insert_leaf takes a pair without rebuilding the leaf: in
// place on a page of this transaction, or in a copy of a committed one.
StorageResult<TreeMutator::UpdateOutcome> TreeMutator::update_leaf(PageRef page, Bytes key, TreeDecide decide) {
  const PageId id = page.page_id();
  ASSIGN_OR_RETURN(LeafView leaf, open_leaf(page, types_));
  ASSIGN_OR_RETURN(const LeafView::Search search, leaf.search(key));
  const std::uint32_t i = search.index;
  UpdateOutcome out;
  out.found = search.found;
  std::optional<Bytes> old;
  if (search.found) {
    auto offsets = leaf.entry_offsets(i);
    if (!offsets) return std::unexpected(leaf.bad_entry(i));
    old = page.bytes().subspan(offsets->value_start, offsets->value_end - offsets->value_start);
  }
  ASSIGN_OR_RETURN(std::optional<Bytes> chosen, decide(old));
  if (!chosen) return out;
  out.value = *chosen;
  const Bytes value = *chosen;

  auto total = leaf.total_length();
  if (!total) return std::unexpected(leaf.corrupted("Pairs lie outside the page"));
  if (!leaf.key(0)) return std::unexpected(leaf.bad_entry(0));
  const bool beside = leaf.num_pairs() == 1 && !search.found && *total >= page_size();
  const bool may_edit = allowed(id);
  if (!beside && may_edit && leaf_has_room_in_place(leaf, id.order, i, search.found, key.size(), value.size())) {
    release(page);
    ASSIGN_OR_RETURN(PageMutRef writable, store_.page_mut(id));
    LeafEditor(writable.bytes_mut(), types_).insert(i, search.found, key, value);
    out.kind = UpdateOutcome::Kind::Changed;
    out.page = id;
    return out;
  }
  if (!beside && !may_edit && id.order == 0 && leaf_offsets_ordered(leaf) &&
      leaf_has_room_in_place(leaf, 0, i, search.found, key.size(), value.size())) {
    ASSIGN_OR_RETURN(PageMutRef copy, copy_leaf_inserting(store_, tracker_, types_, page.bytes().first(*total), i,
                                                          search.found, key, value));
    out.kind = UpdateOutcome::Kind::Changed;
    out.page = copy.page_id();
    release(page);
    conditional_free(id);
    return out;
  }
  out.kind = UpdateOutcome::Kind::Insert;
  return out;
}

// The branch relinks the child as insert_branch does a child that did not
// split.
StorageResult<TreeMutator::UpdateOutcome> TreeMutator::update_branch(PageRef page, Bytes key, TreeDecide decide) {
  ASSIGN_OR_RETURN(mutator::Descent down, mutator::descend(store_, types_, page, key));
  auto& [branch, child, child_checksum, child_page] = down;
  ASSIGN_OR_RETURN(UpdateOutcome out, update_recursive(std::move(child_page), key, decide));
  if (out.kind != UpdateOutcome::Kind::Changed) return out;
  ASSIGN_OR_RETURN(const Relinked relinked, relink_child(page, branch, child, child_checksum, out.page, out.checksum));
  out.page = relinked.page;
  out.checksum = relinked.checksum;
  return out;
}

}  // namespace zelk
