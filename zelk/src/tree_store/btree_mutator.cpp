#include "zelk/src/tree_store/btree_mutator.h"

#include <algorithm>

#include "zelk/src/tree_store/btree_iters.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_editors.h"

namespace zelk {

namespace {

std::vector<std::uint8_t> copy_of(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

template <class T>
void release(T& handle) {
  T gone = std::move(handle);
}

StorageResult<LeafView> open_leaf(const PageRef& page, const TreeTypes& types) {
  return LeafView::open(page.bytes(), page.page_id(), types);
}

StorageResult<BranchView> open_branch(const PageRef& page, const TreeTypes& types) {
  return BranchView::open(page.bytes(), page.page_id(), types);
}

DeleteResult unchanged(PageId page, Checksum checksum) {
  return {DeleteOutcome{DeleteOutcome::Kind::NewSubtree, page, checksum, std::nullopt, 0}, std::nullopt};
}

DeleteOutcome new_subtree(PageId page, Checksum checksum) {
  return DeleteOutcome{DeleteOutcome::Kind::NewSubtree, page, checksum, std::nullopt, 0};
}

}  // namespace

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

void TreeMutator::conditional_free(PageId page) {
  if (!modify_uncommitted_) {
    freed_.push_back(page);
    return;
  }
  auto locked = tracker_.lock();
  if (!store_.free_if_uncommitted(page, locked.state)) freed_.push_back(page);
}

// --- Insert ---------------------------------------------------------------

StorageResult<std::optional<ValueGuard>> TreeMutator::insert(Bytes key, Bytes value) {
  ASSIGN_OR_RETURN(Inserted done, insert_keeping(key, value));
  return std::move(done.old_value);
}

StorageResult<TreeMutator::Inserted> TreeMutator::insert_keeping(Bytes key, Bytes value) {
  if (!root_) {
    LeafWriter writer(store_, tracker_, types_, 1);
    writer.push(key, value);
    ASSIGN_OR_RETURN(PageMutRef leaf, writer.build());
    root_ = TreeRoot{leaf.page_id(), kPlaceholderChecksum, 1};
    return Inserted{std::nullopt, value_guard_mut(std::move(leaf), types_, 0)};
  }
  ASSIGN_OR_RETURN(PageRef page, read_tree_page(store_, types_, ReadHint::MaybeUncommitted, root_->root, root_->checksum));
  ASSIGN_OR_RETURN(InsertOutcome out, insert_recursive(std::move(page), root_->checksum, key, value));
  TreeRoot next{out.new_root, out.root_checksum, root_->length + (out.old_value ? 0 : 1)};
  if (out.sibling) {
    BranchWriter writer(store_, tracker_, types_, 2);
    writer.push_child(out.new_root, out.root_checksum);
    writer.push_key(out.sibling->separator);
    writer.push_child(out.sibling->page, out.sibling->checksum);
    ASSIGN_OR_RETURN(PageMutRef branch, writer.build());
    next.root = branch.page_id();
    next.checksum = kPlaceholderChecksum;
  }
  root_ = next;
  return Inserted{std::move(out.old_value), std::move(*out.inserted_value)};
}

StorageResult<InsertOutcome> TreeMutator::insert_recursive(PageRef page, Checksum checksum, Bytes key, Bytes value) {
  DepthScope level(depth_);
  if (level.too_deep()) return std::unexpected(tree_too_deep(page.page_id()));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), page.page_id()));
  if (type == kLeafPage) return insert_leaf(std::move(page), checksum, key, value);
  return insert_branch(std::move(page), key, value);
}

StorageResult<InsertOutcome> TreeMutator::insert_leaf(PageRef page, Checksum checksum, Bytes key, Bytes value) {
  const PageId id = page.page_id();
  ASSIGN_OR_RETURN(LeafView leaf, open_leaf(page, types_));
  ASSIGN_OR_RETURN(const LeafView::Search search, leaf.search(key));
  auto total = leaf.total_length();
  if (!total) return std::unexpected(leaf.corrupted("Pairs lie outside the page"));
  const std::uint32_t i = search.index;
  const bool found = search.found;
  auto old_entry = found ? leaf.entry_offsets(i) : std::optional<EntryOffsets>(EntryOffsets{});
  auto first_key = leaf.key(0);
  if (!old_entry || !first_key) return std::unexpected(leaf.bad_entry(found ? i : 0));

  // A leaf holding one pair of at least a page is never copied for a new key.
  if (leaf.num_pairs() == 1 && !found && *total >= page_size()) {
    return insert_beside(id, checksum, i == 0, *first_key, key, value);
  }

  const bool may_edit = allowed(id);
  if (may_edit && leaf_has_room_in_place(leaf, id.order, i, found, key.size(), value.size())) {
    InsertOutcome out;
    if (found) {
      out.old_value = ValueGuard::owned(
          copy_of(page.bytes().subspan(old_entry->value_start, old_entry->value_end - old_entry->value_start)));
    }
    release(page);
    ASSIGN_OR_RETURN(PageMutRef writable, store_.page_mut(id));
    LeafEditor(writable.bytes_mut(), types_).insert(i, found, key, value);
    out.new_root = id;
    out.root_checksum = kPlaceholderChecksum;
    out.inserted_value = value_guard_mut(std::move(writable), types_, i);
    return out;
  }

  // A leaf this transaction may not edit, with room for the pair, is copied
  // and edited rather than rebuilt pair by pair: the same page, cheaper.
  InsertOutcome out;
  if (!may_edit && id.order == 0 && leaf_offsets_ordered(leaf) &&
      leaf_has_room_in_place(leaf, 0, i, found, key.size(), value.size())) {
    ASSIGN_OR_RETURN(PageMutRef copy, copy_leaf_inserting(store_, tracker_, types_, page.bytes().first(*total), i,
                                                          found, key, value));
    out.new_root = copy.page_id();
    out.root_checksum = kPlaceholderChecksum;
    out.inserted_value = value_guard_mut(std::move(copy), types_, i);
  } else {
    ASSIGN_OR_RETURN(out, build_leaf_with(leaf, i, found, key, value));
  }
  if (found) {
    out.old_value = retire_leaf(std::move(page), may_edit, *old_entry);
  } else {
    release(page);
    conditional_free(id);
  }
  return out;
}

// The new pair gets a one-pair leaf of its own beside a leaf that holds one
// big pair; the big leaf stays as it is, with its stored checksum.
StorageResult<InsertOutcome> TreeMutator::insert_beside(PageId big, Checksum big_checksum, bool before, Bytes big_key,
                                                        Bytes key, Bytes value) {
  LeafWriter writer(store_, tracker_, types_, 1);
  writer.push(key, value);
  ASSIGN_OR_RETURN(PageMutRef fresh, writer.build());
  InsertOutcome out;
  if (before) {
    out.new_root = fresh.page_id();
    out.root_checksum = kPlaceholderChecksum;
    out.sibling = InsertOutcome::Sibling{copy_of(key), big, big_checksum};
  } else {
    out.new_root = big;
    out.root_checksum = big_checksum;
    out.sibling = InsertOutcome::Sibling{copy_of(big_key), fresh.page_id(), kPlaceholderChecksum};
  }
  out.inserted_value = value_guard_mut(std::move(fresh), types_, 0);
  return out;
}

// Builds the leaf's pairs with the new pair at position i (replacing pair i
// when found) into one page, or two when they exceed a page.
StorageResult<InsertOutcome> TreeMutator::build_leaf_with(const LeafView& leaf, std::uint32_t i, bool found, Bytes key,
                                                          Bytes value) {
  const std::uint32_t n = leaf.num_pairs();
  LeafWriter writer(store_, tracker_, types_, n + 1);
  for (std::uint32_t j = 0; j < n; ++j) {
    if (j == i) writer.push(key, value);
    if (found && j == i) continue;
    auto e = leaf.entry(j);
    if (!e) return std::unexpected(leaf.bad_entry(j));
    writer.push(e->key, e->value);
  }
  if (i == n) writer.push(key, value);

  InsertOutcome out;
  out.root_checksum = kPlaceholderChecksum;
  if (writer.should_split(page_size())) {
    ASSIGN_OR_RETURN(LeafWriter::Split split, writer.build_split());
    out.new_root = split.left.page_id();
    out.sibling = InsertOutcome::Sibling{copy_of(split.separator), split.right.page_id(), kPlaceholderChecksum};
    const auto d = static_cast<std::uint32_t>(split.left_pairs);
    out.inserted_value = i < d ? value_guard_mut(std::move(split.left), types_, i)
                               : value_guard_mut(std::move(split.right), types_, i - d);
  } else {
    ASSIGN_OR_RETURN(PageMutRef built, writer.build());
    out.new_root = built.page_id();
    out.inserted_value = value_guard_mut(std::move(built), types_, i);
  }
  return out;
}

// Disposes of a leaf the tree stopped using and answers a guard over the
// value at `offsets` in it: freed at once (the guard keeps the bytes,
// detached) when allowed, else queued for after the commit.
ValueGuard TreeMutator::retire_leaf(PageRef page, bool free_now, const EntryOffsets& offsets) {
  const std::size_t len = offsets.value_end - offsets.value_start;
  if (free_now) {
    {
      auto locked = tracker_.lock();
      store_.free_page(page.page_id(), locked.state);
    }
    return ValueGuard(NodePage(NodePage::Detached{std::move(page)}), offsets.value_start, len);
  }
  freed_.push_back(page.page_id());
  return ValueGuard(NodePage(NodePage::Shared{std::move(page)}), offsets.value_start, len);
}

StorageResult<InsertOutcome> TreeMutator::insert_branch(PageRef page, Bytes key, Bytes value) {
  const PageId id = page.page_id();
  ASSIGN_OR_RETURN(BranchView branch, open_branch(page, types_));
  ASSIGN_OR_RETURN(const BranchView::Child child, branch.child_for_key(key));
  const Checksum child_checksum = *branch.child_checksum(child.index);
  ASSIGN_OR_RETURN(PageRef child_page,
                   read_tree_page(store_, types_, ReadHint::MaybeUncommitted, child.page, child_checksum));
  ASSIGN_OR_RETURN(InsertOutcome out, insert_recursive(std::move(child_page), child_checksum, key, value));

  // A child changed in place under a branch of this transaction that already
  // names it with the placeholder leaves the branch as it is.
  const bool unchanged = out.new_root == child.page && out.root_checksum == kPlaceholderChecksum &&
                         child_checksum == kPlaceholderChecksum;
  if (!out.sibling && unchanged && allowed(id)) {
    out.new_root = id;
    return out;
  }
  if (!out.sibling && allowed(id)) {
    release(page);
    ASSIGN_OR_RETURN(PageMutRef writable, store_.page_mut(id));
    BranchEditor(writable.bytes_mut()).write_child(child.index, out.new_root, out.root_checksum);
    out.new_root = id;
    out.root_checksum = kPlaceholderChecksum;
    return out;
  }

  if (!out.sibling) {
    ASSIGN_OR_RETURN(PageMutRef copy, copy_branch_replacing_child(store_, tracker_, branch, page.bytes(), child.index,
                                                                  out.new_root, out.root_checksum));
    out.new_root = copy.page_id();
    out.root_checksum = kPlaceholderChecksum;
    release(page);
    conditional_free(id);
    return out;
  }
  const std::uint32_t n = branch.num_keys();
  BranchWriter writer(store_, tracker_, types_, n + 2);
  for (std::uint32_t j = 0; j <= n; ++j) {
    if (j > 0) {
      auto k = branch.key(j - 1);
      if (!k) return std::unexpected(branch.corrupted("Key " + std::to_string(j - 1) + " lies outside the page"));
      writer.push_key(*k);
    }
    if (j == child.index) {
      writer.push_child(out.new_root, out.root_checksum);
      if (out.sibling) {
        writer.push_key(out.sibling->separator);
        writer.push_child(out.sibling->page, out.sibling->checksum);
      }
    } else {
      writer.push_child(*branch.child_page(j), *branch.child_checksum(j));
    }
  }
  if (writer.should_split(page_size())) {
    ASSIGN_OR_RETURN(BranchWriter::Split split, writer.build_split());
    InsertOutcome::Sibling sibling{copy_of(split.separator), split.right.page_id(), kPlaceholderChecksum};
    out.new_root = split.left.page_id();
    out.sibling = std::move(sibling);
  } else {
    ASSIGN_OR_RETURN(PageMutRef built, writer.build());
    out.new_root = built.page_id();
    out.sibling.reset();
  }
  out.root_checksum = kPlaceholderChecksum;
  release(page);
  conditional_free(id);
  return out;
}

// --- Delete ---------------------------------------------------------------

StorageResult<std::optional<ValueGuard>> TreeMutator::remove(Bytes key) {
  if (!root_) return std::optional<ValueGuard>();
  ASSIGN_OR_RETURN(PageRef page, read_tree_page(store_, types_, ReadHint::MaybeUncommitted, root_->root, root_->checksum));
  ASSIGN_OR_RETURN(DeleteResult result, delete_recursive(std::move(page), root_->checksum, key));
  if (!result.removed) return std::optional<ValueGuard>();
  const std::uint64_t length = root_->length - 1;
  DeleteOutcome& out = result.outcome;
  switch (out.kind) {
    case DeleteOutcome::Kind::LeafEmptied:
      root_.reset();
      break;
    case DeleteOutcome::Kind::LeafUnderfull: {
      ASSIGN_OR_RETURN(LeafView old, open_leaf(*out.old_leaf, types_));
      ASSIGN_OR_RETURN(PageMutRef built, rebuild_leaf_without(old, out.removed_index));
      if (old.num_pairs() - 1 != length) {
        return std::unexpected(StorageFailure::corrupted("Tree length does not match its root leaf"));
      }
      root_ = TreeRoot{built.page_id(), kPlaceholderChecksum, length};
      break;
    }
    default:
      root_ = TreeRoot{out.page, out.checksum, length};
  }
  return std::move(result.removed);
}

StorageResult<PageMutRef> TreeMutator::rebuild_leaf_without(const LeafView& leaf, std::uint32_t skip) {
  LeafWriter writer(store_, tracker_, types_, leaf.num_pairs() - 1);
  RETURN_IF_ERROR(writer.push_all_except(leaf, skip));
  return writer.build();
}

StorageResult<DeleteResult> TreeMutator::delete_recursive(PageRef page, Checksum checksum, Bytes key) {
  DepthScope level(depth_);
  if (level.too_deep()) return std::unexpected(tree_too_deep(page.page_id()));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), page.page_id()));
  if (type == kLeafPage) return delete_leaf(std::move(page), checksum, key);
  return delete_branch(std::move(page), checksum, key);
}

StorageResult<DeleteResult> TreeMutator::delete_leaf(PageRef page, Checksum checksum, Bytes key) {
  const PageId id = page.page_id();
  ASSIGN_OR_RETURN(LeafView leaf, open_leaf(page, types_));
  ASSIGN_OR_RETURN(const LeafView::Search search, leaf.search(key));
  if (!search.found) return unchanged(id, checksum);
  const std::uint32_t n = leaf.num_pairs(), i = search.index;
  auto all = leaf.length_of_pairs(0, n);
  auto removed = leaf.length_of_pairs(i, i + 1);
  auto offsets = leaf.entry_offsets(i);
  if (!all || !removed || !offsets || *removed > *all) return std::unexpected(leaf.corrupted("Pairs lie outside the page"));
  const std::uint64_t remaining = leaf_size(types_, n - 1, 0, 0) + (*all - *removed);
  const std::uint32_t p = page_size();
  const std::size_t value_len = offsets->value_end - offsets->value_start;
  const bool may_edit = allowed(id);

  if (may_edit && n > 1 && remaining >= (p >> 1)) {
    release(page);
    ASSIGN_OR_RETURN(PageMutRef writable, store_.page_mut(id));
    RemoveEntry action{types_.fixed_key_width, types_.fixed_value_width, i};
    return DeleteResult{new_subtree(id, kPlaceholderChecksum),
                        ValueGuard(NodePage(NodePage::Writable{std::move(writable)}), offsets->value_start, value_len,
                                   action)};
  }

  DeleteOutcome out;
  if (n == 1) {
    out.kind = DeleteOutcome::Kind::LeafEmptied;
  } else if (remaining < p / 3) {
    out.kind = DeleteOutcome::Kind::LeafUnderfull;
    out.old_leaf = page;
    out.removed_index = i;
  } else {
    ASSIGN_OR_RETURN(PageMutRef built, rebuild_leaf_without(leaf, i));
    out = new_subtree(built.page_id(), kPlaceholderChecksum);
  }
  return DeleteResult{std::move(out), retire_leaf(std::move(page), may_edit, *offsets)};
}

StorageResult<DeleteResult> TreeMutator::delete_branch(PageRef page, Checksum checksum, Bytes key) {
  const PageId id = page.page_id();
  ASSIGN_OR_RETURN(BranchView branch, open_branch(page, types_));
  ASSIGN_OR_RETURN(const BranchView::Child child, branch.child_for_key(key));
  const Checksum child_checksum = *branch.child_checksum(child.index);
  ASSIGN_OR_RETURN(PageRef child_page,
                   read_tree_page(store_, types_, ReadHint::MaybeUncommitted, child.page, child_checksum));
  ASSIGN_OR_RETURN(DeleteResult result, delete_recursive(std::move(child_page), child_checksum, key));
  if (!result.removed) return unchanged(id, checksum);
  const std::uint32_t i = child.index, n = branch.num_keys();
  DeleteOutcome& out = result.outcome;

  if (out.kind == DeleteOutcome::Kind::NewSubtree) {
    if (allowed(id)) {
      release(page);
      ASSIGN_OR_RETURN(PageMutRef writable, store_.page_mut(id));
      BranchEditor(writable.bytes_mut()).write_child(i, out.page, out.checksum);
      result.outcome = new_subtree(id, kPlaceholderChecksum);
      return result;
    }
    BranchWriter writer(store_, tracker_, types_, n + 1);
    RETURN_IF_ERROR(writer.push_all(branch));
    writer.replace_child(i, out.page, out.checksum);
    ASSIGN_OR_RETURN(PageMutRef built, writer.build());
    result.outcome = new_subtree(built.page_id(), kPlaceholderChecksum);
    release(page);
    conditional_free(id);
    return result;
  }

  if (out.kind == DeleteOutcome::Kind::LeafEmptied) {
    // The key after the emptied child goes, or the one before the last child.
    const std::uint32_t dropped_key = i < n ? i : n - 1;
    BranchWriter writer(store_, tracker_, types_, n + 1);
    for (std::uint32_t j = 0; j <= n; ++j) {
      if (j != i) writer.push_child(*branch.child_page(j), *branch.child_checksum(j));
    }
    for (std::uint32_t j = 0; j < n; ++j) {
      if (j == dropped_key) continue;
      auto k = branch.key(j);
      if (!k) return std::unexpected(branch.corrupted("Key " + std::to_string(j) + " lies outside the page"));
      writer.push_key(*k);
    }
    ASSIGN_OR_RETURN(result.outcome, finish_branch_after_delete(writer));
    release(page);
    conditional_free(id);
    return result;
  }

  ASSIGN_OR_RETURN(result.outcome, merge_child(branch, i, std::move(out)));
  release(page);
  conditional_free(id);
  return result;
}

namespace {

template <class Writer>
StorageResult<MergedNode> build_merged(Writer& writer, std::uint32_t page_size) {
  if (writer.should_split(page_size)) {
    ASSIGN_OR_RETURN(auto split, writer.build_split());
    return MergedNode{std::move(split.left), std::move(split.right), split.separator};
  }
  ASSIGN_OR_RETURN(PageMutRef page, writer.build());
  return MergedNode{std::move(page), std::nullopt, {}};
}

StorageFailure key_outside(const BranchView& branch, std::uint32_t i) {
  return branch.corrupted("Key " + std::to_string(i) + " lies outside the page");
}

// The parent's children and keys with child i gone and the merged node in
// the place of its partner p; the separator between the two (key min(i, p))
// goes, key max(i, p) follows the merged node.
StorageResult<void> push_around_merged(BranchWriter& outer, const BranchView& branch, std::uint32_t i, std::uint32_t p,
                                       const MergedNode& merged) {
  const std::uint32_t n = branch.num_keys(), hi = std::max(i, p);
  for (std::uint32_t j = 0; j <= n; ++j) {
    if (j == i) continue;
    const std::uint32_t key_after = j == p ? hi : j;
    if (j == p) {
      outer.push_child(merged.left.page_id(), kPlaceholderChecksum);
      if (merged.right) {
        outer.push_key(merged.separator);
        outer.push_child(merged.right->page_id(), kPlaceholderChecksum);
      }
    } else {
      outer.push_child(*branch.child_page(j), *branch.child_checksum(j));
    }
    if (key_after < n) {
      auto k = branch.key(key_after);
      if (!k) return std::unexpected(key_outside(branch, key_after));
      outer.push_key(*k);
    }
  }
  return {};
}

}  // namespace

StorageResult<MergedNode> TreeMutator::merge_leaves(const LeafView& underfull, std::uint32_t removed,
                                                    const LeafView& partner, bool underfull_first) {
  LeafWriter writer(store_, tracker_, types_, partner.num_pairs() + underfull.num_pairs() - 1);
  if (underfull_first) {
    RETURN_IF_ERROR(writer.push_all_except(underfull, removed));
    RETURN_IF_ERROR(writer.push_all_except(partner, std::nullopt));
  } else {
    RETURN_IF_ERROR(writer.push_all_except(partner, std::nullopt));
    RETURN_IF_ERROR(writer.push_all_except(underfull, removed));
  }
  return build_merged(writer, page_size());
}

StorageResult<MergedNode> TreeMutator::merge_branches(const DeleteOutcome& child, const std::optional<BranchView>& below,
                                                      Bytes separator, const BranchView& partner, bool child_first) {
  BranchWriter writer(store_, tracker_, types_, partner.num_keys() + (below ? below->num_keys() : 0) + 2);
  auto push_child_side = [&]() -> StorageResult<void> {
    if (below) return writer.push_all(*below);
    writer.push_child(child.page, child.checksum);  // the only child of a collapsed branch
    return {};
  };
  if (child_first) {
    RETURN_IF_ERROR(push_child_side());
    writer.push_key(separator);
    RETURN_IF_ERROR(writer.push_all(partner));
  } else {
    RETURN_IF_ERROR(writer.push_all(partner));
    writer.push_key(separator);
    RETURN_IF_ERROR(push_child_side());
  }
  return build_merged(writer, page_size());
}

// Merges (or rebalances) an underfull or collapsed child i with its partner,
// child i - 1 (child 1 for child 0). The caller disposes of this branch page.
StorageResult<DeleteOutcome> TreeMutator::merge_child(const BranchView& branch, std::uint32_t i, DeleteOutcome child) {
  const std::uint32_t p = i >= 1 ? i - 1 : 1;
  const PageId partner_id = *branch.child_page(p);
  auto separator = branch.key(std::min(i, p));
  if (!separator) return std::unexpected(key_outside(branch, std::min(i, p)));
  ASSIGN_OR_RETURN(PageRef partner, read_tree_page(store_, types_, ReadHint::MaybeUncommitted, partner_id,
                                                   *branch.child_checksum(p)));
  BranchWriter outer(store_, tracker_, types_, branch.num_keys() + 1);
  std::optional<PageRef> below_page;  // the underfull child's new branch

  if (child.kind == DeleteOutcome::Kind::LeafUnderfull) {
    ASSIGN_OR_RETURN(LeafView underfull, open_leaf(*child.old_leaf, types_));
    ASSIGN_OR_RETURN(LeafView partner_leaf, open_leaf(partner, types_));
    auto partner_total = partner_leaf.total_length();
    if (!partner_total) return std::unexpected(partner_leaf.corrupted("Pairs lie outside the page"));
    if (partner_leaf.num_pairs() == 1 && *partner_total >= page_size()) {
      // The partner holds one pair of a page or more: rewrite the underfull leaf alone.
      ASSIGN_OR_RETURN(PageMutRef rebuilt, rebuild_leaf_without(underfull, child.removed_index));
      RETURN_IF_ERROR(outer.push_all(branch));
      outer.replace_child(i, rebuilt.page_id(), kPlaceholderChecksum);
      return finish_branch_after_delete(outer);
    }
    ASSIGN_OR_RETURN(MergedNode merged, merge_leaves(underfull, child.removed_index, partner_leaf, i < p));
    RETURN_IF_ERROR(push_around_merged(outer, branch, i, p, merged));
  } else {
    std::optional<BranchView> below;
    if (child.kind == DeleteOutcome::Kind::BranchUnderfull) {
      ASSIGN_OR_RETURN(below_page, store_.read_page(child.page, ReadHint::MaybeUncommitted));
      ASSIGN_OR_RETURN(below, open_branch(*below_page, types_));
    }
    ASSIGN_OR_RETURN(BranchView partner_branch, open_branch(partner, types_));
    ASSIGN_OR_RETURN(MergedNode merged, merge_branches(child, below, *separator, partner_branch, i < p));
    RETURN_IF_ERROR(push_around_merged(outer, branch, i, p, merged));
  }
  ASSIGN_OR_RETURN(DeleteOutcome result, finish_branch_after_delete(outer));
  release(partner);
  conditional_free(partner_id);
  if (below_page) {
    release(*below_page);
    conditional_free(child.page);
  }
  return result;
}

StorageResult<DeleteOutcome> TreeMutator::finish_branch_after_delete(BranchWriter& writer) {
  if (writer.num_children() == 1) {
    const BranchChild only = writer.child(0);
    return DeleteOutcome{DeleteOutcome::Kind::BranchCollapsed, only.page, only.checksum, std::nullopt, 0};
  }
  const std::uint64_t used = writer.size();
  ASSIGN_OR_RETURN(PageMutRef built, writer.build());
  const auto kind = used < page_size() / 3 ? DeleteOutcome::Kind::BranchUnderfull : DeleteOutcome::Kind::NewSubtree;
  return DeleteOutcome{kind, built.page_id(), kPlaceholderChecksum, std::nullopt, 0};
}

// --- Overwrite in place -------------------------------------------------------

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
