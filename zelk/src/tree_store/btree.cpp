/*
 * Looks up, walks and changes the entries of a B-tree kept in a page store, and computes the
 * checksums that link parents to children. A TreeReader reads the root page once and starts each
 * lookup from it. A TreeWriter owns the current root and builds a TreeMutator for each change; its
 * own reads go through a new TreeReader or walk on that root, so they see the changes made so far.
 * Changed pages have placeholder checksums in their parents until finalize_root replaces them from
 * the leaves up, which must happen before the root is committed. Failures that put the tree in
 * doubt are noted in the transaction's failed flag.
 */
#include "zelk/src/tree_store/btree.h"

#include "zelk/src/tree_store/btree_mutator.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_editors.h"
#include "zelk/src/tree_store/page_store/bytes.h"
#include "zelk/src/tree_store/page_store/page_id_set.h"
#include "zelk/src/tree_store/page_store/read_epoch.h"
#include "zelk/src/tree_store/page_store/xxh3.h"

namespace zelk {

namespace {

// 3 GiB for a key or a value alone and 3.75 GiB for the two together; a size equal to the limit
// still passes. Both limits are below 2^32.
constexpr std::uint64_t kMaxValueLength = 0xC0000000ull;
constexpr std::uint64_t kMaxPairLength = 0xF0000000ull;

// The size limits of the user-data tables, tested before anything is locked.
StorageResult<void> check_size_limits(Bytes key, Bytes value) {
  if (value.size() > kMaxValueLength) return std::unexpected(StorageFailure::value_too_large(value.size()));
  if (key.size() > kMaxValueLength) return std::unexpected(StorageFailure::value_too_large(key.size()));
  // Needed besides the two tests above: a key and a value of 2 GiB each pass alone, but their sum
  // of 4 GiB is over the pair limit.
  if (key.size() + value.size() > kMaxPairLength) {
    return std::unexpected(StorageFailure::value_too_large(key.size() + value.size()));
  }
  return {};
}

// A key of the wrong width is a caller's mistake, so it is asserted and not returned as an error.
// Trees without a fixed width take keys of any length.
void require_key_width(const TreeTypes& types, Bytes key) {
  if (types.fixed_key_width) ZELK_ASSERT(key.size() == *types.fixed_key_width);
}

// Pages of this transaction form a tree: one reached twice (a damaged branch
// copied into it) would be finalised, and later freed, twice. The caller
// found `id` uncommitted.
StorageResult<Checksum> finalize_page(PageStore& store, const TreeTypes& types, PageId id, std::size_t& depth,
                                      PageIdSet& seen) {
  DepthScope level(depth);
  // Tested before the page is opened, so a damaged chain of links ends in an error and not in
  // unbounded recursion.
  if (level.too_deep()) return std::unexpected(tree_too_deep(id));
  if (!seen.insert(id)) return std::unexpected(page_corrupted(false, id, "Page reached twice in one tree"));
  ASSIGN_OR_RETURN(PageMutRef page, store.page_mut(id));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), id));
  if (type == kBranchPage) {
    const std::uint64_t n = le::u16(page.bytes(), 2);
    // The count comes from the page itself, so it is checked against the page size before any
    // child offset is computed from it. A branch without keys is refused too.
    if (n == 0 || branch_children_end(n) > page.size()) {
      return std::unexpected(page_corrupted(false, id, "Children lie outside the page"));
    }
    struct Rewritten {
      std::uint32_t index;
      PageId child;
      Checksum checksum;
    };
    // New checksums are gathered here and written after the loop, so a branch with nothing to
    // change is never asked for its writable bytes.
    std::vector<Rewritten> rewritten;
    const Bytes bytes = page.bytes();
    // Runs to n inclusive, since n keys separate n + 1 children: with 3 keys the children are 0 to
    // 3.
    for (std::uint32_t i = 0; i <= n; ++i) {
      // A child built or edited since its checksum was last computed has the
      // placeholder in its parent; any other child is finalised already. Most
      // keep their checksum, which the low half alone tells apart.
      if (le::u64(bytes, branch_checksum_at(i)) != static_cast<std::uint64_t>(kPlaceholderChecksum)) continue;
      // A real checksum may share its low half with the placeholder, so the full 128 bits decide.
      if (le::u128(bytes, branch_checksum_at(i)) != kPlaceholderChecksum) continue;
      const PageId child = PageId::from_packed(le::u64(bytes, branch_child_at(n, i)));
      // Committed children are left alone whatever their stored checksum says; only this
      // transaction's pages may be opened for writing.
      if (!store.is_uncommitted(child)) continue;
      // The child comes first, because this page's checksum covers the child checksums stored in
      // it.
      ASSIGN_OR_RETURN(const Checksum checksum, finalize_page(store, types, child, depth, seen));
      rewritten.push_back({i, child, checksum});
    }
    if (!rewritten.empty()) {
      BranchEditor editor(page.bytes_mut());
      for (const Rewritten& r : rewritten) editor.write_child(r.index, r.child, r.checksum);
    }
  }
  // Must follow the rewrite above, or the checksum would cover the old placeholders. Only the used
  // bytes count, so what lies behind them in the page does not affect the result.
  ASSIGN_OR_RETURN(const std::uint32_t used, checked_used_length(page.bytes(), id, types));
  return xxh3_128(page.bytes().first(used));
}

StorageResult<void> visit_fresh(PageStore& store, PageId page, const std::function<StorageResult<void>(PageMutRef&)>& visitor,
                                std::size_t& depth) {
  DepthScope level(depth);
  // No set of seen pages is kept here, so this limit is what stops a walk through links that form
  // a loop.
  if (level.too_deep()) return std::unexpected(tree_too_deep(page));
  ZELK_ASSERT_MSG(store.is_uncommitted(page), "self.mem.uncommitted(page_number)");
  ASSIGN_OR_RETURN(PageMutRef writable, store.page_mut(page));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(writable.bytes(), page));
  if (type == kLeafPage) return visitor(writable);
  // The ids are copied out so that the writable branch can be released before its children are
  // visited. Otherwise the recursion would hold one writable page for each level.
  ASSIGN_OR_RETURN(const std::vector<PageId> children, branch_child_ids(writable.bytes(), page));
  { PageMutRef released = std::move(writable); }
  for (const PageId child : children) {
    // A committed child is skipped with everything below it.
    if (store.is_uncommitted(child)) RETURN_IF_ERROR(visit_fresh(store, child, visitor, depth));
  }
  return {};
}

}  // namespace

// --- Lookups ---------------------------------------------------------------

namespace {

// The key's value in a leaf; `hold` makes the leaf's handle once it is found.
template <class Hold>
StorageResult<std::optional<FoundValue>> find_in_leaf(Bytes page, PageId id, const TreeTypes& types, Bytes key,
                                                      const Hold& hold) {
  ASSIGN_OR_RETURN(LeafView leaf, LeafView::open(page, id, types));
  ASSIGN_OR_RETURN(const LeafView::Search search, leaf.search(key));
  // An absent key is an empty result, not an error; errors are kept for pages that cannot be read
  // properly.
  if (!search.found) return std::optional<FoundValue>();
  auto o = leaf.entry_offsets(search.index);
  if (!o) return std::unexpected(leaf.bad_entry(search.index));
  // The value is not copied but given as a place in the leaf: a start of 40 and an end of 52
  // become offset 40 and length 12. The handle from hold() keeps the leaf alive for as long as the
  // result is used.
  return std::optional<FoundValue>(FoundValue{hold(), o->value_start, o->value_end - o->value_start});
}

}  // namespace

StorageResult<std::optional<FoundValue>> tree_find_from_page(PageStore& store, const TreeTypes& types, ReadHint hint,
                                                             const PageRef& page, Bytes key) {
  require_key_width(types, key);
  if (hint == ReadHint::Committed) {
    // Only the leaf, once found, is referenced.
    ReadEpoch::Guard guard;
    // `leaf` may be used only while the guard above lives. The lambda takes the lasting reference
    // before the guard goes out of scope.
    ASSIGN_OR_RETURN(const LeafImage leaf, descend_committed(store, types, page, key));
    return find_in_leaf(leaf.bytes(), leaf.id, types, key,
                        [&leaf] { return PageRef(PageBuffer::share(*leaf.image), leaf.id); });
  }
  // Pages that may be uncommitted take this way, which ends with an owned handle to the leaf; the
  // handle moves into the result when the key is found.
  ASSIGN_OR_RETURN(PageRef leaf_page, descend_to_leaf(store, types, hint, page, key));
  return find_in_leaf(leaf_page.bytes(), leaf_page.page_id(), types, key, [&leaf_page] { return std::move(leaf_page); });
}

StorageResult<std::optional<ValueGuard>> tree_get_from_page(PageStore& store, const TreeTypes& types, ReadHint hint,
                                                            const PageRef& page, Bytes key) {
  ASSIGN_OR_RETURN(std::optional<FoundValue> found, tree_find_from_page(store, types, hint, page, key));
  if (!found) return std::optional<ValueGuard>();
  return std::optional<ValueGuard>(ValueGuard(NodePage(NodePage::Shared{std::move(found->leaf)}), found->offset, found->length));
}

// Follows the last child of each branch down to a leaf and returns that leaf's last pair.
StorageResult<RangeEntry> tree_last_entry(PageStore& store, const TreeTypes& types, ReadHint hint, PageRef page) {
  while (true) {
    ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), page.page_id()));
    if (type == kLeafPage) {
      ASSIGN_OR_RETURN(LeafView leaf, LeafView::open(page.bytes(), page.page_id(), types));
      const std::uint32_t last = leaf.num_pairs() - 1;
      auto o = leaf.entry_offsets(last);
      if (!o) return std::unexpected(leaf.bad_entry(last));
      // Key and value each get their own handle to the page, so either may outlive the other.
      return RangeEntry{ValueGuard(NodePage(NodePage::Shared{page}), o->key_start, o->key_end - o->key_start),
                        ValueGuard(NodePage(NodePage::Shared{page}), o->value_start, o->value_end - o->value_start)};
    }
    ASSIGN_OR_RETURN(BranchView branch, BranchView::open(page.bytes(), page.page_id(), types));
    // The number of keys is also the index of the last child: 3 keys have children 0 to 3.
    const std::uint32_t last = branch.num_keys();
    // The child's id and checksum are read from the current page before the assignment replaces
    // it. `branch` is a view of the old page and must not be used afterwards.
    ASSIGN_OR_RETURN(page, read_tree_page(store, types, hint, *branch.child_page(last), *branch.child_checksum(last)));
  }
}

// --- TreeReader ---------------------------------------------------------------

TreeReader::TreeReader(std::optional<TreeRoot> root, std::optional<PageRef> root_page, ReadHint hint,
                       std::shared_ptr<PageStore> store, const TreeTypes& types, TxnKeepAlive keep_alive)
    : root_(root),
      root_page_(std::move(root_page)),
      hint_(hint),
      store_(std::move(store)),
      types_(types),
      keep_alive_(std::move(keep_alive)) {}

StorageResult<TreeReader> TreeReader::make(std::optional<TreeRoot> root, ReadHint hint, std::shared_ptr<PageStore> store,
                                           const TreeTypes& types, TxnKeepAlive keep_alive) {
  std::optional<PageRef> root_page;
  // Reading the root page here makes an unreadable root fail at once and not at the first lookup.
  // Without a root there is nothing to read, and lookups come back empty.
  if (root) {
    ASSIGN_OR_RETURN(root_page, read_tree_page(*store, types, hint, root->root, root->checksum));
  }
  return TreeReader(root, std::move(root_page), hint, std::move(store), types, std::move(keep_alive));
}

StorageResult<std::optional<ValueGuard>> TreeReader::get(Bytes key) const {
  if (!root_page_) return std::optional<ValueGuard>();
  return tree_get_from_page(*store_, types_, hint_, *root_page_, key);
}

StorageResult<std::optional<FoundValue>> TreeReader::find(Bytes key) const {
  if (!root_page_) return std::optional<FoundValue>();
  return tree_find_from_page(*store_, types_, hint_, *root_page_, key);
}

StorageResult<std::optional<RangeEntry>> TreeReader::last_entry() const {
  if (!root_page_) return std::optional<RangeEntry>();
  ASSIGN_OR_RETURN(RangeEntry entry, tree_last_entry(*store_, types_, hint_, *root_page_));
  return std::optional<RangeEntry>(std::move(entry));
}

StorageResult<RangeIter> TreeReader::iter() const { return range(std::nullopt, std::nullopt); }

StorageResult<RangeIter> TreeReader::range_from(Bytes start) const { return range(start, std::nullopt); }

// A missing bound leaves that side open, which is how iter covers the whole tree. The walk is
// handed the store and the keep-alive, because it may be used after this reader is gone.
StorageResult<RangeIter> TreeReader::range(std::optional<Bytes> start, std::optional<EndBound> end) const {
  return open_range(store_, types_, root_, hint_, start, std::move(end), keep_alive_);
}

// --- TreeWriter ---------------------------------------------------------------

TreeWriter::TreeWriter(std::optional<TreeRoot> root, const TreeTypes& types, TreeWriteContext context)
    : root_(root), types_(types), context_(std::move(context)) {
  // The failed flag is not required here; the methods that set it test for it first.
  ZELK_ASSERT(context_.store && context_.freed_pages && context_.tracker);
}

// For changes: any error except a refusal may have left the tree half edited, so it marks the
// whole transaction as failed. The result itself passes through unchanged.
template <class T>
StorageResult<T> TreeWriter::noting_failure(StorageResult<T> result) const {
  if (!result && context_.failed && !result.error().is_refusal()) context_.failed->set(result.error());
  return result;
}

// For reads, which change nothing: only damage found in the tree marks the transaction as failed,
// and other read errors just go back to the caller.
template <class T>
StorageResult<T> TreeWriter::noting_damage(StorageResult<T> result) const {
  if (!result && context_.failed && result.error().template is<StorageFailure::Corrupted>()) context_.failed->set(result.error());
  return result;
}

StorageResult<std::optional<ValueGuard>> TreeWriter::insert(Bytes key, Bytes value) {
  // Tested before the lock and outside noting_failure, so an oversized pair leaves the tree as it
  // was and the transaction usable.
  if (types_.limit_sizes) RETURN_IF_ERROR(check_size_limits(key, value));
  require_key_width(types_, key);
  // Held for the whole change, because the mutator works directly on the shared freed list.
  std::lock_guard lock(context_.freed_pages->mutex);
  TreeMutator mutator(root_, *context_.store, context_.freed_pages->pages, *context_.tracker, types_, true);
  return noting_failure(mutator.insert(key, value));
}

StorageResult<void> TreeWriter::set(Bytes key, Bytes value) {
  if (types_.limit_sizes) RETURN_IF_ERROR(check_size_limits(key, value));
  require_key_width(types_, key);
  std::lock_guard lock(context_.freed_pages->mutex);
  TreeMutator mutator(root_, *context_.store, context_.freed_pages->pages, *context_.tracker, types_, true);
  return noting_failure(mutator.set(key, value));
}

// Stores `length` zero bytes under the key and returns a writable guard, through which the caller
// fills in the real value.
StorageResult<ValueGuardMut> TreeWriter::insert_reserved(Bytes key, std::uint32_t length) {
  require_key_width(types_, key);
  const std::vector<std::uint8_t> zeros(length, 0);
  std::lock_guard lock(context_.freed_pages->mutex);
  TreeMutator mutator(root_, *context_.store, context_.freed_pages->pages, *context_.tracker, types_, true);
  ASSIGN_OR_RETURN(TreeMutator::Inserted inserted, noting_failure(mutator.insert_keeping(key, zeros)));
  // The value that was replaced is of no use to the caller, so its hold is dropped before the
  // writable guard is handed out.
  inserted.old_value.reset();
  return std::move(inserted.inserted_value);
}

StorageResult<std::optional<ValueGuard>> TreeWriter::remove(Bytes key) {
  require_key_width(types_, key);
  std::lock_guard lock(context_.freed_pages->mutex);
  TreeMutator mutator(root_, *context_.store, context_.freed_pages->pages, *context_.tracker, types_, true);
  return noting_failure(mutator.remove(key));
}

StorageResult<void> TreeWriter::overwrite_in_place(Bytes key, Bytes value) {
  require_key_width(types_, key);
  // A local list and a closed tracker stand in for the transaction's own, so no lock is taken. The
  // assertion below requires the list to stay empty, since page ids put in it would be lost on
  // return.
  std::vector<PageId> fake_freed_pages;
  PageTracker closed(PageTrackerState{PageTrackerState::Closed{}});
  TreeMutator mutator(root_, *context_.store, fake_freed_pages, closed, types_, true);
  auto result = noting_failure(mutator.overwrite(key, value));
  ZELK_ASSERT(fake_freed_pages.empty());
  return result;
}

StorageResult<bool> TreeWriter::update(Bytes key, TreeDecide decide) {
  // The new value is not known yet, so the key is tested alone here and the pair once `decide` has
  // chosen.
  if (types_.limit_sizes) RETURN_IF_ERROR(check_size_limits(key, {}));
  require_key_width(types_, key);
  // Runs inside the mutator with the freed list locked, so `decide` must not change a tree that
  // shares this list. An error it returns goes through noting_failure like one of the mutator's
  // own.
  const auto limited = [&](std::optional<Bytes> old) -> StorageResult<std::optional<Bytes>> {
    ASSIGN_OR_RETURN(std::optional<Bytes> chosen, decide(old));
    if (chosen && types_.limit_sizes) RETURN_IF_ERROR(check_size_limits(key, *chosen));
    return chosen;
  };
  std::lock_guard lock(context_.freed_pages->mutex);
  TreeMutator mutator(root_, *context_.store, context_.freed_pages->pages, *context_.tracker, types_, true);
  return noting_failure(mutator.update(key, limited));
}

StorageResult<std::optional<ValueGuard>> TreeWriter::get(Bytes key) const {
  // A new reader for each call, since an earlier one would keep the root from before the latest
  // change.
  ASSIGN_OR_RETURN(TreeReader reader, tree_reader());
  return noting_damage(reader.get(key));
}

StorageResult<std::optional<FoundValue>> TreeWriter::find(Bytes key) const {
  ASSIGN_OR_RETURN(TreeReader reader, tree_reader());
  return noting_damage(reader.find(key));
}

StorageResult<TreeReader> TreeWriter::tree_reader() const {
  return noting_damage(TreeReader::make(root_, ReadHint::MaybeUncommitted, context_.store, types_, context_.keep_alive));
}

StorageResult<RangeIter> TreeWriter::iter() const { return range(std::nullopt, std::nullopt); }

StorageResult<RangeIter> TreeWriter::range_from(Bytes start) const { return range(start, std::nullopt); }

StorageResult<RangeIter> TreeWriter::range(std::optional<Bytes> start, std::optional<EndBound> end) const {
  ASSIGN_OR_RETURN(RangeIter walk, noting_damage(open_range(context_.store, types_, root_, ReadHint::MaybeUncommitted,
                                                             start, std::move(end), context_.keep_alive)));
  // Errors met later come out of the walk's next, beyond the reach of noting_damage, so the walk
  // gets the flag to set by itself.
  walk.poison_on_failure(context_.failed);
  return walk;
}

StorageResult<Checksum> TreeWriter::finalize_dirty_checksums(PageId page) {
  ZELK_ASSERT_MSG(context_.store->is_uncommitted(page), "self.mem.uncommitted(page_number)");
  std::size_t depth = 0;
  PageIdSet seen;
  return noting_failure(finalize_page(*context_.store, types_, page, depth, seen));
}

StorageResult<void> TreeWriter::finalize_root() {
  // An empty tree or a committed root has nothing to finalise. A second call with no change in
  // between finds no placeholders left and only hashes the root page again.
  if (!root_ || !context_.store->is_uncommitted(root_->root)) return {};
  ASSIGN_OR_RETURN(const Checksum checksum, finalize_dirty_checksums(root_->root));
  root_->checksum = checksum;
  return {};
}

// Hands the visitor each uncommitted leaf as a writable page. Edits belong before finalize_root:
// once a parent holds a leaf's real checksum, finalising skips that leaf and the stored checksum
// would be out of date.
StorageResult<void> TreeWriter::visit_fresh_leaves(PageId page,
                                                   const std::function<StorageResult<void>(PageMutRef&)>& visitor) {
  std::size_t depth = 0;
  return noting_failure(visit_fresh(*context_.store, page, visitor, depth));
}

// Writes the tag at byte 0 and the serialised root from byte 1, which together fill the array
// exactly.
std::array<std::uint8_t, 1 + TreeRoot::kSerializedSize> encode_subtree_value_set(const TreeRoot& root) {
  std::array<std::uint8_t, 1 + TreeRoot::kSerializedSize> out{};
  out[0] = kSubtreeValueSetTag;
  root.to_bytes(std::span<std::uint8_t, TreeRoot::kSerializedSize>(out.data() + 1, TreeRoot::kSerializedSize));
  return out;
}

void release_retired_pages(FreedPageList& freed, PageTracker& tracker, PageStore& store, std::vector<PageId> retired) {
  // Takes the freed list before the tracker, the order in which the change methods come to them
  // too; the opposite order elsewhere could deadlock.
  std::lock_guard lock(freed.mutex);
  auto locked = tracker.lock();
  for (const PageId page : retired) {
    // A page of this transaction can be freed at once, as no committed state refers to it. A
    // committed one may still be read through an older snapshot, so it waits on the freed list.
    if (!store.free_if_uncommitted(page, locked.state)) freed.pages.push_back(page);
  }
}

}  // namespace zelk
