/*
 * Inserts or replaces one pair by recursing to the leaf for the key and repairing the path on the
 * way back up. An InsertOutcome carries the page that now stands for the subtree and, if the node
 * became two, a sibling with the key that separates them; the parent links both, and a sibling
 * left at the root adds a level. Guards for the old and the new value travel in the same outcome,
 * unless keep_values_ is off. Changed pages carry kPlaceholderChecksum.
 */
#include "zelk/src/tree_store/btree_mutator.h"

#include "zelk/src/tree_store/btree_iters.h"
#include "zelk/src/tree_store/btree_mutator_pages.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_editors.h"

namespace zelk {

using mutator::open_leaf;
using mutator::release;

namespace {

std::vector<std::uint8_t> copy_of(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

StorageResult<std::optional<ValueGuard>> TreeMutator::insert(Bytes key, Bytes value) {
  ASSIGN_OR_RETURN(Inserted done, insert_keeping(key, value));
  return std::move(done.old_value);
}

// Dereferences inserted_value, which is filled in only while keep_values_ is on, so this must not
// run with the flag cleared.
StorageResult<TreeMutator::Inserted> TreeMutator::insert_keeping(Bytes key, Bytes value) {
  ASSIGN_OR_RETURN(InsertOutcome out, insert_at_root(key, value));
  return Inserted{std::move(out.old_value), std::move(*out.inserted_value)};
}

// Clears keep_values_ for this one descent, so no value is copied or guarded, and restores it
// before the result is examined, so that a failed insert does not leave it off.
StorageResult<void> TreeMutator::set(Bytes key, Bytes value) {
  keep_values_ = false;
  auto done = insert_at_root(key, value);
  keep_values_ = true;
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

void TreeMutator::keep_inserted(InsertOutcome& out, PageMutRef page, std::uint32_t i) {
  if (keep_values_) out.inserted_value = value_guard_mut(std::move(page), types_, i);
}

// root_ is assigned after the last step that can fail, so an error leaves the handle at its former
// root. The length grows by one only for a new key.
StorageResult<InsertOutcome> TreeMutator::insert_at_root(Bytes key, Bytes value) {
  if (!root_) {
    LeafWriter writer(store_, tracker_, types_, 1);
    writer.push(key, value);
    ASSIGN_OR_RETURN(PageMutRef leaf, writer.build());
    root_ = TreeRoot{leaf.page_id(), kPlaceholderChecksum, 1};
    InsertOutcome out;
    out.new_root = root_->root;
    keep_inserted(out, std::move(leaf), 0);
    return out;
  }
  ASSIGN_OR_RETURN(PageRef page, read_tree_page(store_, types_, ReadHint::MaybeUncommitted, root_->root, root_->checksum));
  ASSIGN_OR_RETURN(InsertOutcome out, insert_recursive(std::move(page), root_->checksum, key, value));
  TreeRoot next{out.new_root, out.root_checksum, root_->length + (out.replaced ? 0 : 1)};
  // The old root became two nodes; a branch with two children and one key goes above them and the
  // tree gains a level.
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
  return out;
}

StorageResult<InsertOutcome> TreeMutator::insert_recursive(PageRef page, Checksum checksum, Bytes key, Bytes value) {
  DepthScope level(depth_);
  if (level.too_deep()) return std::unexpected(tree_too_deep(page.page_id()));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), page.page_id()));
  // The leaf step needs the stored checksum because insert_beside links the leaf again unchanged;
  // a branch on the path is relinked or rebuilt instead.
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
    // With one pair and no match, i is 0 when the new key sorts before the big one and 1 when it
    // sorts after. Returning here also keeps the big leaf from being freed below.
    return insert_beside(id, checksum, i == 0, *first_key, key, value);
  }

  const bool may_edit = allowed(id);
  if (may_edit && leaf_has_room_in_place(leaf, id.order, i, found, key.size(), value.size())) {
    InsertOutcome out;
    // The edit below may overwrite the old value, so its bytes are copied out first. On the other
    // paths the old leaf is not modified and needs no such copy.
    if (found && keep_values_) {
      out.old_value = ValueGuard::owned(
          copy_of(page.bytes().subspan(old_entry->value_start, old_entry->value_end - old_entry->value_start)));
    }
    release(page);
    ASSIGN_OR_RETURN(PageMutRef writable, store_.page_mut(id));
    LeafEditor(writable.bytes_mut(), types_).insert(i, found, key, value);
    out.new_root = id;
    out.root_checksum = kPlaceholderChecksum;
    out.replaced = found;
    keep_inserted(out, std::move(writable), i);
    return out;
  }

  // A leaf this transaction may not edit, with room for the pair, is copied
  // and edited rather than rebuilt pair by pair: the same page, cheaper.
  InsertOutcome out;
  // The room is judged for an order 0 page, the size of the copy. Larger leaves, and those with
  // offsets out of order or too little room, go through build_leaf_with.
  if (!may_edit && id.order == 0 && leaf_offsets_ordered(leaf) &&
      leaf_has_room_in_place(leaf, 0, i, found, key.size(), value.size())) {
    ASSIGN_OR_RETURN(PageMutRef copy, copy_leaf_inserting(store_, tracker_, types_, page.bytes().first(*total), i,
                                                          found, key, value));
    out.new_root = copy.page_id();
    out.root_checksum = kPlaceholderChecksum;
    keep_inserted(out, std::move(copy), i);
  } else {
    ASSIGN_OR_RETURN(out, build_leaf_with(leaf, i, found, key, value));
  }
  // The old leaf is given up only now, because the copy and the rebuild both read from it. A
  // wanted old value goes out through retire_leaf, which takes over the page reference.
  if (found && keep_values_) {
    out.old_value = retire_leaf(std::move(page), may_edit, *old_entry);
  } else if (found) {
    release(page);
    retire_page(id, may_edit);
  } else {
    release(page);
    conditional_free(id);
  }
  // The copy and rebuild paths do not record this themselves, and insert_at_root relies on it to
  // keep the length right.
  out.replaced = found;
  return out;
}

// The new pair gets a one-pair leaf of its own beside a leaf that holds one
// big pair; the big leaf stays as it is, with its stored checksum.
StorageResult<InsertOutcome> TreeMutator::insert_beside(PageId big, Checksum big_checksum, bool before, Bytes big_key,
                                                        Bytes key, Bytes value) {
  // In both cases the separator is the left leaf's key. Beside a big leaf with key m, a new key c
  // gives c | c | m, and a new key t gives m | m | t, with the separator in the middle. It is
  // copied because big_key lies in a page the caller is about to let go.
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
  keep_inserted(out, std::move(fresh), 0);
  return out;
}

// Builds the leaf's pairs with the new pair at position i (replacing pair i
// when found) into one page, or two when they exceed a page.
StorageResult<InsertOutcome> TreeMutator::build_leaf_with(const LeafView& leaf, std::uint32_t i, bool found, Bytes key,
                                                          Bytes value) {
  const std::uint32_t n = leaf.num_pairs();
  LeafWriter writer(store_, tracker_, types_, n + 1);
  // With three pairs and i = 1, a new key gives p0 new p1 p2 and a replacement gives p0 new p2. A
  // position past the last pair is served after the loop.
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
    // Position i counts over both pages together. If the left page took 3 pairs, i = 4 is pair 1
    // of the right page. The page ids are read above, before the pages are moved into the guard.
    const auto d = static_cast<std::uint32_t>(split.left_pairs);
    if (i < d) {
      keep_inserted(out, std::move(split.left), i);
    } else {
      keep_inserted(out, std::move(split.right), i - d);
    }
  } else {
    ASSIGN_OR_RETURN(PageMutRef built, writer.build());
    out.new_root = built.page_id();
    keep_inserted(out, std::move(built), i);
  }
  return out;
}

StorageResult<InsertOutcome> TreeMutator::insert_branch(PageRef page, Bytes key, Bytes value) {
  const PageId id = page.page_id();
  ASSIGN_OR_RETURN(mutator::Descent down, mutator::descend(store_, types_, page, key));
  auto& [branch, child, child_checksum, child_page] = down;
  ASSIGN_OR_RETURN(InsertOutcome out, insert_recursive(std::move(child_page), child_checksum, key, value));
  // The child is still one node, so this branch keeps its shape and only the link to the child
  // changes.
  if (!out.sibling) {
    ASSIGN_OR_RETURN(const Relinked relinked,
                     relink_child(page, branch, child, child_checksum, out.new_root, out.root_checksum));
    out.new_root = relinked.page;
    out.root_checksum = relinked.checksum;
    return out;
  }
  const std::uint32_t n = branch.num_keys();
  BranchWriter writer(store_, tracker_, types_, n + 2);
  // The child's slot takes both halves with their separator between them. With two keys and child
  // 1 split into L and R by s, the result is c0 k0 L s R k1 c2.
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
    // A sibling left here makes the parent repeat this step; clearing it in the other case lets
    // the parent merely relink.
    out.sibling = std::move(sibling);
  } else {
    ASSIGN_OR_RETURN(PageMutRef built, writer.build());
    out.new_root = built.page_id();
    out.sibling.reset();
  }
  out.root_checksum = kPlaceholderChecksum;
  // The keys and children pushed above were read from this page, so it is released and freed after
  // the new pages are built.
  release(page);
  conditional_free(id);
  return out;
}
}  // namespace zelk
