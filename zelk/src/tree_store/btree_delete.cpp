/*
 * Removes one key by recursing from the root to its leaf and repairing the path on the way back
 * up. The result pairs the removed value with an outcome that tells the parent what became of the
 * child: a page to link, an emptied leaf, an underfull leaf or branch, or a branch down to one
 * child. The parent relinks, drops or merges the child accordingly and reports its own outcome in
 * turn, and the root case settles what is left. Changed pages carry kPlaceholderChecksum until the
 * tree is finalised.
 */
#include "zelk/src/tree_store/btree_mutator.h"

#include <algorithm>

#include "zelk/src/tree_store/btree_iters.h"
#include "zelk/src/tree_store/btree_mutator_pages.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_editors.h"

namespace zelk {

using mutator::open_branch;
using mutator::open_leaf;
using mutator::release;

namespace {

// The answer when the key is not below this page: same page, same stored checksum. Callers test
// the empty `removed` first, so nothing on the path is rewritten for an absent key.
DeleteResult unchanged(PageId page, Checksum checksum) {
  return {DeleteOutcome{DeleteOutcome::Kind::NewSubtree, page, checksum, std::nullopt, 0}, std::nullopt};
}

DeleteOutcome new_subtree(PageId page, Checksum checksum) {
  return DeleteOutcome{DeleteOutcome::Kind::NewSubtree, page, checksum, std::nullopt, 0};
}

}  // namespace

// An empty tree or an absent key answers nothing and leaves root_ as it was. Otherwise root_
// counts the pair as gone at once, even when its bytes stay in the leaf until the returned guard
// is released.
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
    // A root leaf has no neighbour to merge with, so it is rewritten alone, however small.
    // old_leaf still holds the page that delete_leaf has already passed to retire_leaf.
    case DeleteOutcome::Kind::LeafUnderfull: {
      ASSIGN_OR_RETURN(LeafView old, open_leaf(*out.old_leaf, types_));
      ASSIGN_OR_RETURN(PageMutRef built, rebuild_leaf_without(old, out.removed_index));
      // A root leaf holds the whole tree, so its pairs less the removed one must equal the new
      // length: 5 pairs with a stored length of 5 give 4 on both sides.
      if (old.num_pairs() - 1 != length) {
        return std::unexpected(StorageFailure::corrupted("Tree length does not match its root leaf"));
      }
      root_ = TreeRoot{built.page_id(), kPlaceholderChecksum, length};
      break;
    }
    // A new subtree, an underfull branch and a collapsed branch each name a page that can serve as
    // root. A root may be small, and for a collapsed branch the page is its last child, so the
    // tree loses a level.
    default:
      root_ = TreeRoot{out.page, out.checksum, length};
  }
  return std::move(result.removed);
}

// Callers bring a leaf of two pairs or more, because delete_leaf reports a one-pair leaf as
// emptied; the new leaf is therefore not empty. Giving up the old page is left to them.
StorageResult<PageMutRef> TreeMutator::rebuild_leaf_without(const LeafView& leaf, std::uint32_t skip) {
  LeafWriter writer(store_, tracker_, types_, leaf.num_pairs() - 1);
  RETURN_IF_ERROR(writer.push_all_except(leaf, skip));
  return writer.build();
}

// The depth limit turns a path that is too long, such as one through damaged links that form a
// cycle, into an error instead of unbounded recursion.
StorageResult<DeleteResult> TreeMutator::delete_recursive(PageRef page, Checksum checksum, Bytes key) {
  DepthScope level(depth_);
  if (level.too_deep()) return std::unexpected(tree_too_deep(page.page_id()));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), page.page_id()));
  if (type == kLeafPage) return delete_leaf(std::move(page), checksum, key);
  return delete_branch(std::move(page), checksum, key);
}

// Picks the outcome from the bytes that would remain. With 4096-byte pages, an editable leaf
// keeping 2048 bytes or more is edited in place; failing that, 1365 bytes or more gives a rebuilt
// leaf, and less is left to the parent as underfull. A leaf whose last pair goes is reported
// emptied.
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
  // The fixed cost of a leaf with n - 1 pairs plus the pair bytes that stay; the check above keeps
  // the subtraction from wrapping.
  const std::uint64_t remaining = leaf_size(types_, n - 1, 0, 0) + (*all - *removed);
  const std::uint32_t p = page_size();
  const std::size_t value_len = offsets->value_end - offsets->value_start;
  const bool may_edit = allowed(id);

  if (may_edit && n > 1 && remaining >= (p >> 1)) {
    // Offsets and lengths were copied out of the view before this, so the read reference can go
    // before the writable one is taken. The pair itself is still in the page, and the guard
    // carries the RemoveEntry that names it.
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
    // Takes a second reference, because `page` is moved into retire_leaf below while the parent
    // still has to read the remaining pairs.
    out.old_leaf = page;
    out.removed_index = i;
  } else {
    ASSIGN_OR_RETURN(PageMutRef built, rebuild_leaf_without(leaf, i));
    out = new_subtree(built.page_id(), kPlaceholderChecksum);
  }
  return DeleteResult{std::move(out), retire_leaf(std::move(page), may_edit, *offsets)};
}

// `branch` is a view into `page`, so the page is held until the view has been read for the last
// time, and given up only once its replacement is built.
StorageResult<DeleteResult> TreeMutator::delete_branch(PageRef page, Checksum checksum, Bytes key) {
  const PageId id = page.page_id();
  ASSIGN_OR_RETURN(mutator::Descent down, mutator::descend(store_, types_, page, key));
  auto& [branch, child, child_checksum, child_page] = down;
  ASSIGN_OR_RETURN(DeleteResult result, delete_recursive(std::move(child_page), child_checksum, key));
  if (!result.removed) return unchanged(id, checksum);
  const std::uint32_t i = child.index, n = branch.num_keys();
  DeleteOutcome& out = result.outcome;

  if (out.kind == DeleteOutcome::Kind::NewSubtree) {
    // The link is written even if the child kept its page id: an in-place edit below has made the
    // checksum stored here stale.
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
    // A branch that had two children is now down to one, which comes back as collapsed rather than
    // as a written page.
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

// Two nodes that fit together become one page. If they do not fit, their content is split afresh
// over two pages, which rebalances them, and the separator goes up to the parent.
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
  // With children c0 to c3 and keys k0 to k2, i = 2 and p = 1 give c0 k0 M k2 c3, where M is the
  // merged node; i = 0 and p = 1 give M k1 c2 k2 c3. If M is two pages, its own separator stands
  // between them.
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

// The left leaf's pairs are pushed first, since the writer must receive keys in ascending order.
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

// The parent's separator comes down between the two sides, because a branch has one key fewer than
// children. A partner with 3 children and 2 keys joined to a collapsed child makes 4 children and
// 3 keys.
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
  // Child 0 has no left neighbour and takes child 1, so the branch needs two children;
  // finish_branch_after_delete writes no branch with fewer.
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
      // The partner stays linked and is not freed here, and the branch keeps its number of
      // children.
      RETURN_IF_ERROR(outer.push_all(branch));
      outer.replace_child(i, rebuilt.page_id(), kPlaceholderChecksum);
      return finish_branch_after_delete(outer);
    }
    ASSIGN_OR_RETURN(MergedNode merged, merge_leaves(underfull, child.removed_index, partner_leaf, i < p));
    RETURN_IF_ERROR(push_around_merged(outer, branch, i, p, merged));
  } else {
    std::optional<BranchView> below;
    if (child.kind == DeleteOutcome::Kind::BranchUnderfull) {
      // This branch was written moments ago by finish_branch_after_delete and has only a
      // placeholder checksum, so it is read without one to compare.
      ASSIGN_OR_RETURN(below_page, store_.read_page(child.page, ReadHint::MaybeUncommitted));
      ASSIGN_OR_RETURN(below, open_branch(*below_page, types_));
    }
    ASSIGN_OR_RETURN(BranchView partner_branch, open_branch(partner, types_));
    ASSIGN_OR_RETURN(MergedNode merged, merge_branches(child, below, *separator, partner_branch, i < p));
    RETURN_IF_ERROR(push_around_merged(outer, branch, i, p, merged));
  }
  ASSIGN_OR_RETURN(DeleteOutcome result, finish_branch_after_delete(outer));
  // Both source pages are given up only after the parent has been built from them, and a failure
  // before this point frees neither.
  release(partner);
  conditional_free(partner_id);
  if (below_page) {
    release(*below_page);
    conditional_free(child.page);
  }
  return result;
}

// A single remaining child is passed up with its own checksum and no page is written for it.
// Otherwise the branch is written even when it is underfull, so merge_child later reads it back
// and frees it.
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

}  // namespace zelk
